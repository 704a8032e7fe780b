// The progress of a long step: on a terminal a line redrawn in place, fitted to the
// terminal's width at every redraw (bar, percentage, counts, rate, time left), and
// otherwise one plain line per tenth reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qbcli {

class Progress {
 public:
  enum class Unit { kPieces, kBytes };
  enum class Show {
    kAlways,        // the bar on a terminal, else plain lines
    kTerminalOnly,  // the bar on a terminal, else nothing
    kNever,         // nothing (--quiet)
  };
  // total: number of units, each unit_bytes long (for the rate and the time left);
  // label names the step ("hashing", "writing").
  Progress(std::string label, std::uint64_t total, std::uint64_t unit_bytes, Unit unit, Show show);
  void Update(std::uint64_t done);
  // A short text shown after the other fields while there is room ("2 mirrors").
  void SetDetail(std::string detail) { detail_ = std::move(detail); }
  // Ends the bar with a newline (terminal) or the last line.
  void Finish();

 private:
  void Draw(std::uint64_t done);
  std::string TerminalLine(std::uint64_t done, int width, double seconds) const;

  std::string label_;
  std::string detail_;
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
