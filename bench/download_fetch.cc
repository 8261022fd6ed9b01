// The two halves of bench/download.sh, which compares the engine's file
// download with the curl command on one large file:
//   download_fetch serve FILE [FEED]
//                               serves FILE (any path; FEED for paths that
//                               start with "/releases.") on 127.0.0.1 and
//                               prints the port; runs until stdin closes.
//   download_fetch fetch URL OUT
//                               downloads URL into OUT with
//                               download_url_to_file_with_headers, then prints
//                               "seconds rss_growth_kib" (peak resident set
//                               during the download minus the one before,
//                               after a small warm-up request).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/proc_status.h"
#include "engine/download.h"
#include "testing/http_server.h"

namespace {

using quaystep::bench::status_kib;

// Resets the peak so that VmHWM afterwards covers the download only.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int serve(const std::string& file, const std::string& feed) {
  struct stat info{};
  if (::stat(file.c_str(), &info) != 0) return 1;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  struct stat feed_info{};
  if (!feed.empty() && ::stat(feed.c_str(), &feed_info) != 0) return 1;
  const auto feed_size = static_cast<std::uint64_t>(feed_info.st_size);
  quaystep::testing::LocalHttpServer server([&](quaystep::testing::HttpConnection& c) {
    if (c.target() == "/warmup") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      return;
    }
    const bool is_feed = !feed.empty() && c.target().starts_with("/releases.");
    const std::uint64_t length = is_feed ? feed_size : size;
    if (c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(length) + "\r\nConnection: close\r\n\r\n")) {
      c.send_file(is_feed ? feed : file, length);
    }
  });
  std::cout << server.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int fetch(const std::string& url, const std::string& out) {
  // One small request first, so that the figure shows what the download
  // itself adds rather than the one-time loading of libcurl and OpenSSL.
  const std::string origin = url.substr(0, url.find('/', std::string("http://").size()));
  if (!quaystep::download_url_as_string_with_headers(origin + "/warmup", {})) return 1;
  auto [sender, receiver] = quaystep::make_progress_channel();
  reset_peak_rss();
  const long before = status_kib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  quaystep::Result<void> done =
      quaystep::download_url_to_file_with_headers(url, out, {}, std::move(sender));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const long peak = status_kib("VmHWM");
  if (!done) {
    std::cerr << done.error().to_string() << "\n";
    return 1;
  }
  std::printf("%.3f %ld\n", elapsed.count(), peak - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "serve") {
    return serve(argv[2], argc == 4 ? argv[3] : "");
  }
  if (argc == 4 && std::string(argv[1]) == "fetch") return fetch(argv[2], argv[3]);
  std::cerr << "usage: download_fetch serve FILE [FEED] | fetch URL OUT\n";
  return 2;
}
