// Fuzz target for the URL parser. The input is parsed on its own; when it
// holds a NUL byte, the bytes before the first NUL are also parsed against
// the bytes after it as the base. A parsed URL must read back from its own
// serialization as the same URL (the standard's idempotence), and every
// getter must run. The bytes before the NUL also serve as a query set on
// the base.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/url.h"
#include "fuzz/check.h"

namespace {

// Setting a query must leave a URL that reads back as itself.
void check_query(quaystep::Url url, std::string_view query) {
  url.set_query(query);
  auto reread = quaystep::parse_url(url.href());
  FUZZ_CHECK(reread && *reread == url);
}

void check_url(const quaystep::Url& url) {
  const std::string href = url.href();
  auto again = quaystep::parse_url(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(*again == url);
  std::size_t total = url.protocol().size() + url.host().size() + url.hostname().size() +
                      url.port().size() + url.pathname().size() + url.search().size() +
                      url.hash().size() + url.origin().size();
  FUZZ_CHECK(total >= url.scheme().size());
  check_query(url, "localVersion=1.0.0&id=x y");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto url = quaystep::parse_url(bytes)) check_url(*url);

  const std::size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) return 0;
  auto base = quaystep::parse_url(bytes.substr(nul + 1));
  if (!base) return 0;
  check_query(*base, bytes.substr(0, nul));
  if (auto url = quaystep::parse_url(bytes.substr(0, nul), &*base)) check_url(*url);
  return 0;
}
