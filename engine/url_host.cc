/*
 * Parses raw host text into a serialized host of one of four kinds: a bracketed IPv6 address, an
 * opaque host, a domain, or a domain reread as an IPv4 address. parse_host chooses the route.
 * Brackets go through parse_ipv6 and serialize_ipv6. Opaque input is checked for forbidden
 * characters and C0-control percent-encoded. Any other input is percent-decoded, passed through
 * domain_to_ascii and, when its last label looks numeric, through parse_ipv4 and serialize_ipv4.
 * split_on_dots and parse_ipv4_number are shared by the number check and the IPv4 parser, and no
 * state is kept between calls.
 */
#include "engine/url_host.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"
#include "engine/url_idna.h"
#include "engine/url_percent.h"

namespace quaystep::url_detail {
namespace {

constexpr char kBadIpv4[] = "invalid IPv4 address";
constexpr char kBadIpv6[] = "invalid IPv6 address";

// Anything above this is out of range for every part; accumulating stops
// there so that "0x" followed by a thousand digits cannot overflow.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 33;

// Always gives at least one part, and empty parts are kept for leading, repeated or trailing dots:
// "1.2." gives {"1", "2", ""} and "" gives {""}.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// URL Standard 3.5, IPv4 number parser. Gives the value (saturated at
// kIpv4Saturated) or nothing when the part is not a number in its radix.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part, as between the dots of "1..2", is not a number.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x" or "0X" selects hex, and any other leading zero with more digits selects octal, so "010"
  // is 8; a lone "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex_digit(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Clamping at every digit keeps value at most 2^33 * 16 + 15, so the multiplication never
    // overflows 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, kIpv4Saturated);
  }
  return value;  // "0x" alone is 0
}

// URL Standard 3.5, ends in a number checker.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  // One trailing dot is ignored; an empty domain is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit label counts even when too large, so parse_ipv4 then fails instead of treating it
  // as a domain.
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); }))
    return true;
  // Catches hex forms such as "0x1f"; a label like "09" was already accepted as all digits.
  return parse_ipv4_number(last).has_value();
}

// URL Standard 3.5, opaque-host parser.
std::expected<ParsedHost, std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    // Bytes are checked as unsigned values, so bytes above 0x7F are tested as 128 to 255.
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
      return std::unexpected("invalid host character");
  }
  ParsedHost host{HostKind::Opaque, {}};
  percent_encode_append(host.serialized, input, EncodeSet::C0Control);
  return host;
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // A single trailing dot is allowed ("1.2.3.4." has four parts), but "." alone leaves one empty
  // part that fails below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::unexpected(kBadIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every part but the last must fit in one byte.
    if (numbers[i] > 255) return std::unexpected(kBadIpv4);
  }
  // The last number fills every byte the earlier parts left: 4 parts leave
  // one byte, a single part all four.
  const std::uint64_t last = numbers.back();
  // The limit is 2^(8 * (5 - n)) for n parts: 256 for four parts, 2^32 for one.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(kBadIpv4);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  // Zero-filled, so pieces never written are the zeros of the compressed run.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Past the end this gives -1, which matches no character test and ends every loop.
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::unexpected(kBadIpv6);
    pointer += 2;
    // A leading "::" sets compress to 1 and leaves piece 0 as zero.
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::unexpected(kBadIpv6);
    // A ':' at the start of a piece means "::", because the single ':' after the previous piece
    // was consumed below.
    if (at(pointer) == ':') {
      if (compress) return std::unexpected(kBadIpv6);
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A fifth hex digit is left unread and then fails below as an unexpected character.
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece_index > 6) return std::unexpected(kBadIpv6);
      // Rewinds over the hex digits so they are read again as the first decimal number.
      pointer -= length;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4) return std::unexpected(kBadIpv6);
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return std::unexpected(kBadIpv6);
        int ipv4_piece = -1;
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          // After a first digit of 0, any further digit is refused, so "01" fails and "0" is
          // accepted.
          if (ipv4_piece == 0) return std::unexpected(kBadIpv6);  // leading zero
          ipv4_piece = ipv4_piece < 0 ? number : ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::unexpected(kBadIpv6);
          ++pointer;
        }
        // Two numbers fill one piece: "1.2" becomes 0x0102.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::unexpected(kBadIpv6);
      // The inner loop has consumed the input to its end, so nothing may follow the embedded
      // address.
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A trailing single ':' fails.
      if (at(pointer) == -1) return std::unexpected(kBadIpv6);
    } else if (at(pointer) != -1) {
      return std::unexpected(kBadIpv6);
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end; the zeros they leave are the
    // compressed run.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" exactly eight pieces are needed.
    return std::unexpected(kBadIpv6);
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // First longest run of zero pieces, if it is at least two long.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Inside the address the previous piece already wrote its ':', so one more makes "::"; the
      // example above gives "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char digits[4];
    int n = 0;
    // The n == 0 test makes a zero piece write "0"; digits are gathered low first and written back
    // in reverse, lowercase and without leading zeros.
    for (unsigned v = address[i]; n == 0 || v != 0; v >>= 4) digits[n++] = kHex[v & 0xF];
    while (n > 0) out += digits[--n];
    if (i != 7) out += ':';
  }
  return out;
}

std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone or a missing closing bracket fails.
    if (input.size() < 2 || input.back() != ']') return std::unexpected(kBadIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address.error()));
    return ParsedHost{HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]"};
  }
  if (is_opaque) return parse_opaque_host(input);
  // Percent-decoded bytes that are not UTF-8 become U+FFFD, which domain
  // to ASCII then refuses.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) domain = utf8_lossy(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(std::move(address.error()));
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(*address)};
  }
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace quaystep::url_detail
