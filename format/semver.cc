/*
 * Parses, orders and prints semantic versions. parse_version first tries parse_plain_version, a
 * quick pass for bare major.minor.patch texts, and only on failure walks the text with Reader,
 * whose reads build a message naming the part and character at fault; parse_version_or_error wraps
 * that message as a Semver error. Pre-release and build texts are kept verbatim and split on dots
 * only when compared, with compare_identifiers serving both. is_core_below reads just the three
 * leading numbers of a text against a Version, without a full parse.
 */
#include "format/semver.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace quaystep {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// 'x' for printable ASCII, otherwise the byte in hexadecimal, so that an
// error text never carries raw control or partial UTF-8 bytes.
std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02x", byte);
  return buffer;
}

// Walks the text left to right; each read consumes what it accepted.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // peek reads unchecked, so every caller tests at_end first.
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  // Reads a run of digits as one core number. With no digit, the message tells the end of the text
  // apart from a stray character; a leading zero, as in "01", is refused.
  std::expected<std::uint64_t, std::string> read_number(const char* part) {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(peek())) skip();
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (digits.empty()) {
      if (at_end()) return std::unexpected(std::string("missing ") + part);
      return std::unexpected("unexpected character " + describe_char(peek()) + " in " + part);
    }
    if (digits.size() > 1 && digits[0] == '0') {
      return std::unexpected(std::string("leading zero in ") + part);
    }
    std::uint64_t value = 0;
    for (char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // The check comes before multiplying: value * 10 + digit overflows exactly when value
      // exceeds (UINT64_MAX - digit) / 10, so 18446744073709551615 parses and 18446744073709551616
      // fails.
      if (value > (UINT64_MAX - digit) / 10) {
        return std::unexpected(std::string(part) + " does not fit in 64 bits");
      }
      value = value * 10 + digit;
    }
    return value;
  }

  // Reads dot-separated identifiers up to a character of `stops` (or the
  // end) and gives their text. Numeric pre-release identifiers may not start
  // with zero; build identifiers may.
  std::expected<std::string_view, std::string> read_identifiers(const char* part,
                                                                std::string_view stops,
                                                                bool numeric_leading_zero_ok) {
    const std::size_t start = pos_;
    while (true) {
      const std::size_t id_start = pos_;
      while (!at_end() && is_identifier_char(peek())) skip();
      const std::string_view id = text_.substr(id_start, pos_ - id_start);
      // Each identifier ends at a stop, the end or a dot; any other character fails, so
      // "1.2.3-a_b" fails at '_'.
      const bool stopped = at_end() || stops.find(peek()) != std::string_view::npos;
      if (!stopped && peek() != '.') {
        return std::unexpected("unexpected character " + describe_char(peek()) + " in " + part);
      }
      // This is checked after the character test, so "1.2.3-" and "a..b" both fail as an empty
      // identifier.
      if (id.empty()) return std::unexpected(std::string("empty identifier in ") + part);
      if (!numeric_leading_zero_ok && id.size() > 1 && id[0] == '0' && all_digits(id)) {
        return std::unexpected(std::string("leading zero in numeric ") + part + " identifier");
      }
      if (stopped) break;
      skip();
    }
    // The text covers all identifiers and the dots between them but not the stop, which the caller
    // reads next.
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A number of at most 19 digits, which always fits in 64 bits, and the
// position after it.
struct ShortNumber {
  std::uint64_t value;
  std::size_t end;
};

// The number at `at`; nullopt when no digit is there or more than 19 are
// (those are left to the Reader, which says what is wrong).
[[gnu::always_inline]] inline std::optional<ShortNumber> read_short_number(std::string_view text,
                                                                          std::size_t at) {
  const std::size_t start = at;
  std::uint64_t value = 0;
  // Stops after 19 digits, whose largest value, 10^19 - 1, stays below 2^64, so no overflow check
  // is needed.
  while (at < text.size() && is_digit(text[at]) && at - start < 19) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    ++at;
  }
  // No digit, or a twentieth digit, gives nullopt; a leading zero is left to the caller.
  if (at == start || (at < text.size() && is_digit(text[at]))) return std::nullopt;
  return ShortNumber{value, at};
}

// Consumes the '.' that must follow `part`.
std::expected<void, std::string> expect_dot(Reader& in, const char* part, const char* next) {
  if (in.at_end()) return std::unexpected(std::string("missing ") + next);
  if (in.peek() != '.') {
    return std::unexpected("unexpected character " + describe_char(in.peek()) + " after " + part);
  }
  in.skip();
  return {};
}

// Splits on every dot and keeps empty pieces; empty text gives no pieces, so a version without a
// pre-release has an empty list.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Digit strings by value, whatever their length; equal values with more
// leading zeros (possible in build metadata) order after, so that only
// identical texts compare equal.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For an all-zero text, min turns npos into its size and leaves an empty view; e.g. "007" and
  // "7" both strip to "7", and "007" then orders after "7".
  const std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Once leading zeros are gone, the longer digit string is the larger number; strings of equal
  // length compare digit by digit.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const auto by_digits = sa.compare(sb); by_digits != 0) return by_digits <=> 0;
  return a.size() <=> b.size();
}

// Identifier lists as semantic versioning orders pre-release identifiers;
// the same rule serves for build metadata.
std::strong_ordering compare_identifiers(std::string_view a_text, std::string_view b_text) {
  const std::vector<std::string_view> a = split_dots(a_text);
  const std::vector<std::string_view> b = split_dots(b_text);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_numeric = all_digits(a[i]);
    const bool b_numeric = all_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      order = compare_numeric(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  // When one list is a prefix of the other, the shorter orders first, so "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::vector<std::string_view> Version::pre_identifiers() const { return split_dots(pre); }
std::vector<std::string_view> Version::build_identifiers() const { return split_dots(build); }

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A pre-release sorts before its release; no build metadata before any.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
  // Build metadata also takes part, with no build ordering before any build, so only identical
  // texts compare equal.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

// A fast path for texts of exactly three dotted numbers with no leading zero, such as "1.2.3". Any
// other text returns false, possibly after filling some fields, and parse_version then takes the
// Reader path, which alone builds messages.
bool parse_plain_version(std::string_view text, Version& version) {
  std::uint64_t* const parts[3] = {&version.major, &version.minor, &version.patch};
  std::size_t at = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    const std::optional<ShortNumber> number = read_short_number(text, at);
    // The test end - at > 1 with a leading '0' rejects "01" but keeps "0".
    if (!number || (number->end - at > 1 && text[at] == '0')) return false;
    *parts[part] = number->value;
    at = number->end;
    if (part < 2 && (at == text.size() || text[at++] != '.')) return false;
  }
  return at == text.size();
}

// True only when the three leading numbers of the text order below the core of the version,
// compared part by part: "1.9.0" is below 1.10.0 since 9 < 10. Equal cores, unreadable numbers or
// a missing dot give false.
bool is_core_below(std::string_view text, const Version& version) {
  const std::uint64_t bounds[3] = {version.major, version.minor, version.patch};
  std::size_t at = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    const std::optional<ShortNumber> number = read_short_number(text, at);
    if (!number) return false;
    // A text that parses holds this number here, whatever follows it.
    if (number->value != bounds[part]) return number->value < bounds[part];
    at = number->end;
    if (part < 2 && (at == text.size() || text[at++] != '.')) return false;
  }
  return false;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty version text"));
  // A default Version for the fast path to fill and return as it is.
  std::expected<Version, std::string> plain(std::in_place);
  if (parse_plain_version(text, *plain)) return plain;
  Reader in(text);
  Version version;

  auto major = in.read_number("major version");
  if (!major) return std::unexpected(std::move(major.error()));
  if (auto dot = expect_dot(in, "major version", "minor version"); !dot) {
    return std::unexpected(std::move(dot.error()));
  }
  auto minor = in.read_number("minor version");
  if (!minor) return std::unexpected(std::move(minor.error()));
  if (auto dot = expect_dot(in, "minor version", "patch version"); !dot) {
    return std::unexpected(std::move(dot.error()));
  }
  auto patch = in.read_number("patch version");
  if (!patch) return std::unexpected(std::move(patch.error()));
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;

  // A '-' starts the pre-release, which runs to a '+' or the end; its numeric identifiers may not
  // start with zero.
  if (!in.at_end() && in.peek() == '-') {
    in.skip();
    auto pre = in.read_identifiers("pre-release", "+", false);
    if (!pre) return std::unexpected(std::move(pre.error()));
    version.pre = *pre;
  }
  if (!in.at_end() && in.peek() == '+') {
    in.skip();
    // Build metadata has no stop character, so it runs to the end; zero-led numbers are allowed
    // here.
    auto build = in.read_identifiers("build metadata", "", true);
    if (!build) return std::unexpected(std::move(build.error()));
    version.build = *build;
  }
  if (!in.at_end()) {
    return std::unexpected("unexpected character " + describe_char(in.peek()) +
                           " after patch version");
  }
  return version;
}

Result<Version> parse_version_or_error(std::string_view text) {
  auto version = parse_version(text);
  if (!version) return fail(Error::semver(std::move(version.error())));
  return std::move(*version);
}

// For any text that parse_version accepts, this gives that text back, since numbers carry no
// leading zero and pre and build are kept verbatim.
std::string to_string(const Version& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  if (!version.pre.empty()) out += "-" + version.pre;
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

}  // namespace quaystep
