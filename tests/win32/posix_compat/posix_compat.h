// Forced into every test of the Windows build: the few POSIX helpers that the
// platform-neutral tests use and the Windows run-time lacks. Tests that need more of
// POSIX (fork, pipes, signals) are not built for Windows at all.
#pragma once

#if defined(__cplusplus) && defined(_WIN32)

#include <direct.h>
#include <errno.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

// mkdtemp: replaces the trailing "XXXXXX" of templ with letters and digits and creates
// that directory; templ on success, null with errno set on failure.
inline char* mkdtemp(char* templ) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const size_t length = templ == nullptr ? 0 : strlen(templ);
  if (length < 6 || strcmp(templ + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static unsigned long long state = 0;
  if (state == 0) {
    state = (static_cast<unsigned long long>(time(nullptr)) << 20) ^
            static_cast<unsigned long long>(_getpid()) ^ 0x9e3779b97f4a7c15ull;
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (size_t i = length - 6; i < length; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      templ[i] = kAlphabet[(state >> 33) % (sizeof kAlphabet - 1)];
    }
    if (_mkdir(templ) == 0) return templ;
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

// pread: reads up to length bytes at offset. Unlike POSIX it moves the descriptor's
// position, which the tests that use it do not rely on.
inline ssize_t pread(int fd, void* buffer, size_t length, __int64 offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _read(fd, buffer, static_cast<unsigned>(length));
}

#endif
