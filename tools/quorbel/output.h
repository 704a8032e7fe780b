// How the program talks: results on standard output, notes and errors on standard
// error, each line of the latter starting with "quorbel:". --quiet leaves the errors.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qbcli {

// The words of text on lines of at most width characters, each ending in a line feed:
// the first after prefix, the others after continuation. A word longer than a whole
// line (a long path) is cut where the line ends and goes on on the next.
std::string WrapText(const std::string& prefix, const std::string& continuation,
                     const std::string& text, std::size_t width);

// Set once from --quiet: notes and progress are left out, errors stay.
void SetQuiet(bool quiet);
bool Quiet();

// "quorbel: error: ..." on standard error.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A further line of an error, such as one item of a list it gives: "quorbel:   ..." on
// standard error, quiet or not.
void PrintErrorDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "quorbel: ..." on standard error, quiet or not: what a question is about.
void PrintNoteAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "quorbel: ..." on standard error, unless quiet.
void PrintNote(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The version of the JSON documents the commands print ("schema"), raised whenever a
// field changes meaning or goes away. 2: ls, show and stats read the info files as
// last saved, without the directory's lock ("state", "present" and "valid" say what
// the last save said; "evicted" and "dropped" went from them, "unopenable",
// "in_use" and "in_use_by" came), and files carry the "name" they were cached under.
constexpr int kJsonSchema = 2;
// Prints doc (an object) on standard output, indented, with "schema" first.
void PrintJson(const nlohmann::ordered_json& doc);

// Flushes standard output and says how writing it went: kExitOk, kExitBrokenPipe
// when its reader went away (said nothing: the program then ends like cat), or
// kExitOutput after printing why.
int FinishOutput();

}  // namespace qbcli
