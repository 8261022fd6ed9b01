// base/text.h
//
// Small text helpers shared by error texts, log lines and written documents:
// lossy UTF-8 display of arbitrary bytes (paths), the quoted diagnostic form
// used in log lines, and the JSON and XML escaping of written text. Pure
// functions; safe from any thread.
#ifndef BASE_TEXT_H_
#define BASE_TEXT_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace quaystep {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (maximal
// subparts, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The quoted diagnostic form: double quotes around the text; '"', '\\', tab,
// CR, LF and NUL escaped with a backslash, other control characters as
// \u{hex}, invalid UTF-8 bytes as \xHH. Printable non-ASCII stays as it is.
std::string debug_quote(std::string_view bytes);

// A path as plain display text (lossy UTF-8, no quotes).
inline std::string display_path(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}
inline std::string debug_quote_path(const std::filesystem::path& path) {
  return debug_quote(path.native());
}

// `text` as a JSON string literal, quotes included: '"', '\\', LF, CR and
// tab escaped with a backslash, other control characters below 0x20 as
// \u00hh; every other byte as it is (the text is expected to be valid
// UTF-8: callers check).
std::string json_quote(std::string_view text);

// `text` escaped for use as XML character data or an attribute value: the
// five predefined entities for '&', '<', '>', '"' and '\''.
std::string xml_escape(std::string_view text);

// ASCII-only case folding and comparison.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quaystep

#endif  // BASE_TEXT_H_
