// engine/url_host.h
//
// Host parsing and serializing (URL Standard 3.2 to 3.7): domains (through
// domain to ASCII), IPv4 addresses in all their forms, IPv6 addresses and
// opaque hosts. Internal to the url module. Pure functions; safe from any
// thread.
#ifndef ENGINE_URL_HOST_H_
#define ENGINE_URL_HOST_H_

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/url.h"

namespace quaystep::url_detail {

struct ParsedHost {
  HostKind kind;
  std::string serialized;  // as the host serializer writes it
};

// The host parser: `input` is the raw host text (percent-encoded, UTF-8);
// `is_opaque` is true for hosts of non-special schemes. Never gives
// HostKind::Null or HostKind::Empty; callers decide about empty hosts.
std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool is_opaque);

// The IPv4 parser on an ASCII domain that ends in a number.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input);
// The IPv6 parser on the text between the brackets.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Without brackets; the first longest run of two or more zero pieces is
// compressed to "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace quaystep::url_detail

#endif  // ENGINE_URL_HOST_H_
