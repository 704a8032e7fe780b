// The directory-path walk on arbitrary text, under both path rule sets, against a
// recording fake of the two directory operations. The fake is told by the input which
// creation call fails and which find the directory already there.
//
// Input: byte 0 holds flags (bit 0: POSIX rules, else Windows; bit 1: the whole path
// exists beforehand; bit 2: pass a null path), byte 1 the index of the creation call
// that fails (none from 64 on), byte 2 a mask of the first eight calls that find their
// directory already there; the rest, up to a NUL, is the path.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "module/directory_path.h"

using quorbel::PathRules;
using quorbel::platform::DirectoryCreation;

namespace {

// Every directory the walk is to ask for, in order, if no step fails: each ancestor
// that ends just before a separator, then the whole path. A drive root ("X:\") is
// never asked for; a network path starts with its server-and-share prefix; a POSIX
// path starting with '/' treats that root like a drive root.
std::vector<std::string> PlannedSteps(const std::string& path, PathRules rules) {
  const std::string::size_type npos = std::string::npos;
  const char separator = rules == PathRules::kWindows ? '\\' : '/';
  std::string::size_type end;
  if (rules == PathRules::kWindows) {
    if (path.size() > 3 && path[1] == ':' && path[2] == '\\') {
      end = path.find('\\', 3);
    } else if (path.size() > 3 && path[0] == '\\' && path[1] == '\\') {
      std::string::size_type server_end = path.find('\\', 2);
      end = server_end == npos ? npos : path.find('\\', server_end + 1);
    } else {
      end = path.find('\\');
    }
  } else {
    end = !path.empty() && path[0] == '/' ? path.find('/', 1) : path.find('/');
  }
  std::vector<std::string> steps;
  while (end != npos) {
    steps.push_back(path.substr(0, end));
    end = path.find(separator, end + 1);
  }
  steps.push_back(path);
  return steps;
}

struct Fake {
  std::string whole;
  bool whole_exists = false;
  unsigned fail_at = 64;
  unsigned exists_mask = 0;
  std::set<std::string> present;
  std::vector<std::string> created_calls;
  std::vector<DirectoryCreation> outcomes;
  std::vector<std::string> test_calls;

  DirectoryCreation Create(const std::string& path) {
    const unsigned index = static_cast<unsigned>(created_calls.size());
    created_calls.push_back(path);
    DirectoryCreation outcome;
    if (index == fail_at) {
      outcome = DirectoryCreation::kFailed;
    } else if ((index < 8 && (exists_mask >> index & 1) != 0) || present.count(path) != 0) {
      present.insert(path);
      outcome = DirectoryCreation::kAlreadyExists;
    } else {
      present.insert(path);
      outcome = DirectoryCreation::kCreated;
    }
    outcomes.push_back(outcome);
    return outcome;
  }
  bool IsDirectory(const std::string& path) {
    test_calls.push_back(path);
    return present.count(path) != 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const PathRules rules = (data[0] & 1) != 0 ? PathRules::kPosix : PathRules::kWindows;
  const bool pass_null = (data[0] & 4) != 0;
  std::string whole(reinterpret_cast<const char*>(data + 3), size - 3);
  whole = whole.substr(0, whole.find('\0'));

  Fake fake;
  fake.whole = whole;
  fake.fail_at = data[1];
  fake.exists_mask = data[2];
  if ((data[0] & 2) != 0) fake.present.insert(whole);
  quorbel::DirectoryOps ops;
  ops.create_directory = [&fake](const std::string& p) { return fake.Create(p); };
  ops.is_directory = [&fake](const std::string& p) { return fake.IsDirectory(p); };

  const std::string copy = whole;
  const bool result = quorbel::CreateDirectoryPath(pass_null ? nullptr : whole.c_str(), rules, ops);
  if (pass_null) {
    FUZZ_CHECK(!result);
    FUZZ_CHECK(fake.created_calls.empty() && fake.test_calls.empty());
    return 0;
  }
  // The caller's text stays as it was.
  FUZZ_CHECK(whole == copy);

  // The calls are the planned steps, cut short right after the first failing one.
  const std::vector<std::string> planned = PlannedSteps(whole, rules);
  std::size_t expected_calls = planned.size();
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (i == fake.fail_at) {
      expected_calls = i + 1;
      break;
    }
  }
  FUZZ_CHECK(fake.created_calls.size() == expected_calls);
  const char separator = rules == PathRules::kWindows ? '\\' : '/';
  for (std::size_t i = 0; i < fake.created_calls.size(); ++i) {
    const std::string& asked = fake.created_calls[i];
    FUZZ_CHECK(asked == planned[i]);
    // Each step is an ancestor (a prefix that ends at a separator) or the path itself,
    // longer than the one before; nothing after a failure.
    FUZZ_CHECK(whole.compare(0, asked.size(), asked) == 0);
    FUZZ_CHECK(asked.size() == whole.size() || whole[asked.size()] == separator);
    if (i > 0) FUZZ_CHECK(asked.size() > fake.created_calls[i - 1].size());
    if (i + 1 < fake.created_calls.size()) {
      FUZZ_CHECK(fake.outcomes[i] != DirectoryCreation::kFailed);
    }
  }
  // One final test of the whole path decides.
  FUZZ_CHECK(fake.test_calls.size() == 1 && fake.test_calls[0] == whole);
  FUZZ_CHECK(result == (fake.present.count(whole) != 0));
  return 0;
}
