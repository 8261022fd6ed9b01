// bench/locator_bench.cc
//
// find_local_full_packages over a packages directory of 100 full packages
// of 20 MiB each (stored, incompressible payload), page cache warm. Only
// each archive's directory and manifest should be read, so the whole scan
// must stay well under 50 ms whatever the payload size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <cstring>
#include <string>

#include "engine/locator.h"
#include "testing/package_builder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPackages = 100;
constexpr std::size_t kPayloadBytes = std::size_t{20} << 20;  // 20 MiB

fs::path g_dir;

std::string incompressible_payload() {
  std::mt19937_64 random(20251212);  // fixed seed: the same bytes every run
  std::string bytes(kPayloadBytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

bool make_packages(const fs::path& dir) {
  const std::string payload = incompressible_payload();
  for (int i = 0; i < kPackages; ++i) {
    quaystep::testing::ManifestFields fields;
    fields.id = "BenchApp";
    fields.version = "1.0." + std::to_string(i);
    const std::string bytes = quaystep::testing::full_package(
        fields, {{"app.bin", payload, quaystep::testing::Compression::Stored}});
    const fs::path file = dir / ("BenchApp-" + fields.version + "-full.nupkg");
    if (!quaystep::testing::write_file(file, bytes)) return false;
  }
  return true;
}

void BM_FindLocalFullPackages(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    const auto packages = quaystep::find_local_full_packages(g_dir);
    found = packages.size();
    benchmark::DoNotOptimize(packages.data());
  }
  if (found != kPackages) state.SkipWithError("not every package was found");
  state.counters["packages"] = static_cast<double>(found);
}
BENCHMARK(BM_FindLocalFullPackages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "locator_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_dir = pattern;
  int status = 1;
  if (make_packages(g_dir)) {
    quaystep::find_local_full_packages(g_dir);  // warm the cache
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    status = 0;
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return status;
}
