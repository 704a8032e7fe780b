// Pieces shared by the commands: the cache directory, starting a session with the
// right exit code on failure, and the round trips they all make.
#pragma once

#include <cstdarg>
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

// "quorbel: error: ..." on standard error.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "quorbel: ..." on standard error.
void PrintNote(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --cache, else $XDG_CACHE_HOME/quorbel, else ~/.cache/quorbel, as an absolute path.
bool ResolveCacheDir(const GlobalOptions& global, std::string* dir, std::string* error);

// Starts session on the cache directory. Commands that only look (ls, show, get) pass
// inspect_only: unless --size was given they set no limit, so looking evicts nothing.
// On failure prints the reason and returns the exit code; 0 on success.
int StartSession(Session& session, const GlobalOptions& global, bool inspect_only,
                 std::string* cache_dir);

// The exit code of a command whose wait was cut short by Ctrl-C.
int Interrupted(Session& session);

// GetFileList: brings the files left by earlier runs into the file table. nullopt on
// Ctrl-C.
std::optional<std::vector<InfoListEntry>> ListCache(Session& session);

struct Bitmaps {
  bool found = false;  // false: the key is not in the cache
  CBitmapFlags have;
  CBitmapFlags valid;
};
// Have and valid bitmap of one key. nullopt on Ctrl-C.
std::optional<Bitmaps> QueryBitmaps(Session& session, const FileHash& key);

// The leading present bytes of a cached file, read in the calling thread; appends to
// out through sink(data, size), which returns false to stop. Returns the byte count.
std::uint64_t ReadLeading(Session& session, const FileHash& key,
                          bool (*sink)(const std::uint8_t*, std::size_t, void*), void* arg);

// One view per listed file; the list carries the valid bitmaps, a have-bitmap request
// per file says what is present. nullopt on Ctrl-C.
std::optional<std::vector<FileView>> DescribeAll(Session& session,
                                                 const std::vector<InfoListEntry>& entries);
// The table of `quorbel ls`, each line starting with indent.
void PrintListing(const std::string& cache_dir, const std::vector<FileView>& views,
                  const char* indent);

// Checks the layout options of put and hash; prints the problem and returns false.
bool CheckLayout(const Layout& layout);

// The key of file (named path in messages) in layout, hashed on every core, with a
// progress line while it hashes when standard error is a terminal. Ctrl-C abandons it.
// Returns kExitOk, or prints the problem and returns the exit code.
int ComputeKey(const LocalFile& file, const std::string& path, const Layout& layout,
               FileHash* key);

}  // namespace qbcli
