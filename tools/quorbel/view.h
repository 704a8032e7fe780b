// What the program shows of the cache: piece counts and states, the piece map, and the
// progress bar (or plain progress lines when standard error is not a terminal).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quorbel/bitmap_flags.h"
#include "quorbel/file_hash.h"

namespace qbcli {

// One cached file as the have and valid bitmaps describe it.
struct FileView {
  FileHash key{};
  std::uint32_t pieces = 0;    // bit count of the have bitmap
  std::uint32_t present = 0;   // have bits set
  std::uint32_t valid = 0;     // valid bits set
  // "verified", "incomplete", "failed check", "unusable"; "evicted" in a listing for a
  // file that was listed and then evicted before its bitmap was asked for.
  std::string state;
  std::string have_hex;        // bitmap bytes, bit i = bit (i mod 8) of byte i / 8
  std::string valid_hex;
};

std::uint32_t CountSet(const CBitmapFlags& bitmap);
FileView DescribeFile(const FileHash& key, const CBitmapFlags& have, const CBitmapFlags& valid);

// The piece map: one character per piece ('#' valid, '+' present but not valid, '.'
// missing), 64 to a row with the index of the row's first piece in front. Beyond
// 16 full rows one character stands for several pieces: '#' all valid, '+' all
// present, ':' some present, '.' none. The first line says what a character covers.
std::vector<std::string> PieceMap(const CBitmapFlags& have, const CBitmapFlags& valid);

// "1.5 MiB"-style size text.
std::string SizeText(std::uint64_t bytes);

// Hex text of arbitrary bytes (bitmaps in JSON output).
std::string HexBytes(const std::uint8_t* data, std::size_t size);

class Progress {
 public:
  enum class Unit { kPieces, kBytes };
  // total: number of units, each unit_bytes long; label names the work ("put",
  // "hash"). With terminal_only nothing is shown unless standard error is a terminal.
  Progress(std::string label, std::uint64_t total, std::uint64_t unit_bytes,
           Unit unit = Unit::kPieces, bool terminal_only = false);
  void Update(std::uint64_t done);
  // Ends the bar with a newline (terminal) or the last line.
  void Finish();

 private:
  void Draw(std::uint64_t done);

  std::string label_;
  std::uint64_t total_;
  std::uint64_t unit_bytes_;
  Unit unit_;
  bool terminal_;
  bool silent_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  std::uint64_t last_done_ = 0;
  std::uint64_t last_drawn_ = 0;
  int last_tenth_ = -1;
  bool drawn_ = false;
};

}  // namespace qbcli
