/*
 * Builds each URL percent-encode set and the forbidden host and domain sets as 256-entry byte
 * tables at compile time, each one a parent table plus a few extra ASCII bytes. table_of maps an
 * EncodeSet to its table, and in_encode_set and percent_encode_append read that table byte by
 * byte. percent_decode reverses the encoding. The tables are constant, so the functions share no
 * mutable state.
 */
#include "engine/url_percent.h"

#include <array>
#include <string_view>

namespace quaystep::url_detail {
namespace {

// One 256-entry membership table per set, built at compile time from the
// set's extra ASCII characters on top of the set it extends.
using ByteTable = std::array<bool, 256>;

// Takes the table by value, so the parent set's table stays unchanged and each set gets its own
// copy with the extra bytes marked.
constexpr ByteTable with(ByteTable table, std::string_view extra) {
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr ByteTable c0_control_table() {
  ByteTable table{};
  // Marks 0x00–0x1F and every byte from 0x7F up, so DEL and every non-ASCII UTF-8 byte are encoded
  // in each set built from this one.
  for (int b = 0; b < 256; ++b) table[b] = b < 0x20 || b > 0x7E;
  return table;
}

constexpr ByteTable kC0Control = c0_control_table();
constexpr ByteTable kFragment = with(kC0Control, " \"<>`");
constexpr ByteTable kQuery = with(kC0Control, " \"#<>");
constexpr ByteTable kSpecialQuery = with(kQuery, "'");
constexpr ByteTable kPath = with(kQuery, "?^`{}");
constexpr ByteTable kUserinfo = with(kPath, "/:;=@[\\]|");

constexpr ByteTable forbidden_host_table() {
  ByteTable table{};
  table[0x00] = table['\t'] = table['\n'] = table['\r'] = true;
  return with(table, " #/:<>?@[\\]^|");
}
constexpr ByteTable kForbiddenHost = forbidden_host_table();

constexpr ByteTable forbidden_domain_table() {
  ByteTable table = kForbiddenHost;
  // Domains also forbid every C0 control, while the host table above holds only NUL, tab, LF and
  // CR among them.
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  table['%'] = table[0x7F] = true;
  return table;
}
constexpr ByteTable kForbiddenDomain = forbidden_domain_table();

const ByteTable& table_of(EncodeSet set) {
  switch (set) {  // no default: -Wall names a set without a table
    case EncodeSet::C0Control: return kC0Control;
    case EncodeSet::Fragment: return kFragment;
    case EncodeSet::Query: return kQuery;
    case EncodeSet::SpecialQuery: return kSpecialQuery;
    case EncodeSet::Path: return kPath;
    case EncodeSet::Userinfo: return kUserinfo;
  }
  return kUserinfo;  // not reached while every set has a case
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) { return table_of(set)[byte]; }

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const ByteTable& table = table_of(set);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (!table[byte]) {
      out += c;
      continue;
    }
    out += '%';
    // High nibble first, then low: byte 0xC3 gives 0xC3 >> 4 = 12, which is 'C', and 0xC3 & 0xF =
    // 3, which is '3', so the output is "%C3".
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a '%' with two hex digits after it is decoded. For example, "%2e" gives 2 * 16 + 14 =
    // 46, which is '.', and i then skips both digits.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char byte) { return kForbiddenHost[byte]; }
bool is_forbidden_domain_code_point(unsigned char byte) { return kForbiddenDomain[byte]; }

}  // namespace quaystep::url_detail
