#include "view.h"

#include <algorithm>
#include <cstdio>

namespace qbcli {

const char* StateName(FileState state) {
  switch (state) {
    case FileState::kVerified: return "verified";
    case FileState::kIncomplete: return "incomplete";
    case FileState::kFailedCheck: return "failed check";
    case FileState::kUnusable: return "unusable";
    case FileState::kEmpty: return "empty";
  }
  return "unusable";
}

const char* StateMeaning(FileState state) {
  switch (state) {
    case FileState::kVerified: return "complete, the content matches the key";
    case FileState::kIncomplete:
      return "pieces missing (until every piece is present, the present ones count as valid)";
    case FileState::kFailedCheck:
      return "every piece present, but the content does not match the key";
    case FileState::kUnusable: return "the cache cannot use this file";
    case FileState::kEmpty:
      return "an empty file needs no storage: get returns it from its key alone";
  }
  return "";
}

std::string HexBytes(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

std::uint32_t CountSet(const CBitmapFlags& bitmap) {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < bitmap.bit_count; ++i) count += bitmap.TestBit(i) ? 1 : 0;
  return count;
}

FileView DescribeFile(const FileHash& key, const CBitmapFlags& have, const CBitmapFlags& valid) {
  FileView view;
  view.key = key;
  view.pieces = have.bit_count;
  view.present = CountSet(have);
  view.valid = valid.bit_count == have.bit_count ? CountSet(valid) : 0;
  view.have_hex = HexBytes(have.bits, have.bit_count == 0 ? 0 : have.GetByteCount());
  view.valid_hex = HexBytes(valid.bits, valid.bit_count == 0 ? 0 : valid.GetByteCount());
  if (have.bit_count == 0) {
    // A file the cache cannot use is reported with empty bitmaps (a file of no pieces
    // is never reopened from disk, so it does not show up here).
    view.state = FileState::kUnusable;
  } else if (view.valid == view.pieces) {
    view.state = FileState::kVerified;
  } else if (view.present == view.pieces) {
    view.state = FileState::kFailedCheck;
  } else {
    view.state = FileState::kIncomplete;
  }
  return view;
}

FileView EmptyContentView(const FileHash& key) {
  FileView view;
  view.key = key;
  view.state = FileState::kEmpty;
  return view;
}

std::vector<std::string> PieceMap(const CBitmapFlags& have, const CBitmapFlags& valid, int width) {
  constexpr std::uint64_t kMaxRows = 16;
  const std::uint32_t pieces = have.bit_count;
  const bool valid_usable = valid.bit_count == pieces;
  auto is_valid = [&](std::uint32_t i) { return valid_usable && valid.TestBit(i); };

  std::vector<std::string> lines;
  if (pieces == 0) {
    lines.push_back("(no pieces)");
    return lines;
  }
  const int label_width = static_cast<int>(std::to_string(pieces - 1).size());
  // Characters per row: what is left beside the row label, in eights, so rows read
  // in round numbers.
  const int room = width - label_width - 1;
  const std::uint64_t columns = static_cast<std::uint64_t>(std::clamp(room / 8 * 8, 8, 1024));
  const std::uint64_t max_cells = columns * kMaxRows;
  const std::uint64_t per_cell = pieces > max_cells ? (pieces + max_cells - 1) / max_cells : 1;
  // The legend, its items joined on as few lines as the width allows.
  std::vector<std::string> legend;
  if (per_cell == 1) {
    legend = {"# valid", "+ present, not valid", ". missing"};
  } else {
    legend = {"one character = " + std::to_string(per_cell) + " pieces:", "# all valid",
              "+ all present", "1-9 tenths present", ". none"};
  }
  std::string legend_line;
  for (const std::string& item : legend) {
    if (!legend_line.empty() && legend_line.size() + 2 + item.size() > static_cast<std::size_t>(width)) {
      lines.push_back(legend_line);
      legend_line.clear();
    }
    legend_line += (legend_line.empty() ? "" : "  ") + item;
  }
  lines.push_back(legend_line);
  const std::uint64_t cells = (pieces + per_cell - 1) / per_cell;
  for (std::uint64_t row_start = 0; row_start < cells; row_start += columns) {
    char label[32];
    std::snprintf(label, sizeof label, "%*llu ", label_width,
                  static_cast<unsigned long long>(row_start * per_cell));
    std::string line = label;
    const std::uint64_t row_end = std::min<std::uint64_t>(row_start + columns, cells);
    for (std::uint64_t cell = row_start; cell < row_end; ++cell) {
      const std::uint64_t first = cell * per_cell;
      const std::uint64_t last = std::min<std::uint64_t>(first + per_cell, pieces);
      std::uint64_t present = 0;
      std::uint64_t verified = 0;
      for (std::uint64_t i = first; i < last; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        present += have.TestBit(index) ? 1 : 0;
        verified += is_valid(index) ? 1 : 0;
      }
      const std::uint64_t n = last - first;
      char c;
      if (verified == n) {
        c = '#';
      } else if (present == n) {
        c = '+';
      } else if (present == 0) {
        c = '.';
      } else {
        c = static_cast<char>('0' + std::clamp<std::uint64_t>(present * 10 / n, 1, 9));
      }
      line.push_back(c);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qbcli
