#include "command_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "exit_codes.h"
#include "quorbel/host/content_key.h"

namespace qbcli {

void PrintError(const char* format, ...) {
  std::fputs("quorbel: error: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
}

void PrintNote(const char* format, ...) {
  std::fputs("quorbel: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
}

bool ResolveCacheDir(const GlobalOptions& global, std::string* dir, std::string* error) {
  namespace fs = std::filesystem;
  fs::path path;
  if (!global.cache.empty()) {
    path = global.cache;
  } else {
    // Relative values of XDG_CACHE_HOME are to be ignored.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') {
      path = fs::path(xdg) / "quorbel";
    } else if (home != nullptr && home[0] != '\0') {
      path = fs::path(home) / ".cache" / "quorbel";
    } else {
      *error = "no cache directory: set HOME or XDG_CACHE_HOME, or pass --cache DIR";
      return false;
    }
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    *error = "cannot use the cache directory " + path.string() + ": " + ec.message();
    return false;
  }
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  *dir = text;
  return true;
}

int StartSession(Session& session, const GlobalOptions& global, bool inspect_only,
                 std::string* cache_dir) {
  std::string error;
  if (!ResolveCacheDir(global, cache_dir, &error)) {
    PrintError("%s", error.c_str());
    return kExitCacheDir;
  }
  const std::uint32_t limit = inspect_only && !global.size_given ? 0xffffffffu : global.size_mb;
  switch (session.Start(global.library, *cache_dir, limit, &error)) {
    case StartError::kNone:
      return kExitOk;
    case StartError::kLibrary:
      PrintError("%s", error.c_str());
      return kExitLibrary;
    case StartError::kCacheDir:
      PrintError("%s", error.c_str());
      return kExitCacheDir;
  }
  return kExitInternal;
}

int Interrupted(Session& session) {
  session.Stop();
  PrintNote("interrupted; what was stored is kept");
  return kExitInterrupted;
}

std::optional<std::vector<InfoListEntry>> ListCache(Session& session) {
  std::uint32_t id = session.module()->GetFileList(0);
  std::unique_ptr<CInfoListEvent> list = session.WaitFor<CInfoListEvent>(id);
  if (!list) return std::nullopt;
  return std::move(list->entries);
}

std::optional<Bitmaps> QueryBitmaps(Session& session, const FileHash& key) {
  std::uint32_t have_id = session.module()->GetHaveBitmap(&key, 0);
  std::uint32_t valid_id = session.module()->GetValidBitmap(&key, 0);
  std::unique_ptr<CInfoBitmapEvent> have = session.WaitFor<CInfoBitmapEvent>(have_id);
  if (!have) return std::nullopt;
  std::unique_ptr<CInfoBitmapEvent> valid = session.WaitFor<CInfoBitmapEvent>(valid_id);
  if (!valid) return std::nullopt;
  Bitmaps out;
  out.found = have->result == 1 && valid->result == 1;
  out.have = have->bitmap;
  out.valid = valid->bitmap;
  return out;
}

std::uint64_t ReadLeading(Session& session, const FileHash& key,
                          bool (*sink)(const std::uint8_t*, std::size_t, void*), void* arg) {
  constexpr std::uint32_t kBlock = 1 << 20;
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t offset = 0;
  // Reads stop at the first missing piece and at the end of the data; offsets are
  // 32-bit, so a file ends at 4 GiB - 1 at the latest.
  while (offset <= 0xffffffffu) {
    const auto length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, 0x100000000ull - offset));
    std::uint32_t n = session.module()->ReadCacheFileSync(
        &key, static_cast<std::uint32_t>(offset), length, block.data());
    if (n > length) n = length;  // never trust a count beyond what was asked
    if (n != 0 && !sink(block.data(), n, arg)) break;
    offset += n;
    if (n < length) break;
  }
  return offset;
}

std::optional<std::vector<FileView>> DescribeAll(Session& session,
                                                 const std::vector<InfoListEntry>& entries) {
  std::vector<std::uint32_t> have_ids;
  for (const InfoListEntry& entry : entries) {
    have_ids.push_back(session.module()->GetHaveBitmap(&entry.key, 0));
  }
  std::vector<FileView> views;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::unique_ptr<CInfoBitmapEvent> have = session.WaitFor<CInfoBitmapEvent>(have_ids[i]);
    if (!have) return std::nullopt;
    if (have->result != 1) {
      // Listed, then evicted before the question reached it (a limit below what the
      // list brought into the file table).
      FileView gone = DescribeFile(entries[i].key, CBitmapFlags(), CBitmapFlags());
      gone.state = "evicted";
      views.push_back(gone);
      continue;
    }
    views.push_back(DescribeFile(entries[i].key, have->bitmap, entries[i].bitmap));
  }
  return views;
}

void PrintListing(const std::string& cache_dir, const std::vector<FileView>& views,
                  const char* indent) {
  std::printf("%s%s: %zu file(s)\n", indent, cache_dir.c_str(), views.size());
  if (!views.empty()) {
    std::printf("%s%-40s  %14s  %s\n", indent, "KEY", "PIECES PRESENT", "STATE");
  }
  for (const FileView& view : views) {
    std::string counts = std::to_string(view.present) + "/" + std::to_string(view.pieces);
    std::printf("%s%s  %14s  %s\n", indent, KeyToText(view.key).c_str(), counts.c_str(),
                view.state.c_str());
  }
}

bool CheckLayout(const Layout& layout) {
  if (layout.piece_size == 0) {
    PrintError("--piece-size must be at least 1");
    return false;
  }
  if (layout.chunk_pieces == 0) {
    PrintError("--chunk-pieces must be at least 1");
    return false;
  }
  if (static_cast<std::uint64_t>(layout.piece_size) * layout.chunk_pieces > 0xffffffffull) {
    PrintError("a check chunk (--piece-size x --chunk-pieces) must stay below 4 GiB");
    return false;
  }
  return true;
}

int ComputeKey(const LocalFile& file, const std::string& path, const Layout& layout,
               FileHash* key) {
  Progress progress("hash", file.Size(), 1, Progress::Unit::kBytes, true);
  quorbel::host::KeyOptions options;
  options.progress = [&progress](std::uint64_t done, std::uint64_t) {
    progress.Update(done);
    return !g_interrupted.load();
  };
  std::string error;
  const quorbel::host::KeyStatus status =
      quorbel::host::FileContentKey(file, layout.piece_size, layout.chunk_pieces, key, &error,
                                    options);
  progress.Finish();
  switch (status) {
    case quorbel::host::KeyStatus::kOk:
      return kExitOk;
    case quorbel::host::KeyStatus::kAbandoned:
      PrintNote("interrupted");
      return kExitInterrupted;
    case quorbel::host::KeyStatus::kUnreadable:
      PrintError("cannot read %s: %s", path.c_str(), error.c_str());
      return kExitBadFile;
    case quorbel::host::KeyStatus::kNoResources:
      break;
  }
  PrintError("cannot hash %s: %s", path.c_str(), error.c_str());
  return kExitInternal;
}

}  // namespace qbcli
