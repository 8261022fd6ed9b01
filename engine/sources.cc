// What every source shares, and NoneSource. HttpSource lives in
// sources_http.cc.
#include "engine/sources.h"

namespace quaystep {

// The default fetches the records through get_release_feed and wraps them, so a feed that does not
// read fails here, not later when the document is read. Errors pass through unchanged.
Result<FeedDocument> UpdateSource::get_release_feed_document(
    std::string_view channel, const Manifest& app, std::string_view staged_user_id) const {
  Result<QuaystepAssetFeed> feed = get_release_feed(channel, app, staged_user_id);
  if (!feed) return fail(std::move(feed.error()));
  return FeedDocument(std::move(*feed));
}

// Every argument is ignored, so a source that serves no raw files answers NotSupported.
Result<std::string> UpdateSource::get_release_file(std::string_view, const Manifest&,
                                                   std::string_view, std::string_view,
                                                   std::size_t) const {
  return fail(Error::not_supported("This source does not serve release files"));
}

// An empty optional is success, not an error: the caller learns that this source cannot compare
// validators, and fetches the feed the usual way.
Result<std::optional<ChangedFeed>> UpdateSource::get_release_feed_if_changed(
    std::string_view, const Manifest&, std::string_view, std::string_view,
    const FileValidators&) const {
  return std::optional<ChangedFeed>();
}

Result<QuaystepAssetFeed> NoneSource::get_release_feed(std::string_view, const Manifest&,
                                                       std::string_view) const {
  return fail(Error::not_supported("None source does not checking release feed"));
}

// Fails before anything is written to local_file.
Result<void> NoneSource::download_release_entry(const QuaystepAsset&,
                                                const std::filesystem::path&,
                                                std::optional<ProgressSender> progress) const {
  progress.reset();  // nothing will ever be sent: let the receiver see the end now
  return fail(Error::not_supported("None source does not support downloads"));
}

}  // namespace quaystep
