// engine/feed_copy.h
//
// The copy of the last release feed an install accepted, kept in the
// packages directory so that the next check only asks the server whether
// the feed changed (see download_url_as_text_if_changed) and, when it has
// not, reads the copy again instead of the whole feed. One file per
// channel, ".feed-copy.<channel, percent-encoded>", holding the feed's
// location, the server's validators, the feed's bytes and, for a signed
// feed, its signature file: the two travel together, so a feed is never
// shown with another feed's signature. Written through a temporary and a
// rename, for this user alone, never through a link.
//
// The copy is read back as untrusted (the directory may once have been open
// to others): bounded, every field checked, and a copy is never more than
// what it was when it was accepted; its feed is proven again by the caller
// as a feed from the server is. Functions block on the file system only;
// safe from any thread.
#ifndef ENGINE_FEED_COPY_H_
#define ENGINE_FEED_COPY_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/received_text.h"
#include "engine/download.h"
#include "engine/sources.h"
#include "format/manifest_reader.h"

namespace quaystep {

struct FeedCopy {
  std::string location;                  // see ChangedFeed::location
  FileValidators validators;             // never both empty
  std::string feed;                      // at most kTextBodyLimit bytes
  std::optional<std::string> signature;  // at most kMaxSignatureFileBytes
  friend bool operator==(const FeedCopy&, const FeedCopy&) = default;
};

// packages_dir / ".feed-copy.<channel, percent-encoded>".
std::filesystem::path feed_copy_path(const std::filesystem::path& packages_dir,
                                     std::string_view channel);

// The copy at `path`; nullopt when there is none. One that cannot be read,
// is not a plain file of this user's or does not hold a copy is logged,
// removed and counts as none.
std::optional<FeedCopy> read_feed_copy(const std::filesystem::path& path);

// Replaces the copy at `path` with a feed fetched from `location` with
// `validators` (nothing is kept without one). A failure is logged: the next
// check then fetches the whole feed.
void keep_feed_copy(const std::filesystem::path& path, std::string_view location,
                    const FileValidators& validators, std::string_view feed,
                    std::optional<std::string_view> signature);

// A release feed fetched for a check.
struct FetchedFeed {
  ReceivedText text;
  bool from_copy = false;                // the server said the kept copy stands
  std::optional<std::string> signature;  // the copy's, when from_copy
  std::string location;                  // of a feed from the server: to keep
  FileValidators validators;             // it under (none: nothing to keep)
};

// Where and under what a fetched feed is kept once it has been read.
struct FeedToKeep {
  std::filesystem::path path;
  std::string location;
  FileValidators validators;
};

// The feed of `channel` from `source`. When `use_copy` and a copy of a feed
// of the same kind (signed or not) is kept at `copy_path`, the server is
// only asked whether it changed; a copy of the other kind is dropped.
// nullopt when the source cannot tell whether a feed changed: the caller
// fetches it as it did before copies were kept. The source's error
// unchanged.
[[nodiscard]] Result<std::optional<FetchedFeed>> fetch_feed(
    const UpdateSource& source, std::string_view channel, const Manifest& app,
    std::string_view staged_user_id, const std::filesystem::path& copy_path, bool use_copy,
    bool signed_feed);

// Removes the copy at `path`; none there is no error.
void drop_feed_copy(const std::filesystem::path& path);

}  // namespace quaystep

#endif  // ENGINE_FEED_COPY_H_
