// format/records.h
//
// The engine's plain value records: a release asset, a release feed, the
// result of an update check, and the options a manager is built with. No
// field is validated here; each Part that uses a field checks it. Values:
// copy, move and share between threads freely.
#ifndef FORMAT_RECORDS_H_
#define FORMAT_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quaystep {

// One package offered by a feed, or a full package found on disk. Field
// order is the order in which the bridge encodes the record.
struct QuaystepAsset {
  std::string PackageId;
  std::string Version;   // semantic version as text; parsed where compared
  std::string Type;      // "Full" or "Delta", compared without ASCII case
  std::string FileName;  // relative to the server's base URL and the packages dir
  std::string SHA1;      // hex, letter case free
  std::string SHA256;    // hex, letter case free; verified when not empty
  std::uint64_t Size = 0;
  std::string NotesMarkdown;
  std::string NotesHtml;
  friend bool operator==(const QuaystepAsset&, const QuaystepAsset&) = default;
};

// A release feed: "releases.<channel>.json".
struct QuaystepAssetFeed {
  std::vector<QuaystepAsset> Assets;  // document order
  friend bool operator==(const QuaystepAssetFeed&, const QuaystepAssetFeed&) = default;
};

// What an update check found. DeltaAssets is empty whenever BaseAsset is
// absent; when Downgrade is true BaseAsset is absent and DeltaAssets empty.
struct UpdateInfo {
  QuaystepAsset TargetAsset;                // the full release to install
  std::optional<QuaystepAsset> BaseAsset;   // local full package deltas start from
  std::vector<QuaystepAsset> DeltaAssets;   // ascending version order
  bool Downgrade = false;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The result of UpdateManager::check_for_updates.
struct NoRemoteRelease {
  friend bool operator==(const NoRemoteRelease&, const NoRemoteRelease&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct UpdateFound {
  UpdateInfo info;
  friend bool operator==(const UpdateFound&, const UpdateFound&) = default;
};
using CheckOutcome = std::variant<NoRemoteRelease, UpToDate, UpdateFound>;

// How an UpdateManager is built. Default: no channel chosen, no downgrade.
struct ManagerOptions {
  std::optional<std::string> explicit_channel;  // wins when present, even empty
  bool allow_downgrade = false;
  friend bool operator==(const ManagerOptions&, const ManagerOptions&) = default;
};

}  // namespace quaystep

#endif  // FORMAT_RECORDS_H_
