#include "engine/url_idna.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

#include "engine/url_percent.h"

namespace quaystep::url_detail {
namespace {

constexpr char kBadIdn[] = "invalid international domain name";

// Label checks that the URL Standard turns off (CheckHyphens and
// VerifyDnsLength are false) but ICU always runs and reports as errors.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Null when ICU cannot build the object (its data missing); every
// non-ASCII domain is then refused rather than passed on unchecked. Never
// closed: the process may end while another thread still converts a domain.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) {
      uidna_close(made);
      made = nullptr;
    }
    return made;
  }();
  return idna;
}

// True when no library call is needed: ASCII only and no label that claims
// to be Punycode ("xn--" in any case), which ICU would have to verify.
bool is_plain_ascii_domain(std::string_view domain) {
  if (!std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return false;
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.size() >= 4 && ascii_lower_char(label[0]) == 'x' &&
        ascii_lower_char(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      return false;
    start = end + 1;
  }
  return true;
}

std::expected<std::string, std::string> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(kBadIdn);
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0)
      return std::unexpected(kBadIdn);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::unexpected(kBadIdn);
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_plain_ascii_domain(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower_char(c);
  } else {
    auto converted = icu_to_ascii(domain);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  if (result.empty()) return std::unexpected("empty host");
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::unexpected("invalid domain character");
  }
  return result;
}

}  // namespace quaystep::url_detail
