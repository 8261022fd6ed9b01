// The update check against a local server with a feed near the 10 MiB
// limit (25,000 assets: 22,500 full, 2,500 deltas), side by side in one run
// with fetching the same feed alone with libcurl, and with the floors: the
// engine's own fetch plus a bare walk of the received text, or plus a parse
// of it into the JSON library's value tree. The installed
// version and the local base package are three deltas below the newest
// release, so the check goes through the delta selection. A second feed of
// 150,000 deltas shows the check's cost per asset. The run ends by printing
// the ratios against their targets.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <simdjson.h>

#include "bench/bare_walk.h"
#include "bench/release_feeds.h"
#include "engine/download.h"
#include "format/feed.h"
#include "engine/manager.h"
#include "testing/http_server.h"
#include "testing/package_builder.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDeltasFromBase = 3;

struct Fixture {
  Fixture()
      : server([this](testing::HttpConnection& c) {
          c.send(c.target().starts_with("/releases.deltas.json") ? deltas_response : response);
        }) {
    response = testing::http_response(200, bench::large_feed());
    deltas_response = testing::http_response(200, bench::many_deltas_feed());
    std::string pattern = (fs::temp_directory_path() / "manager_bench.XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    testing::ManifestFields fields;
    fields.id = bench::kFeedPackageId;
    fields.version = bench::base_version();
    fields.channel = "stable";
    (void)testing::write_file(root / "sq.version", testing::manifest_xml(fields));
    // A local base so the check goes through the delta selection.
    fs::create_directories(root / "packages");
    (void)testing::write_file(root / "packages" / "App-base-full.nupkg",
                              testing::full_package(fields));
    config.appimage_path = root / "app.AppImage";
    config.update_path = QUAYSTEP_UPDATENIX_PATH;
    config.packages_dir = root / "packages";
    config.manifest_file = root / "sq.version";
    config.bin_dir = root;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string response;
  std::string deltas_response;
  testing::LocalHttpServer server;
  fs::path root;
  QuaystepLocatorConfig config;
};

Fixture& fixture() {
  static Fixture* f = [] {
    fs::create_directories(fs::temp_directory_path());
    return new Fixture();
  }();
  return *f;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The reference: one GET of the feed into memory, a fresh handle per call
// as the engine makes one.
void BM_CurlFetchFeed(benchmark::State& state) {
  const std::string url = fixture().server.url("/releases.stable.json");
  for (auto _ : state) {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("fetch failed");
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bench::large_feed().size()));
}
BENCHMARK(BM_CurlFetchFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a check, to see where its time goes: the engine's text
// download as the check makes it (which also replaces invalid UTF-8) and
// the feed reader.
void BM_EngineFetchFeed(benchmark::State& state) {
  const std::string url = fixture().server.url("/releases.stable.json");
  for (auto _ : state) {
    Result<ReceivedText> body = download_url_as_received_text(url, {});
    if (!body) state.SkipWithError(body.error().to_string().c_str());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EngineFetchFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floors of a check: the engine's fetch and then a bare walk of the text
// it received with the engine's parser, or a bare parse into the JSON
// library's value tree (bench/bare_walk.h).
void fetch_and_parse(benchmark::State& state, simdjson::error_code (*parse)(ReceivedText&)) {
  const std::string url = fixture().server.url("/releases.stable.json");
  for (auto _ : state) {
    Result<ReceivedText> body = download_url_as_received_text(url, {});
    if (!body) {
      state.SkipWithError(body.error().to_string().c_str());
      break;
    }
    if (parse(*body) != simdjson::SUCCESS) state.SkipWithError("parse failed");
  }
}
void BM_FetchAndBareParse(benchmark::State& state) { fetch_and_parse(state, bench::bare_walk); }
void BM_FetchAndTreeParse(benchmark::State& state) {
  fetch_and_parse(state, bench::bare_tree_parse);
}
BENCHMARK(BM_FetchAndBareParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchAndTreeParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The check of `channel`, which must find the newest release and the
// deltas from the local base.
void run_check(benchmark::State& state, const char* channel) {
  ManagerOptions options;
  options.explicit_channel = channel;
  Result<UpdateManager> manager =
      UpdateManager::create(HttpSource(fixture().server.origin()), options, fixture().config);
  if (!manager) {
    state.SkipWithError(manager.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    Result<CheckOutcome> outcome = manager->check_for_updates();
    const auto* found = outcome ? std::get_if<UpdateFound>(&*outcome) : nullptr;
    if (found == nullptr || found->info.TargetAsset.Version != bench::newest_version() ||
        found->info.DeltaAssets.size() != kDeltasFromBase) {
      state.SkipWithError("the check did not select the release and its deltas");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_CheckForUpdates(benchmark::State& state) {
  run_check(state, "stable");
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(bench::large_feed().size()));
}
BENCHMARK(BM_CheckForUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckForUpdatesManyDeltas(benchmark::State& state) {
  run_check(state, "deltas");
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(bench::many_deltas_feed().size()));
}
BENCHMARK(BM_CheckForUpdatesManyDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then the check's time over the fetch's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double curl = seconds("BM_CurlFetchFeed");
    const double floor = seconds("BM_FetchAndBareParse");
    const double check = seconds("BM_CheckForUpdates");
    std::printf("feed: %zu bytes, 25,000 assets\n", bench::large_feed().size());
    if (curl > 0 && check > 0) {
      std::printf("check_for_updates / libcurl fetch = %.2f (target <= 1.50)\n", check / curl);
    }
    if (curl > 0 && floor > 0) {
      std::printf("floor (engine fetch + bare walk) / libcurl fetch = %.2f\n", floor / curl);
    }
    if (floor > 0 && check > 0) {
      std::printf("check_for_updates / floor = %.2f (target <= 1.10 when the floor is above "
                  "1.50)\n",
                  check / floor);
    }
    if (const double tree = seconds("BM_FetchAndTreeParse"); tree > 0 && check > 0 && curl > 0) {
      std::printf("floor (engine fetch + value-tree parse) / libcurl fetch = %.2f; "
                  "check_for_updates / that floor = %.2f\n",
                  tree / curl, check / tree);
    }
  }

 private:
  double seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace quaystep

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  quaystep::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
