// bench/release_feeds.h
//
// Release feeds shaped like a server's, for the update check benchmarks.
// Each is built once from fixed numbers, so runs compare like with like.
#ifndef BENCH_RELEASE_FEEDS_H_
#define BENCH_RELEASE_FEEDS_H_

#include <string>

namespace quaystep::bench {

// The package id every feed names.
inline constexpr const char* kFeedPackageId = "App";

// A feed near the 10 MiB text limit: 25,000 assets, of which 22,500 full
// releases of ascending versions (every seventh a pre-release) and 2,500
// deltas, one for each of the newest full releases, listed last. Digests
// and a paragraph of notes each.
const std::string& large_feed();

// 150,000 small deltas and one full release, the newest, at the end:
// about as many assets as a feed within the limit can hold. Only the last
// three deltas lead from base_version() to the newest, and only they have
// a file name.
const std::string& many_deltas_feed();

// The newest `count` full releases of large_feed() (at most all of them):
// a feed of the size a project has after some years, about 410 bytes an
// asset.
std::string newest_releases_feed(int count);

// The version of the newest full release of both feeds, and of one full
// release a few deltas below it (3 deltas lead from it to the newest).
std::string newest_version();
std::string base_version();

}  // namespace quaystep::bench

#endif  // BENCH_RELEASE_FEEDS_H_
