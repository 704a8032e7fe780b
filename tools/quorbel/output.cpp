/*
 * Formats messages for standard error and results for standard output. The message functions
 * differ in their prefixes and in whether they heed g_quiet; each passes its va_list to PrintLine,
 * which uses WrapText on a terminal only. Results sit in stdio's buffer, so a failed write may
 * show only at the flush. FinishOutput therefore has to come after the last result, and its return
 * value is an exit code.
 */
#include "output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "exit_codes.h"
#include "host_os.h"

namespace qbcli {

namespace {

bool g_quiet = false;

// The width notes are wrapped to on a terminal when it does not tell its own.
constexpr std::size_t kDefaultColumns = 80;

// prefix, the formatted text and a line feed, on standard error. On a terminal the
// text is wrapped at spaces to the terminal's width (80 when it does not say), each
// further line starting with continuation; elsewhere (a log, a pipe a script reads)
// every message stays on one line.
void PrintLine(const char* prefix, const char* continuation, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void PrintLine(const char* prefix, const char* continuation, const char* format, va_list args) {
  va_list copy;
  // Formatting uses up a va_list, so the measuring pass runs on a copy and args is left for the
  // real one.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The extra byte is the terminator, which lands on the string's own. A negative length, a
  // formatting error, leaves the text empty and prints the prefix alone.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  if (!os::IsTerminal(2)) {
    std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
    return;
  }
  const int columns = os::TerminalColumns(2);
  const std::size_t width = columns > 0 ? static_cast<std::size_t>(columns) : kDefaultColumns;
  std::fputs(WrapText(prefix, continuation, text, width).c_str(), stderr);
}

}  // namespace

std::string WrapText(const std::string& prefix, const std::string& continuation,
                     const std::string& text, std::size_t width) {
  std::string out;
  std::string line = prefix;
  bool line_has_word = false;
  std::size_t start = 0;
  // With <=, an empty text still makes one pass and gives a line of the prefix alone. Repeated
  // spaces yield empty words, which keeps them as spaces within a line.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    if (line_has_word && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = continuation;
      line_has_word = false;
    }
    // The floor of 8 keeps a very narrow width from giving a zero or wrapped-around room.
    const std::size_t room = width > continuation.size() + 8 ? width - continuation.size() : 8;
    // Only a word too long for a continuation line is cut. At width 20, with a prefix of 9 and a
    // continuation of 11, room is 9: a word of 15 puts 11 characters on the first line and 4 on
    // the next. Each cut takes at least one character, so the loop ends.
    while (!line_has_word && word.size() > room && line.size() + word.size() > width) {
      const std::size_t cut = width > line.size() ? width - line.size() : room;
      out += line + word.substr(0, cut) + "\n";
      word = word.substr(cut);
      line = continuation;
    }
    line += (line_has_word ? " " : "") + word;
    line_has_word = true;
  }
  return out + line + "\n";
}

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintLine("quorbel: error: ", "quorbel:   ", format, args);
  va_end(args);
}

void PrintErrorDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintLine("quorbel:   ", "quorbel:     ", format, args);
  va_end(args);
}

void PrintNoteAlways(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintLine("quorbel: ", "quorbel:   ", format, args);
  va_end(args);
}

void PrintNote(const char* format, ...) {
  if (g_quiet) return;
  va_list args;
  va_start(args, format);
  PrintLine("quorbel: ", "quorbel:   ", format, args);
  va_end(args);
}

void PrintJson(const nlohmann::ordered_json& doc) {
  nlohmann::ordered_json out;
  out["schema"] = kJsonSchema;
  // ordered_json keeps insertion order, so the fields follow "schema" in the order doc has them.
  for (auto it = doc.begin(); it != doc.end(); ++it) out[it.key()] = it.value();
  std::fputs(out.dump(2).c_str(), stdout);
  std::fputs("\n", stdout);
}

int FinishOutput() {
  // Cleared so that an older error is not reported as the flush's; the value is saved below before
  // other calls can change it.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flush_errno = errno;
  // ferror also catches a write that failed before this flush. errno may then be 0, hence the
  // second test for a lost reader and the plain "write error" text.
  if (flushed && std::ferror(stdout) == 0) return kExitOk;
  if (flush_errno == EPIPE || os::ReaderHasGone(1)) return kExitBrokenPipe;
  PrintError("cannot write standard output: %s",
             flush_errno != 0 ? std::strerror(flush_errno) : "write error");
  return kExitOutput;
}

}  // namespace qbcli
