/*
 * Turns a count of finished units into a progress display on standard error. Update records the
 * count and decides whether to draw, by time on a terminal and by tenths elsewhere; Draw measures
 * the elapsed time and writes, with TerminalLine composing the bar. Finish comes after the last
 * Update, draws a count that the time limit held back, and ends the line so that later messages
 * start on their own.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "host_os.h"
#include "units.h"

namespace qbcli {

namespace {

// The time left is shown once this much has passed, when the rate means something.
constexpr double kEtaAfterSeconds = 0.25;

// Pads on the left, so a number that grows keeps its field's width and the bar keeps its length.
// Longer text is returned whole, not cut.
std::string Padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

// silent_ reads terminal_, so terminal_ has to stay declared before it in the class: members are
// initialised in declaration order.
Progress::Progress(std::string label, std::uint64_t total, std::uint64_t unit_bytes, Unit unit,
                   Show show)
    : label_(std::move(label)),
      total_(total),
      unit_bytes_(unit_bytes),
      unit_(unit),
      terminal_(os::IsTerminal(2)),
      silent_(show == Show::kNever || (show == Show::kTerminalOnly && !terminal_)),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

void Progress::Update(std::uint64_t done) {
  // Recorded before any return, because Finish compares it with what was last drawn.
  last_done_ = done;
  // A total of 0 must stop here: the code below and Draw divide by it.
  if (total_ == 0 || silent_) return;
  if (terminal_) {
    auto now = std::chrono::steady_clock::now();
    // The first draw and the one at the total are exempt from the limit of one per 100 ms, so the
    // bar appears at once and reaches 100%.
    if (drawn_ && done < total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    Draw(done);
  } else {
    // One line per tenth reached, so a log stays short whatever the file size.
    int tenth = static_cast<int>(done * 10 / total_);
    // With a total of 25, done = 5 gives tenth 2 and a line at 20%. A jump over several tenths
    // prints one line, and nothing is printed below the first tenth.
    if (tenth == last_tenth_ || tenth == 0) return;
    last_tenth_ = tenth;
    Draw(done);
  }
}

// label [####.....]  59%  902/1526 pieces  979.0 MiB/s  ETA 0:01
// The line is exactly one character narrower than the terminal, so it never wraps
// and each redraw covers the last one whatever the width was then. Fields go, least
// wanted first (rate, counts, time left, then the bar), when the bar would be
// shorter than 10 characters.
std::string Progress::TerminalLine(std::uint64_t done, int width, double seconds) const {
  // Without this clamp, total_bytes - done_bytes could wrap around and filled could exceed the
  // bar.
  done = std::min(done, total_);
  const std::uint64_t done_bytes = done * unit_bytes_;
  const std::uint64_t total_bytes = total_ * unit_bytes_;
  // The average since construction, not a recent speed, so a stall lowers it slowly.
  const double rate = seconds > 0 ? static_cast<double>(done_bytes) / seconds : 0;
  const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
  char text[64];
  std::snprintf(text, sizeof text, "%3d%%", percent);
  const std::string percent_text = text;
  std::string counts;
  if (unit_ == Unit::kPieces) {
    const std::string total_text = std::to_string(total_);
    counts = Padded(std::to_string(done), total_text.size()) + "/" + total_text + " pieces";
  } else {
    counts = Padded(SizeText(done_bytes), 9) + " of " + SizeText(total_bytes);
  }
  const std::string rate_text = Padded(SizeText(static_cast<std::uint64_t>(rate)), 9) + "/s";
  std::string eta = "ETA   --:--";
  if (done >= total_) {
    eta = "ETA " + Padded(DurationText(0), 7);
  } else if (seconds >= kEtaAfterSeconds && rate > 0) {
    const double left = static_cast<double>(total_bytes - done_bytes) / rate;
    // Adding 0.999 before the cut rounds up: 1.2 seconds left shows as 2.
    eta = "ETA " + Padded(DurationText(static_cast<std::uint64_t>(left + 0.999)), 7);
  }

  const int usable = width - 1;
  const std::string head = label_ + " [";
  constexpr int kMinBar = 10;
  // The fields after the bar, in reading order; each set drops the least wanted.
  const std::string detail = detail_.empty() ? std::string() : "  " + detail_;
  // Ordered from fullest to shortest; the loop takes the first that leaves room for the smallest
  // bar.
  const std::string tails[] = {
      "] " + percent_text + "  " + counts + "  " + rate_text + "  " + eta + detail,
      "] " + percent_text + "  " + counts + "  " + rate_text + "  " + eta,
      "] " + percent_text + "  " + counts + "  " + eta,
      "] " + percent_text + "  " + eta,
      "] " + percent_text,
  };
  std::string line;
  for (const std::string& tail : tails) {
    const int bar = usable - static_cast<int>(head.size() + tail.size());
    if (bar < kMinBar) continue;
    // For "writing" on 80 columns at 902/1526 pieces, the head takes 9 of 79 characters and the
    // tail 50, which leaves a bar of 20 with 902 * 20 / 1526 = 11 filled.
    const auto filled = static_cast<std::size_t>(done * static_cast<std::uint64_t>(bar) / total_);
    line = head + std::string(filled, '#') + std::string(static_cast<std::size_t>(bar) - filled, '.') +
           tail;
    break;
  }
  // No bar fits: the label and percentage are tried, then the percentage alone, cut to the width
  // if need be.
  if (line.empty()) {
    line = static_cast<int>(label_.size() + 1 + percent_text.size()) <= usable
               ? label_ + " " + percent_text
               : percent_text.substr(0, static_cast<std::size_t>(std::max(usable, 0)));
  }
  // Only the forms without a bar come out short. The carriage return in Draw erases nothing, so
  // the spaces cover what an earlier, longer line left.
  if (static_cast<int>(line.size()) < usable) line.append(static_cast<std::size_t>(usable) - line.size(), ' ');
  return line;
}

void Progress::Draw(std::uint64_t done) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (terminal_) {
    int columns = os::TerminalColumns(2);
    if (columns <= 0) columns = 80;
    std::fputs(("\r" + TerminalLine(done, columns, seconds)).c_str(), stderr);
    drawn_ = true;
    last_drawn_ = done;
  } else {
    const double rate = seconds > 0 ? static_cast<double>(done * unit_bytes_) / seconds : 0;
    const int percent = static_cast<int>(done * 100 / total_);
    std::string counts = unit_ == Unit::kPieces
                             ? std::to_string(done) + "/" + std::to_string(total_) + " pieces"
                             : SizeText(done * unit_bytes_) + " of " + SizeText(total_ * unit_bytes_);
    std::fprintf(stderr, "%s: %3d%% %s %s/s%s%s\n", label_.c_str(), percent, counts.c_str(),
                 SizeText(static_cast<std::uint64_t>(rate)).c_str(), detail_.empty() ? "" : " ",
                 detail_.c_str());
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (terminal_ && !silent_) {
    // An update inside the 100 ms limit may not have been drawn, as when a step stops early at 40
    // of 100; this shows that last count. Plain lines already end in a newline and need nothing
    // here.
    if (total_ != 0 && (!drawn_ || last_drawn_ != last_done_)) Draw(last_done_);
    if (drawn_) std::fputs("\n", stderr);
  }
  std::fflush(stderr);
}

}  // namespace qbcli
