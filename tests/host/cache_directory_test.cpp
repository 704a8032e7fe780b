// What a host reads and keeps in a cache directory beside the library: the leading
// fields of info files, the keys the entries name, the settings file, and who holds
// the directory's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "quorbel/host/cache_directory.h"
#include "quorbel/host/cache_names.h"
#include "quorbel/host/cache_owner.h"
#include "quorbel/host/cache_settings.h"
#include "quorbel/host/key_text.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quorbel::host;
using test_support::Bytes;

// Exercises the host helper's readers and writers against small directories built on the spot:
// files are laid down byte by byte or through the writers, then the statuses, error texts and
// values read back are compared. PutLe and InfoBytes compose info files without the helper's own
// code, so the reader is checked against a layout spelled out here. Outputs are often given a
// marker value first, which shows whether a call replaced, cleared or kept them. Some cases put a
// directory, a link or a FIFO where a plain file belongs. HeldLock takes a real lock inside this
// process; it must be alive while FindCacheOwner is expected to see a holder and destroyed before
// the directory is expected free.
void PutLe(Bytes* out, std::uint64_t value, int width) {
  // The low byte goes first: 4096 at width 4 gives 00 10 00 00. The width must not pass 8, because
  // shifting a 64-bit value by 64 or more is undefined.
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An info file as the library writes it: key, size, piece size, chunk pieces, last
// use, then both bitmaps.
Bytes InfoBytes(const FileHash& key, std::uint32_t size, std::uint32_t piece, std::uint32_t chunk,
                std::int64_t last_use) {
  Bytes out(key.bytes, key.bytes + sizeof key.bytes);
  PutLe(&out, size, 4);
  PutLe(&out, piece, 4);
  PutLe(&out, chunk, 4);
  // The cast keeps the bit pattern of a negative time: -5 is written as fb followed by seven ff
  // bytes, and must come back as -5.
  PutLe(&out, static_cast<std::uint64_t>(last_use), 8);
  // Rounds up so that a short last piece counts: 1000003 bytes in pieces of 4096 are 245 pieces. A
  // piece size of 0 is tested first because one case writes just that and the division would fail.
  // The sum is 32 bits wide, so size plus piece has to stay small enough not to wrap.
  const std::uint32_t pieces = piece == 0 ? 0 : (size + piece - 1) / piece;
  // One bit for each piece, rounded up to whole bytes: 245 pieces need 31 bytes. With 40 bytes of
  // fixed fields and two bitmaps of 4 + 31 bytes, the file is 110 bytes long, which is where the
  // 39 and 109 in the expected reasons come from.
  const std::uint32_t bitmap = (pieces + 7) / 8;
  for (int i = 0; i < 2; ++i) {
    PutLe(&out, bitmap, 4);
    out.insert(out.end(), bitmap, 0);
  }
  return out;
}

FileHash Key(const char* text) {
  FileHash key{};
  // An EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. Bad text
  // therefore fails the test but the caller still goes on with the key returned.
  EXPECT_TRUE(KeyFromText(text, &key)) << text;
  return key;
}

std::string Path(const test_support::TempDir& dir, const std::string& name) {
  return dir.path() + CachePathSeparator() + name;
}

TEST(InfoHeader, ReadsTheLeadingFieldsAndRefusesWhatIsNotAnInfoFile) {
  test_support::TempDir dir("qb-host-info");
  const FileHash key = Key("0101010101010101010101010101010101010101");
  const FileHash other = Key("0202020202020202020202020202020202020202");
  const std::string name = KeyToText(key) + ".info";
  const Bytes good = InfoBytes(key, 1000003, 4096, 4, -5);  // a damaged clock's time
  // This string and the next are named objects because the table keeps only their c_str()
  // pointers; they have to outlive the loop over the cases.
  const std::string not_plain =
      "the info file's name holds no regular file (a directory, a FIFO or a device), "
      "which the cache never reads";
  const std::string link =
      "the info file's name holds a symbolic link, which the cache never follows nor removes";
  // What is put under the info file's name before the readers are called. For kLink the bytes go
  // into a second file and the name becomes a symbolic link to it, so even good content has to be
  // refused.
  enum class Entry { kNone, kFile, kDirectory, kLink };
  const struct {
    const char* what;
    Bytes bytes;
    Entry entry;
    InfoStatus status;
    const char* reason;
  } cases[] = {
      {"missing", {}, Entry::kNone, InfoStatus::kMissing, "no info file"},
      {"as written", good, Entry::kFile, InfoStatus::kOk, ""},
      {"cut in its fixed fields", Bytes(good.begin(), good.begin() + 39), Entry::kFile,
       InfoStatus::kDamaged, "the info file is 39 bytes long, shorter than its fixed fields"},
      {"cut in its valid bitmap", Bytes(good.begin(), good.end() - 1), Entry::kFile,
       InfoStatus::kDamaged, "the info file is 109 bytes long, shorter than its bitmaps need"},
      {"another key's", InfoBytes(other, 10, 4, 1, 0), Entry::kFile, InfoStatus::kDamaged,
       "the info file holds the key 0202020202020202020202020202020202020202"},
      {"piece size 0", InfoBytes(key, 10, 0, 1, 0), Entry::kFile, InfoStatus::kDamaged,
       "the info file gives a piece size of 0"},
      {"an empty file's", InfoBytes(key, 0, 4096, 1, 0), Entry::kFile, InfoStatus::kDamaged,
       "the info file describes an empty file, which the cache does not keep"},
      // What the library never reads, the helper does not read either.
      {"a directory", {}, Entry::kDirectory, InfoStatus::kDamaged, not_plain.c_str()},
#if !defined(_WIN32)
      {"a link to a good info file", good, Entry::kLink, InfoStatus::kDamaged, link.c_str()},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared before each case, since the kinds of entry differ from one case to
    // the next. remove_all takes files and directories alike, removes a link rather than its
    // target, and does not mind a missing name.
    fs::remove_all(Path(dir, name));
    fs::remove_all(Path(dir, "elsewhere"));
    switch (c.entry) {
      case Entry::kNone: break;
      case Entry::kFile: test_support::WriteAll(Path(dir, name), c.bytes); break;
      case Entry::kDirectory: fs::create_directory(Path(dir, name)); break;
      case Entry::kLink:
        test_support::WriteAll(Path(dir, "elsewhere"), c.bytes);
        fs::create_symlink(Path(dir, "elsewhere"), Path(dir, name));
        break;
    }
    // The saved bitmaps come with the same verdict and the same reason.
    SavedInfo saved;
    // A marker that no case writes as a size. It must survive each refusal and give way to 1000003
    // on success, so a reader may fill the caller's struct only once the whole file has been
    // accepted.
    saved.header.file_size = 77;
    std::string saved_error;
    EXPECT_EQ(ReadSavedInfo(dir.path(), key, &saved, &saved_error), c.status);
    EXPECT_EQ(saved_error, c.status == InfoStatus::kOk ? "" : c.reason);
    EXPECT_EQ(saved.header.file_size, c.status == InfoStatus::kOk ? 1000003u : 77u);
    InfoHeader header;
    header.file_size = 77;
    std::string error;
    EXPECT_EQ(ReadInfoHeader(dir.path(), key, &header, &error), c.status);
    if (c.status == InfoStatus::kOk) {
      EXPECT_TRUE(SameKey(header.key, key));
      EXPECT_EQ(header.file_size, 1000003u);
      EXPECT_EQ(header.piece_size, 4096u);
      EXPECT_EQ(header.chunk_pieces, 4u);
      EXPECT_EQ(header.last_use, -5);
      // The count is derived, not stored: 244 pieces of 4096 bytes cover 999424, and the remaining
      // 579 bytes make the 245th.
      EXPECT_EQ(header.PieceCount(), 245u);
    } else {
      EXPECT_EQ(error, c.reason);
      EXPECT_EQ(header.file_size, 77u) << "a refused file changed the header";
    }
  }
}

TEST(SavedInfo, BothBitmapsAsTheFileHoldsThemCutToThePieceCount) {
  test_support::TempDir dir("qb-host-info");
  const FileHash key = Key("0303030303030303030303030303030303030303");
  // 11 pieces: present 0, 3, 8 and 10; valid 0 and 8. Each bitmap is recorded 3 bytes
  // long (one more than it needs), its bits past the last piece set, as a careless
  // writer might leave them: only the pieces' bits count.
  Bytes bytes(key.bytes, key.bytes + sizeof key.bytes);
  // 1050 bytes in pieces of 100 make 11 pieces, the last one half full. Two bytes would hold 11
  // bits, so the third byte of each bitmap is surplus.
  PutLe(&bytes, 11 * 100 - 50, 4);
  PutLe(&bytes, 100, 4);
  PutLe(&bytes, 2, 4);
  PutLe(&bytes, 1700000000, 8);
  // Bits count from the lowest of each byte. In the first bitmap 0x09 sets pieces 0 and 3, and the
  // low three bits of 0xfd set 8 and 10 but not 9. In the second, 0x01 sets piece 0 and 0xf9 sets
  // only 8 among the real pieces. The order matters: present pieces come first in the file, valid
  // ones second.
  for (const Bytes& bitmap : {Bytes{0x09, 0xfd, 0xff}, Bytes{0x01, 0xf9, 0xff}}) {
    PutLe(&bytes, bitmap.size(), 4);
    bytes.insert(bytes.end(), bitmap.begin(), bitmap.end());
  }
  test_support::WriteAll(InfoFilePath(dir.path(), key), bytes);
  SavedInfo saved;
  std::string error;
  ASSERT_EQ(ReadSavedInfo(dir.path(), key, &saved, &error), InfoStatus::kOk) << error;
  EXPECT_EQ(saved.header.PieceCount(), 11u);
  EXPECT_EQ(saved.header.last_use, 1700000000);
  // Fatal, so that the loop below does not ask for bits of a bitmap shorter than 11.
  ASSERT_EQ(saved.have.bit_count, 11u);
  ASSERT_EQ(saved.valid.bit_count, 11u);
  std::string have, valid;
  for (std::uint32_t i = 0; i < 11; ++i) {
    have += saved.have.TestBit(i) ? '1' : '0';
    valid += saved.valid.TestBit(i) ? '1' : '0';
  }
  EXPECT_EQ(have, "10010000101");
  EXPECT_EQ(valid, "10000000100");

  // A survey asked for the saved bitmaps gives the same, from its one read of the file;
  // one that is not asked carries none.
  for (const SurveyDetail detail : {SurveyDetail::kSavedBitmaps, SurveyDetail::kHeaders}) {
    CacheDirectorySurvey survey;
    ASSERT_TRUE(SurveyCacheDirectory(dir.path(), &survey, &error, detail)) << error;
    ASSERT_EQ(survey.keys.size(), 1u);
    const StoredKey& stored = survey.keys.front();
    ASSERT_EQ(stored.info_status, InfoStatus::kOk);
    if (detail == SurveyDetail::kHeaders) {
      // Neither count can be negative, so a sum of 0 means that both bitmaps are empty.
      EXPECT_EQ(stored.saved_have.bit_count + stored.saved_valid.bit_count, 0u);
      continue;
    }
    ASSERT_EQ(stored.saved_have.bit_count, 11u);
    ASSERT_EQ(stored.saved_valid.bit_count, 11u);
    for (std::uint32_t i = 0; i < 11; ++i) {
      EXPECT_EQ(stored.saved_have.TestBit(i), saved.have.TestBit(i)) << i;
      EXPECT_EQ(stored.saved_valid.TestBit(i), saved.valid.TestBit(i)) << i;
    }
  }
}

TEST(CacheNames, WrittenCleanedAndReadBackWithNothingLeftBeside) {
  test_support::TempDir dir("qb-host-names");
  // The stale entry shows that a read replaces the map instead of adding to it, even when there is
  // no file to read.
  CacheNames names{{"aa", "stale"}};
  std::string error;
  ASSERT_TRUE(ReadCacheNames(dir.path(), &names, &error)) << error;
  EXPECT_TRUE(names.empty()) << "no file is no names";

  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  std::string long_name(250, 'x');
  // 250 + 3 * 2 makes 256 bytes. A cut at 255 would split the third two-byte character, so the
  // whole character is dropped and 254 bytes remain.
  long_name += "\xc3\xa9\xc3\xa9\xc3\xa9";  // cut at 255 bytes: inside the third
  const CacheNames written{{a, "movie.mkv"},
                           {b, "two\nlines\tand a \x7f"},
                           {c, long_name},
                           {std::string(40, 'A'), "upper-case digits: left out"},
                           {"abc", "too short: left out"},
                           {std::string(40, 'd'), ""}};
  ASSERT_TRUE(WriteCacheNames(dir.path(), written, &error)) << error;
  // The only entry is the names file itself, so a successful write leaves no temporary file
  // behind.
  EXPECT_EQ(dir.Entries(), std::set<std::string>{kCacheNamesFileName});
  ASSERT_TRUE(ReadCacheNames(dir.path(), &names, &error)) << error;
  const CacheNames expected{{a, "movie.mkv"},
                            {b, "two?lines?and a ?"},
                            {c, std::string(250, 'x') + "\xc3\xa9\xc3\xa9"}};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(CleanCacheName(long_name).size(), 254u);

  // Lines another writer left that are no key and name are passed over.
  const std::string lines = "# comment\n" + a + " kept\n" + b + "\n" + "zz" +
                            std::string(38, 'e') + " no key\n" + c + "no space\n" + b +
                            " last, no line feed";
  test_support::WriteAll(CacheNamesPath(dir.path()), Bytes(lines.begin(), lines.end()));
  ASSERT_TRUE(ReadCacheNames(dir.path(), &names, &error)) << error;
  // The second line has b's key but no name and is skipped, while the last line gives b a name
  // although no line feed ends it. The line starting with zz fails because z is not a hexadecimal
  // digit, and c's line because no space follows the key.
  EXPECT_EQ(names, (CacheNames{{a, "kept"}, {b, "last, no line feed"}}));

  // No names left: no file.
  ASSERT_TRUE(WriteCacheNames(dir.path(), {{a, ""}}, &error)) << error;
  EXPECT_EQ(dir.Entries(), std::set<std::string>{});
  // Writing no names when the file is already gone must succeed too.
  ASSERT_TRUE(WriteCacheNames(dir.path(), {}, &error)) << error;
}

#if !defined(_WIN32)
TEST(CacheNames, ALeftoverTemporaryIsReplacedNeverWrittenThrough) {
  test_support::TempDir dir("qb-host-names");
  const std::string outside = Path(dir, "outside");
  test_support::WriteAll(outside, Bytes{'k', 'e', 'e', 'p'});
  // The link sits at the temporary name and points to a file with known content. A writer that
  // simply opened that name would follow the link and overwrite the target.
  ASSERT_EQ(::symlink(outside.c_str(), (CacheNamesPath(dir.path()) + ".tmp").c_str()), 0);
  std::string error;
  ASSERT_TRUE(WriteCacheNames(dir.path(), {{std::string(40, '1'), "one"}}, &error)) << error;
  EXPECT_EQ(test_support::ReadAll(outside), (Bytes{'k', 'e', 'e', 'p'}));
  // The link is gone and its target remains: the leftover was replaced, and the new file was then
  // moved to its final name.
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{kCacheNamesFileName, "outside"}));
}

TEST(InfoHeader, AFifoUnderTheNameIsRefusedWithoutWaiting) {
  test_support::TempDir dir("qb-host-info");
  const FileHash key = test_support::KeyFromSeed(3);
  ASSERT_EQ(::mkfifo(InfoFilePath(dir.path(), key).c_str(), 0600), 0);
  // launch::async puts the read on a thread of its own. A deferred call would not start until it
  // was waited for, and wait_for would never report it ready.
  auto read = std::async(std::launch::async, [&] {
    InfoHeader header;
    std::string error;
    return ReadInfoHeader(dir.path(), key, &header, &error);
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening a FIFO for reading normally waits for a writer, so opening the other end releases a
    // reader stuck there. O_NONBLOCK keeps this open from waiting in its turn.
    const int writer = ::open(InfoFilePath(dir.path(), key).c_str(), O_WRONLY | O_NONBLOCK);
    read.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "reading a FIFO named like an info file blocked";
  }
  // The library never reads it and counts it as nothing stored.
  EXPECT_EQ(read.get(), InfoStatus::kDamaged);
}
#endif

// A name counts when it starts with 40 lower-case hexadecimal digits and its last extension is
// exactly .info or .dat. Characters between the key and the extension are allowed, so the name
// with x.dat belongs to its key, while .info.tmp and .DAT do not count.
TEST(StoredKeys, KeysOfEitherFileInKeyOrderByTheLibrarysNameRule) {
  test_support::TempDir dir("qb-host-keys");
  const FileHash low = Key("1010101010101010101010101010101010101010");
  const FileHash high = Key("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0");
  const FileHash data_only = Key("8080808080808080808080808080808080808080");
  const FileHash suffixed = Key("abababababababababababababababababababab");
  for (const std::string& name :
       {KeyToText(high) + ".info", KeyToText(high) + ".dat", KeyToText(low) + ".info",
        KeyToText(data_only) + ".dat", KeyToText(suffixed) + "x.dat",
        // No cache file names: upper-case digits, another last extension, ...
        std::string("CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD.info"), KeyToText(low) + ".info.tmp",
        KeyToText(low) + ".DAT", std::string("x") + KeyToText(low) + "i",
        std::string("quorbel.settings"), std::string("quorbel.lock"), KeyToText(low)}) {
    test_support::WriteAll(Path(dir, name), Bytes{1});
  }
  std::vector<StoredKey> keys;
  std::string error;
  ASSERT_TRUE(ListStoredKeys(dir.path(), &keys, &error)) << error;
  // Fatal, because the loop below indexes the four expected rows by the position in keys.
  ASSERT_EQ(keys.size(), 4u);
  const struct {
    std::string key;
    bool info, data;
    std::vector<std::string> names;
  } expected[] = {{KeyToText(low), true, false, {KeyToText(low) + ".info"}},
                  {KeyToText(data_only), false, true, {KeyToText(data_only) + ".dat"}},
                  {KeyToText(suffixed), false, true, {KeyToText(suffixed) + "x.dat"}},
                  {KeyToText(high), true, true, {KeyToText(high) + ".dat", KeyToText(high) + ".info"}}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(KeyToText(keys[i].key), expected[i].key);
    EXPECT_EQ(keys[i].info_file, expected[i].info);
    EXPECT_EQ(keys[i].data_file, expected[i].data);
    // The names come sorted: .dat stands before .info although the .info file was written first.
    EXPECT_EQ(keys[i].names, expected[i].names);
    // One byte is no info file.
    EXPECT_EQ(keys[i].info_status, expected[i].info ? InfoStatus::kDamaged : InfoStatus::kMissing);
  }
  // A directory that is not there holds no keys; it is not an error.
  EXPECT_TRUE(ListStoredKeys(Path(dir, "absent"), &keys, &error));
  // The vector still held the four keys of the previous call, so an absent directory has to empty
  // it.
  EXPECT_TRUE(keys.empty());
}

TEST(CacheSettings, NoneStoredThenWrittenAndReadBackWithNothingLeftBeside) {
  test_support::TempDir dir("qb-host-settings");
  CacheSettings settings;
  // Set beforehand to show that reading with no settings file clears the limit while still
  // reporting success.
  settings.size_limit = 7;
  std::string error;
  ASSERT_EQ(ReadCacheSettings(dir.path(), &settings, &error), SettingsStatus::kOk) << error;
  EXPECT_FALSE(settings.size_limit.has_value());

  // 0 is a limit like the others and must come back as a stored 0, not as an absent value. The
  // largest limit has to stay last, because the refused write below is checked against what this
  // loop left in the file.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1} << 20, kDefaultSizeLimit,
                              kMaxSizeLimit}) {
    SCOPED_TRACE(limit);
    CacheSettings written;
    written.size_limit = limit;
    ASSERT_TRUE(WriteCacheSettings(dir.path(), written, &error)) << error;
    CacheSettings read;
    ASSERT_EQ(ReadCacheSettings(dir.path(), &read, &error), SettingsStatus::kOk) << error;
    EXPECT_EQ(read.size_limit, written.size_limit);
    EXPECT_EQ(dir.Entries(), std::set<std::string>{kCacheSettingsFileName});
  }
  CacheSettings not_whole;
  // One byte over 1 MiB. Limits are kept in whole MiB, so the write is refused before the stored
  // file changes.
  not_whole.size_limit = (1u << 20) + 1;
  EXPECT_FALSE(WriteCacheSettings(dir.path(), not_whole, &error));
  CacheSettings read;
  ASSERT_EQ(ReadCacheSettings(dir.path(), &read, &error), SettingsStatus::kOk);
  EXPECT_EQ(read.size_limit, kMaxSizeLimit) << "a refused write changed the stored limit";
}

TEST(CacheSettings, ALeftoverTemporaryFileIsReplacedNeverWrittenThrough) {
  test_support::TempDir dir("qb-host-settings");
  const std::string temp = CacheSettingsPath(dir.path()) + ".tmp";
  const std::string outside = Path(dir, "outside");
  test_support::WriteAll(outside, Bytes{'k', 'e', 'e', 'p'});
#if defined(_WIN32)
  test_support::WriteAll(temp, Bytes{'o', 'l', 'd'});
#else
  ASSERT_EQ(::symlink(outside.c_str(), temp.c_str()), 0);
#endif
  CacheSettings settings;
  settings.size_limit = 3u << 20;
  std::string error;
  ASSERT_TRUE(WriteCacheSettings(dir.path(), settings, &error)) << error;
  EXPECT_EQ(test_support::ReadAll(outside), (Bytes{'k', 'e', 'e', 'p'}));
  // symlink_status looks at the entry itself, where exists on the path alone would follow a link
  // to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  CacheSettings read;
  ASSERT_EQ(ReadCacheSettings(dir.path(), &read, &error), SettingsStatus::kOk) << error;
  EXPECT_EQ(read.size_limit, 3u << 20);
}

TEST(CacheSettings, DamagedFilesAreRefusedWithTheLineAndUnknownNamesPassedOver) {
  test_support::TempDir dir("qb-host-settings");
  const struct {
    std::string text;
    SettingsStatus status;
    // Holds the expected limit for accepted files; nullopt means that the file sets none, which is
    // different from a limit of 0.
    std::optional<std::uint64_t> limit;
    const char* reason;
  } cases[] = {
      {"", SettingsStatus::kOk, std::nullopt, ""},
      {"# comment\n\nsize_limit = 2097152\r\n", SettingsStatus::kOk, 2u << 20, ""},
      {"colour=blue\nsize_limit=1048576", SettingsStatus::kOk, 1u << 20, ""},
      {"size_limit=1048576\njunk\n", SettingsStatus::kDamaged, std::nullopt,
       "line 2 is not name=value"},
      {"size_limit=12ab\n", SettingsStatus::kDamaged, std::nullopt,
       "line 1: size_limit '12ab' is not a whole number of MiB in bytes"},
      {"size_limit=1000\n", SettingsStatus::kDamaged, std::nullopt,
       "line 1: size_limit '1000' is not a whole number of MiB in bytes"},
      {"size_limit=99999999999999999999999\n", SettingsStatus::kDamaged, std::nullopt,
       "line 1: size_limit '99999999999999999999999' is not a whole number of MiB in bytes"},
      {"size_limit=\n", SettingsStatus::kDamaged, std::nullopt,
       "line 1: size_limit '' is not a whole number of MiB in bytes"},
      {std::string(70000, '#'), SettingsStatus::kDamaged, std::nullopt,
       "it is 70000 bytes long, too long for a settings file"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, as one case is 70000 bytes long.
    SCOPED_TRACE(c.text.substr(0, 40));
    test_support::WriteAll(CacheSettingsPath(dir.path()), Bytes(c.text.begin(), c.text.end()));
    CacheSettings settings;
    // 99 is not a whole number of MiB, so no accepted file can yield it. An accepted file without
    // a limit must clear it, and a refused one must leave it, even when a good size_limit line
    // comes before the bad one.
    settings.size_limit = 99;
    std::string error;
    EXPECT_EQ(ReadCacheSettings(dir.path(), &settings, &error), c.status);
    if (c.status == SettingsStatus::kOk) {
      EXPECT_EQ(settings.size_limit, c.limit);
    } else {
      EXPECT_EQ(error, c.reason);
      EXPECT_EQ(settings.size_limit, 99u);
    }
  }
  fs::remove(CacheSettingsPath(dir.path()));
  // A directory under the name gives kUnreadable rather than kDamaged: there was no content to
  // judge.
  fs::create_directory(CacheSettingsPath(dir.path()));
  CacheSettings settings;
  std::string error;
  EXPECT_EQ(ReadCacheSettings(dir.path(), &settings, &error), SettingsStatus::kUnreadable);
  EXPECT_EQ(error, "is a directory");
}

// Holds the lock of a directory's lock file the way an owning module does, through an
// open of its own: for writing, or, as a module does with a lock file it cannot
// rewrite, read-only (the file is made read-only first, its content left as it is).
class HeldLock {
 public:
  HeldLock(const std::string& path, const std::string& content, bool read_only = false)
      : path_(path), read_only_(read_only) {
    // The content is written before the file is made read-only, since the write could fail
    // afterwards.
    test_support::WriteAll(path, Bytes(content.begin(), content.end()));
#if defined(_WIN32)
    if (read_only) ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
    handle_ = ::CreateFileA(path.c_str(), GENERIC_READ | (read_only ? 0 : GENERIC_WRITE),
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at{};
    // Locks one byte at offset 4294967296, far beyond the content. Windows enforces locks on the
    // bytes they cover, so a lock over the text itself would keep others from reading the id.
    at.OffsetHigh = 1;
    locked_ = ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                           &at) != 0;
#else
    if (read_only) ::chmod(path.c_str(), 0444);
    fd_ = ::open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    // flock belongs to the open file, not to the process, so a second open in this same process
    // still finds the lock taken. It also grants an exclusive lock on a read-only descriptor, and
    // LOCK_NB makes a conflict show as locked_ being false instead of a wait.
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
  }
  ~HeldLock() {
#if defined(_WIN32)
    // Closing the handle gives up the lock. The file stays, with its content, and is then made
    // writable again so that it can be rewritten or removed.
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    if (read_only_) ::SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
    if (fd_ >= 0) ::close(fd_);
    if (read_only_) ::chmod(path_.c_str(), 0644);
#endif
  }
  bool locked() const { return locked_; }

 private:
  const std::string path_;
  const bool read_only_;
#if defined(_WIN32)
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool locked_ = false;
};

std::uint64_t ThisProcess() {
#if defined(_WIN32)
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

TEST(CacheOwner, NamesOnlyAProcessSomethingVouchesForAndOnlyWhileTheLockIsHeld) {
  test_support::TempDir dir("qb-host-owner");
  const std::string lock = Path(dir, CACHE_LOCK_FILE_NAME);
  // No lock file exists yet, which counts as free and not as an error.
  EXPECT_EQ(FindCacheOwner(dir.path()).state, CacheOwner::State::kFree);
  const std::string self = std::to_string(ThisProcess()) + "\n";
  // Where the OS names the holders of a lock (Linux), the holder is named whatever the
  // file says; elsewhere the file's word counts only when it could be rewritten.
#if defined(__linux__)
  const bool os_names_holders = true;
#else
  const bool os_names_holders = false;
#endif
  const std::uint64_t holder = ThisProcess();
  const struct {
    const char* what;
    std::string content;
    bool read_only;
    // The id expected while the lock is held; 0 means that the directory is known to be held but
    // nothing vouches for who holds it.
    std::uint64_t pid;
  } cases[] = {
      {"the holder's id", self, false, holder},
      {"no id", "", false, os_names_holders ? holder : 0},
      {"another process's id", "4242\n", false, os_names_holders ? holder : 4242},
      {"an id the holder could not rewrite", "42\n", true, os_names_holders ? holder : 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner block ends the lock's life before the check after it; the lock file and its id
      // remain on disk.
      HeldLock held(lock, c.content, c.read_only);
      ASSERT_TRUE(held.locked());
      const CacheOwner owner = FindCacheOwner(dir.path());
      EXPECT_EQ(owner.state, CacheOwner::State::kHeld);
      EXPECT_EQ(owner.pid, c.pid);
    }
    // Released: the id left in the file names nobody.
    EXPECT_EQ(FindCacheOwner(dir.path()).state, CacheOwner::State::kFree);
  }
  fs::remove(lock);
  // A directory in the lock file's place allows no verdict, so the state is neither free nor held
  // and the error must say something.
  fs::create_directory(lock);
  const CacheOwner odd = FindCacheOwner(dir.path());
  EXPECT_EQ(odd.state, CacheOwner::State::kUnknown);
  EXPECT_FALSE(odd.error.empty());
}

// The result is 0 whenever no owner can be named. "4242" without a line feed may be only part of
// an id, "12x" is not all digits, and the 24-digit number does not fit in 64 bits. Only the first
// line has to be complete: "7\n8765" gives 7.
TEST(CacheOwner, OnlyTheDigitsOfACompleteFirstLineNameTheOwner) {
  const struct {
    const char* text;
    std::uint64_t pid;
  } cases[] = {{"4242\n", 4242}, {"17\n99\n", 17}, {"4242", 0},           {"", 0},
               {"\n", 0},        {"12x\n", 0},     {"123456789012345678901234\n", 0},
               {"7\n8765", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OwnerPidFromLockText(c.text), c.pid);
  }
}

}  // namespace
