// The update check: which full release to install, and which local
// package and deltas could rebuild it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "format/feed.h"
#include "base/log.h"
#include "engine/manager.h"
#include "engine/withdrawn_record.h"
#include "format/rollout.h"
#include "format/semver.h"
#include "base/text.h"

namespace quaystep {

namespace {

constexpr const char* kTarget = "quaystep::manager";

// A delta, its version parsed only if delta selection is reached.
struct DeltaView {
  std::size_t index;
  std::string_view json;
  std::string_view version;
};

// Whether a feed asset belongs to the installed application. A server may
// list several applications in one feed (or an install may point at
// another application's URL, signed with the same key): an asset of another
// id must never be offered, so the check reads as if it were not there.
// Compared byte for byte, as the updater compares the package's manifest.
bool is_own(const AssetView& asset, std::string_view own_id) { return asset.PackageId == own_id; }

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::ranges::find(texts, text) != texts.end();
}

// Which full releases this install may take: none that was withdrawn, and
// a staged one only when the install's cohort point lies below its share.
// A release it may not take is as if absent, and so are the deltas that
// lead to its version: the check falls back to the newest release it may
// take.
class ReleaseGate {
 public:
  ReleaseGate(const QuaystepLocator& locator, std::int64_t now) : locator_(locator), now_(now) {}

  // The feed's withdrawn versions, known only once it has been read: a
  // feed may name them after its assets.
  void set_withdrawn(std::vector<std::string> withdrawn) { withdrawn_ = std::move(withdrawn); }
  bool any_withdrawn() const { return !withdrawn_.empty(); }

  bool may_take(const AssetView& asset) {
    // A version text that parses is its own canonical form, as the
    // withdrawn list's are.
    if (!withdrawn_.empty() && contains(withdrawn_, asset.Version)) {
      hide(asset.Version, "Withdrawn release: " + std::string(asset.FileName) + " (" +
                              std::string(asset.Version) + ").");
      return false;
    }
    if (asset.Rollout.empty()) return true;
    const Rollout rollout = read_rollout(asset.Rollout);
    // Read only for a feed that stages a release: most feeds stage none.
    if (!staging_id_) staging_id_ = locator_.get_staged_user_id();
    if (rollout_admits(rollout, cohort_point(*staging_id_, asset.Version), now_)) return true;
    hide(asset.Version, "Staged release " + std::string(asset.FileName) + " (" +
                            std::string(asset.Version) + ") is for " +
                            describe_rollout(rollout, now_) +
                            "; this install is not among them.");
    return false;
  }

  // Whether a delta of `version` leads to a release this install may not take.
  bool hidden(std::string_view version) const { return contains(hidden_, version); }
  bool withdrawn(std::string_view version) const { return contains(withdrawn_, version); }

  void restart() {
    hidden_.clear();
    lines_.clear();
  }
  void log_hidden() const {
    for (const std::string& line : lines_) QLOG_INFO(kTarget, line);
  }

 private:
  void hide(std::string_view version, std::string line) {
    if (!contains(hidden_, version)) hidden_.emplace_back(version);
    lines_.push_back(std::move(line));
  }

  const QuaystepLocator& locator_;
  std::optional<std::string> staging_id_;
  std::vector<std::string> withdrawn_;
  std::int64_t now_;
  std::vector<std::string> hidden_;
  std::vector<std::string> lines_;  // logged once the channel is
};

std::int64_t unix_time_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The releases the check needs, gathered while the feed is read, so that
// records are made only of the assets it returns. Views stay valid while
// the feed document lives and is not read again.
class ReleaseScan {
 public:
  // The newest full release; of equal versions the first in the feed.
  struct Latest {
    std::size_t index;
    std::string_view json;
    Version version;
    std::string_view file_name;
  };

  ReleaseScan(const Version& installed, std::string_view own_id, ReleaseGate& gate)
      : installed_(installed), own_id_(own_id), gate_(gate) {}

  void add(std::size_t index, const AssetView& asset) {
    if (index == 0) restart();
    if (!is_own(asset, own_id_)) {
      ++foreign_;
      return;
    }
    if (ascii_iequals(asset.Type, "delta")) {
      keep_delta(index, asset);
      return;
    }
    if (!ascii_iequals(asset.Type, "full")) return;
    if (!gate_.may_take(asset)) return;
    const bool debug = log::enabled(log::Level::Debug);
    // Nearly every release of a long feed is a plain major.minor.patch, or
    // older than one already seen (its leading numbers tell): either is
    // settled without a parse. The debug lines name each release.
    if (latest_ && !debug) {
      if (parse_plain_version(asset.Version, plain_)) {
        if (plain_ > latest_->version) latest_ = Latest{index, asset.json, plain_, asset.FileName};
        return;
      }
      if (is_core_below(asset.Version, latest_->version)) return;
    }
    std::expected<Version, std::string> version = parse_version(asset.Version);
    if (!version) return;
    if (debug) {
      full_lines_.push_back("Found full release: " + std::string(asset.FileName) + " (" +
                            to_string(*version) + ").");
    }
    if (!latest_ || *version > latest_->version) {
      latest_ = Latest{index, asset.json, std::move(*version), asset.FileName};
    }
  }

  // The "Found full release" lines, which follow the channel's in the log.
  void log_full_releases() const {
    for (const std::string& line : full_lines_) QLOG_DEBUG(kTarget, line);
  }

  const std::optional<Latest>& latest() const { return latest_; }
  // Assets of the feed that belong to another application.
  std::size_t foreign() const { return foreign_; }
  // The feed's deltas in order that a selection from `base` up to a release
  // above the installed version can take; null when they were not all kept.
  const std::vector<DeltaView>* deltas_from(const Version& base) const {
    if (!deltas_ || (dropped_below_installed_ && base < installed_)) return nullptr;
    return &*deltas_;
  }

 private:
  // Enough for any real feed. Beyond it only deltas not below the installed
  // version are kept, and the feed is read again only when a selection needs
  // the others, rather than all of them held for every check.
  static constexpr std::size_t kMaxKeptDeltas = 4096;

  // A new list of assets leads: what the earlier one showed no longer counts.
  void restart() {
    latest_.reset();
    deltas_.emplace();
    dropped_below_installed_ = false;
    full_lines_.clear();
    foreign_ = 0;
    gate_.restart();
  }

  void keep_delta(std::size_t index, const AssetView& asset) {
    if (!deltas_) return;
    if (dropped_below_installed_ && is_core_below(asset.Version, installed_)) return;
    if (deltas_->size() == kMaxKeptDeltas && !drop_below_installed()) {
      deltas_.reset();
      return;
    }
    deltas_->push_back({index, asset.json, asset.Version});
  }

  // Long feeds hold mostly deltas older than the installed version, which a
  // selection from a base at or above it never takes: past the limit they
  // go. False when that leaves no room.
  bool drop_below_installed() {
    if (dropped_below_installed_) return false;
    dropped_below_installed_ = true;
    std::erase_if(*deltas_,
                  [this](const DeltaView& delta) { return is_core_below(delta.version, installed_); });
    return deltas_->size() < kMaxKeptDeltas;
  }

  const Version& installed_;
  std::string_view own_id_;
  ReleaseGate& gate_;
  Version plain_;  // a plain release's numbers; never a pre-release or build
  std::optional<Latest> latest_;
  std::optional<std::vector<DeltaView>> deltas_ = std::vector<DeltaView>();
  bool dropped_below_installed_ = false;
  std::vector<std::string> full_lines_;  // only while debug lines are logged
  std::size_t foreign_ = 0;
};

// The deltas from the base up to the release, in feed order, and whether
// one leads to the release itself.
class DeltaChoice {
 public:
  struct Chosen {
    Version version;
    DeltaView delta;
  };

  DeltaChoice(const Version& base, const Version& release, std::string_view own_id,
              const ReleaseGate& gate)
      : base_(base), release_(release), own_id_(own_id), gate_(gate) {}

  void consider(const DeltaView& delta) {
    if (gate_.hidden(delta.version)) return;
    std::expected<Version, std::string> version = parse_version(delta.version);
    if (!version) return;
    if (*version == release_) has_matching_delta_ = true;
    if (base_ < *version && *version <= release_) chosen_.push_back({std::move(*version), delta});
  }

  // Considers the deltas of the feed read afresh; the read's error if it fails.
  Result<void> read_again(FeedDocument& feed) {
    Result<std::size_t> count = feed.read([this](std::size_t index, const AssetView& asset) {
      if (index == 0) restart();
      if (is_own(asset, own_id_) && ascii_iequals(asset.Type, "delta")) {
        consider({index, asset.json, asset.Version});
      }
    });
    if (!count) return fail(std::move(count.error()));
    if (*count == 0) restart();
    return {};
  }

  bool has_matching_delta() const { return has_matching_delta_; }
  std::vector<Chosen>& chosen() { return chosen_; }

 private:
  void restart() {
    has_matching_delta_ = false;
    chosen_.clear();
  }

  const Version& base_;
  const Version& release_;
  std::string_view own_id_;
  const ReleaseGate& gate_;
  bool has_matching_delta_ = false;
  std::vector<Chosen> chosen_;
};

Result<UpdateFound> found(const FeedDocument& feed, const ReleaseScan::Latest& target,
                          bool downgrade) {
  Result<QuaystepAsset> asset = feed.make_asset(target.index, target.json);
  if (!asset) return fail(std::move(asset.error()));
  UpdateFound outcome;
  outcome.info.TargetAsset = std::move(*asset);
  outcome.info.Downgrade = downgrade;
  return outcome;
}

// A downloaded package of a withdrawn version goes before it can be
// applied. The installed version's own package stays: it is what runs. A
// download holding the lock keeps them until the next check.
void remove_withdrawn_packages(const QuaystepLocator& locator, const ReleaseGate& gate,
                               const Version& installed) {
  std::vector<std::filesystem::path> doomed;
  for (const auto& [path, manifest] : locator.find_own_full_packages()) {
    if (manifest.version != installed && gate.withdrawn(to_string(manifest.version))) {
      doomed.push_back(path);
    }
  }
  if (doomed.empty()) return;
  Result<LockFile> lock = locator.try_get_exclusive_lock();
  if (!lock) {
    QLOG_WARN(kTarget, "Couldn't remove the packages of withdrawn versions now: " +
                           lock.error().to_string());
    return;
  }
  for (const std::filesystem::path& path : doomed) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      QLOG_WARN(kTarget, "Couldn't remove the withdrawn package " + debug_quote_path(path) +
                             ": " + ec.message());
    } else {
      QLOG_INFO(kTarget, "Removed the package of a withdrawn version: " +
                             debug_quote_path(path) + ".");
    }
  }
}

Result<CheckOutcome> as_outcome(Result<UpdateFound> found) {
  if (!found) return fail(std::move(found.error()));
  return std::move(*found);
}

}  // namespace

Result<CheckOutcome> UpdateManager::check_for_updates() const {
  const bool allow_downgrade = inner_->options.allow_downgrade;
  const Manifest app = inner_->locator.get_manifest();
  const std::string& memorized = app.channel;
  const Version& installed = app.version;

  std::optional<FeedToKeep> keep;
  Result<FeedDocument> fetched = get_release_feed_document(keep);
  if (!fetched) return fail(std::move(fetched.error()));
  FeedDocument& feed = *fetched;
  // Read before the channel is chosen again: a feed that does not read
  // fails the check at the same point as when it was read on arrival.
  ReleaseGate gate(inner_->locator, unix_time_now());
  ReleaseScan scan(installed, app.id, gate);
  const AssetVisitor visit = [&scan](std::size_t index, const AssetView& asset) {
    scan.add(index, asset);
  };
  Result<std::size_t> count = feed.read(visit);
  if (!count) return fail(std::move(count.error()));
  if (keep) keep_feed_copy(keep->path, keep->location, keep->validators, feed.text(), std::nullopt);
  Result<std::vector<std::string>> withdrawn = read_withdrawn(feed.withdrawn());
  if (!withdrawn) return fail(std::move(withdrawn.error()));
  record_withdrawn_versions(inner_->locator, *withdrawn);
  if (!withdrawn->empty()) {
    // Rare (a release was pulled), so read again rather than keep every
    // release of the first read.
    gate.set_withdrawn(std::move(*withdrawn));
    count = feed.read(visit);
    if (!count) return fail(std::move(count.error()));
    remove_withdrawn_packages(inner_->locator, gate, installed);
  }
  const bool installed_withdrawn = gate.withdrawn(to_string(installed));

  const std::string chosen = get_practical_channel();
  const bool same_channel = chosen == memorized;

  if (*count == 0) return NoRemoteRelease{};
  if (scan.foreign() > 0) {
    QLOG_INFO(kTarget, "Skipped " + std::to_string(scan.foreign()) +
                           " assets of the feed whose PackageId is not the installed id " +
                           debug_quote(app.id) + ".");
  }
  scan.log_full_releases();
  gate.log_hidden();
  if (!scan.latest()) return NoRemoteRelease{};
  const ReleaseScan::Latest& latest = *scan.latest();
  const std::string installed_text = to_string(installed);
  const std::string latest_text = to_string(latest.version);
  QLOG_DEBUG(kTarget, "Latest remote release: " + std::string(latest.file_name) + " (" +
                          latest_text + ").");

  if (latest.version < installed && installed_withdrawn) {
    // A pulled release must not stay installed: the one case besides a
    // change of channel where the check goes down without being allowed to.
    QLOG_WARN(kTarget, "The installed version " + installed_text +
                           " was withdrawn; offering the newest release that was not (" +
                           installed_text + " -> " + latest_text + ").");
    return as_outcome(found(feed, latest, true));
  }
  if (latest.version < installed) {
    if (!allow_downgrade) return UpToDate{};
    QLOG_INFO(kTarget, "Found older remote release available and downgrade is enabled (" +
                           installed_text + " -> " + latest_text + ").");
    return as_outcome(found(feed, latest, true));
  }
  if (latest.version == installed) {
    if (!allow_downgrade || same_channel) return UpToDate{};
    QLOG_INFO(kTarget,
              "Latest remote release is the same version of a different channel, and downgrade "
              "is enabled (" +
                  installed_text + " -> " + latest_text + ", " + memorized + " -> " + chosen +
                  ").");
    return as_outcome(found(feed, latest, true));
  }
  QLOG_INFO(kTarget, "Found newer remote release available (" + installed_text + " -> " +
                         latest_text + ").");

  // Delta selection: from the newest local full package up to the release.
  // A package of another application is never a base: the updater would
  // rebuild from it.
  auto local = inner_->locator.find_own_full_packages();
  std::erase_if(local, [&app, &gate](const auto& package) {
    if (gate.withdrawn(to_string(package.second.version))) return true;
    if (package.second.id == app.id) return false;
    QLOG_DEBUG(kTarget, "Not a base: " + debug_quote_path(package.first) + " holds package " +
                            debug_quote(package.second.id) + ".");
    return true;
  });
  if (local.empty()) {
    QLOG_INFO(kTarget,
              "There is no local/base package available for this update, so delta updates will "
              "be disabled.");
    return as_outcome(found(feed, latest, false));
  }
  std::size_t base_index = 0;
  for (std::size_t i = 1; i < local.size(); ++i) {
    if (local[i].second.version >= local[base_index].second.version) base_index = i;
  }
  const Version& base_version = local[base_index].second.version;

  DeltaChoice choice(base_version, latest.version, app.id, gate);
  if (const std::vector<DeltaView>* kept = scan.deltas_from(base_version)) {
    for (const DeltaView& delta : *kept) choice.consider(delta);
  } else if (Result<void> read = choice.read_again(feed); !read) {
    return fail(std::move(read.error()));
  }
  if (!choice.has_matching_delta()) {
    QLOG_INFO(kTarget, "No matching delta update found for release " + latest_text +
                           ", so deltas will be disabled.");
    return as_outcome(found(feed, latest, false));
  }
  std::vector<DeltaChoice::Chosen>& deltas = choice.chosen();
  std::ranges::stable_sort(deltas, [](const DeltaChoice::Chosen& a, const DeltaChoice::Chosen& b) {
    return a.version < b.version;
  });
  QLOG_INFO(kTarget, "Found " + std::to_string(deltas.size()) + " delta updates between " +
                         to_string(base_version) + " and " + latest_text + ".");

  Result<UpdateFound> outcome = found(feed, latest, false);
  if (!outcome) return fail(std::move(outcome.error()));
  outcome->info.BaseAsset =
      local_path_to_asset(local[base_index].second, local[base_index].first);
  outcome->info.DeltaAssets.reserve(deltas.size());
  for (const DeltaChoice::Chosen& delta : deltas) {
    Result<QuaystepAsset> asset = feed.make_asset(delta.delta.index, delta.delta.json);
    if (!asset) return fail(std::move(asset.error()));
    outcome->info.DeltaAssets.push_back(std::move(*asset));
  }
  return std::move(*outcome);
}

}  // namespace quaystep
