// One owner per cache directory, seen from a second process (owner_probe.cpp): a
// directory another process holds is refused and nothing changes; the lock file names
// the owner; a killed owner leaves no stale lock; moving and DestroyModule release the
// lock, except that a directory moved away from while the worker runs stays owned
// until Uninit.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "module/quorbel_module.h"
#include "quorbel/quorbel.h"
#include "recording_sink.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadAll;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

std::string Text(const test_support::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The probe lies beside this test program.
std::string ProbePath() {
#if defined(_WIN32)
  char self[MAX_PATH];
  ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / "module_owner_probe.exe").string();
#else
  return (fs::read_symlink("/proc/self/exe").parent_path() / "module_owner_probe").string();
#endif
}

// A probe process, killed at the end if still running.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& args) {
    const std::string program = ProbePath();
#if defined(_WIN32)
    std::string command = "\"" + program + "\"";
    for (const std::string& a : args) command += " \"" + a + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
    }
#else
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
      pid_ = static_cast<std::uint32_t>(pid);
    }
#endif
    EXPECT_NE(pid_, 0u) << "cannot start " << program;
  }
  ~Probe() {
    if (running_) Kill();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  std::uint32_t pid() const { return pid_; }

  // The exit code, or -1 when the probe did not end within a minute (it is then
  // killed).
  int Wait() {
    if (pid_ == 0) return -1;
#if defined(_WIN32)
    DWORD code = 0;
    if (::WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process_, &code)) {
      Kill();
      return -1;
    }
    ::CloseHandle(process_);
    running_ = false;
    return static_cast<int>(code);
#else
    const Clock::time_point give_up = Clock::now() + std::chrono::minutes(1);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0) {
      if (Clock::now() > give_up) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running_ = false;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }

  // Ends the probe at once, as a crash would, and reaps it.
  void Kill() {
    if (pid_ == 0 || !running_) return;
    running_ = false;
#if defined(_WIN32)
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
#else
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
#endif
  }

 private:
  std::uint32_t pid_ = 0;
  bool running_ = true;
#if defined(_WIN32)
  HANDLE process_ = nullptr;
#endif
};

constexpr int kAccepted = 0;
constexpr int kRefused = 1;

// What SetCachePath says to another process.
int TryElsewhere(const std::string& dir) { return Probe({"try", dir}).Wait(); }

// Another process that holds a directory until released.
class Holder {
 public:
  Holder(const std::string& dir, const std::string& signal)
      : signal_(signal), probe_({"hold", dir, signal}) {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(signal_ + ".ready") && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(fs::exists(signal_ + ".ready")) << "the holder did not take the directory";
  }
  Probe& probe() { return probe_; }
  // Lets it destroy its module and end; its exit code.
  int Release() {
    test_support::WriteAll(signal_ + ".release", {});
    return probe_.Wait();
  }

 private:
  std::string signal_;
  Probe probe_;
};

std::string LockFile(const std::string& dir) { return dir + "/" + CACHE_LOCK_FILE_NAME; }

std::string OwnerText(std::uint32_t pid) { return std::to_string(pid) + "\n"; }

class OwnerLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module_), 0);
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  void TearDown() override {
    if (module_ != nullptr) {
      module_->Uninit();
      EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module_), 0);
    }
  }
  std::string CenterDirectory() {
    return static_cast<quorbel::CQuorbelModule*>(module_)->CenterForTesting().GetCacheDirectoryForTesting();
  }

  TempDir root_{"qb-owner"};
  const std::string a_ = root_.Sub("a");
  const std::string b_ = root_.Sub("b");
  IQuorbel* module_ = nullptr;
  quorbel::test::RecordingSink sink_;
};

TEST_F(OwnerLockTest, ADirectoryAnotherProcessHoldsIsRefusedAndNothingChanges) {
  ASSERT_EQ(module_->SetCachePath(a_.c_str()), 1);
  EXPECT_EQ(Text(ReadAll(LockFile(a_))), OwnerText(quorbel::platform::CurrentProcessId()));

  Holder holder(b_, root_.Sub("signal"));
  EXPECT_EQ(Text(ReadAll(LockFile(b_))), OwnerText(holder.probe().pid()));
  EXPECT_EQ(module_->SetCachePath(b_.c_str()), 0);
  EXPECT_EQ(module_->GetCachePath(), a_);
  EXPECT_EQ(CenterDirectory(), a_);
  EXPECT_EQ(TryElsewhere(a_), kRefused) << "the refused move let go of the directory it had";

  // Once the holder is gone (its DestroyModule empties the file) the directory is free.
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_EQ(Text(ReadAll(LockFile(b_))), "");
  ASSERT_EQ(module_->SetCachePath(b_.c_str()), 1);
  EXPECT_EQ(Text(ReadAll(LockFile(b_))), OwnerText(quorbel::platform::CurrentProcessId()));
  // Moved with no worker running: the previous directory is free at once.
  EXPECT_EQ(TryElsewhere(a_), kAccepted);
  EXPECT_EQ(TryElsewhere(b_), kRefused);

  ASSERT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module_), 0);
  module_ = nullptr;
  EXPECT_EQ(TryElsewhere(b_), kAccepted);
}

TEST_F(OwnerLockTest, AKilledOwnerLeavesNoStaleLock) {
  Holder holder(a_, root_.Sub("signal"));
  EXPECT_EQ(module_->SetCachePath(a_.c_str()), 0);
  holder.probe().Kill();
  // The dead owner's id is still written there; the lock is what counts.
  EXPECT_EQ(Text(ReadAll(LockFile(a_))), OwnerText(holder.probe().pid()));
  EXPECT_EQ(module_->SetCachePath(a_.c_str()), 1);
  EXPECT_EQ(Text(ReadAll(LockFile(a_))), OwnerText(quorbel::platform::CurrentProcessId()));
}

// While the worker runs, files of the directory moved away from may still be written
// back, so it stays owned until Uninit; the module takes it back without a conflict
// with itself, under any spelling.
TEST_F(OwnerLockTest, ADirectoryMovedAwayFromWhileRunningStaysOwnedUntilUninit) {
  ASSERT_EQ(module_->SetCachePath(a_.c_str()), 1);
  ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  const FileHash key = test_support::KeyFromSeed(5);
  module_->OpenCacheFile(&key, 100, 16, 1, "", {}, 0);
  ASSERT_TRUE(sink_.WaitForCount(1));

  ASSERT_EQ(module_->SetCachePath(b_.c_str()), 1);
  EXPECT_EQ(TryElsewhere(a_), kRefused);
  EXPECT_EQ(TryElsewhere(b_), kRefused);
  EXPECT_EQ(module_->SetCachePath((a_ + "/").c_str()), 1);
  EXPECT_EQ(module_->SetCachePath((b_ + "/.").c_str()), 1);
  EXPECT_EQ(module_->SetCachePath(b_.c_str()), 1);

  module_->Uninit();
  // The file of a was saved there, and a is free now; b is still the cache directory.
  EXPECT_TRUE(fs::exists(a_ + "/" + test_support::InfoName(key)));
  EXPECT_EQ(TryElsewhere(a_), kAccepted);
  EXPECT_EQ(TryElsewhere(b_), kRefused);
}

#if !defined(_WIN32)
// A host that forks after Init: the child shares the lock file's open file (and, after
// an exec, must not have it at all). Once the parent's module is destroyed the directory
// is free, however long the child lives.
TEST_F(OwnerLockTest, AChildForkedAfterInitNeverKeepsTheDirectoryOnceTheModuleIsDestroyed) {
  ASSERT_EQ(module_->SetCachePath(a_.c_str()), 1);
  ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  const std::string probe = ProbePath();
  for (const bool exec : {false, true}) {
    SCOPED_TRACE(exec ? "fork and exec" : "fork alone");
    if (module_ == nullptr) {
      ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module_), 0);
      ASSERT_EQ(module_->SetCachePath(a_.c_str()), 1);
      ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1);
    }
    // The child waits until the write end of this pipe closes.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only what is safe after a fork in a process with threads.
      ::close(pipe_ends[1]);
      char byte;
      if (exec) {
        ::dup2(pipe_ends[0], 0);
        ::execl(probe.c_str(), probe.c_str(), "wait", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      while (::read(pipe_ends[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(pipe_ends[0]);
    if (exec) {
      // Started anew, the child holds no descriptor of the lock file at all.
      const fs::path fds = "/proc/" + std::to_string(child) + "/fd";
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
      bool execed = false;
      while (!execed && Clock::now() < give_up) {
        std::error_code ec;
        execed = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == probe;
        if (!execed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_TRUE(execed) << "the child did not start the probe";
      for (const auto& fd : fs::directory_iterator(fds)) {
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(fd.path(), ec), fs::path(LockFile(a_)))
            << "the lock file's descriptor survived the exec";
      }
    }
    EXPECT_EQ(TryElsewhere(a_), kRefused);
    module_->Uninit();
    EXPECT_EQ(TryElsewhere(a_), kRefused) << "a stopped module still owns its directory";
    ASSERT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module_), 0);
    module_ = nullptr;
    EXPECT_EQ(TryElsewhere(a_), kAccepted) << "the child kept the directory";
    ::close(pipe_ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}
#endif

}  // namespace
