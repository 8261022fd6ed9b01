// bench/digest_tool.cc
//
// Prints calculate_sha1_sha256 of one file with the call's wall time and
// the growth of peak resident memory across it, for bench/digest.sh to set
// beside the reference tool. Output, one line:
//   SHA1 SHA256 seconds maxrss_growth_kib
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "base/misc.h"

static long peak_rss_kib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  // The first digest loads the crypto library's algorithm tables; that
  // one-time cost is not what the figure is about.
  if (!quaystep::calculate_sha1_sha256("/dev/null")) return 1;
  const long rss_before = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const auto digests = quaystep::calculate_sha1_sha256(argv[1]);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const long rss_after = peak_rss_kib();
  if (!digests) {
    std::fprintf(stderr, "%s\n", digests.error().to_string().c_str());
    return 1;
  }
  std::printf("%s %s %.6f %ld\n", digests->first.c_str(), digests->second.c_str(),
              elapsed.count(), rss_after - rss_before);
  return 0;
}
