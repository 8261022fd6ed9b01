// Costs of a call through libquaystep_flutter.so as the Dart side sees it,
// driven through the exports by the stand-in host. The cheap call is
// current_version before configuration, which answers an API error at once,
// so the figures are the bridge's own: decode, queue, worker hand-off,
// reply encoding and posting.
//
// Targets: round trip median under 25 us; at least 100,000 calls per second
// sustained; the calling thread's own cost (decode and enqueue) median under
// 2 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "testing/dart_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kCurrentVersion = 2;

quaystep::testing::DartHost& host() {
  static auto* h = [] {
    auto* made = new quaystep::testing::DartHost();
    made->store_post_function();
    return made;
  }();
  return *h;
}

double median_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double since_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One call, waiting for its reply before the next.
void BM_RoundTripCurrentVersion(benchmark::State& state) {
  auto& h = host();
  const std::int64_t port = h.new_port();
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    h.call(kCurrentVersion, port, {});
    auto reply = h.wait_reply(port);
    samples.push_back(since_us(start));
    if (!reply || reply->kind != 1) state.SkipWithError("unexpected reply");
  }
  state.counters["median_us"] = median_us(samples);
}
BENCHMARK(BM_RoundTripCurrentVersion)->MinTime(2.0)->UseRealTime();

// Calls issued in bursts of `range(0)`, then every reply collected: the
// sustained rate when the Dart side does not wait between calls.
void BM_SustainedCalls(benchmark::State& state) {
  auto& h = host();
  const std::int64_t port = h.new_port();
  const auto burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) h.call(kCurrentVersion, port, {});
    for (int i = 0; i < burst; ++i) {
      if (!h.wait_reply(port)) state.SkipWithError("reply missing");
    }
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * burst,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SustainedCalls)->Arg(256)->MinTime(2.0)->UseRealTime();

// The calling thread's own part of a call: buffer, decode, enqueue. The
// reply is collected outside the measured span.
void BM_CallingThreadCost(benchmark::State& state) {
  auto& h = host();
  const std::int64_t port = h.new_port();
  auto buffer_new = h.function<std::uint8_t* (*)(std::int32_t)>("bridge_buffer_new");
  auto dispatch =
      h.function<void (*)(std::int32_t, std::int64_t, std::uint8_t*, std::int32_t, std::int32_t)>(
          "bridge_dispatch");
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    dispatch(kCurrentVersion, port, buffer_new(0), 0, 0);
    samples.push_back(since_us(start));
    state.PauseTiming();
    if (!h.wait_reply(port)) state.SkipWithError("reply missing");
    state.ResumeTiming();
  }
  state.counters["median_us"] = median_us(samples);
}
BENCHMARK(BM_CallingThreadCost)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
