// The update check: which full release to install, and which local
// package and deltas could rebuild it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/log.h"
#include "engine/manager.h"
#include "engine/semver.h"
#include "engine/text.h"

namespace quaystep {

namespace {

constexpr const char* kTarget = "quaystep::manager";

// A feed asset whose Version parsed, by its index in the feed.
struct Release {
  std::size_t index;
  Version version;
};

// Every asset whose version parses, in feed order. Parsed once: a feed may
// hold tens of thousands of assets and each is looked at several times.
std::vector<Release> parse_releases(const QuaystepAssetFeed& feed) {
  std::vector<Release> releases;
  releases.reserve(feed.Assets.size());
  for (std::size_t i = 0; i < feed.Assets.size(); ++i) {
    std::expected<Version, std::string> version = parse_version(feed.Assets[i].Version);
    if (version) releases.push_back({i, std::move(*version)});
  }
  return releases;
}

// The newest full release; of equal versions the first in the feed.
const Release* find_latest_full(const QuaystepAssetFeed& feed,
                                const std::vector<Release>& releases) {
  const Release* latest = nullptr;
  for (const Release& release : releases) {
    const QuaystepAsset& asset = feed.Assets[release.index];
    if (!ascii_iequals(asset.Type, "full")) continue;
    QLOG_DEBUG(kTarget, "Found full release: " + asset.FileName + " (" +
                            to_string(release.version) + ").");
    if (latest == nullptr || release.version > latest->version) latest = &release;
  }
  return latest;
}

UpdateFound found(const QuaystepAsset& target, bool downgrade) {
  UpdateFound outcome;
  outcome.info.TargetAsset = target;
  outcome.info.Downgrade = downgrade;
  return outcome;
}

}  // namespace

Result<CheckOutcome> UpdateManager::check_for_updates() const {
  const bool allow_downgrade = inner_->options.allow_downgrade;
  const Manifest app = inner_->locator.get_manifest();
  const std::string& memorized = app.channel;
  const Version& installed = app.version;

  Result<QuaystepAssetFeed> fetched = get_release_feed();
  if (!fetched) return fail(std::move(fetched.error()));
  const QuaystepAssetFeed& feed = *fetched;

  const std::string chosen = get_practical_channel();
  const bool same_channel = chosen == memorized;

  if (feed.Assets.empty()) return NoRemoteRelease{};
  const std::vector<Release> releases = parse_releases(feed);
  const Release* latest = find_latest_full(feed, releases);
  if (latest == nullptr) return NoRemoteRelease{};
  const QuaystepAsset& target = feed.Assets[latest->index];
  const std::string installed_text = to_string(installed);
  const std::string latest_text = to_string(latest->version);
  QLOG_DEBUG(kTarget, "Latest remote release: " + target.FileName + " (" + latest_text + ").");

  if (latest->version < installed) {
    if (!allow_downgrade) return UpToDate{};
    QLOG_INFO(kTarget, "Found older remote release available and downgrade is enabled (" +
                           installed_text + " -> " + latest_text + ").");
    return found(target, true);
  }
  if (latest->version == installed) {
    if (!allow_downgrade || same_channel) return UpToDate{};
    QLOG_INFO(kTarget,
              "Latest remote release is the same version of a different channel, and downgrade "
              "is enabled (" +
                  installed_text + " -> " + latest_text + ", " + memorized + " -> " + chosen +
                  ").");
    return found(target, true);
  }
  QLOG_INFO(kTarget, "Found newer remote release available (" + installed_text + " -> " +
                         latest_text + ").");

  // Delta selection: from the newest local full package up to the release.
  const auto local = inner_->locator.find_own_full_packages();
  if (local.empty()) {
    QLOG_INFO(kTarget,
              "There is no local/base package available for this update, so delta updates will "
              "be disabled.");
    return found(target, false);
  }
  std::size_t base_index = 0;
  for (std::size_t i = 1; i < local.size(); ++i) {
    if (local[i].second.version >= local[base_index].second.version) base_index = i;
  }
  const Version& base_version = local[base_index].second.version;

  const auto is_delta = [&](const Release& r) {
    return ascii_iequals(feed.Assets[r.index].Type, "delta");
  };
  const bool has_matching_delta = std::ranges::any_of(
      releases, [&](const Release& r) { return is_delta(r) && r.version == latest->version; });
  if (!has_matching_delta) {
    QLOG_INFO(kTarget, "No matching delta update found for release " + latest_text +
                           ", so deltas will be disabled.");
    return found(target, false);
  }

  std::vector<const Release*> deltas;
  for (const Release& release : releases) {
    if (is_delta(release) && base_version < release.version && release.version <= latest->version) {
      deltas.push_back(&release);
    }
  }
  std::ranges::stable_sort(deltas, [](const Release* a, const Release* b) {
    return a->version < b->version;
  });
  QLOG_INFO(kTarget, "Found " + std::to_string(deltas.size()) + " delta updates between " +
                         to_string(base_version) + " and " + latest_text + ".");

  UpdateFound outcome = found(target, false);
  outcome.info.BaseAsset = local_path_to_asset(local[base_index].second, local[base_index].first);
  outcome.info.DeltaAssets.reserve(deltas.size());
  for (const Release* delta : deltas) outcome.info.DeltaAssets.push_back(feed.Assets[delta->index]);
  return outcome;
}

}  // namespace quaystep
