// format/feed.h
//
// Reading a release feed ("releases.<channel>.json") from JSON text. The
// whole text is checked in one pass: a syntax error anywhere, invalid UTF-8
// included, fails the read even in members that are ignored. Values of
// ignored members are checked for syntax only, so a number there may be
// beyond any machine range (1e99999, a million digits). Member names are
// matched after full Unicode lower-casing; of several names that lower-case
// alike, the one last in byte order wins, and of a name written twice, the
// later one. Types are strict: a present member of the wrong type (null
// included) fails the whole read. A syntax error, or a number out of range
// in a member that is read, wins over any type error; otherwise the first
// type error in document order (fields in declaration order) is the one
// reported.
//
// read_feed builds every record. A FeedDocument checks the same rules but
// only shows each asset as views into the text, so that a caller such as the
// update check makes records of the few assets it keeps. Functions are pure
// and safe from any thread; one FeedDocument belongs to one thread at a time.
#ifndef FORMAT_FEED_H_
#define FORMAT_FEED_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/received_text.h"
#include "format/records.h"

namespace quaystep {

// Top-level members of a signed feed that bind it to one application and one
// channel, so that a validly signed feed cannot be served as another's. The
// feed reader ignores them like any member it does not know.
inline constexpr std::string_view kFeedPackageIdMember = "PackageId";
inline constexpr std::string_view kFeedChannelMember = "Channel";
// Top-level members that say how long a signed feed may be believed and
// where it stands among the feeds signed before it (format/freshness.h).
inline constexpr std::string_view kFeedExpiresMember = "Expires";
inline constexpr std::string_view kFeedSerialMember = "Serial";

// A top-level member that read_feed passes over, as found by its rules
// (names, duplicates, syntax of the whole text); its value only classified,
// so that no value, however large a number, fails the read.
struct FeedMember {
  enum class Kind : std::uint8_t {
    String,      // `text` holds it, unescaped
    Whole,       // a number without fraction or exponent, 0 to 2^64-1: `number`
    Negative,    // a number without fraction or exponent below 0
    Huge,        // a number without fraction or exponent above 2^64-1
    Fractional,  // a number with a fraction or an exponent
    Other,       // true, false, null, an object or an array
  };
  Kind kind = Kind::Other;
  std::string text;
  std::uint64_t number = 0;
};

// The members of a signed feed beyond read_feed's records; absent ones
// stay empty.
struct FeedSigningMembers {
  std::optional<FeedMember> package_id, channel, expires, serial;
};

// The four members above of the feed in `json`. Fails as read_feed fails
// on a text that is not JSON or not an object; member types are left to
// the caller.
[[nodiscard]] Result<FeedSigningMembers> read_feed_signing_members(std::string_view json);

// The feed in `json`, or an Error of kind Json describing the first problem
// ("invalid type: null, expected a string"...). Missing members take their
// empty defaults; members of other names are ignored.
[[nodiscard]] Result<QuaystepAssetFeed> read_feed(std::string_view json);

// read_feed for a text the caller gives up: the spare capacity after its
// end, when there is enough (64 bytes), saves a copy of a large feed.
[[nodiscard]] Result<QuaystepAssetFeed> read_feed_text(std::string&& json);

// One asset object in `json`, by the same rules.
[[nodiscard]] Result<QuaystepAsset> read_asset(std::string_view json);

// One asset of a feed as read, before it is made a record. The texts are
// views into the feed text, or into the reader's buffer for texts written
// with escapes; they stay valid while the FeedDocument that showed them
// lives and is not read again.
struct AssetView {
  std::string_view PackageId;
  std::string_view Version;
  std::string_view Type;
  std::string_view FileName;
  std::string_view SHA1;
  std::string_view SHA256;
  std::uint64_t Size = 0;
  std::string_view NotesMarkdown;
  std::string_view NotesHtml;
  // The asset object as written in the feed text (empty when shown from
  // records): enough to make its record again later (FeedDocument::make_asset).
  std::string_view json;
  // The release's "Rollout" member as written (format/rollout.h: it is not
  // part of the record, and the read never fails on it); empty when absent.
  std::string_view Rollout;

  QuaystepAsset to_asset() const;
};

// Shown each asset of a feed in document order, `index` counting from 0.
// A visit with index 0 starts the list afresh: of several "Assets" members
// the reader shows each that leads so far. The count a successful read
// gives is the feed's: its assets are the last `count` shown (none when 0,
// whatever was shown). Visits stop at an asset that breaks a type rule; the
// read then fails, and whatever was shown means nothing.
using AssetVisitor = std::function<void(std::size_t index, const AssetView& asset)>;

// A release feed as received, read in place. Holds the text (or the records
// of a source that has only records) and, once read, the parser whose
// buffers the views point into; other readers meanwhile use parsers of
// their own. Keeps nothing per asset. A document that holds a parser holds
// up the process exit too (format/feed_parser.h), and stays with the thread
// that read it: a caller keeps it no longer than the work that reads it.
class FeedDocument {
 public:
  // The feed text as received.
  explicit FeedDocument(ReceivedText text);
  // A feed already read: shown from its records, which the views point to.
  explicit FeedDocument(QuaystepAssetFeed records);
  FeedDocument(FeedDocument&&) noexcept;
  FeedDocument& operator=(FeedDocument&&) noexcept;
  ~FeedDocument();

  // The text as received; empty for a document made from records.
  std::string_view text() const { return text_.view(); }

  // Checks the whole feed by read_feed's rules, showing each asset to
  // `visit`; gives the number of assets. Views of an earlier read go stale.
  [[nodiscard]] Result<std::size_t> read(const AssetVisitor& visit);

  // The record of the asset shown by the last successful read with `index`
  // and `json` (AssetView::json): read again from its text, or copied from
  // the records. A caller keeps these two, not the whole view, for assets
  // it may want as records later.
  [[nodiscard]] Result<QuaystepAsset> make_asset(std::size_t index, std::string_view json) const;

  // The feed's "Withdrawn" member as written, after a successful read of the
  // text (format/rollout.h reads it); empty when absent or shown from records.
  std::string_view withdrawn() const { return withdrawn_; }

 private:
  class Parser;
  ReceivedText text_;
  std::optional<QuaystepAssetFeed> records_;
  std::unique_ptr<Parser> parser_;  // held from a read of the text on
  std::string_view withdrawn_;       // into text_
};

}  // namespace quaystep

#endif  // FORMAT_FEED_H_
