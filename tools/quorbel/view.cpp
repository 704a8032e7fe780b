/*
 * Turns a pair of have and valid bitmaps into text for the user and shows the progress of long
 * work on standard error. The have bitmap sets the piece count throughout, and a valid bitmap of
 * another length counts as having no valid pieces. A progress object is built when the work
 * starts, told the running total through Update, and closed with Finish. Update decides whether a
 * draw is due, while Draw formats it as a bar or a plain line.
 */
#include "view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host_os.h"

namespace qbcli {

// The high half of each byte comes first, so 0x0a gives "0a". With size 0 the data pointer is not
// read.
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
  // Counts from bitmaps of different lengths can't be compared, so a mismatch gives 0 and keeps a
  // file that has pieces from being reported as verified.
  view.valid = valid.bit_count == have.bit_count ? CountSet(valid) : 0;
  view.have_hex = HexBytes(have.bits, have.bit_count == 0 ? 0 : have.GetByteCount());
  view.valid_hex = HexBytes(valid.bits, valid.bit_count == 0 ? 0 : valid.GetByteCount());
  // The order matters: with no pieces, 0 valid of 0 would otherwise pass as verified, and a fully
  // valid file usually also has every piece present, so "verified" is tested before "failed
  // check".
  if (have.bit_count == 0) {
    // A file the cache cannot use is reported with empty bitmaps (a file of no pieces
    // is never reopened from disk, so it does not show up here).
    view.state = "unusable";
  } else if (view.valid == view.pieces) {
    view.state = "verified";
  } else if (view.present == view.pieces) {
    view.state = "failed check";
  } else {
    view.state = "incomplete";
  }
  return view;
}

std::vector<std::string> PieceMap(const CBitmapFlags& have, const CBitmapFlags& valid) {
  constexpr std::uint32_t kColumns = 64;
  constexpr std::uint32_t kMaxRows = 16;
  const std::uint32_t pieces = have.bit_count;
  const bool valid_usable = valid.bit_count == pieces;
  // The length test runs first, so TestBit is not asked about an index beyond a shorter valid
  // bitmap.
  auto is_valid = [&](std::uint32_t i) { return valid_usable && valid.TestBit(i); };

  std::vector<std::string> lines;
  if (pieces == 0) {
    lines.push_back("(no pieces)");
    return lines;
  }
  std::uint64_t per_cell = 1;
  const std::uint64_t max_cells = static_cast<std::uint64_t>(kColumns) * kMaxRows;
  // Rounds up so that the map fits in 1024 cells: 1025 pieces give 2 per cell, hence 513 cells in
  // 9 rows.
  if (pieces > max_cells) per_cell = (pieces + max_cells - 1) / max_cells;
  if (per_cell == 1) {
    lines.push_back("# valid  + present, not valid  . missing");
  } else {
    lines.push_back("one character = " + std::to_string(per_cell) +
                    " pieces: # all valid  + all present  : some present  . none");
  }
  const std::uint64_t cells = (pieces + per_cell - 1) / per_cell;
  // Pads row labels to the width of the highest piece index; pieces is not 0 here, so the
  // subtraction cannot wrap.
  const int width = static_cast<int>(std::to_string(pieces - 1).size());
  for (std::uint64_t row_start = 0; row_start < cells; row_start += kColumns) {
    char label[32];
    std::snprintf(label, sizeof label, "%*llu ", width,
                  static_cast<unsigned long long>(row_start * per_cell));
    std::string line = label;
    const std::uint64_t row_end = std::min<std::uint64_t>(row_start + kColumns, cells);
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
      // The last cell may cover fewer pieces than per_cell, so it is judged by its own count. With
      // 1025 pieces, cell 512 holds only piece 1024 and n is 1.
      const std::uint64_t n = last - first;
      char c = '.';
      if (verified == n) {
        c = '#';
      } else if (present == n) {
        c = '+';
      } else if (present != 0) {
        c = ':';
      }
      line.push_back(c);
    }
    lines.push_back(line);
  }
  return lines;
}

std::string SizeText(std::uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at TiB, the last entry of kUnits, so larger sizes just get a larger number. 1536 bytes
  // divide once and give "1.5 KiB".
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Members are initialised in the order the class declares them: silent_ reads terminal_ and
// last_draw_ copies start_, so those pairs must keep their order.
Progress::Progress(std::string label, std::uint64_t total, std::uint64_t unit_bytes, Unit unit,
                   bool terminal_only)
    : label_(std::move(label)),
      total_(total),
      unit_bytes_(unit_bytes),
      unit_(unit),
      terminal_(os::IsTerminal(2)),
      silent_(terminal_only && !terminal_),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

// Takes the total done so far, not an increment. It is stored before any early return so that
// Finish can still show a value that was skipped here.
void Progress::Update(std::uint64_t done) {
  last_done_ = done;
  if (total_ == 0 || silent_) return;
  if (terminal_) {
    auto now = std::chrono::steady_clock::now();
    // Limits redraws to one per 100 ms, except for the first draw and for reaching the total.
    if (drawn_ && done < total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    Draw(done);
  } else {
    // One line per tenth reached, so a log stays short whatever the file size.
    int tenth = static_cast<int>(done * 10 / total_);
    // With a total of 50, done 4 is still tenth 0 and prints nothing, while 5 prints the first
    // line. A jump over several tenths prints one line.
    if (tenth == last_tenth_ || tenth == 0) return;
    last_tenth_ = tenth;
    Draw(done);
  }
}

void Progress::Draw(std::uint64_t done) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // This is the average since construction, not the current speed.
  const double rate = seconds > 0 ? static_cast<double>(done * unit_bytes_) / seconds : 0;
  const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
  // Fixed widths, so that the bar neither moves nor leaves characters behind.
  const int count_width = static_cast<int>(std::to_string(total_).size());
  char tail[128];
  if (unit_ == Unit::kPieces) {
    std::snprintf(tail, sizeof tail, " %3d%% %*llu/%llu pieces %11s/s", percent, count_width,
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                  SizeText(static_cast<std::uint64_t>(rate)).c_str());
  } else {
    std::snprintf(tail, sizeof tail, " %3d%% %10s of %-10s %11s/s", percent,
                  SizeText(done * unit_bytes_).c_str(), SizeText(total_ * unit_bytes_).c_str(),
                  SizeText(static_cast<std::uint64_t>(rate)).c_str());
  }
  if (terminal_) {
    int columns = os::TerminalColumns(2);
    if (columns <= 0) columns = 80;
    // The 4 covers the space and two brackets around the bar, plus one column left free. With 80
    // columns, the label "hash" and a 36-character tail, the bar gets 36.
    int bar = columns - static_cast<int>(label_.size()) - static_cast<int>(std::strlen(tail)) - 4;
    bar = std::clamp(bar, 10, 50);
    // Relies on done not exceeding total_, because the dotted part is bar minus filled and must
    // not go negative.
    int filled = total_ == 0 ? bar : static_cast<int>(done * static_cast<std::uint64_t>(bar) / total_);
    std::string line = "\r" + label_ + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(bar - filled), '.') + "]" + tail;
    std::fputs(line.c_str(), stderr);
    drawn_ = true;
    last_drawn_ = done;
  } else {
    std::fprintf(stderr, "%s:%s\n", label_.c_str(), tail);
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (terminal_ && !silent_) {
    // Draws the final value if the time limit held it back, and skips a repeat if it is already on
    // screen. The newline follows only when a bar was drawn; plain-line output gets nothing more
    // here.
    if (total_ != 0 && (!drawn_ || last_drawn_ != last_done_)) Draw(last_done_);
    if (drawn_) std::fputs("\n", stderr);
  }
  std::fflush(stderr);
}

}  // namespace qbcli
