/*
 * Does the work several commands need: turns key text into keys, queries and reads back cached
 * files, checks and hashes local files, and fits text to a line. The cache queries go through the
 * module of a Session that the caller supplies, while prefix lookup lists the cache directory
 * itself. The key, layout and hashing checks print their own messages, so a caller only passes on
 * the exit code or false. Cutting and padding both measure with TextColumns, so that UTF-8 text
 * lines up by character and not by byte.
 */
#include "command_support.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "exit_codes.h"
#include "host_os.h"
#include "output.h"
#include "progress.h"
#include "quorbel/host/cache_directory.h"
#include "quorbel/host/content_key.h"

namespace qbcli {

bool ParseKeyArgument(const std::string& text, FileHash* key) {
  if (quorbel::host::KeyFromText(text, key)) return true;
  PrintError("'%s' is not a key: a key is 40 hexadecimal digits", text.c_str());
  return false;
}

namespace {

// At most this many candidates of an ambiguous prefix are listed.
constexpr std::size_t kListedCandidates = 20;

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7f can
// be.
bool IsHexPrefix(const std::string& text) {
  if (text.size() < kShortestKeyPrefix || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Keys are appended as each argument resolves and duplicates are kept. On an error, keys from
// earlier arguments stay in *keys, so use it only after kExitOk.
int ResolveKeyArguments(const Cache& cache, const std::vector<std::string>& texts,
                        std::vector<FileHash>* keys) {
  std::optional<std::vector<std::string>> listed;  // the cache's keys, read once
  for (const std::string& text : texts) {
    FileHash key{};
    if (quorbel::host::KeyFromText(text, &key)) {
      keys->push_back(key);
      continue;
    }
    if (!IsHexPrefix(text)) {
      PrintError("'%s' is not a key: a key is 40 hexadecimal digits, or a prefix of %zu or "
                 "more that only one key of the cache begins with",
                 text.c_str(), kShortestKeyPrefix);
      return kExitBadKey;
    }
    // The optional tells "not read yet" from "read, but no keys". Arguments given in full never
    // cause the directory to be read, and several prefixes share one reading.
    if (!listed) {
      listed.emplace();
      std::vector<quorbel::host::StoredKey> stored;
      std::string error;
      // Without a cache directory the list stays empty and the prefix fails below as matching
      // nothing, with a hint that the directory is missing.
      if (cache.exists && !quorbel::host::ListStoredKeys(cache.dir, &stored, &error)) {
        PrintError("cannot read the cache directory %s: %s", cache.dir.c_str(), error.c_str());
        return kExitCacheDir;
      }
      for (const quorbel::host::StoredKey& entry : stored) {
        // Linked entries and those without a good info status are no candidates, so they can
        // neither match a prefix nor make it ambiguous.
        if (entry.info_status == quorbel::host::InfoStatus::kOk && !entry.linked) {
          listed->push_back(KeyToText(entry.key));
        }
      }
    }
    std::string prefix = text;
    // The comparison below is case-sensitive, so the prefix is lowered to the form of the listed
    // keys.
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> matches;
    for (const std::string& candidate : *listed) {
      if (candidate.compare(0, prefix.size(), prefix) == 0) matches.push_back(candidate);
    }
    if (matches.empty()) {
      PrintError("no key of the cache %s begins with %s%s", cache.dir.c_str(), prefix.c_str(),
                 cache.exists ? "" : " (there is no cache directory there)");
      return kExitNotCached;
    }
    if (matches.size() > 1) {
      PrintError("%s is ambiguous: %zu keys of the cache begin with it:", text.c_str(),
                 matches.size());
      // With 25 matches, 20 are printed and the line after them says "and 5 more".
      for (std::size_t i = 0; i < matches.size() && i < kListedCandidates; ++i) {
        PrintErrorDetail("%s", matches[i].c_str());
      }
      if (matches.size() > kListedCandidates) {
        PrintErrorDetail("and %zu more", matches.size() - kListedCandidates);
      }
      return kExitBadKey;
    }
    quorbel::host::KeyFromText(matches.front(), &key);
    keys->push_back(key);
  }
  return kExitOk;
}

// Both requests are posted before the first wait, and the answers are taken in the same order. The
// bitmaps mean something only when found is true, which needs both results to be 1.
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

// A 2.5 MiB file takes three reads, the last one short, and returns 2621440. One of exactly 2 MiB
// takes a third read that yields nothing; the sink is not called for it. A block the sink refuses
// is not counted in the result.
std::uint64_t ReadLeading(Session& session, const FileHash& key,
                          bool (*sink)(const std::uint8_t*, std::size_t, void*), void* arg) {
  constexpr std::uint32_t kBlock = 1 << 20;
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t offset = 0;
  // Reads stop at the first missing piece and at the end of the data; offsets are
  // 32-bit, so a file ends at 4 GiB - 1 at the latest.
  while (offset <= 0xffffffffu) {
    // The last possible block starts at 0xfff00000 and is exactly 1 MiB long. After it offset is
    // 2^32, which ends the loop; a 32-bit offset would wrap to 0 and start over.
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

// End of input counts as no, so a command run without anyone to answer does not go ahead.
bool Confirm(const std::string& question) {
  std::fprintf(stderr, "quorbel: %s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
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
  // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and pass. With 65535
  // pieces the product is 4294901760 and is accepted.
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
  // Returning false makes the hashing stop, which comes back as kAbandoned. This is how a signal
  // gets through to it.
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
  // atoi gives 0 for text that is not a number, so an unusable COLUMNS falls through to 80.
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

}  // namespace qbcli

namespace qbcli {

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t TextColumns(const std::string& text) {
  std::size_t columns = 0;
  for (char c : text) columns += IsContinuationByte(c) ? 0 : 1;
  return columns;
}

// "abcdefgh" in 6 columns becomes "abc...". At 3 columns or fewer there is room for dots only.
std::string FitText(const std::string& text, std::size_t width) {
  if (TextColumns(text) <= width) return text;
  if (width <= 3) return std::string(width, '.');
  std::size_t end = 0;
  for (std::size_t columns = 0; end < text.size(); ++end) {
    // Stops at the first byte of the character after the last one kept, so the continuation bytes
    // of the kept one are included.
    if (!IsContinuationByte(text[end]) && columns++ == width - 3) break;
  }
  return text.substr(0, end) + "...";
}

std::string FitPath(const std::string& path, std::size_t width) {
  std::string text = path;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' && std::strcmp(home, "/") != 0) {
    const std::string prefix = home;
    // The match must end at a path separator or at the end: with HOME=/home/al, /home/al/x becomes
    // ~/x but /home/alice/x stays as it is.
    if (text.compare(0, prefix.size(), prefix) == 0 &&
        (text.size() == prefix.size() || text[prefix.size()] == '/')) {
      text = "~" + text.substr(prefix.size());
    }
  }
  const std::size_t columns = TextColumns(text);
  if (columns <= width || width <= 3) return text;
  // The tail that fits after "...", from a character boundary.
  std::size_t start = text.size();
  // Going backwards, a character counts once its first byte is reached, so start rests on a
  // boundary. "~/music/song" in 8 columns keeps "/song" and gives ".../song".
  for (std::size_t kept = 0; start > 0 && kept < width - 3;) {
    --start;
    if (!IsContinuationByte(text[start])) ++kept;
  }
  return "..." + text.substr(start);
}

// Pads but never cuts: text already wider than width comes back whole, so cut it first where
// columns must line up.
std::string Padded(const std::string& text, std::size_t width, bool right_aligned) {
  const std::size_t columns = TextColumns(text);
  if (columns >= width) return text;
  const std::string pad(width - columns, ' ');
  return right_aligned ? pad + text : text + pad;
}

}  // namespace qbcli
