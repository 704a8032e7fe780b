// One table of directory entries, read three ways: by the library (its list, through a
// module of the built library, as any host gets it), by the host helper's survey
// (quorbel/host/cache_directory.h) and by the quorbel program's survey built on it
// (`quorbel ls --json`, and `quorbel verify --json` for its scan). All three must give
// the same answer for every entry, and the answer this table expects. The entries are
// written by this test's own encoder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorbel/host/cache_directory.h"
#include "quorbel/host/key_text.h"
#include "quorbel/host/library.h"
#include "quorbel/host/record_sink.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorbel::host;
using test_support::Bytes;

void PutLe(Bytes* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An info file of `stored` (a file of size bytes in pieces of 16), as the library
// writes one; cut to length bytes when asked.
Bytes Info(const FileHash& stored, std::uint32_t size = 100, std::uint32_t piece = 16,
           std::optional<std::size_t> length = std::nullopt) {
  Bytes out(stored.bytes, stored.bytes + sizeof stored.bytes);
  PutLe(&out, size, 4);
  PutLe(&out, piece, 4);
  PutLe(&out, 1, 4);
  PutLe(&out, 1700000000, 8);
  const std::uint32_t pieces = piece == 0 ? 0 : (size + piece - 1) / piece;
  for (int i = 0; i < 2; ++i) {
    PutLe(&out, (pieces + 7) / 8, 4);
    out.insert(out.end(), (pieces + 7) / 8, 0x01);
  }
  if (length) out.resize(*length);
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

enum class Made { kFile, kFifo, kLinkTo, kHardLinkOf, kDirectory };

// One entry of the table: its name, what it is, and what the library's scan does with
// it. "Either" rows leave the fate open: there only the readers' agreement is checked.
struct Row {
  std::string name;
  Made made;
  Bytes bytes;         // kFile: the content; kLinkTo / kHardLinkOf: the target's
  std::string target;  // kLinkTo, kHardLinkOf: the other name, made as a file of bytes
  std::optional<ScanFate> fate;
};

FileHash K(int seed) { return test_support::KeyFromSeed(static_cast<std::uint8_t>(seed)); }
std::string T(int seed) { return KeyToText(K(seed)); }

std::vector<Row> Table() {
  const Bytes data(100, 7);
  return {
      // A good pair, and a suffixed name of the same key: all adopted.
      {T(1) + ".info", Made::kFile, Info(K(1)), "", ScanFate::kAdopted},
      {T(1) + ".dat", Made::kFile, data, "", ScanFate::kAdopted},
      {T(1) + "x.info", Made::kFile, {9}, "", ScanFate::kAdopted},
      // Suffixes after the digits name the key: without its info file, removed.
      {T(2) + "x.dat", Made::kFile, data, "", ScanFate::kRemoved},
      {T(3) + ".tmp.dat", Made::kFile, data, "", ScanFate::kRemoved},
      {T(3) + "x.info", Made::kFile, Info(K(3)), "", ScanFate::kRemoved},
      // Upper-case digits or extensions, or another last extension: no cache names.
      {Upper(T(4)) + ".info", Made::kFile, Info(K(4)), "", ScanFate::kIgnored},
      {Upper(T(4)) + ".dat", Made::kFile, data, "", ScanFate::kIgnored},
      {T(5) + ".DAT", Made::kFile, data, "", ScanFate::kIgnored},
      {T(5) + ".dat.bak", Made::kFile, data, "", ScanFate::kIgnored},
      // Temporaries an interrupted save left: 42 characters, the last 40 a key's.
      {"t_" + T(6), Made::kFile, Info(K(6)), "", ScanFate::kRemoved},
      {"zz" + T(6), Made::kFile, {1}, "", ScanFate::kRemoved},
      {"t_" + Upper(T(6)), Made::kFile, {1}, "", ScanFate::kIgnored},
      {"t_" + T(6) + ".tmp", Made::kFile, {1}, "", ScanFate::kIgnored},
      {"u_" + T(7), Made::kDirectory, {}, "", ScanFate::kKept},
      // Entries under an info name that are no plain file: never read, nothing stored.
      {T(8) + ".info", Made::kFifo, {}, "", ScanFate::kRemoved},
      {T(8) + ".dat", Made::kFile, data, "", ScanFate::kRemoved},
      // A symbolic link is never followed nor removed, and leaves its key whole.
      {T(9) + ".info", Made::kLinkTo, Info(K(9)), "elsewhere-9", ScanFate::kKept},
      {T(9) + ".dat", Made::kFile, data, "", ScanFate::kKept},
      {T(18) + ".info", Made::kFile, Info(K(18)), "", ScanFate::kKept},
      {T(18) + ".dat", Made::kLinkTo, data, "elsewhere-18", ScanFate::kKept},
      {T(10) + ".info", Made::kDirectory, {}, "", ScanFate::kKept},
      {T(10) + ".dat", Made::kFile, data, "", ScanFate::kRemoved},
      // A good info file beside a directory under the data name: adopted (unusable).
      {T(11) + ".info", Made::kFile, Info(K(11)), "", ScanFate::kAdopted},
      {T(11) + ".dat", Made::kDirectory, {}, "", ScanFate::kAdopted},
      // Info files the library refuses.
      {T(12) + ".info", Made::kFile, Info(K(12), 100, 16, 48), "", ScanFate::kRemoved},
      {T(12) + ".dat", Made::kFile, data, "", ScanFate::kRemoved},
      {T(13) + ".info", Made::kFile, Info(K(30)), "", ScanFate::kRemoved},
      {T(14) + ".info", Made::kFile, Info(K(14), 0), "", ScanFate::kRemoved},
      {T(14) + ".dat", Made::kFile, {}, "", ScanFate::kRemoved},
      {T(15) + ".info", Made::kFile, Info(K(15), 100, 0), "", ScanFate::kRemoved},
      // A good info file whose data file is missing: adopted with no piece present.
      {T(16) + ".info", Made::kFile, Info(K(16)), "", ScanFate::kAdopted},
      // An info file with a second name (a hard link) is stored content like any other.
      {T(17) + ".info", Made::kHardLinkOf, Info(K(17)), "backup-17", ScanFate::kAdopted},
      {T(17) + ".dat", Made::kFile, data, "", ScanFate::kAdopted},
      // Names that are not the cache's files, or that the scan leaves alone.
      {"quorbel.settings", Made::kFile, {'#', '\n'}, "", ScanFate::kIgnored},
      {"quorbel.settings.tmp", Made::kFile, {1}, "", ScanFate::kIgnored},
      {"quorbel.names", Made::kFile, {'x'}, "", ScanFate::kIgnored},
      {"quorbel.names.tmp", Made::kFile, {1}, "", ScanFate::kIgnored},
      {"notes.txt", Made::kFile, {1}, "", ScanFate::kIgnored},
      {"sub", Made::kDirectory, {}, "", ScanFate::kIgnored},
  };
}

// The targets of links, which the scan leaves alone whatever happens to the links.
std::set<std::string> Targets() {
  std::set<std::string> names;
  for (const Row& row : Table()) {
    if (!row.target.empty()) names.insert(row.target);
  }
  return names;
}

void Build(const std::string& dir) {
  fs::create_directories(dir);
  for (const Row& row : Table()) {
    const std::string path = dir + "/" + row.name;
    switch (row.made) {
      case Made::kFile: test_support::WriteAll(path, row.bytes); break;
      case Made::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
      case Made::kDirectory: fs::create_directory(path); break;
      case Made::kLinkTo:
        test_support::WriteAll(dir + "/" + row.target, row.bytes);
        fs::create_symlink(dir + "/" + row.target, path);
        break;
      case Made::kHardLinkOf:
        test_support::WriteAll(dir + "/" + row.target, row.bytes);
        fs::create_hard_link(dir + "/" + row.target, path);
        break;
    }
  }
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// What the library did: the keys its list gave, and which table entries are left.
struct LibraryAnswer {
  std::set<std::string> listed;
  std::set<std::string> left;
};

LibraryAnswer ListThroughTheLibrary(const std::string& dir) {
  LibraryAnswer answer;
  Library library;
  std::string error;
  EXPECT_TRUE(library.Open(QUORBEL_LIBRARY_PATH, &error)) << error;
  if (!library.IsOpen()) return answer;
  RecordSink sink;
  IQuorbel* module = library.CreateModule(&error);
  EXPECT_NE(module, nullptr) << error;
  if (module == nullptr) return answer;
  EXPECT_EQ(module->SetCachePath(dir.c_str()), 1);
  EXPECT_EQ(module->Init(0, &sink, 0, 0), 1);
  auto list = sink.WaitFor<CInfoListEvent>(module->GetFileList(0), 30s);
  EXPECT_TRUE(list && list->result == 1);
  if (list) {
    for (const InfoListEntry& entry : list->entries) answer.listed.insert(KeyToText(entry.key));
  }
  list.reset();
  module->Uninit();
  sink.Clear();
  EXPECT_TRUE(library.DestroyModule(module));
  for (const Row& row : Table()) {
    if (Exists(dir + "/" + row.name)) answer.left.insert(row.name);
  }
  return answer;
}

// `quorbel COMMAND --json` on dir, through the built program and library; the exit
// code in *code.
nlohmann::json RunTheProgram(const std::string& command, const std::string& dir, int* code) {
  const std::string line = std::string("'") + QUORBEL_PROGRAM + "' " + command +
                           " --json --cache '" + dir + "' --lib '" + QUORBEL_LIBRARY_PATH +
                           "' 2>/dev/null";
  FILE* out = ::popen(line.c_str(), "r");
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return nullptr;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = ::pclose(out);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

const char* FateName(ScanFate fate) {
  switch (fate) {
    case ScanFate::kAdopted: return "adopted";
    case ScanFate::kRemoved: return "removed";
    case ScanFate::kKept: return "kept";
    case ScanFate::kIgnored: return "ignored";
  }
  return "?";
}

TEST(DirectoryAgreement, TheLibraryTheHelperAndTheProgramReadEveryEntryAlike) {
  test_support::TempDir root("qb-agreement");
  const std::string dir = root.path() + "/cache";
  Build(dir);

  // The helper, before the library has touched anything.
  CacheDirectorySurvey survey;
  std::string error;
  ASSERT_TRUE(SurveyCacheDirectory(dir, &survey, &error)) << error;
  std::map<std::string, ScanFate> predicted;
  for (const SurveyedEntry& entry : survey.entries) predicted[entry.name] = entry.fate;
  std::set<std::string> predicted_listed;
  for (const StoredKey& key : survey.keys) {
    if (key.info_status == InfoStatus::kOk && !key.linked) {
      predicted_listed.insert(KeyToText(key.key));
    }
  }

  const LibraryAnswer library = ListThroughTheLibrary(dir);
  EXPECT_EQ(library.listed, predicted_listed) << "the keys the library lists";

  std::map<std::string, std::string> key_of;  // the entries that name a key
  for (const SurveyedEntry& entry : survey.entries) {
    if (entry.names_key) key_of[entry.name] = KeyToText(entry.key);
  }
  for (const Row& row : Table()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(predicted.count(row.name), 1u) << "the survey did not see the entry";
    const ScanFate fate = predicted[row.name];
    if (row.fate) {
      EXPECT_STREQ(FateName(fate), FateName(*row.fate));
    }
    // What the library did to the entry is what the survey said it would do.
    EXPECT_EQ(library.left.count(row.name) != 0, fate != ScanFate::kRemoved)
        << "survey: " << FateName(fate);
    const auto key = key_of.find(row.name);
    if (key != key_of.end()) {
      EXPECT_EQ(library.listed.count(key->second) != 0, fate == ScanFate::kAdopted);
    } else {
      EXPECT_NE(fate, ScanFate::kAdopted);
    }
  }
  for (const std::string& target : Targets()) {
    EXPECT_TRUE(Exists(dir + "/" + target)) << "a link's target went: " << target;
  }

  // The program, on a directory of the same entries. ls reads it without the lock, as
  // the helper's survey does, and changes nothing; it lists what the library lists and
  // says which keys the next scan removes.
  const std::string other = root.path() + "/program";
  Build(other);
  int code = -1;
  const nlohmann::json doc = RunTheProgram("ls", other, &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(doc.is_object() && doc.contains("files") && doc.contains("unopenable"))
      << "quorbel ls --json gave no listing";
  std::set<std::string> files;
  for (const auto& file : doc["files"]) files.insert(file["key"].get<std::string>());
  EXPECT_EQ(files, library.listed) << "the keys quorbel ls lists";
  std::map<std::string, bool> unopenable;  // key: the scan removes it
  for (const auto& entry : doc["unopenable"]) {
    unopenable[entry["key"].get<std::string>()] = entry["scan_removes"].get<bool>();
  }
  std::map<std::string, bool> expected_dropped;
  for (const StoredKey& key : survey.keys) {
    if ((key.info_status == InfoStatus::kOk && !key.linked) || key.empty_file) continue;
    // Said removed when every entry that named the key went.
    bool removed = true;
    for (const std::string& name : key.names) removed = removed && predicted[name] == ScanFate::kRemoved;
    expected_dropped[KeyToText(key.key)] = removed;
  }
  EXPECT_EQ(unopenable, expected_dropped) << "what quorbel ls says the next scan drops";
  for (const Row& row : Table()) {
    EXPECT_TRUE(Exists(other + "/" + row.name)) << "quorbel ls changed " << row.name;
  }
  // verify runs the library's scan: it checks what the library lists, says what the
  // scan dropped, and leaves what the library leaves.
  const nlohmann::json checked = RunTheProgram("verify", other, &code);
  ASSERT_TRUE(checked.is_object() && checked.contains("files")) << "verify --json gave nothing";
  std::set<std::string> verified;
  std::map<std::string, bool> dropped;  // key: removed
  for (const auto& file : checked["files"]) {
    const std::string key = file["key"].get<std::string>();
    const std::string detail = file["detail"].get<std::string>();
    if (file["state"].get<std::string>() == "unopenable") {
      dropped[key] = detail.size() >= 9 && detail.compare(detail.size() - 9, 9, "; removed") == 0;
    } else {
      verified.insert(key);
    }
  }
  EXPECT_EQ(verified, library.listed) << "the keys quorbel verify checks";
  EXPECT_EQ(dropped, expected_dropped) << "what quorbel verify says the scan dropped";
  for (const Row& row : Table()) {
    EXPECT_EQ(Exists(other + "/" + row.name), library.left.count(row.name) != 0) << row.name;
  }
}

}  // namespace
