// Round trips and checks the commands share: the bitmaps of one key, reading a
// cached file back, key arguments, the layout options and computing a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache_access.h"
#include "commands.h"
#include "host_session.h"
#include "quorbel/host/key_text.h"
#include "quorbel/host/local_file.h"
#include "view.h"

namespace qbcli {

using quorbel::host::KeyToText;
using quorbel::host::LocalFile;
using quorbel::host::SameKey;

// A key in full: prints why and returns false when text is not 40 hexadecimal digits.
bool ParseKeyArgument(const std::string& text, FileHash* key);

// The shortest prefix of a key accepted for it.
constexpr std::size_t kShortestKeyPrefix = 6;

// KEY arguments of the commands that look at the cache: each a key in full (40 hex
// digits, either case), or a prefix of 6 or more digits that begins exactly one key of
// the files the cache holds (those ls lists, read without the directory's lock).
// Returns kExitOk with the keys in order, or prints why and returns kExitBadKey (not a
// key, or a prefix that begins several keys: they are listed) or kExitNotCached (a
// prefix that begins none).
int ResolveKeyArguments(const Cache& cache, const std::vector<std::string>& texts,
                        std::vector<FileHash>* keys);

struct Bitmaps {
  bool found = false;  // false: the key is not in the cache
  CBitmapFlags have;
  CBitmapFlags valid;
};
// Have and valid bitmap of one key: a file the table does not hold is opened from the
// directory (and checked, when every piece is present), nothing else. nullopt on a
// signal.
std::optional<Bitmaps> QueryBitmaps(Session& session, const FileHash& key);

// The leading present bytes of a cached file, read in the calling thread and handed to
// sink(data, size, arg), which returns false to stop. Returns the byte count.
std::uint64_t ReadLeading(Session& session, const FileHash& key,
                          bool (*sink)(const std::uint8_t*, std::size_t, void*), void* arg);

// Asks question on the terminal ("quorbel: QUESTION [y/N] " on standard error); true
// for y or yes.
bool Confirm(const std::string& question);

// Checks the layout options of put and hash; prints the problem and returns false.
bool CheckLayout(const Layout& layout);

// The key of file (named path in messages) in layout, hashed on every core, with a
// progress bar while it hashes when standard error is a terminal. A signal abandons
// it. Returns kExitOk, or prints the problem and returns the exit code.
int ComputeKey(const LocalFile& file, const std::string& path, const Layout& layout,
               FileHash* key);

// Characters a line of standard output may take: the terminal's width, else $COLUMNS,
// else 80.
int OutputWidth();

// Columns text takes: its UTF-8 characters (each counted as one).
std::size_t TextColumns(const std::string& text);
// text within width columns: cut, the cut shown by "..." (a character boundary kept).
std::string FitText(const std::string& text, std::size_t width);
// A path within width columns: the home directory as "~", then what does not fit cut
// from the front, shown by "...".
std::string FitPath(const std::string& path, std::size_t width);
// text padded with spaces to width columns, on the left when right_aligned.
std::string Padded(const std::string& text, std::size_t width, bool right_aligned);

}  // namespace qbcli
