/*
 * Reads the freshness and identity members of a signed feed, checks them, and keeps on disk a
 * one-line record of the last feed accepted. read_signed_feed_claims and read_feed_freshness take
 * the members found by read_feed_signing_members, turn Expires into Unix seconds with parse_utc,
 * and sort Serial by its kind. identity_problem compares PackageId and Channel with what the
 * install expects. freshness_problem judges expiry and serial against an AcceptedFeed loaded by
 * read_accepted_feed. write_accepted_feed stores a serial and digest in the same form that
 * parse_record reads back, at a name built from percent-encoded parts.
 */
#include "format/freshness.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include "format/feed.h"
#include "base/log.h"
#include "base/record_file.h"
#include "base/text.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

// Log target for the warnings read_accepted_feed gives when a record file cannot be used.
constexpr const char* kTarget = "quaystep::freshness";
constexpr std::string_view kRecordPrefix = ".feed-serial.";
constexpr std::string_view kKeyRecordPrefix = ".feed-key-serial.";
// 20 is the digit count of the largest uint64, 18446744073709551615, so the limit is 86 bytes; it
// is passed to read_private_record as the most it reads.
constexpr std::size_t kRecordMaxBytes = 20 + 1 + 64 + 1;  // serial, blank, digest, line end

// An empty view is false, so an empty field never reads as zero.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers pass only fields that is_digits has passed and that are at most four digits long, so int
// cannot overflow; the from_chars result is not checked.
int number(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

}  // namespace

// Each other byte becomes '%' and two upper-case hex digits, e.g. "beta/x y" gives "beta%2Fx%20y".
// Because '%' itself is escaped as "%25", two different texts never give the same name.
std::string percent_encode_for_file_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (plain) {
      out += c;
    } else {
      // Room for '%', two hex digits and the terminator. The cast keeps bytes above 0x7F from
      // printing as sign-extended negative values.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

namespace {

// Parses "SERIAL SHA256\n". The text must end with the line end, and the first blank splits the
// two fields. E.g. "4 " plus 64 'B' and "\n" gives {4, "BBB…"}, while "4 short\n" fails the digest
// length and "4\n" has no blank.
std::optional<AcceptedFeed> parse_record(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view serial = text.substr(0, blank);
  const std::string_view digest = text.substr(blank + 1);
  AcceptedFeed record;
  const auto [end, ec] = std::from_chars(serial.data(), serial.data() + serial.size(),
                                         record.serial);
  // is_digits refuses empty, signed or non-digit text, and ec catches a value above the uint64
  // maximum, e.g. "18446744073709551616".
  if (!is_digits(serial) || ec != std::errc() || end != serial.data() + serial.size()) {
    return std::nullopt;
  }
  // Exactly 64 digits, upper-case hex only.
  if (digest.size() != 64 || digest.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  record.sha256 = std::string(digest);
  return record;
}

// Returned whenever read_feed_signing_members fails, whatever the cause; a truncated object such
// as {"Serial":1 gets this message too.
constexpr std::string_view kNotAnObject = "the feed is not a JSON object";

// A member that must be a string into `out`; what is wrong with it, if
// anything.
std::optional<std::string> take_text(const std::optional<FeedMember>& member,
                                     std::string_view name, std::optional<std::string>& out) {
  // An absent member is no problem and leaves `out` untouched.
  if (!member) return std::nullopt;
  if (member->kind != FeedMember::Kind::String) return std::string(name) + " is not a string";
  out = member->text;
  return std::nullopt;
}

// Expires is checked before Serial, so a feed wrong in both is reported for Expires.
std::expected<FeedFreshness, std::string> freshness_of(const FeedSigningMembers& members) {
  using Kind = FeedMember::Kind;
  FeedFreshness freshness;
  std::optional<std::string> expires;
  if (auto problem = take_text(members.expires, kFeedExpiresMember, expires)) {
    return std::unexpected(std::move(*problem));
  }
  if (expires) {
    // Anything but the exact 20-character form fails, and the message quotes the text as it was
    // given.
    freshness.expires = parse_utc(*expires);
    if (!freshness.expires) {
      return std::unexpected("Expires " + debug_quote(*expires) +
                             " is not a UTC time like 2026-12-20T06:00:00Z");
    }
  }
  // Negative and Huge get their own messages. A string, a fractional number or any other kind
  // (e.g. "1", 1.5, 7.0, null) is reported as not a whole number.
  if (const std::optional<FeedMember>& serial = members.serial) {
    switch (serial->kind) {  // no default: -Wall names a kind left out
      case Kind::Whole: freshness.serial = serial->number; break;
      case Kind::Negative: return std::unexpected(std::string("Serial is negative"));
      case Kind::Huge:
        return std::unexpected("Serial is larger than " +
                               std::to_string(std::numeric_limits<std::uint64_t>::max()));
      case Kind::String:
      case Kind::Fractional:
      case Kind::Other: return std::unexpected(std::string("Serial is not a whole number"));
    }
  }
  return freshness;
}

}  // namespace

// PackageId, then Channel, then the freshness members; the first problem found is returned, and
// any later member is not judged.
std::expected<SignedFeedClaims, std::string> read_signed_feed_claims(std::string_view json) {
  Result<FeedSigningMembers> members = read_feed_signing_members(json);
  if (!members) return std::unexpected(std::string(kNotAnObject));
  SignedFeedClaims claims;
  if (auto problem = take_text(members->package_id, kFeedPackageIdMember, claims.package_id)) {
    return std::unexpected(std::move(*problem));
  }
  if (auto problem = take_text(members->channel, kFeedChannelMember, claims.channel)) {
    return std::unexpected(std::move(*problem));
  }
  auto freshness = freshness_of(*members);
  if (!freshness) return std::unexpected(std::move(freshness.error()));
  claims.freshness = *freshness;
  return claims;
}

// PackageId and Channel are not read here, so {"PackageId":1} passes this function though
// read_signed_feed_claims refuses it.
std::expected<FeedFreshness, std::string> read_feed_freshness(std::string_view json) {
  Result<FeedSigningMembers> members = read_feed_signing_members(json);
  if (!members) return std::unexpected(std::string(kNotAnObject));
  return freshness_of(*members);
}

std::optional<std::string> identity_problem(const SignedFeedClaims& claims,
                                            std::string_view package_id,
                                            std::string_view channel) {
  const auto compare = [](const std::optional<std::string>& claimed, std::string_view name,
                          std::string_view expected) -> std::optional<std::string> {
    if (!claimed) {
      return "it carries no " + std::string(name) + ", expected " + debug_quote(expected);
    }
    if (*claimed != expected) {
      return "its " + std::string(name) + " is " + debug_quote(*claimed) + ", expected " +
             debug_quote(expected);
    }
    return std::nullopt;
  };
  // PackageId is compared first; when both members differ, only its mismatch is reported.
  if (auto problem = compare(claims.package_id, kFeedPackageIdMember, package_id)) return problem;
  return compare(claims.channel, kFeedChannelMember, channel);
}

// gmtime_r failing gives "?". E.g. 1000 seconds is 16 minutes 40 seconds, so the result is
// "1970-01-01T00:16:40Z".
std::string format_utc(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (gmtime_r(&time, &parts) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<std::int64_t> parse_utc(std::string_view text) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const std::string_view fields[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                     text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
  for (const std::string_view field : fields) {
    if (!is_digits(field)) return std::nullopt;
  }
  std::tm parts{};
  // tm_year counts from 1900 and tm_mon from 0, so "2026-12" becomes 126 and 11.
  parts.tm_year = number(fields[0]) - 1900;
  parts.tm_mon = number(fields[1]) - 1;
  parts.tm_mday = number(fields[2]);
  parts.tm_hour = number(fields[3]);
  parts.tm_min = number(fields[4]);
  parts.tm_sec = number(fields[5]);
  // Years before 1970 are refused before timegm. Four digits cap the year at 9999.
  if (parts.tm_year < 70) return std::nullopt;
  // A copy is kept because timegm rewrites `parts` with the normalised time.
  const std::tm written = parts;
  const std::time_t time = timegm(&parts);
  // timegm normalises out-of-range fields (February 30th becomes March):
  // such a text is refused rather than read as another time.
  if (parts.tm_year != written.tm_year || parts.tm_mon != written.tm_mon ||
      parts.tm_mday != written.tm_mday || parts.tm_hour != written.tm_hour ||
      parts.tm_min != written.tm_min || parts.tm_sec != written.tm_sec) {
    // E.g. "2026-12-20T24:00:00Z" comes back as 00:00 on the 21st, so tm_mday differs and the text
    // is refused.
    return std::nullopt;
  }
  return static_cast<std::int64_t>(time);
}

// E.g. key "0123456789abcdef" and channel "stable" give
// ".feed-key-serial.0123456789abcdef.stable".
fs::path key_accepted_feed_path(const fs::path& packages_dir, std::string_view channel,
                                std::string_view key_id) {
  return packages_dir / (std::string(kKeyRecordPrefix) + percent_encode_for_file_name(key_id) +
                         "." + percent_encode_for_file_name(channel));
}

// The two prefixes differ right after ".feed-", so no channel's name here can equal a per-key
// name. E.g. channel "key-serial.x" gives ".feed-serial.key-serial.x".
fs::path accepted_feed_path(const fs::path& packages_dir, std::string_view channel) {
  return packages_dir / (std::string(kRecordPrefix) + percent_encode_for_file_name(channel));
}

std::optional<AcceptedFeed> read_accepted_feed(const fs::path& path) {
  IoResult<std::string> text = read_private_record(AT_FDCWD, path.c_str(), kRecordMaxBytes);
  // An OS error yields no record, with a warning unless the file is simply missing. An error
  // without an OS code falls through and is logged below as an unreadable record.
  if (!text && text.error().raw_os_error()) {
    if (text.error().raw_os_error() != ENOENT) {
      QLOG_WARN(kTarget, "Cannot read " + debug_quote_path(path) + ", taken as no record: " +
                             text.error().to_string());
    }
    return std::nullopt;
  }
  std::optional<AcceptedFeed> record = text ? parse_record(*text) : std::nullopt;
  if (!record) {
    QLOG_WARN(kTarget, "Unreadable record " + debug_quote_path(path) + ", taken as no record.");
  }
  return record;
}

// The parent directory is made first, since the packages directory may not exist yet. The line
// written is the decimal serial, one blank, the digest and "\n", exactly what parse_record
// expects.
Result<void> write_accepted_feed(const fs::path& path, const AcceptedFeed& record) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io(IoError::from_os(ec.value())));
  IoResult<void> written =
      write_private_record(path, std::to_string(record.serial) + " " + record.sha256 + "\n");
  if (!written) return fail(Error::io(std::move(written.error())));
  return {};
}

// Missing members are checked first, then expiry, then the serial, and the serial only when a
// record exists.
std::optional<std::string> freshness_problem(const FeedFreshness& feed, std::string_view sha256,
                                             const std::optional<AcceptedFeed>& accepted,
                                             std::int64_t now) {
  if (!feed.expires || !feed.serial) {
    return std::string("a signed feed must carry the members Expires and Serial");
  }
  // Expiry equal to `now` already counts: with now 1000, Expires 1000 is refused and 1001 passes.
  if (*feed.expires <= now) return "it expired at " + format_utc(*feed.expires);
  if (!accepted) return std::nullopt;
  if (*feed.serial < accepted->serial) {
    return "its serial " + std::to_string(*feed.serial) + " is lower than " +
           std::to_string(accepted->serial) + ", already accepted (an old feed replayed)";
  }
  // With the same serial, the digests are compared ignoring ASCII case, so a repeated fetch of the
  // same bytes passes. A higher serial passes whatever its digest.
  if (*feed.serial == accepted->serial && !ascii_iequals(sha256, accepted->sha256)) {
    return "its serial " + std::to_string(*feed.serial) +
           " was already accepted with other contents";
  }
  return std::nullopt;
}

}  // namespace quaystep
