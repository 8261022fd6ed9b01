// tools/quaystep/progress_bar.h
//
// A one-line progress bar for long work, redrawn in place with a carriage
// return. Drawn only when its stream is a terminal, so logs and pipes stay
// clean; otherwise every call does nothing. One thread per bar.
#ifndef TOOLS_QUAYSTEP_PROGRESS_BAR_H_
#define TOOLS_QUAYSTEP_PROGRESS_BAR_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace quaystep::tool {

class ProgressBar {
 public:
  // `total` units of work; `out` is usually stderr.
  ProgressBar(std::string label, std::uint64_t total, std::FILE* out = stderr);
  ~ProgressBar();  // finishes the line if it was drawn
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void advance(std::uint64_t units);
  void set(std::uint64_t done);
  void finish();

  // The drawn line for `done` of `total`, e.g. "pack [######    ]  60%".
  static std::string render(const std::string& label, std::uint64_t done, std::uint64_t total,
                            int width = 30);

 private:
  void draw();

  std::string label_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::FILE* out_;
  bool enabled_;
  bool finished_ = false;
  int last_percent_ = -1;
};

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_PROGRESS_BAR_H_
