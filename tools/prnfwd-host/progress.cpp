/*
 * Draws a block of progress bars on a terminal and redraws it in place, one line per row. Update
 * formats the rows through Line, which uses Size and Rate for the figures, and drawn_ remembers
 * how many lines the block holds. Update and Clear both move the cursor up by that count, so other
 * output to the same terminal should come after a Clear.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace prnfwd::host {

int TerminalWidth(int fd) {
  struct winsize ws {};
  // Falls back to 80 columns when fd is not a terminal or reports fewer than 20.
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

Progress::Progress(std::FILE* out, bool enabled, int width) : out_(out), enabled_(enabled), width_(width) {}

std::string Progress::Rate(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
  else if (bytesPerSecond >= 1e3)
    std::snprintf(text, sizeof text, "%.1f KB/s", bytesPerSecond / 1e3);
  else
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  return text;
}

std::string Progress::Size(uint64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  if (bytes >= (1ull << 30))
    std::snprintf(text, sizeof text, "%.1f GiB", b / (1ull << 30));
  else if (bytes >= (1ull << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1ull << 20));
  else if (bytes >= (1ull << 10))
    std::snprintf(text, sizeof text, "%.1f KiB", b / (1ull << 10));
  else
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

std::string Progress::Line(const ProgressRow& row, int width) {
  const double rate = row.seconds > 0 ? static_cast<double>(row.done) / row.seconds : 0;
  int percent = -1;
  char text[96];
  if (row.total >= 0) {
    // An empty file counts as complete, which also avoids dividing by zero. The division rounds
    // down, so 999 of 1000 bytes shows 99%.
    percent = row.total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, row.done * 100 / static_cast<uint64_t>(row.total)));
    std::snprintf(text, sizeof text, " %3d%% %s/%s %s", percent, Size(row.done).c_str(),
                  Size(static_cast<uint64_t>(row.total)).c_str(), Rate(rate).c_str());
  } else {
    std::snprintf(text, sizeof text, " %s %s", Size(row.done).c_str(), Rate(rate).c_str());
  }
  const std::string tail = text;
  std::string label = row.label;
  // At width 80 with a 31-character tail, the bar gets 80 - 31 - 25 = 24 cells and the label 21,
  // making a line of 79.
  const int barWidth = std::max(10, std::min(30, width - static_cast<int>(tail.size()) - 25));
  const int labelRoom = std::max(8, width - barWidth - 3 - static_cast<int>(tail.size()) - 1);
  if (static_cast<int>(label.size()) > labelRoom) label = label.substr(0, static_cast<std::size_t>(labelRoom - 3)) + "...";
  label.resize(static_cast<std::size_t>(labelRoom), ' ');

  std::string bar(static_cast<std::size_t>(barWidth), ' ');
  if (percent >= 0) {
    const int filled = percent * barWidth / 100;
    for (int i = 0; i < filled; ++i) bar[static_cast<std::size_t>(i)] = '#';
  } else {
    // Unknown size: a marker that moves with the bytes.
    bar[static_cast<std::size_t>((row.done >> 16) % static_cast<uint64_t>(barWidth))] = '#';
  }
  std::string line = label + " [" + bar + "]" + tail;
  // Stays one column short of the width: a wrapped line would take two terminal rows and throw off
  // the cursor moves based on drawn_.
  if (static_cast<int>(line.size()) > width - 1) line.resize(static_cast<std::size_t>(width - 1));
  return line;
}

void Progress::Update(const std::vector<ProgressRow>& rows, Clock::time_point now, bool force) {
  if (!enabled_) return;
  // Redraws at most every 100 ms. A skipped call's rows are not kept, so a final state needs force
  // to be sure of showing.
  if (!force && everDrawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  everDrawn_ = true;
  std::string text;
  if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "F";  // to the first bar line
  for (const ProgressRow& row : rows) text += "\x1b[2K" + Line(row, width_) + "\n";
  // Fewer rows than last time: blank the lines left over, then come back.
  for (int i = static_cast<int>(rows.size()); i < drawn_; ++i) text += "\x1b[2K\n";
  // Going from 5 rows to 3 writes 3 lines, blanks 2 and moves up 2, leaving the cursor just below
  // the last bar.
  if (drawn_ > static_cast<int>(rows.size()))
    text += "\x1b[" + std::to_string(drawn_ - static_cast<int>(rows.size())) + "F";
  drawn_ = static_cast<int>(rows.size());
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void Progress::Clear() {
  if (!enabled_ || drawn_ == 0) return;
  std::string text = "\x1b[" + std::to_string(drawn_) + "F";
  for (int i = 0; i < drawn_; ++i) text += "\x1b[2K\n";
  text += "\x1b[" + std::to_string(drawn_) + "F";
  // The cursor now sits where the first bar was, so the next Update must draw from there without
  // moving up.
  drawn_ = 0;
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

}  // namespace prnfwd::host
