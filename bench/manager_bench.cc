// The update check against a local server with a feed near the 10 MiB
// limit (25,000 assets, 300 of them deltas), side by side with fetching the
// same feed alone with libcurl. The check's own work (reading the feed,
// parsing every version, choosing the release and the deltas) should cost
// at most half a fetch again: the run ends by printing the ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "engine/download.h"
#include "engine/feed.h"
#include "engine/manager.h"
#include "testing/http_server.h"
#include "testing/package_builder.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

constexpr int kAssets = 25'000;
constexpr int kDeltas = 300;

std::string hex_of(unsigned value, std::size_t width) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(width, '0');
  for (std::size_t i = 0; i < width; ++i) out[i] = kDigits[(value * 2654435761u >> (i % 28)) & 15];
  return out;
}

// Full releases 0.0.1 ... and, last in version, deltas up to the newest.
std::string make_feed() {
  std::string out = "{\"Assets\":[";
  const std::string notes(120, 'n');
  for (int i = 0; i < kAssets; ++i) {
    const bool delta = i >= kAssets - kDeltas;
    const int n = delta ? i - (kAssets - kDeltas) + (kAssets - 2 * kDeltas) : i;
    const std::string version =
        std::to_string(1 + n / 10000) + "." + std::to_string(n / 100 % 100) + "." +
        std::to_string(n % 100) + (n % 7 == 0 ? "-beta." + std::to_string(n % 5) : "");
    const std::string type = delta ? "Delta" : "Full";
    if (i > 0) out += ",";
    out += "{\"PackageId\":\"App\",\"Version\":\"" + version + "\",\"Type\":\"" + type +
           "\",\"FileName\":\"App-" + version + "-" + (delta ? "delta" : "full") +
           ".nupkg\",\"SHA1\":\"" + hex_of(i, 40) + "\",\"SHA256\":\"" + hex_of(i + 1, 64) +
           "\",\"Size\":" + std::to_string(1000000 + i) + ",\"NotesMarkdown\":\"" + notes +
           "\",\"NotesHtml\":\"<p>" + version + "</p>\"}";
  }
  return out + "]}";
}

struct Fixture {
  Fixture() : feed(make_feed()), server([this](testing::HttpConnection& c) { c.send(response); }) {
    response = testing::http_response(200, feed);
    std::string pattern = (fs::temp_directory_path() / "manager_bench.XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    testing::ManifestFields fields;
    fields.id = "App";
    fields.version = "1.0.0";
    fields.channel = "stable";
    (void)testing::write_file(root / "sq.version", testing::manifest_xml(fields));
    // A local base so the check goes through the delta selection.
    fields.version = "2.50.0";
    fs::create_directories(root / "packages");
    (void)testing::write_file(root / "packages" / "App-2.50.0-full.nupkg",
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

  std::string feed;
  std::string response;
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
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture().feed.size()));
}
BENCHMARK(BM_CurlFetchFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a check, to see where its time goes: the engine's text
// download (which also replaces invalid UTF-8) and the feed reader.
void BM_EngineFetchFeed(benchmark::State& state) {
  const std::string url = fixture().server.url("/releases.stable.json");
  for (auto _ : state) {
    Result<std::string> body = download_url_as_string_with_headers(url, {});
    if (!body) state.SkipWithError(body.error().to_string().c_str());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EngineFetchFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFeed(benchmark::State& state) {
  for (auto _ : state) {
    Result<QuaystepAssetFeed> feed = read_feed(fixture().feed);
    benchmark::DoNotOptimize(feed);
  }
}
BENCHMARK(BM_ReadFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckForUpdates(benchmark::State& state) {
  Result<UpdateManager> manager = UpdateManager::create(
      HttpSource(fixture().server.origin()), std::nullopt, fixture().config);
  if (!manager) {
    state.SkipWithError(manager.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    Result<CheckOutcome> outcome = manager->check_for_updates();
    const auto* found = outcome ? std::get_if<UpdateFound>(&*outcome) : nullptr;
    if (found == nullptr || found->info.DeltaAssets.size() != kDeltas) {
      state.SkipWithError("the check did not select every delta");
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture().feed.size()));
}
BENCHMARK(BM_CheckForUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const auto fetch = seconds_.find("BM_CurlFetchFeed");
    const auto engine_fetch = seconds_.find("BM_EngineFetchFeed");
    const auto check = seconds_.find("BM_CheckForUpdates");
    if (fetch != seconds_.end() && check != seconds_.end() && fetch->second > 0) {
      std::printf("feed: %zu bytes, %d assets; check_for_updates / libcurl fetch = %.2f "
                  "(target <= 1.50)\n",
                  fixture().feed.size(), kAssets, check->second / fetch->second);
    }
    if (engine_fetch != seconds_.end() && check != seconds_.end() && engine_fetch->second > 0) {
      std::printf("check_for_updates / the engine's own feed fetch = %.2f\n",
                  check->second / engine_fetch->second);
    }
  }

 private:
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
