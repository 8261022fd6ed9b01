#include "engine/url.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep {
namespace {

// ---------------------------------------------------------------------------
// Conformance: every case of the shared URL test data.

// One case of urltestdata.json. Expected getter values are absent for
// failure cases; `origin` may be absent for success cases too.
struct ConformanceCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::string relative_to;  // "", "non-opaque-path-base" or "any-base"
  std::map<std::string, std::string> expected;  // getter name -> value
};

// Cases whose result differs because the ICU on this system (72, Unicode
// 15.0) implements an older UTS #46 than the one the test data follows.
// Each must still differ: a listed case that starts to pass fails the test,
// so the list only ever shrinks.
struct ExpectedDifference {
  std::string_view input;
  std::string_view reason;
};
constexpr std::string_view kMappedAceLabel =
    "ICU 72 refuses an xn-- label whose Punycode decodes to mapped (compatibility) "
    "characters; the later UTS #46 of the data accepts it";
constexpr ExpectedDifference kExpectedDifferences[] = {
    {"http://10.0.0.xn--pokxncvks", kMappedAceLabel},
    {"http://a.b.c.XN--pokxncvks", kMappedAceLabel},
    {"http://10.0.0.xN--pokxncvks", kMappedAceLabel},
    {"file://xn--/p",
     "ICU 72 refuses the empty Punycode label \"xn--\"; the later UTS #46 of the data "
     "accepts it"},
};

std::string test_data_path() {
  if (const char* env = std::getenv("URL_TEST_DATA"); env != nullptr && *env != '\0') return env;
  return QUAYSTEP_TESTDATA_DIR "/wpt-url/urltestdata.json";
}

std::vector<ConformanceCase> load_cases(const std::string& path, std::string& error) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto status = parser.load(path).get(document); status != simdjson::SUCCESS) {
    error = "cannot read " + path + ": " + simdjson::error_message(status);
    return {};
  }
  std::vector<ConformanceCase> cases;
  for (simdjson::dom::element item : document.get_array()) {
    simdjson::dom::object object = item.get_object();
    ConformanceCase c;
    c.input = std::string(object["input"].get_string().value());
    if (!object["base"].is_null()) c.base = std::string(object["base"].get_string().value());
    if (object["failure"].error() == simdjson::SUCCESS) c.failure = true;
    std::string_view relative_to;
    if (object["relativeTo"].get(relative_to) == simdjson::SUCCESS)
      c.relative_to = std::string(relative_to);
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname",
                            "port", "pathname", "search", "hash", "origin"}) {
      std::string_view value;
      if (object[key].get(value) == simdjson::SUCCESS) c.expected[key] = std::string(value);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Parses from a heap buffer of exactly the input's size, so that the
// sanitizers catch any read past the end.
std::expected<Url, std::string> parse_exact(std::string_view input, const Url* base) {
  auto buffer = std::make_unique<char[]>(input.size());
  std::memcpy(buffer.get(), input.data(), input.size());
  return parse_url(std::string_view(buffer.get(), input.size()), base);
}

std::string getter(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username();
  if (name == "password") return url.password();
  if (name == "host") return url.host();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  return url.origin();
}

// Runs one case; gives "" when it behaves as the data says, else what went
// wrong.
std::string run_case(const ConformanceCase& c) {
  std::optional<Url> base;
  if (c.base) {
    auto parsed = parse_exact(*c.base, nullptr);
    if (!parsed) return "base does not parse: " + parsed.error();
    base = std::move(*parsed);
  }
  auto url = parse_exact(c.input, base ? &*base : nullptr);
  if (c.failure) {
    if (url) return "parsed, expected failure: " + url->href();
    return "";
  }
  if (!url) return "failed: " + url.error();
  std::string mismatches;
  for (const auto& [name, value] : c.expected) {
    const std::string actual = getter(*url, name);
    if (actual != value)
      mismatches += name + " is \"" + actual + "\", expected \"" + value + "\"\n";
  }
  if (mismatches.empty()) {
    // Serializing is idempotent: the href reads back as itself.
    auto again = parse_url(url->href());
    if (!again) return "href does not parse again: " + again.error();
    if (again->href() != url->href()) return "href changes on reparse: " + again->href();
  }
  return mismatches;
}

const ExpectedDifference* find_difference(std::string_view input) {
  for (const ExpectedDifference& d : kExpectedDifferences) {
    if (d.input == input) return &d;
  }
  return nullptr;
}

TEST(UrlConformance, EveryCaseOfTheSharedData) {
  std::string error;
  const std::vector<ConformanceCase> cases = load_cases(test_data_path(), error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_GT(cases.size(), 600u);
  for (const ConformanceCase& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\" base " + (c.base ? "\"" + *c.base + "\"" : "null"));
    const std::string outcome = run_case(c);
    if (const ExpectedDifference* d = find_difference(c.input)) {
      EXPECT_NE(outcome, "") << "listed as a difference (" << d->reason
                             << ") but now passes: remove it from kExpectedDifferences";
    } else {
      EXPECT_EQ(outcome, "");
    }
  }
}

// The runners also use each input that fails without a base as a base URL,
// which must be refused. Those marked relativeTo parse against a base (the
// runners' document URL): at least one of an http, https or file base.
TEST(UrlConformance, FailuresWithoutBaseAreRefusedAsBase) {
  std::string error;
  const std::vector<ConformanceCase> cases = load_cases(test_data_path(), error);
  ASSERT_TRUE(error.empty()) << error;
  std::vector<Url> hierarchical_bases;
  for (const char* base :
       {"http://example.org/dir/f", "https://example.org/dir/f", "file:///dir/f"})
    hierarchical_bases.push_back(parse_url(base).value());
  const Url opaque_base = parse_url("sc:opaque").value();
  for (const ConformanceCase& c : cases) {
    if (!c.failure || c.base) continue;
    SCOPED_TRACE("input \"" + c.input + "\" relativeTo \"" + c.relative_to + "\"");
    if (find_difference(c.input)) continue;
    // A base is a parsed Url, so an input that does not parse alone can
    // never become one.
    auto as_base = parse_exact(c.input, nullptr);
    EXPECT_FALSE(as_base) << as_base->href();
    if (c.relative_to == "non-opaque-path-base" || c.relative_to == "any-base") {
      EXPECT_TRUE(std::ranges::any_of(hierarchical_bases, [&](const Url& base) {
        return parse_exact(c.input, &base).has_value();
      }));
    }
    if (c.relative_to == "any-base") {
      EXPECT_TRUE(parse_exact(c.input, &opaque_base));
    }
  }
}

// Every prefix of every input, against its base: no crash or overread (the
// sanitizer build checks), and whatever parses serializes to an href that
// reads back as itself.
TEST(UrlConformance, EveryPrefixParsesOrFailsCleanly) {
  std::string error;
  const std::vector<ConformanceCase> cases = load_cases(test_data_path(), error);
  ASSERT_TRUE(error.empty()) << error;
  for (const ConformanceCase& c : cases) {
    std::optional<Url> base;
    if (c.base) base = parse_url(*c.base).value();
    for (std::size_t length = 0; length < c.input.size(); ++length) {
      const std::string_view prefix = std::string_view(c.input).substr(0, length);
      auto url = parse_exact(prefix, base ? &*base : nullptr);
      if (!url) continue;
      SCOPED_TRACE("prefix \"" + std::string(prefix) + "\"");
      auto again = parse_url(url->href());
      ASSERT_TRUE(again) << url->href() << ": " << again.error();
      EXPECT_EQ(again->href(), url->href());
    }
  }
}

// ---------------------------------------------------------------------------
// What the update sources rely on.

struct ResolveCase {
  std::string_view base, reference;
  std::string_view href, pathname;
};

// Feed and package file names resolved against a server base URL.
TEST(Url, ResolvesFileNamesAgainstBase) {
  const ResolveCase cases[] = {
      // With the trailing '/', the name becomes a new last segment...
      {"https://updates.example.org/app/", "releases.stable.json",
       "https://updates.example.org/app/releases.stable.json", "/app/releases.stable.json"},
      // ...without it, the name replaces the last segment.
      {"https://updates.example.org/app", "releases.stable.json",
       "https://updates.example.org/releases.stable.json", "/releases.stable.json"},
      {"http://127.0.0.1:8080/feed/", "releases.beta channel.json",
       "http://127.0.0.1:8080/feed/releases.beta%20channel.json",
       "/feed/releases.beta%20channel.json"},
      {"https://h/app/", "My App 1.0-full.nupkg", "https://h/app/My%20App%201.0-full.nupkg",
       "/app/My%20App%201.0-full.nupkg"},
      {"https://h/app/", "a\"<>^`{}|.zip", "https://h/app/a%22%3C%3E%5E%60%7B%7D|.zip",
       "/app/a%22%3C%3E%5E%60%7B%7D|.zip"},
      {"https://h/app/", "caf\xC3\xA9.zip", "https://h/app/caf%C3%A9.zip", "/app/caf%C3%A9.zip"},
      // Existing escapes stay as they are; '%' alone is kept too.
      {"https://h/app/", "pkg%231 100%.zip", "https://h/app/pkg%231%20100%.zip",
       "/app/pkg%231%20100%.zip"},
      // '?' and '#' end the path: what follows is the query or fragment.
      {"https://h/app/", "pkg?x=1.zip", "https://h/app/pkg?x=1.zip", "/app/pkg"},
      {"https://h/app/", "pkg#1.zip", "https://h/app/pkg#1.zip", "/app/pkg"},
      {"https://h/app/", "../other/x.zip", "https://h/other/x.zip", "/other/x.zip"},
      {"https://h/app/", "%2E%2e/x.zip", "https://h/x.zip", "/x.zip"},
      {"https://h/app/", "/root.zip", "https://h/root.zip", "/root.zip"},
      // An absolute URL, or one with only the scheme missing, replaces the
      // base's server.
      {"https://h/app/", "https://cdn.example.net/p/x.zip", "https://cdn.example.net/p/x.zip",
       "/p/x.zip"},
      {"https://h/app/", "//cdn.example.net/x.zip", "https://cdn.example.net/x.zip", "/x.zip"},
      {"https://h/app/", "HTTP://CDN.example.net:80/x.zip", "http://cdn.example.net/x.zip",
       "/x.zip"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    auto base = parse_url(c.base);
    ASSERT_TRUE(base) << base.error();
    auto url = parse_url(c.reference, &*base);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->pathname(), c.pathname);
  }
}

struct QueryCase {
  std::string_view url, value;
  std::string_view href;
};

TEST(Url, SetQueryEncodesOnlyWhatAQueryMayNotHold) {
  const QueryCase cases[] = {
      {"https://h/releases.stable.json", "localVersion=1.2.3+build.4&id=ab-12&stagingId=",
       "https://h/releases.stable.json?localVersion=1.2.3+build.4&id=ab-12&stagingId="},
      {"https://h/f", "id=a b&x=1=2", "https://h/f?id=a%20b&x=1=2"},
      {"https://h/f", "v=caf\xC3\xA9", "https://h/f?v=caf%C3%A9"},
      {"https://h/f", "a=#b", "https://h/f?a=%23b"},
      {"https://h/f", "q=\"<>\"", "https://h/f?q=%22%3C%3E%22"},
      {"https://h/f", "c=\x01\x7F", "https://h/f?c=%01%7F"},
      // The apostrophe is encoded for special schemes only.
      {"https://h/f", "a='b'", "https://h/f?a=%27b%27"},
      {"sc://h/f", "a='b'", "sc://h/f?a='b'"},
      // One leading '?' is dropped; tabs and newlines are removed.
      {"https://h/f", "?a=1", "https://h/f?a=1"},
      {"https://h/f", "??a", "https://h/f??a"},
      {"https://h/f", "a\tb\nc\rd", "https://h/f?abcd"},
      // The query is replaced; the fragment stays.
      {"https://h/f?old=1#frag", "new=2", "https://h/f?new=2#frag"},
      {"https://h/f?old=1#frag", "", "https://h/f#frag"},
      {"https://h/f?old=1", "?", "https://h/f?"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " <- " + std::string(c.value));
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << url.error();
    url->set_query(c.value);
    EXPECT_EQ(url->href(), c.href);
    // What the setter left reads back unchanged.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *url);
  }
}

struct ErrorCase {
  std::string_view input;
  std::optional<std::string_view> base;
  std::string_view message;
};

TEST(Url, FailuresSayWhatIsWrong) {
  const ErrorCase cases[] = {
      {"/", std::nullopt, "relative URL without a base"},
      {"", std::nullopt, "relative URL without a base"},
      {"releases.json", std::nullopt, "relative URL without a base"},
      {"x", "sc:opaque", "relative URL against a base with an opaque path"},
      {"http://h:65536/", std::nullopt, "invalid port number"},
      {"http://h:8o/", std::nullopt, "invalid port number"},
      {"http://1.2.3.256/", std::nullopt, "invalid IPv4 address"},
      {"http://0x100000000/", std::nullopt, "invalid IPv4 address"},
      {"http://[::1/", std::nullopt, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt, "invalid IPv6 address"},
      {"http://a%20b/", std::nullopt, "invalid domain character"},
      {"http://a<b/", std::nullopt, "invalid domain character"},
      {"sc://a b/", std::nullopt, "invalid host character"},
      {"http:///", std::nullopt, "empty host"},
      {"http://user@/", std::nullopt, "empty host"},
      {"http://%C2%AD/", std::nullopt, "empty host"},
      {"http://xn--a/", std::nullopt, "invalid international domain name"},
      {"http://\xE2\x80\x8D/", std::nullopt, "invalid international domain name"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base) base = parse_url(*c.base).value();
    auto url = parse_url(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error(), c.message);
  }
}

struct HostCase {
  std::string_view input;
  HostKind kind;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

TEST(Url, KeepsHostKindAndPort) {
  const HostCase cases[] = {
      {"http://Example.ORG:8080/", HostKind::Domain, "example.org", 8080},
      {"https://example.org:443/", HostKind::Domain, "example.org", std::nullopt},
      {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1", std::nullopt},
      {"http://[0:0::1]:1/", HostKind::Ipv6, "[::1]", 1},
      {"http://b\xC3\xBC" "cher.example/", HostKind::Domain, "xn--bcher-kva.example", std::nullopt},
      {"sc://H%41st:443/", HostKind::Opaque, "H%41st", 443},
      {"file:///tmp/x", HostKind::Empty, "", std::nullopt},
      {"file://localhost/tmp/x", HostKind::Empty, "", std::nullopt},
      {"sc:opaque", HostKind::Null, "", std::nullopt},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->serialized_host(), c.host);
    EXPECT_EQ(url->port_number(), c.port);
  }
}

// Bytes that are not UTF-8 stand for U+FFFD, as the parser sees text.
TEST(Url, ReadsInvalidUtf8AsReplacementCharacter) {
  auto url = parse_url("https://h/a\xFF?b\xC3#c\xE2\x82");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://h/a%EF%BF%BD?b%EF%BF%BD#c%EF%BF%BD");
  EXPECT_FALSE(parse_url("https://h\xFF/"));
}

}  // namespace
}  // namespace quaystep
