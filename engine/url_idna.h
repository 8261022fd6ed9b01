// engine/url_idna.h
//
// Domain to ASCII (URL Standard 3.5, with beStrict false): UTS #46 ToASCII
// with CheckHyphens=false, CheckBidi=true, CheckJoiners=true,
// UseSTD3ASCIIRules=false, Transitional_Processing=false and
// VerifyDnsLength=false, done by ICU's UTS #46 implementation. Internal to
// the url module. Safe from any thread: the ICU object is created once and
// ICU allows concurrent use of it.
#ifndef ENGINE_URL_IDNA_H_
#define ENGINE_URL_IDNA_H_

#include <expected>
#include <string>
#include <string_view>

namespace quaystep::url_detail {

// `domain` must be well-formed UTF-8. Gives the ASCII domain, or a short
// description when the domain is refused, maps to nothing, or holds a
// forbidden domain code point.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace quaystep::url_detail

#endif  // ENGINE_URL_IDNA_H_
