// What the program shows of a cached file: its piece counts and state, as the have and
// valid bitmaps describe it, and the piece map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorbel/bitmap_flags.h"
#include "quorbel/file_hash.h"

namespace qbcli {

enum class FileState {
  kVerified,     // every piece valid: the content matches the key
  kIncomplete,   // pieces missing; the present ones count as valid until the check
  kFailedCheck,  // every piece present, but the content does not match the key
  kUnusable,     // the cache holds the key but cannot use its files (empty bitmaps)
  kEmpty,        // the empty content: nothing stored, its key alone gives it
};

// "verified", "incomplete", "failed check", "unusable", "empty": the words of the
// text output and of the JSON "state" field.
const char* StateName(FileState state);
// What the state means, for show.
const char* StateMeaning(FileState state);

// One cached file as the have and valid bitmaps describe it.
struct FileView {
  FileHash key{};
  std::uint32_t pieces = 0;    // bit count of the have bitmap
  std::uint32_t present = 0;   // have bits set
  std::uint32_t valid = 0;     // valid bits set
  FileState state = FileState::kUnusable;
  std::string have_hex;        // bitmap bytes, bit i = bit (i mod 8) of byte i / 8
  std::string valid_hex;
};

std::uint32_t CountSet(const CBitmapFlags& bitmap);
FileView DescribeFile(const FileHash& key, const CBitmapFlags& have, const CBitmapFlags& valid);
// The view of the empty content, which the cache keeps nothing for.
FileView EmptyContentView(const FileHash& key);

// The piece map, at most width characters a line: each row starts with the index of
// its first piece, then one character per piece ('#' valid, '+' present but not
// valid, '.' missing), as many as fit in multiples of 8. Beyond 16 full rows one
// character stands for several pieces: '#' all valid, '+' all present, '.' none, and
// a digit 1 to 9 for the tenths present of a cell partly there. The first line says
// what a character covers.
std::vector<std::string> PieceMap(const CBitmapFlags& have, const CBitmapFlags& valid, int width);

// Hex text of arbitrary bytes (bitmaps in JSON output).
std::string HexBytes(const std::uint8_t* data, std::size_t size);

}  // namespace qbcli
