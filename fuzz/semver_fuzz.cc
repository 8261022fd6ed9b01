// Fuzz target for the version parser: any bytes as version text. A version
// that parses must print back as the very same text, and the order must
// treat it as equal to its re-read copy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/semver.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = quaystep::parse_version(text);
  auto as_error = quaystep::parse_version_or_error(text);
  FUZZ_CHECK(version.has_value() == as_error.has_value());
  if (!version) {
    FUZZ_CHECK(!version.error().empty());
    FUZZ_CHECK(!as_error.error().to_string().empty());
    return 0;
  }
  FUZZ_CHECK(quaystep::to_string(*version) == text);
  auto again = quaystep::parse_version(quaystep::to_string(*version));
  FUZZ_CHECK(again && *again == *version);
  FUZZ_CHECK((*again <=> *version) == 0);
  FUZZ_CHECK(version->pre.empty() == version->pre_identifiers().empty());
  FUZZ_CHECK(version->build.empty() == version->build_identifiers().empty());
  return 0;
}
