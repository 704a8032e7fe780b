#include "command_support.h"

#include <algorithm>
#include <cstdlib>

#include "exit_codes.h"
#include "host_os.h"
#include "output.h"
#include "progress.h"
#include "quorbel/host/content_key.h"

namespace qbcli {

bool ParseKeyArgument(const std::string& text, FileHash* key) {
  if (quorbel::host::KeyFromText(text, key)) return true;
  PrintError("'%s' is not a key: a key is 40 hexadecimal digits", text.c_str());
  return false;
}

bool ParseKeyArguments(const std::vector<std::string>& texts, std::vector<FileHash>* keys) {
  for (const std::string& text : texts) {
    FileHash key{};
    if (!ParseKeyArgument(text, &key)) return false;
    keys->push_back(key);
  }
  return true;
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

bool CheckLayout(const Layout& layout) {
  if (layout.piece_size == 0) {
    PrintError("--piece-size must be at least 1 byte");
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
  Progress progress("hashing", file.Size(), 1, Progress::Unit::kBytes,
                    Quiet() ? Progress::Show::kNever : Progress::Show::kTerminalOnly);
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
      return InterruptExitCode();
    case quorbel::host::KeyStatus::kUnreadable:
      PrintError("cannot read %s: %s", path.c_str(), error.c_str());
      return kExitBadFile;
    case quorbel::host::KeyStatus::kNoResources:
      break;
  }
  PrintError("cannot hash %s: %s", path.c_str(), error.c_str());
  return kExitInternal;
}

int OutputWidth() {
  if (os::IsTerminal(1)) {
    const int columns = os::TerminalColumns(1);
    if (columns > 0) return columns;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

}  // namespace qbcli
