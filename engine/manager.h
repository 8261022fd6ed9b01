// engine/manager.h
//
// UpdateManager: the engine's handle on one installed application. It ties
// the install layout (QuaystepLocator), the caller's options and one release
// source together, and offers the three steps of an update: check (which
// release to install, and which local package and deltas could rebuild it),
// download (deltas through the updater's "patch" command, or the full
// package, verified and renamed into the packages directory) and apply
// (hand the package to the updater's "apply" command).
//
// Threads: a manager is a handle to shared state that never changes after
// create/new_boxed, so copies may be used from any number of threads at
// once; the state goes away with the last copy. Every operation blocks its
// thread. The packages directory is guarded against other processes by the
// locator's lock while a download runs; two downloads within one process
// are not serialised by the manager.
//
// Package file names come from the server (or back from the Dart side), so
// an asset's FileName is only ever used as a local file name when it is a
// plain file name (see is_plain_file_name); anything else is refused as an
// invalid package before a file is created or a process started.
#ifndef ENGINE_MANAGER_H_
#define ENGINE_MANAGER_H_

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/bundle.h"
#include "base/error.h"
#include "engine/feed_copy.h"
#include "engine/locator.h"
#include "base/progress.h"
#include "format/records.h"
#include "engine/sources.h"

namespace quaystep {

// Used when neither the caller nor the installed manifest names a channel.
inline constexpr std::string_view kDefaultChannel = "linux";

// How a release feed was authenticated (see get_checked_release_feed).
struct FeedTrust {
  std::string key_id;       // the key that signed it
  std::string key_comment;  // that key's comment in the install's key file
  std::int64_t expires = 0;  // Unix seconds
  std::uint64_t serial = 0;
};

struct CheckedFeed {
  QuaystepAssetFeed feed;
  std::optional<FeedTrust> trust;  // absent when the install holds no key file
  // The proven bytes, when proven: the check reads the release controls
  // (format/rollout.h) from the text, which the records do not hold.
  std::string text;
};

class UpdateManager {
 public:
  // Takes `source` over and builds the manager (see new_boxed).
  template <std::derived_from<UpdateSource> Source>
  [[nodiscard]] static Result<UpdateManager> create(
      Source source, std::optional<ManagerOptions> options = std::nullopt,
      std::optional<QuaystepLocatorConfig> locator_config = std::nullopt) {
    return new_boxed(std::make_unique<Source>(std::move(source)), std::move(options),
                     std::move(locator_config));
  }

  // Locates the install (from `locator_config` when given, else from the
  // running executable) and keeps `source` and `options` (default: no
  // channel, no downgrade). A locator failure comes back unchanged.
  // `source` must not be null.
  [[nodiscard]] static Result<UpdateManager> new_boxed(
      std::unique_ptr<UpdateSource> source, std::optional<ManagerOptions> options = std::nullopt,
      std::optional<QuaystepLocatorConfig> locator_config = std::nullopt);

  // The explicit channel when one was given (even empty), else the one the
  // installed manifest records; "linux" when that is empty. Logs its choice.
  std::string get_practical_channel() const;

  // The installed version, e.g. "1.2.3-beta.1+abc".
  std::string get_current_version_as_string() const;

  // The feed of the practical channel, asked for on every call (only
  // whether it changed, when a copy of the last one accepted is kept: see
  // engine/feed_copy.h); the source's error unchanged.
  [[nodiscard]] Result<QuaystepAssetFeed> get_release_feed() const;

  // get_release_feed, and when the install holds trusted keys (anything at
  // kTrustedKeysFileName in its bin directory) the feed must also prove
  // itself before it is read: a signature by one of the keys over the exact
  // bytes received, its own application id and channel, an expiry still
  // ahead, a serial not below the one last accepted under a key that signed
  // it (kept in the packages directory), and a SHA256 digest on every
  // asset. Any failure there is an Other error beginning "Release feed
  // rejected: " that says what failed.
  [[nodiscard]] Result<CheckedFeed> get_checked_release_feed() const;

  // Fetches the feed and compares its newest full release with the
  // installed version. When it is newer and a full package of an earlier
  // version is in the packages directory, also picks the deltas from that
  // package up to the release. Assets (and local packages) whose package id
  // is not the installed manifest's, byte for byte, are passed over as if
  // absent, however new.
  [[nodiscard]] Result<CheckOutcome> check_for_updates() const;

  // Puts update.TargetAsset, verified, into the packages directory under its
  // own name: through the deltas when the update has a base and deltas that
  // pay off (why_not_deltas), falling back to the full package on any
  // failure, else directly. Io when the directory is someone else's, and,
  // before anything is fetched, when the AppImage (if the layout names one)
  // cannot be replaced by this user (check_appimage_replaceable). Then
  // removes the packages no longer needed. `progress` receives percentages
  // and is released when the call returns, on every path. Does nothing when
  // the target file is already there.
  [[nodiscard]] Result<void> download_updates(
      const UpdateInfo& update, std::optional<ProgressSender> progress = std::nullopt) const;

  // Why download_updates would take the full package rather than the
  // update's deltas (a lowercase clause); nullopt when the deltas pay off:
  // there is a base and deltas, they are smaller together than the full
  // package, and the updater's command line for them fits the system's
  // limit.
  [[nodiscard]] std::optional<std::string> why_not_deltas(const UpdateInfo& update) const;

  // Starts the updater's "apply" command for `asset` (a package in the
  // packages directory), naming this process as the one to wait for, and
  // returns without waiting. The caller is expected to end the process soon
  // after. FileNotFound when the package is missing; InvalidPackage (or the
  // error opening it) when the updater could not install it
  // (check_appimage_package); Io when the AppImage cannot be replaced by
  // this user (see check_appimage_replaceable), or when the updater cannot
  // be started. In each case the application keeps running.
  [[nodiscard]] Result<void> unsafe_apply_updates(
      const QuaystepAsset& asset, bool silent, bool restart,
      const std::vector<std::string>& restart_args) const;

  // unsafe_apply_updates (not silent, with restart) and then, once the
  // updater has started, ends the process with status 0 through std::exit.
  // Returns only with the error when the updater could not be started.
  [[nodiscard]] Result<void> apply_updates_and_restart_with_args(
      const QuaystepAsset& asset, const std::vector<std::string>& restart_args) const;

  const QuaystepLocator& locator() const { return inner_->locator; }
  const ManagerOptions& options() const { return inner_->options; }
  const UpdateSource& source() const { return *inner_->source; }

 private:
  struct Inner {
    QuaystepLocator locator;
    ManagerOptions options;
    std::unique_ptr<const UpdateSource> source;
  };

  explicit UpdateManager(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  // get_checked_release_feed as received, for the check to read in place
  // (from its records when the install holds trusted keys). `keep` is set
  // when the feed is to be kept as the channel's copy once it has read.
  [[nodiscard]] Result<FeedDocument> get_release_feed_document(
      std::optional<FeedToKeep>& keep) const;

  // The delta way of download_updates; any error means "fall back".
  [[nodiscard]] Result<void> download_through_deltas(
      const UpdateInfo& update, const std::filesystem::path& partial,
      std::optional<ProgressSender> progress) const;

  std::shared_ptr<const Inner> inner_;
};

// Describes a full package on disk from its manifest: type "Full", the file
// name of `path`, its length (0 when unreadable), no digests.
QuaystepAsset local_path_to_asset(const Manifest& manifest, const std::filesystem::path& path);

// Checks `path` against the asset's Size, then against its SHA256 when that
// is not empty, else its SHA1 (hex, ASCII case ignored). An asset without
// digests never verifies. Io, SizeInvalid or ChecksumInvalid.
[[nodiscard]] Result<void> verify_package_checksum(const std::filesystem::path& path,
                                                   const QuaystepAsset& asset);

// Appends every existing path matching the glob `pattern` ("*", "?", "[..]"
// within one path component; a leading dot is matched like any character)
// to `list`, in byte order. An invalid pattern is logged and adds nothing;
// unreadable directories are skipped.
void find_files_to_delete(std::string_view pattern, std::vector<std::filesystem::path>& list);

// True when `name` can stand for a package file directly inside the
// packages directory: not empty, not beginning with '.' (our own files and
// "." / ".."), not ending in ".partial" (downloads in progress), and free
// of '/', backslashes and control characters (C0, DEL and C1).
bool is_plain_file_name(std::string_view name);

// `dir` / `file_name` when the name is a plain file name; otherwise an
// InvalidPackage error naming it.
[[nodiscard]] Result<std::filesystem::path> package_path(const std::filesystem::path& dir,
                                                         std::string_view file_name);

// Whether this user can have the updater replace `appimage`: after links are
// resolved it must be a regular file in a folder this user may write (the
// updater renames a new file over it). Otherwise an Io error naming the
// path and why. Asked before the updater is started, so that a failure
// leaves the application running instead of closing it for nothing.
[[nodiscard]] Result<void> check_appimage_replaceable(const std::filesystem::path& appimage);

// The download name of `file`: its extension replaced by "partial"
// (app-1.2.0-full.nupkg gives app-1.2.0-full.partial).
std::filesystem::path partial_path_of(const std::filesystem::path& file);

}  // namespace quaystep

#endif  // ENGINE_MANAGER_H_
