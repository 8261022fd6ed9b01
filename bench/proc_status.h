// bench/proc_status.h
//
// Memory figures of the calling process, read from /proc/self/status, for
// the benchmark helpers that report peak resident memory growth.
#ifndef BENCH_PROC_STATUS_H_
#define BENCH_PROC_STATUS_H_

#include <fstream>
#include <string>

namespace quaystep::bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace quaystep::bench

#endif  // BENCH_PROC_STATUS_H_
