/*
 * Builds the benchmark feeds as JSON text from release indices: version_of maps an index to a
 * version, large_asset renders one full or delta asset with made-up digests, and the public
 * functions join assets into an Assets array. large_feed and many_deltas_feed are built once into
 * function-local statics, while newest_releases_feed builds a fresh string on each call.
 * newest_version and base_version use the same index mapping, so they match both feeds.
 */
#include "bench/release_feeds.h"

#include <algorithm>
#include <string>

namespace quaystep::bench {
namespace {

constexpr int kFullReleases = 22'500;
constexpr int kLargeFeedDeltas = 2'500;
constexpr int kManyDeltas = 150'000;
constexpr int kDeltasFromBase = 3;

// Release n as a version: 1.0.0, 1.0.1, ... 1.0.99, 1.1.0, ...
std::string version_of(int n, bool pre_release) {
  // Example: n = 22,499 gives 3.24.99, the newest release.
  return std::to_string(1 + n / 10'000) + "." + std::to_string(n / 100 % 100) + "." +
         std::to_string(n % 100) + (pre_release ? "-beta." + std::to_string(n % 5) : "");
}

// The exception keeps the newest release from being a pre-release.
bool is_pre_release(int n) { return n % 7 == 0 && n != kFullReleases - 1; }

std::string hex_of(unsigned value, std::size_t width) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(width, '0');
  // Each digit takes four bits of the value times a fixed multiplier, shifted by i % 28, so a seed
  // always gives the same string.
  for (std::size_t i = 0; i < width; ++i) out[i] = kDigits[(value * 2654435761u >> (i % 28)) & 15];
  return out;
}

std::string large_asset(int n, bool delta) {
  // Deltas never carry the pre-release suffix, and seeds 2n and 2n+1 give a full release and its
  // delta different digests.
  const std::string version = version_of(n, !delta && is_pre_release(n));
  const auto seed = static_cast<unsigned>(n * 2 + (delta ? 1 : 0));
  return std::string("{\"PackageId\":\"") + kFeedPackageId + "\",\"Version\":\"" + version +
         "\",\"Type\":\"" + (delta ? "Delta" : "Full") + "\",\"FileName\":\"" + kFeedPackageId +
         "-" + version + (delta ? "-delta" : "-full") + ".nupkg\",\"SHA1\":\"" +
         hex_of(seed, 40) + "\",\"SHA256\":\"" + hex_of(seed + 1, 64) +
         "\",\"Size\":" + std::to_string(1'000'000 + n) + ",\"NotesMarkdown\":\"" +
         std::string(130, 'n') + "\",\"NotesHtml\":\"<p>" + version + "</p>\"}";
}

}  // namespace

const std::string& large_feed() {
  static const std::string feed = [] {
    std::string out = "{\"Assets\":[";
    for (int n = 0; n < kFullReleases; ++n) {
      if (n > 0) out += ',';
      out += large_asset(n, false);
    }
    // Deltas for releases 20,000 to 22,499, the same versions as the newest full releases.
    for (int n = kFullReleases - kLargeFeedDeltas; n < kFullReleases; ++n) {
      out += ',';
      out += large_asset(n, true);
    }
    return out + "]}";
  }();
  return feed;
}

std::string newest_releases_feed(int count) {
  std::string out = "{\"Assets\":[";
  // A count above 22,500 takes every release; zero or less gives an empty array.
  for (int n = std::max(0, kFullReleases - count); n < kFullReleases; ++n) {
    // A comma goes before every asset but the first.
    if (out.back() != '[') out += ',';
    out += large_asset(n, false);
  }
  return out + "]}";
}

const std::string& many_deltas_feed() {
  static const std::string feed = [] {
    std::string out = "{\"Assets\":[";
    // Older deltas as 0.x.y, then the last few up to the newest release.
    // Each names the package id, or the check would pass over it; only those
    // it takes need a file name, which keeps the feed within the limit.
    const int older = kManyDeltas - kDeltasFromBase;
    for (int i = 0; i < kManyDeltas; ++i) {
      const std::string version =
          i < older ? "0." + std::to_string(i / 100) + "." + std::to_string(i % 100)
                    : version_of(kFullReleases - kManyDeltas + i, false);
      out += std::string("{\"PackageId\":\"") + kFeedPackageId + "\",\"Version\":\"" + version +
             "\",\"Type\":\"Delta\"" +
             (i < older ? std::string() : ",\"FileName\":\"d" + std::to_string(i) + "\"") + "},";
    }
    out += large_asset(kFullReleases - 1, false);
    return out + "]}";
  }();
  return feed;
}

std::string newest_version() { return version_of(kFullReleases - 1, false); }

// Release 22,496, that is 3.24.96.
std::string base_version() { return version_of(kFullReleases - 1 - kDeltasFromBase, false); }

}  // namespace quaystep::bench
