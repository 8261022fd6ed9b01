// engine/url_scheme.h
//
// The special schemes of the URL Standard (4.2) and their default ports.
// Internal to the url module; constant data, safe from any thread.
#ifndef ENGINE_URL_SCHEME_H_
#define ENGINE_URL_SCHEME_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace quaystep::url_detail {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;  // none for file
};

inline constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80},
    {"https", 443}, {"ws", 80}, {"wss", 443},
};

constexpr const SpecialScheme* find_special_scheme(std::string_view scheme) {
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

constexpr bool is_special_scheme(std::string_view scheme) {
  return find_special_scheme(scheme) != nullptr;
}

constexpr std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* special = find_special_scheme(scheme);
  return special != nullptr ? special->default_port : std::nullopt;
}

}  // namespace quaystep::url_detail

#endif  // ENGINE_URL_SCHEME_H_
