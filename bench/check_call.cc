// The halves of bench/check.sh, which times the update check through the
// library's exports in fresh processes, against curl fetching the same feed
// (and a helper of bench/download.sh):
//   check_call setup DIR   writes DIR/site/releases.stable.json (the large
//                          feed), DIR/site/releases.deltas.json (150,000
//                          deltas) and the installed manifest
//                          DIR/root/usr/bin/sq.version.
//   check_call call URL CHANNEL CALLS
//                          run from inside DIR/root/usr/bin: loads the
//                          library, initialises it with URL, makes CALLS
//                          is_update_available calls for CHANNEL and prints
//                          "first_ms first_growth_kib best_ms median_ms
//                          later_growth_kib first_cpu_ms later_cpu_ms": the
//                          first call after loading, the best and median of
//                          the later calls, the peak resident memory growth
//                          of the first call and of the later ones, and the
//                          processor time the process spent in the first
//                          call and (median) in a later one, which a loaded
//                          machine does not stretch.
//   check_call floor URL CALLS [walk|tree]
//                          the floor of the same in a fresh process: the
//                          engine's fetch of URL and a bare walk of the
//                          text with the engine's parser (every value
//                          visited, none read), or with `tree` a bare parse
//                          into the JSON library's value tree, CALLS times;
//                          prints "first_ms best_ms".
//   check_call setup-scale DIR ASSETS
//                          the same installed manifest, and as
//                          DIR/site/releases.stable.json the newest ASSETS
//                          full releases of the large feed (bench/scale.sh).
//   check_call pagecost   prints what fresh memory costs on this machine:
//                          the time to first write to each 4 KiB page of
//                          a new mapping, in small and in huge pages.
//   check_call download URL CHANNEL
//                          run from inside DIR/root/usr/bin (and by
//                          bench/download.sh): loads the library, checks
//                          once (the warm-up), then checks and downloads the
//                          update of CHANNEL with
//                          check_and_download_updates_with_progress; prints
//                          "seconds peak_growth_kib" of that second call.
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <simdjson.h>

#include "bench/bare_walk.h"
#include "bench/proc_status.h"
#include "bench/release_feeds.h"
#include "engine/download.h"
#include "testing/dart_host.h"
#include "testing/files.h"
#include "testing/package_builder.h"

namespace {

namespace fs = std::filesystem;
using quaystep::testing::DartHost;
using quaystep::testing::Reply;

constexpr std::int32_t kCheckAndDownload = 1;
constexpr std::int32_t kInitApp = 4;
constexpr std::int32_t kInitQuaystep = 5;
constexpr std::int32_t kIsUpdateAvailable = 6;

using quaystep::bench::status_kib;

// Processor time of the whole process so far, all threads, in ms.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Resets the peak so that VmHWM afterwards covers what follows only.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int setup(const fs::path& dir, int scale_assets = 0) {
  fs::create_directories(dir / "site");
  fs::create_directories(dir / "root" / "usr" / "bin");
  quaystep::testing::ManifestFields fields;
  fields.id = quaystep::bench::kFeedPackageId;  // the id the feeds name
  fields.version = quaystep::bench::base_version();
  fields.channel = "stable";
  if (scale_assets > 0) {
    return quaystep::testing::write_file(dir / "site" / "releases.stable.json",
                                         quaystep::bench::newest_releases_feed(scale_assets)) &&
                   quaystep::testing::write_file(dir / "root" / "usr" / "bin" / "sq.version",
                                                 quaystep::testing::manifest_xml(fields))
               ? 0
               : 1;
  }
  const bool written =
      quaystep::testing::write_file(dir / "site" / "releases.stable.json",
                                    quaystep::bench::large_feed()) &&
      quaystep::testing::write_file(dir / "site" / "releases.deltas.json",
                                    quaystep::bench::many_deltas_feed()) &&
      quaystep::testing::write_file(dir / "root" / "usr" / "bin" / "sq.version",
                                    quaystep::testing::manifest_xml(fields));
  return written ? 0 : 1;
}

// One call and its one reply; false unless it answered true.
bool call(DartHost& host, std::int32_t function, const std::vector<std::uint8_t>& args,
          bool expect_true) {
  const std::int64_t port = host.new_port();
  host.call(function, port, args);
  const std::optional<Reply> reply = host.wait_reply(port, std::chrono::seconds(60));
  if (!reply || reply->kind != 0) {
    std::cerr << "call " << function << " failed: "
              << (reply ? reply->text().value_or("?") : std::string("no reply")) << "\n";
    return false;
  }
  return !expect_true || (!reply->payload.empty() && reply->payload[0] == 1);
}

// The library loaded and initialised with `url`; false when it failed.
bool start(DartHost& host, const std::string& url) {
  host.store_post_function();
  host.init_dart_api();
  host.create_shutdown_callback();
  std::vector<std::uint8_t> config;
  quaystep::testing::put_string(config, url);
  quaystep::testing::put_opt_string(config, std::nullopt);
  quaystep::testing::put_bool(config, false);
  return call(host, kInitApp, {}, false) && call(host, kInitQuaystep, config, false);
}

std::vector<std::uint8_t> channel_args(const std::string& channel) {
  std::vector<std::uint8_t> args;
  quaystep::testing::put_opt_string(args, channel);
  quaystep::testing::put_opt_bool(args, std::nullopt);
  return args;
}

int call_download(const std::string& url, const std::string& channel) {
  DartHost host;
  if (!start(host, url) || !call(host, kIsUpdateAvailable, channel_args(channel), true)) {
    return 1;
  }
  std::vector<std::uint8_t> args;
  const std::int64_t stream = host.new_port();
  quaystep::testing::put_string(args, std::to_string(stream));
  const std::vector<std::uint8_t> rest = channel_args(channel);
  args.insert(args.end(), rest.begin(), rest.end());
  reset_peak_rss();
  const long before = status_kib("VmRSS");
  const auto start_time = std::chrono::steady_clock::now();
  const std::int64_t port = host.new_port();
  host.call(kCheckAndDownload, port, args);
  const std::optional<Reply> reply = host.wait_reply(port, std::chrono::minutes(10));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_time;
  const long growth = status_kib("VmHWM") - before;
  if (!reply || reply->kind != 0) {
    std::cerr << "download failed: "
              << (reply ? reply->text().value_or("?") : std::string("no reply")) << "\n";
    return 1;
  }
  std::printf("%.3f %ld\n", elapsed.count(), growth);
  return 0;
}

int call_check(const std::string& url, const std::string& channel, int calls) {
  DartHost host;
  if (!start(host, url)) return 1;
  const std::vector<std::uint8_t> args = channel_args(channel);

  std::vector<double> millis;
  std::vector<double> cpu;
  long first_growth = 0;
  long later_growth = 0;
  for (int i = 0; i < calls; ++i) {
    if (i <= 1) reset_peak_rss();
    const long before = status_kib("VmRSS");
    const double cpu_before = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    if (!call(host, kIsUpdateAvailable, args, true)) return 1;
    cpu.push_back(process_cpu_ms() - cpu_before);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    const long growth = status_kib("VmHWM") - before;
    if (i == 0) {
      first_growth = growth;
    } else {
      later_growth = std::max(later_growth, growth);
    }
  }
  std::vector<double> later(millis.begin() + 1, millis.end());
  std::ranges::sort(later);
  const double best = later.empty() ? 0 : later.front();
  const double median = later.empty() ? 0 : later[later.size() / 2];
  std::vector<double> later_cpu(cpu.begin() + 1, cpu.end());
  std::ranges::sort(later_cpu);
  const double cpu_median = later_cpu.empty() ? 0 : later_cpu[later_cpu.size() / 2];
  std::printf("%.2f %ld %.2f %.2f %ld %.2f %.2f\n", millis.front(), first_growth, best, median,
              later_growth, cpu.front(), cpu_median);
  return 0;
}

// The engine's fetch and then a bare walk of the text, or with `kind` "tree"
// a bare parse into the value tree (bench/bare_walk.h).
int floor_calls(const std::string& url, int calls, const std::string& kind) {
  const auto parse = kind == "tree" ? quaystep::bench::bare_tree_parse : quaystep::bench::bare_walk;
  std::vector<double> millis;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    quaystep::Result<quaystep::ReceivedText> text =
        quaystep::download_url_as_received_text(url, {});
    if (!text) {
      std::cerr << "fetch failed\n";
      return 1;
    }
    const simdjson::error_code code = parse(*text);
    if (code != simdjson::SUCCESS) {
      std::cerr << "parse failed: " << simdjson::error_message(code) << "\n";
      return 1;
    }
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const double best = millis.size() > 1 ? *std::min_element(millis.begin() + 1, millis.end()) : 0;
  std::printf("%.2f %.2f\n", millis.front(), best);
  return 0;
}

// Microseconds per 4 KiB page to fill a fresh mapping of `bytes`, in huge
// pages when `huge` (where the system grants them on request).
double fresh_page_us(std::size_t bytes, bool huge) {
  constexpr std::size_t kHugePage = 2 << 20;
  void* mapped = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 0;
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);
  auto* start = reinterpret_cast<char*>((address + kHugePage - 1) & ~(kHugePage - 1));
  if (huge) ::madvise(start, bytes, MADV_HUGEPAGE);
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < bytes; i += 4096) start[i] = 1;
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - begin;
  ::munmap(mapped, bytes + kHugePage);
  return spent.count() / static_cast<double>(bytes / 4096);
}

int page_cost() {
  constexpr std::size_t kBytes = 16 << 20;
  std::printf("fresh memory here: %.2f us per 4 KiB page; in 2 MiB pages %.2f us per 4 KiB\n",
              fresh_page_us(kBytes, false), fresh_page_us(kBytes, true));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "setup") return setup(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "setup-scale") {
    return setup(argv[2], std::max(1, std::atoi(argv[3])));
  }
  if (argc == 5 && std::string(argv[1]) == "call") {
    return call_check(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
  }
  if (argc == 2 && std::string(argv[1]) == "pagecost") return page_cost();
  if (argc == 4 && std::string(argv[1]) == "download") return call_download(argv[2], argv[3]);
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "floor") {
    return floor_calls(argv[2], std::max(1, std::atoi(argv[3])), argc == 5 ? argv[4] : "walk");
  }
  std::cerr << "usage: check_call setup DIR | setup-scale DIR ASSETS | call URL CHANNEL CALLS | download URL CHANNEL | "
               "floor URL CALLS [walk|tree] | pagecost\n";
  return 2;
}
