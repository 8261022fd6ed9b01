// tools/demo/report.h
//
// The demo's step lines: "ok" or "FAIL", the step, what was seen and how
// long it took, coloured when DEMO_COLOR is "1" (the script decides, since
// the programs' output may pass through a pipe). Each line is also appended
// to the file DEMO_REPORT as "ok STEP: DETAIL" or "fail STEP: DETAIL", from
// which the script decides the demo's exit status. One thread.
#ifndef TOOLS_DEMO_REPORT_H_
#define TOOLS_DEMO_REPORT_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quaystep::demo {

using Clock = std::chrono::steady_clock;

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

inline bool color() { return env("DEMO_COLOR") == "1"; }
inline const char* paint(const char* code) { return color() ? code : ""; }

// One report line per step, on stdout for the user and in DEMO_REPORT for
// the script that decides the demo's exit status.
class Report {
 public:
  explicit Report(std::string role) : role_(std::move(role)) {}

  void ok(const std::string& step, const std::string& detail, Clock::time_point start) {
    line(true, step, detail, start);
  }
  void fail(const std::string& step, const std::string& detail, Clock::time_point start) {
    line(false, step, detail, start);
    failed_ = true;
  }
  void note(const std::string& text) {
    std::printf("      %s%s%s\n", paint("\033[2m"), text.c_str(), paint("\033[0m"));
    std::fflush(stdout);
  }
  bool failed() const { return failed_; }

 private:
  void line(bool ok, const std::string& step, const std::string& detail,
            Clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("    %s%s%s %s%-54s%s %s %s(%lld ms)%s\n", paint(ok ? "\033[32m" : "\033[31m"),
                ok ? "ok  " : "FAIL", paint("\033[0m"), paint("\033[1m"),
                (role_ + " " + step).c_str(), paint("\033[0m"), detail.c_str(),
                paint("\033[2m"), static_cast<long long>(ms.count()), paint("\033[0m"));
    std::fflush(stdout);
    if (const std::string path = env("DEMO_REPORT"); !path.empty()) {
      std::ofstream out(path, std::ios::app);
      out << (ok ? "ok " : "fail ") << role_ << " " << step << ": " << detail << "\n";
    }
  }
  std::string role_;
  bool failed_ = false;
};

}  // namespace quaystep::demo

#endif  // TOOLS_DEMO_REPORT_H_
