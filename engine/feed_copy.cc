// The kept copy of the last accepted feed: one file, a short text head and
// then the feed's and the signature's bytes, so that both are replaced at
// once by one rename.
//
//   quaystep feed copy 1
//   location https://example.org/app/releases.stable.json
//   etag "5f1-63a0"
//   last-modified Mon, 14 Dec 2026 01:00:00 GMT
//   feed 1521
//   signature 180          ("signature none" for an unsigned feed)
//   <empty line>
//   <1521 bytes of feed><180 bytes of signature>
#include "engine/feed_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <vector>

#include "base/log.h"
#include "base/record_file.h"
#include "base/text.h"
#include "format/freshness.h"
#include "format/signature.h"

namespace quaystep {
namespace {

constexpr const char* kTarget = "quaystep::manager";
constexpr std::string_view kPrefix = ".feed-copy.";
constexpr std::string_view kHeading = "quaystep feed copy 1";
constexpr std::size_t kMaxLocationBytes = 8192;
// Room for the heading, the five keys and the two counts (256 bytes), plus the longest location
// and two validators; kMaxCopyBytes adds the largest feed and signature, so read_feed_copy never
// reads more than a well-formed copy can hold.
constexpr std::size_t kMaxHeadBytes = 256 + kMaxLocationBytes + 2 * kMaxValidatorBytes;
constexpr std::size_t kMaxCopyBytes = kMaxHeadBytes + kTextBodyLimit + kMaxSignatureFileBytes;

// Only printable ASCII, with the space allowed when `spaces` is true. A byte of 0x80 or above
// fails whichever way char is signed: below 0x20 when negative, above 0x7E otherwise. A newline
// therefore never gets into a head line, where it would end the line early.
bool is_printable(std::string_view text, bool spaces) {
  for (const char c : text) {
    if (c < (spaces ? 0x20 : 0x21) || c > 0x7E) return false;
  }
  return true;
}

// The whole of `text` must read as a decimal count no larger than `limit`: "1521" gives 1521,
// while "15x" fails because `end` stops short and "" fails too. Leading zeros pass, so "007" reads
// as 7.
std::optional<std::size_t> parse_count(std::string_view text, std::size_t limit) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text[0] == '+' || error != std::errc() ||
      end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

// Whether a copy of these can be written so that parse_copy reads it back
// the same.
bool is_writable(std::string_view location, const FileValidators& validators,
                 std::string_view feed, std::optional<std::string_view> signature) {
  // parse_copy applies this same test to what it read back, so writer and reader keep one rule.
  // The last-modified value may hold spaces (an HTTP date does); the location and etag may not.
  return !location.empty() && location.size() <= kMaxLocationBytes &&
         is_printable(location, false) && !validators.empty() &&
         validators.etag.size() <= kMaxValidatorBytes &&
         validators.last_modified.size() <= kMaxValidatorBytes &&
         is_printable(validators.etag, false) && is_printable(validators.last_modified, true) &&
         feed.size() <= kTextBodyLimit &&
         (!signature || signature->size() <= kMaxSignatureFileBytes);
}

// The head is the heading and five "key value" lines, then an empty line; the feed and signature
// bytes follow with no separator. Only the two counts in the head say where the feed ends.
std::string format_copy(std::string_view location, const FileValidators& validators,
                        std::string_view feed, std::optional<std::string_view> signature) {
  std::string text = std::string(kHeading) + "\nlocation " + std::string(location) + "\netag " +
                     validators.etag + "\nlast-modified " + validators.last_modified +
                     "\nfeed " + std::to_string(feed.size()) + "\nsignature " +
                     (signature ? std::to_string(signature->size()) : "none") + "\n\n";
  // Reserves the room once before the possibly large feed is appended.
  text.reserve(text.size() + feed.size() + (signature ? signature->size() : 0));
  text += feed;
  if (signature) text += *signature;
  return text;
}

// The copy in `text`, or why it is not one. Every line is checked as
// format_copy writes it, and the lengths must add up exactly.
std::expected<FeedCopy, std::string> parse_copy(std::string_view text) {
  // No head line is ever empty, so the first "\n\n" ends the head even when the feed bytes contain
  // one themselves.
  const std::size_t head_end = text.find("\n\n");
  if (head_end == std::string_view::npos || head_end > kMaxHeadBytes) {
    return std::unexpected("its head does not end");
  }
  // The head keeps its last newline, so every line, the last included, ends in '\n' and `end` is
  // never npos in the split loop.
  std::string_view head = text.substr(0, head_end + 1);
  std::string_view body = text.substr(head_end + 2);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + 1);
  }
  constexpr std::string_view kKeys[] = {"location ", "etag ", "last-modified ", "feed ",
                                        "signature "};
  // Exactly the heading and five keyed lines, in the order format_copy writes them; a missing or
  // extra line is refused.
  if (lines.size() != 6 || lines[0] != kHeading) return std::unexpected("it is not a feed copy");
  for (std::size_t i = 0; i < 5; ++i) {
    if (!lines[i + 1].starts_with(kKeys[i])) return std::unexpected("it is not a feed copy");
    lines[i + 1].remove_prefix(kKeys[i].size());
  }
  FeedCopy copy;
  copy.location = lines[1];
  copy.validators = {std::string(lines[2]), std::string(lines[3])};
  const std::optional<std::size_t> feed = parse_count(lines[4], kTextBodyLimit);
  std::optional<std::size_t> signature;
  // "none" marks an unsigned feed; any other value must be a count within the signature limit.
  if (lines[5] != "none") {
    signature = parse_count(lines[5], kMaxSignatureFileBytes);
    if (!signature) return std::unexpected("its signature's length does not read");
  }
  if (!feed) return std::unexpected("its feed's length does not read");
  // The body must hold exactly the two counts' worth of bytes: with feed 1521 and signature 180
  // that is 1701. A truncated or padded file fails here.
  if (body.size() != *feed + signature.value_or(0)) {
    return std::unexpected("it holds " + std::to_string(body.size()) + " bytes, not " +
                           std::to_string(*feed + signature.value_or(0)));
  }
  copy.feed = body.substr(0, *feed);
  if (signature) copy.signature = std::string(body.substr(*feed));
  // A location with control bytes, an overlong validator or two empty validators is refused, as
  // the writer would have refused it.
  if (!is_writable(copy.location, copy.validators, copy.feed, copy.signature)) {
    return std::unexpected("its location or validators do not read");
  }
  return copy;
}

}  // namespace

std::filesystem::path feed_copy_path(const std::filesystem::path& packages_dir,
                                     std::string_view channel) {
  // Percent-encoding keeps the channel inside one file name: "beta/../x y" becomes
  // ".feed-copy.beta%2F..%2Fx%20y".
  return packages_dir / (std::string(kPrefix) + percent_encode_for_file_name(channel));
}

std::optional<FeedCopy> read_feed_copy(const std::filesystem::path& path) {
  IoResult<std::string> text = read_private_record(AT_FDCWD, path.c_str(), kMaxCopyBytes);
  // A missing file simply means no copy and is not logged; any other read error or malformed
  // content is warned about below.
  if (!text && text.error().raw_os_error() == ENOENT) return std::nullopt;
  std::expected<FeedCopy, std::string> copy =
      text ? parse_copy(*text) : std::unexpected(text.error().to_string());
  if (copy) return std::move(*copy);
  QLOG_WARN(kTarget, "The kept copy of the release feed " + debug_quote_path(path) +
                         " does not read (" + copy.error() + "); fetching the whole feed.");
  // Removing the bad copy makes the next check fetch the whole feed, and a good copy can then be
  // kept in its place.
  drop_feed_copy(path);
  return std::nullopt;
}

void keep_feed_copy(const std::filesystem::path& path, std::string_view location,
                    const FileValidators& validators, std::string_view feed,
                    std::optional<std::string_view> signature) {
  // Without a validator the next check could not ask whether it changed.
  if (!is_writable(location, validators, feed, signature)) return;
  IoResult<void> written =
      write_private_record(path, format_copy(location, validators, feed, signature));
  if (!written) {
    QLOG_WARN(kTarget, "Cannot keep a copy of the release feed in " + debug_quote_path(path) +
                           ": " + written.error().to_string() +
                           "; the next check fetches the whole feed.");
  }
}

void drop_feed_copy(const std::filesystem::path& path) {
  // A copy that is already gone is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    QLOG_WARN(kTarget, "Cannot remove the kept copy of the release feed " +
                           debug_quote_path(path) + ": " + IoError::last_os_error().to_string());
  }
}

Result<std::optional<FetchedFeed>> fetch_feed(const UpdateSource& source,
                                              std::string_view channel, const Manifest& app,
                                              std::string_view staged_user_id,
                                              const std::filesystem::path& copy_path,
                                              bool use_copy, bool signed_feed) {
  std::optional<FeedCopy> copy = use_copy ? read_feed_copy(copy_path) : std::nullopt;
  // A copy holds a signature exactly when it was kept for a signed feed.
  if (copy && copy->signature.has_value() != signed_feed) {
    // The install's keys came or went: the copy was proven another way.
    drop_feed_copy(copy_path);
    copy.reset();
  }
  // Without a copy the location is empty and the validators are empty, so the server has nothing
  // to compare and sends the feed.
  Result<std::optional<ChangedFeed>> answer = source.get_release_feed_if_changed(
      channel, app, staged_user_id, copy ? copy->location : "",
      copy ? copy->validators : FileValidators());
  if (!answer) return fail(std::move(answer.error()));
  // An empty answer means the source cannot ask conditionally; it is passed on as nullopt.
  if (!*answer) return std::optional<FetchedFeed>();
  ChangedFeed& changed = **answer;
  FetchedFeed fetched;
  // A "not modified" answer is read from the copy only when a copy was sent; otherwise the code
  // falls through to the body.
  if (changed.text.not_modified && copy) {
    QLOG_INFO(kTarget, "The release feed has not changed since the last check; reading the copy "
                       "kept then.");
    fetched.text = ReceivedText(copy->feed);
    // An empty text built from a non-empty feed is reported as an allocation failure.
    if (fetched.text.empty() && !copy->feed.empty()) {
      return fail(Error::io(IoError::from_os(ENOMEM)));
    }
    // From a copy, the location and validators stay empty, so keep_feed_copy would write nothing
    // for this feed and the copy stays as it was.
    fetched.from_copy = true;
    fetched.signature = std::move(copy->signature);
    return std::optional<FetchedFeed>(std::move(fetched));
  }
  // A changed feed carries the server's new validators and location, to be kept with it after it
  // is read.
  fetched.text = std::move(changed.text.body);
  fetched.location = std::move(changed.location);
  fetched.validators = std::move(changed.text.validators);
  return std::optional<FetchedFeed>(std::move(fetched));
}

}  // namespace quaystep
