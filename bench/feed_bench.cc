// Reading a large release feed against the bare parse it is built on: the
// same text parsed by simdjson into its value tree and walked once, both as a
// one-shot call (padded copy and new parser, as read_feed works) and at its
// best (input padded once, parser reused). The reader should cost at most
// three times the bare parse; main prints both ratios of CPU times. Then the
// update check's own reading (no records) of bench/check.sh's two feeds
// against a bare walk of them with the same parser.
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench/bare_walk.h"
#include "bench/release_feeds.h"
#include "format/feed.h"
#include "base/received_text.h"

namespace quaystep {
namespace {

constexpr int kAssets = 25000;  // about 10 MiB of feed

std::string hex(std::mt19937_64& rng, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += kDigits[rng() % 16];
  return out;
}

std::string words(std::mt19937_64& rng, int count) {
  static constexpr const char* kWords[] = {"fixes", "crash", "when", "opening", "large",
                                           "files", "faster", "startup", "new", "theme"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// A feed shaped like a server's: full and delta packages of many versions,
// real-sized digests and a paragraph of notes each. Fixed seed.
const std::string& big_feed() {
  static const std::string feed = [] {
    std::mt19937_64 rng(20261212);
    std::string out = "{\"Assets\":[\n";
    for (int i = 0; i < kAssets; ++i) {
      const bool full = i % 2 == 0;
      const std::string version = "1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
      const std::string type = full ? "Full" : "Delta";
      if (i > 0) out += ",\n";
      out += "{\"PackageId\":\"lumivale\",\"Version\":\"" + version + "\",\"Type\":\"" + type +
             "\",\"FileName\":\"lumivale-" + version + "-" + (full ? "full" : "delta") +
             ".nupkg\",\"SHA1\":\"" + hex(rng, 40) + "\",\"SHA256\":\"" + hex(rng, 64) +
             "\",\"Size\":" + std::to_string(rng() % 200000000) + ",\"NotesMarkdown\":\"## " +
             version + "\\n\\n" + words(rng, 9) + "\",\"NotesHtml\":\"<h2>" + version +
             "</h2>\\n<p>" + words(rng, 9) + "</p>\"}";
    }
    out += "\n]}\n";
    return out;
  }();
  return feed;
}

void BM_ReadFeed(benchmark::State& state) {
  const std::string& text = big_feed();
  for (auto _ : state) {
    Result<QuaystepAssetFeed> feed = read_feed(text);
    if (!feed || feed->Assets.size() != kAssets) state.SkipWithError("feed not read");
    benchmark::DoNotOptimize(feed);
    state.PauseTiming();  // freeing the feed is the caller's cost, not the reader's
    feed = QuaystepAssetFeed{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadFeed)->Unit(benchmark::kMillisecond);

// Touches every value of the tree, so that nothing is left unread.
std::uint64_t walk(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array items = value.get_array().value_unsafe();
      std::uint64_t sum = 0;
      for (simdjson::dom::element item : items) sum += walk(item);
      return sum;
    }
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object members = value.get_object().value_unsafe();
      std::uint64_t sum = 0;
      for (simdjson::dom::key_value_pair member : members) {
        sum += member.key.size() + walk(member.value);
      }
      return sum;
    }
    case simdjson::dom::element_type::STRING:
      return value.get_string().value_unsafe().size();
    case simdjson::dom::element_type::INT64:
      return static_cast<std::uint64_t>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return value.get_uint64().value_unsafe();
    default:
      return 1;
  }
}

// The baseline at its best: input padded once, parser reused.
void BM_BareParseWalk(benchmark::State& state) {
  const std::string& text = big_feed();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(walk(root));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareParseWalk)->Unit(benchmark::kMillisecond);

// The baseline as a one-shot call from a string_view: padded copy and a new
// parser each time, as read_feed does.
void BM_BareParseWalkOneShot(benchmark::State& state) {
  const std::string& text = big_feed();
  for (auto _ : state) {
    const simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(walk(root));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareParseWalkOneShot)->Unit(benchmark::kMillisecond);

// For scale: the floor of making the records at all, by copying a finished
// feed.
void BM_CopyFeed(benchmark::State& state) {
  const Result<QuaystepAssetFeed> feed = read_feed(big_feed());
  if (!feed) {
    state.SkipWithError("feed not read");
    return;
  }
  for (auto _ : state) {
    QuaystepAssetFeed copy = *feed;
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = QuaystepAssetFeed{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyFeed)->Unit(benchmark::kMillisecond);

// The update check's reading of the large and the many-deltas feed
// (FeedDocument: every rule checked, each asset shown as views, nothing
// kept), against the bare walk of the same text with the same parser.
const std::string& named_feed(std::int64_t which) {
  return which == 0 ? bench::large_feed() : bench::many_deltas_feed();
}

void BM_CheckRead(benchmark::State& state) {
  const std::string& text = named_feed(state.range(0));
  FeedDocument document{ReceivedText(text)};
  std::size_t shown = 0;
  const AssetVisitor count = [&shown](std::size_t, const AssetView&) { ++shown; };
  for (auto _ : state) {
    if (!document.read(count)) state.SkipWithError("feed not read");
  }
  benchmark::DoNotOptimize(shown);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CheckRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareWalk(benchmark::State& state) {
  const std::string& text = named_feed(state.range(0));
  ReceivedText received(text);
  for (auto _ : state) {
    if (bench::bare_walk(received) != simdjson::SUCCESS) state.SkipWithError("walk failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Console output as usual, and the CPU time of each run kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& cpu() const { return cpu_; }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace
}  // namespace quaystep

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("feed: %d assets, %zu bytes\n", quaystep::kAssets, quaystep::big_feed().size());
  quaystep::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& cpu = reporter.cpu();
  const auto ratio = [&](const char* name) {
    const auto read = cpu.find("BM_ReadFeed");
    const auto bare = cpu.find(name);
    if (read == cpu.end() || bare == cpu.end() || bare->second <= 0) return;
    std::printf("read_feed / %s (CPU time): %.2fx (target: at most 3x)\n", name,
                read->second / bare->second);
  };
  ratio("BM_BareParseWalkOneShot");
  ratio("BM_BareParseWalk");
  for (const char* feed : {"0", "1"}) {
    const auto read = cpu.find(std::string("BM_CheckRead/") + feed);
    const auto bare = cpu.find(std::string("BM_BareWalk/") + feed);
    if (read == cpu.end() || bare == cpu.end() || bare->second <= 0) continue;
    std::printf("the check's read / the bare walk, %s feed (CPU time): %.2fx\n",
                *feed == '0' ? "large" : "many-deltas", read->second / bare->second);
  }
  return 0;
}
