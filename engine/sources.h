// engine/sources.h
//
// Where releases come from. UpdateSource is what the update manager asks for
// a channel's release feed and for each package file; HttpSource asks an
// update server over HTTP or HTTPS, NoneSource has nothing (startup hooks
// build their manager with it).
//
// Sources are immutable after construction and keep no state between calls,
// so one source may serve several threads at once. Every operation blocks
// its thread until done. A progress sender handed to download_release_entry
// is released when the call returns, on every path.
#ifndef ENGINE_SOURCES_H_
#define ENGINE_SOURCES_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "format/manifest_reader.h"
#include "engine/download.h"
#include "base/error.h"
#include "format/feed.h"
#include "base/progress.h"
#include "format/records.h"

namespace quaystep {

// A release feed as get_release_feed_if_changed answers.
struct ChangedFeed {
  // The feed's URL without its query or user name and password: the same
  // file on the same server, whichever install asks. A copy kept for one
  // location says nothing about another's.
  std::string location;
  ChangedText text;
};

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;

  // The feed "releases.<channel>.json", asked for with the installed
  // version, package id and staged-rollout id.
  [[nodiscard]] virtual Result<QuaystepAssetFeed> get_release_feed(
      std::string_view channel, const Manifest& app, std::string_view staged_user_id) const = 0;

  // The same feed as received, for a reader that reads it in place (the
  // update check makes records only of the assets it keeps); a feed that
  // does not read fails when the document is read. By default the records
  // of get_release_feed.
  [[nodiscard]] virtual Result<FeedDocument> get_release_feed_document(
      std::string_view channel, const Manifest& app, std::string_view staged_user_id) const;
  // The bytes of "releases.<channel>.json" + `suffix` exactly as received,
  // asked for with the feed's query: "" gives the feed itself, ".sig" its
  // signature. A file longer than `max_bytes` fails as soon as the excess
  // arrives, as a feed over the text limit does. Sources that serve no
  // files give NotSupported.
  [[nodiscard]] virtual Result<std::string> get_release_file(
      std::string_view channel, const Manifest& app, std::string_view staged_user_id,
      std::string_view suffix, std::size_t max_bytes = kTextBodyLimit) const;

  // The feed asked for only if it changed since a copy the caller holds:
  // `held` are that copy's validators, sent only when `held_location` is
  // the feed's location (see ChangedFeed). nullopt from sources that cannot
  // tell (the default): the caller fetches the feed as before.
  [[nodiscard]] virtual Result<std::optional<ChangedFeed>> get_release_feed_if_changed(
      std::string_view channel, const Manifest& app, std::string_view staged_user_id,
      std::string_view held_location, const FileValidators& held) const;

  // Writes the package `asset` names into `local_file`, reporting progress.
  [[nodiscard]] virtual Result<void> download_release_entry(
      const QuaystepAsset& asset, const std::filesystem::path& local_file,
      std::optional<ProgressSender> progress) const = 0;
};

// An update server: file names are resolved against base_url as URL path
// segments (an absolute URL as a file name replaces the base). A package
// download that is cut keeps what it received, and the next download of the
// same package continues it (see download_url_to_file_resuming).
class HttpSource final : public UpdateSource {
 public:
  explicit HttpSource(std::string_view base_url) : base_url_(base_url) {}

  // Exactly as configured; checked only when used.
  const std::string& base_url() const { return base_url_; }

  [[nodiscard]] Result<QuaystepAssetFeed> get_release_feed(
      std::string_view channel, const Manifest& app,
      std::string_view staged_user_id) const override;
  [[nodiscard]] Result<FeedDocument> get_release_feed_document(
      std::string_view channel, const Manifest& app,
      std::string_view staged_user_id) const override;
  [[nodiscard]] Result<std::string> get_release_file(
      std::string_view channel, const Manifest& app, std::string_view staged_user_id,
      std::string_view suffix, std::size_t max_bytes = kTextBodyLimit) const override;
  [[nodiscard]] Result<std::optional<ChangedFeed>> get_release_feed_if_changed(
      std::string_view channel, const Manifest& app, std::string_view staged_user_id,
      std::string_view held_location, const FileValidators& held) const override;
  [[nodiscard]] Result<void> download_release_entry(
      const QuaystepAsset& asset, const std::filesystem::path& local_file,
      std::optional<ProgressSender> progress) const override;

  // The absolute URL of `file_name` under the base (exposed for tests).
  [[nodiscard]] Result<std::string> resolve(std::string_view file_name) const;

  // The URL a package is fetched from: a file name without '/' always as
  // one path segment directly under the base (file_name_as_segment), so
  // it cannot reach another host or directory; a name with '/' resolved
  // as by `resolve`.
  [[nodiscard]] Result<std::string> package_url(std::string_view file_name) const;

 private:
  // The URL of "releases.<channel>.json" + `suffix` with the feed's query,
  // logged as it is about to be asked for.
  Result<std::string> release_file_url(std::string_view channel, const Manifest& app,
                                       std::string_view staged_user_id,
                                       std::string_view suffix,
                                       std::string* location = nullptr) const;

  std::string base_url_;
};

// `file_name` with every character percent-encoded that the URL parser
// would otherwise read as more than a part of one path segment: '%', '?',
// '#', backslash, space and controls, and a ':' that would end a scheme.
std::string file_name_as_segment(std::string_view file_name);

// A source with nothing: both operations fail with NotSupported.
class NoneSource final : public UpdateSource {
 public:
  [[nodiscard]] Result<QuaystepAssetFeed> get_release_feed(
      std::string_view channel, const Manifest& app,
      std::string_view staged_user_id) const override;
  [[nodiscard]] Result<void> download_release_entry(
      const QuaystepAsset& asset, const std::filesystem::path& local_file,
      std::optional<ProgressSender> progress) const override;
};

}  // namespace quaystep

#endif  // ENGINE_SOURCES_H_
