// Round trips and checks the commands share: the bitmaps of one key, reading a
// cached file back, key arguments, the layout options and computing a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "host_session.h"
#include "quorbel/host/key_text.h"
#include "quorbel/host/local_file.h"
#include "view.h"

namespace qbcli {

using quorbel::host::KeyToText;
using quorbel::host::LocalFile;
using quorbel::host::SameKey;

// A KEY argument; prints why and returns false when it is not 40 hexadecimal digits.
bool ParseKeyArgument(const std::string& text, FileHash* key);
// Every KEY argument, in order; prints why and returns false at the first that is not
// a key.
bool ParseKeyArguments(const std::vector<std::string>& texts, std::vector<FileHash>* keys);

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

}  // namespace qbcli
