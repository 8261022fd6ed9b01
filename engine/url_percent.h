// engine/url_percent.h
//
// Percent-encoding and decoding as the URL Standard defines them (1.3
// percent-encoded bytes), with its percent-encode sets. Internal to the url
// module. Inputs are UTF-8 bytes; every byte above 0x7E belongs to every set,
// so encoding byte by byte equals encoding code point by code point. Pure
// functions; safe from any thread.
#ifndef ENGINE_URL_PERCENT_H_
#define ENGINE_URL_PERCENT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quaystep::url_detail {

// Each set contains the one before it in this list, except that Fragment and
// Query both extend C0Control, and SpecialQuery and Path both extend Query.
enum class EncodeSet : std::uint8_t {
  C0Control,     // C0 controls and everything above '~'
  Fragment,      // + space " < > `
  Query,         // C0Control + space " # < >
  SpecialQuery,  // Query + '
  Path,          // Query + ? ^ ` { }
  Userinfo,      // Path + / : ; = @ [ \ ] |
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, writing each byte of `set` as "%XX" (upper-case
// hex digits) and every other byte as it is.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);

// Replaces each "%XX" (two hex digits, either case) by its byte; a '%' not
// followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

constexpr bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(int c) {
  return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
constexpr char ascii_lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// URL Standard 3.1 hosts: code points that may never stand in a host, and
// those that may not stand in a domain (the former plus C0 controls, '%' and
// DEL). Bytes above 0x7F are in neither.
bool is_forbidden_host_code_point(unsigned char byte);
bool is_forbidden_domain_code_point(unsigned char byte);

}  // namespace quaystep::url_detail

#endif  // ENGINE_URL_PERCENT_H_
