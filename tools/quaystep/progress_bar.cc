/*
 * Tracks work done against a fixed total and redraws one line in place, writing only when out is a
 * terminal. advance and set clamp the count and call draw, which writes only when the whole
 * percent changes. render builds the text and is static, so it needs no bar. finish draws the full
 * bar once and ends the line; its guard makes the destructor's call after an explicit finish do
 * nothing.
 */
#include "tools/quaystep/progress_bar.h"

#include <unistd.h>

#include <algorithm>

namespace quaystep::tool {

ProgressBar::ProgressBar(std::string label, std::uint64_t total, std::FILE* out)
    : label_(std::move(label)), total_(total), out_(out),
      enabled_(out != nullptr && ::isatty(::fileno(out)) == 1) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::advance(std::uint64_t units) { set(done_ + units); }

void ProgressBar::set(std::uint64_t done) {
  // Clamping keeps the percent at most 100, so render never asks for a negative run of spaces.
  done_ = std::min(done, total_);
  draw();
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  if (!enabled_) return;
  done_ = total_;
  // Resetting the last percent forces this final draw even when 100% was already on screen.
  last_percent_ = -1;
  draw();
  std::fputc('\n', out_);
  std::fflush(out_);
}

std::string ProgressBar::render(const std::string& label, std::uint64_t done, std::uint64_t total,
                                int width) {
  const std::uint64_t clamped = std::min(done, total);
  const int percent = total == 0 ? 100 : static_cast<int>(clamped * 100 / total);
  // For example, 3 of 5 at width 30 gives percent 60, 18 hashes and 12 spaces.
  const int filled = percent * width / 100;
  std::string line = label + " [";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(width - filled), ' ');
  char tail[8];
  std::snprintf(tail, sizeof tail, "] %3d%%", percent);
  return line + tail;
}

void ProgressBar::draw() {
  if (!enabled_) return;
  const int percent = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
  if (percent == last_percent_) return;  // redraw only when the figure moves
  last_percent_ = percent;
  std::fprintf(out_, "\r%s", render(label_, done_, total_).c_str());
  std::fflush(out_);
}

}  // namespace quaystep::tool
