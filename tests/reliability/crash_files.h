// The files the crash test's child host stores, known to the child and the parent
// alike: generation g holds kCrashFiles files with their own keys.
#pragma once

#include <vector>

#include "harness.h"

namespace reliability {

constexpr int kCrashFiles = 4;
constexpr std::uint32_t kCrashPiece = 16 * 1024;

inline std::vector<TestFile> CrashFiles(int generation) {
  std::vector<TestFile> files;
  for (int i = 0; i < kCrashFiles; ++i) {
    // Sizes differ, the last piece is short, chunks of two to four pieces.
    const std::uint32_t pieces = 6 + static_cast<std::uint32_t>(i) * 2;
    const std::uint32_t size = pieces * kCrashPiece - 123 * static_cast<std::uint32_t>(i + 1);
    files.emplace_back(size, kCrashPiece, 2 + static_cast<std::uint32_t>(i % 3),
                       static_cast<std::uint32_t>(generation * 100 + i + 1));
  }
  return files;
}

// The file of the periodic-save test's child: 256 pieces of 16 KiB, written one at a time
// kStreamPaceMs apart, so that the writes go on for a few seconds, through several saves.
constexpr std::uint32_t kStreamPieces = 256;
constexpr int kStreamPaceMs = 10;
inline TestFile StreamFile() { return TestFile(kStreamPieces * kCrashPiece - 77, kCrashPiece, 4, 4242); }

}  // namespace reliability
