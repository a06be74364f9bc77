// The progress display of `print`: one bar per running job on a terminal,
// redrawn at most ten times a second; nothing at all when disabled.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace prnfwd::host {

struct ProgressRow {
  std::string label;   // "LPT1 report.ps"
  uint64_t done = 0;   // data bytes taken by the driver
  int64_t total = -1;  // file size; -1 when not known (standard input)
  double seconds = 0;  // since the job opened
  bool finished = false;
};

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  // Draws on `out` when `enabled`; `width` is the terminal's width.
  Progress(std::FILE* out, bool enabled, int width);
  bool enabled() const { return enabled_; }
  // Whether Update(rows, now) would redraw: the rows need building only then.
  bool Due(Clock::time_point now) const {
    return enabled_ && (!everDrawn_ || now - last_ >= std::chrono::milliseconds(100));
  }
  // Redraws the rows if the last redraw is at least 100 ms old (or `force`).
  void Update(const std::vector<ProgressRow>& rows, Clock::time_point now, bool force = false);
  // Removes the bars, leaving the cursor where they began.
  void Clear();

  // "12.3 MB/s", "1.5 KB/s" (decimal units).
  static std::string Rate(double bytesPerSecond);
  // "512 B", "3.4 MiB".
  static std::string Size(uint64_t bytes);
  // One bar line, fitted to `width` columns.
  static std::string Line(const ProgressRow& row, int width);

 private:
  std::FILE* out_;
  bool enabled_;
  int width_;
  int drawn_ = 0;  // lines on screen from the last redraw
  Clock::time_point last_{};
  bool everDrawn_ = false;
};

// The terminal width of `fd`, or 80.
int TerminalWidth(int fd);

}  // namespace prnfwd::host
