/*
 * Tests parse_url and Url on what the update sources depend on: resolving file names against a
 * server base, what set_query encodes, the exact error text of failed parses, host kind,
 * serialized host and port, and reading invalid UTF-8. Each test walks a table of cases, and
 * SCOPED_TRACE names the input so a failing row can be told apart. parse_url's result tests true
 * on success and otherwise carries error() text. The ASSERTs print that text and stop the row
 * before any member of a failed parse is used.
 */
#include "engine/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep {
namespace {

// What the update sources rely on. Conformance with the published URL test
// data is in url_conformance_test.cc.

struct ResolveCase {
  // base is parsed on its own, then reference is parsed against it.
  std::string_view base, reference;
  // href is the whole serialization, while pathname is only the path, which shows where '?' and
  // '#' cut the reference off.
  std::string_view href, pathname;
};

// Feed and package file names resolved against a server base URL.
TEST(Url, ResolvesFileNamesAgainstBase) {
  // "%2E%2e/x.zip" resolves like "../x.zip": encoded dots in either case still count as a dot
  // segment and climb out of /app/. The row with a '|' shows that '|' stays as it is in a path
  // while ^ ` { } are encoded.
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
  // Each row needs its base to parse first; &*base passes parse_url a pointer to the parsed base,
  // which lives for the whole call.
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

// Space, '"', '#', '<', '>', controls and non-ASCII bytes become %XX, while '+', '=' and '&' stay
// as they are. The apostrophe is encoded only under a special scheme.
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

// Messages are compared as exact strings, so any change of wording in the parser breaks these
// rows.
TEST(Url, FailuresSayWhatIsWrong) {
  // Rows also pin which message wins when more than one could apply: "a%20b" reports an invalid
  // domain character, and "%C2%AD" reports an empty host.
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
    // A base given as text is parsed first; only the input under test is expected to fail.
    if (c.base) base = parse_url(*c.base).value();
    auto url = parse_url(c.input, base ? &*base : nullptr);
    // If the parse wrongly succeeds, the message shows the href it produced, and the row stops
    // before error() is read.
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

// A port equal to the scheme's default reads back as nullopt, as the https row on 443 shows. An
// opaque host under an unknown scheme keeps 443.
TEST(Url, KeepsHostKindAndPort) {
  // File URLs with no host or with "localhost" both give an Empty host, and an opaque path gives a
  // Null host; each serializes to an empty string.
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
    // The expected hosts are in normal form: lower case, IPv4 rebuilt from hex parts, IPv6
    // compressed inside brackets, and non-ASCII domains in punycode.
    EXPECT_EQ(url->serialized_host(), c.host);
    EXPECT_EQ(url->port_number(), c.port);
  }
}

// Bytes that are not UTF-8 stand for U+FFFD, as the parser sees text.
TEST(Url, ReadsInvalidUtf8AsReplacementCharacter) {
  // Each invalid byte run, in the path, the query and the fragment alike, becomes one replacement
  // character, which is encoded as the three bytes %EF%BF%BD.
  auto url = parse_url("https://h/a\xFF?b\xC3#c\xE2\x82");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://h/a%EF%BF%BD?b%EF%BF%BD#c%EF%BF%BD");
  // In the host, an invalid byte makes the whole parse fail.
  EXPECT_FALSE(parse_url("https://h\xFF/"));
}

}  // namespace
}  // namespace quaystep
