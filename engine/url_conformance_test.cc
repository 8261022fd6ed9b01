// Conformance of the URL parser with the URL test data of the web platform
// tests: the vendored copy in third_party/wpt-url, or the copy URL_TEST_DATA
// names. Copies are read as published: comment strings between the cases,
// any number of cases above a sanity floor.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/url.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

// A copy with fewer cases than this is taken for a damaged file: every
// published copy holds several hundred.
constexpr std::size_t kMinimumCases = 200;

// One case of urltestdata.json. Expected getter values are absent for
// failure cases; `origin` may be absent for success cases too.
struct ConformanceCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::string relative_to;  // "", "non-opaque-path-base" or "any-base"
  std::map<std::string, std::string> expected;  // getter name -> value
};

std::string test_data_path() {
  if (const char* env = std::getenv("URL_TEST_DATA"); env != nullptr && *env != '\0') return env;
  return QUAYSTEP_TESTDATA_DIR "/wpt-url/urltestdata.json";
}

bool is_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-16 unit of the escape "\uXXXX" at `at`, if there is one.
std::optional<std::uint32_t> unicode_escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (char c : text.substr(at + 2, 4)) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return unit;
}

// The published data escapes some inputs as unpaired UTF-16 surrogates,
// which the test runners hand to the parser as U+FFFD (the URL Standard
// works on scalar values). The JSON reader refuses them, so they are
// replaced in the text before it is read.
std::string replace_unpaired_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      out += text[at++];
      continue;
    }
    const std::optional<std::uint32_t> unit = unicode_escape_at(text, at);
    if (!unit || !is_surrogate(*unit)) {
      out.append(text.substr(at, 2));  // any escape, "\\" included, as a whole
      at += 2;
      continue;
    }
    const std::optional<std::uint32_t> next = unicode_escape_at(text, at + 6);
    if (is_high_surrogate(*unit) && next && is_low_surrogate(*next)) {
      out.append(text.substr(at, 12));
      at += 12;
    } else {
      out += "\\uFFFD";
      at += 6;
    }
  }
  return out;
}

// The elements of one copy of urltestdata.json, kept in `parser`.
std::expected<simdjson::dom::array, std::string> read_elements(const std::string& path,
                                                               simdjson::dom::parser& parser) {
  simdjson::padded_string raw;
  if (auto status = simdjson::padded_string::load(path).get(raw); status != simdjson::SUCCESS)
    return std::unexpected("cannot read " + path + ": " + simdjson::error_message(status));
  simdjson::dom::array items;
  if (auto status = parser.parse(replace_unpaired_surrogates(raw)).get_array().get(items);
      status != simdjson::SUCCESS)
    return std::unexpected(path + " is not a JSON array: " + simdjson::error_message(status));
  return items;
}

// Reads the cases of one copy: a JSON array of case objects, with strings
// between them that are comments.
std::expected<std::vector<ConformanceCase>, std::string> load_cases(const std::string& path) {
  simdjson::dom::parser parser;
  auto items = read_elements(path, parser);
  if (!items) return std::unexpected(items.error());
  std::vector<ConformanceCase> cases;
  std::size_t index = 0;
  for (simdjson::dom::element item : *items) {
    const std::string where = path + ", element " + std::to_string(index++);
    if (item.is_string()) continue;
    simdjson::dom::object object;
    if (item.get(object) != simdjson::SUCCESS)
      return std::unexpected(where + " is neither a case nor a comment");
    ConformanceCase c;
    std::string_view text_value;
    if (object["input"].get(text_value) != simdjson::SUCCESS)
      return std::unexpected(where + " has no input string");
    c.input = std::string(text_value);
    simdjson::dom::element base;
    if (object["base"].get(base) == simdjson::SUCCESS && !base.is_null()) {
      if (base.get(text_value) != simdjson::SUCCESS)
        return std::unexpected(where + " has a base that is neither a string nor null");
      c.base = std::string(text_value);
    }
    bool failure = false;
    c.failure = object["failure"].get(failure) == simdjson::SUCCESS && failure;
    if (object["relativeTo"].get(text_value) == simdjson::SUCCESS)
      c.relative_to = std::string(text_value);
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname",
                            "port", "pathname", "search", "hash", "origin"}) {
      if (object[key].get(text_value) == simdjson::SUCCESS)
        c.expected[key] = std::string(text_value);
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

// ---------------------------------------------------------------------------
// Known differences, by kind.
//
// The data expects hosts of two kinds to parse that ICU's UTS #46 refuses
// (UIDNA_ERROR_INVALID_ACE_LABEL): an "xn--" label with nothing after the
// prefix, and an "xn--" label whose Punycode decodes to characters that
// UTS #46 maps (compatibility forms such as U+3253 CIRCLED NUMBER TWENTY
// THREE), so that it is not the ASCII form of its own decoding. Accepting
// them would widen what the engine takes for a valid host, so the parser
// keeps refusing them. A case of either kind that the data expects to parse
// must fail with exactly kDifferenceOutcome; one that starts to parse means
// the kind is obsolete and must be removed. Kinds are recognised from the
// input, so the same cases in any copy of the data are covered.

constexpr std::string_view kDifferenceOutcome = "failed: invalid international domain name";

// RFC 3492 decoding of the part after "xn--"; nullopt when it is not
// Punycode.
std::optional<std::u32string> decode_punycode(std::string_view text) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  const auto digit_of = [](char c) -> std::optional<std::uint32_t> {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
    return std::nullopt;
  };
  std::u32string out;
  std::size_t in = 0;
  if (const std::size_t last_dash = text.rfind('-'); last_dash != std::string_view::npos) {
    for (char c : text.substr(0, last_dash)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(c);
    }
    in = last_dash + 1;
  }
  std::uint32_t n = 128, bias = 72, i = 0;
  while (in < text.size()) {
    const std::uint32_t old_i = i;
    for (std::uint32_t w = 1, k = kBase;; k += kBase) {
      if (in == text.size()) return std::nullopt;
      const std::optional<std::uint32_t> digit = digit_of(text[in++]);
      if (!digit || *digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (*digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > 0x10FFFF - n) return std::nullopt;
    n += i / points;
    i %= points;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// True when NFKC_Casefold, the base of the UTS #46 mapping, changes `text`.
bool has_mapped_characters(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc_cf = unorm2_getNFKCCasefoldInstance(&status);
  if (U_FAILURE(status)) return false;
  std::u16string utf16(text.size() * 2, u'\0');
  int32_t length = 0;
  u_strFromUTF32(utf16.data(), static_cast<int32_t>(utf16.size()), &length,
                 reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()),
                 &status);
  if (U_FAILURE(status)) return false;
  return !unorm2_isNormalized(nfkc_cf, utf16.data(), length, &status) && U_SUCCESS(status);
}

// The part after an "xn--" prefix (any ASCII case), if `label` has one.
std::optional<std::string> ace_payload(std::string_view label) {
  if (label.size() < 4) return std::nullopt;
  std::string lower(label);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (!lower.starts_with("xn--")) return std::nullopt;
  return lower.substr(4);
}

bool is_empty_ace_label(std::string_view label) {
  const std::optional<std::string> payload = ace_payload(label);
  return payload && payload->empty();
}

bool is_ace_label_of_mapped_characters(std::string_view label) {
  const std::optional<std::string> payload = ace_payload(label);
  if (!payload || payload->empty()) return false;
  const std::optional<std::u32string> decoded = decode_punycode(*payload);
  return decoded && has_mapped_characters(*decoded);
}

struct DifferenceKind {
  std::string_view name;
  bool (*matches)(std::string_view label);
};

constexpr DifferenceKind kDifferenceKinds[] = {
    {"empty Punycode label \"xn--\"", &is_empty_ace_label},
    {"\"xn--\" label whose Punycode decodes to characters UTS #46 maps",
     &is_ace_label_of_mapped_characters},
};

// The kind of difference one of the input's labels shows, if any. Labels
// are taken between any of the characters that end a domain label or a
// host, which also yields some path segments; no path segment can make a
// host invalid, so that does not hide a fault.
const DifferenceKind* find_difference_kind(std::string_view input) {
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find_first_of("./\\:@?#", start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view label = input.substr(start, end - start);
    for (const DifferenceKind& kind : kDifferenceKinds) {
      if (kind.matches(label)) return &kind;
    }
    start = end + 1;
  }
  return nullptr;
}

// Every case behaves as the data says, or differs only as a listed kind
// allows.
void expect_every_case_conforms(const std::vector<ConformanceCase>& cases) {
  for (const ConformanceCase& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\" base " + (c.base ? "\"" + *c.base + "\"" : "null"));
    const std::string outcome = run_case(c);
    const DifferenceKind* kind = c.failure ? nullptr : find_difference_kind(c.input);
    if (kind != nullptr) {
      EXPECT_EQ(outcome, kDifferenceOutcome)
          << "a case of the listed difference \"" << kind->name
          << "\"; if it now parses, remove the kind from kDifferenceKinds";
    } else {
      EXPECT_EQ(outcome, "");
    }
  }
}

class UrlConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_cases(test_data_path());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_GE(loaded->size(), kMinimumCases) << "too few cases in " << test_data_path();
    cases_ = std::move(*loaded);
  }

  std::vector<ConformanceCase> cases_;
};

TEST_F(UrlConformance, EveryCaseOfTheData) { expect_every_case_conforms(cases_); }

// The runners also use each input that fails without a base as a base URL,
// which must be refused. Those marked relativeTo parse against a base (the
// runners' document URL): at least one of an http, https or file base.
TEST_F(UrlConformance, FailuresWithoutBaseAreRefusedAsBase) {
  std::vector<Url> hierarchical_bases;
  for (const char* base :
       {"http://example.org/dir/f", "https://example.org/dir/f", "file:///dir/f"})
    hierarchical_bases.push_back(parse_url(base).value());
  const Url opaque_base = parse_url("sc:opaque").value();
  for (const ConformanceCase& c : cases_) {
    if (!c.failure || c.base) continue;
    SCOPED_TRACE("input \"" + c.input + "\" relativeTo \"" + c.relative_to + "\"");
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
TEST_F(UrlConformance, EveryPrefixParsesOrFailsCleanly) {
  for (const ConformanceCase& c : cases_) {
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
// Reading other copies of the data.

std::string write_copy(const testing::TempDir& dir, std::string_view text) {
  const std::filesystem::path path = dir / "urltestdata.json";
  EXPECT_TRUE(testing::write_file(path, text));
  return path.string();
}

// A copy as published: comments first and between the cases, escapes of
// unpaired surrogates, a case that names no base.
TEST(UrlConformanceData, ReadsPublishedLayout) {
  const testing::TempDir dir("url-data");
  const std::string path = write_copy(dir, R"([
  "# Comments come first",
  "and between the cases.",
  {
    "input": "http://example.org/a b",
    "base": null,
    "href": "http://example.org/a%20b",
    "pathname": "/a%20b"
  },
  "Unpaired surrogates stand for U+FFFD; a pair and an escaped backslash stay",
  {
    "input": "https://h/\uD800\\uD800\uD83D\uDE00\uDC00",
    "base": null,
    "href": "https://h/%EF%BF%BD/uD800%F0%9F%98%80%EF%BF%BD"
  },
  {
    "input": "x",
    "base": "sc:opaque",
    "failure": true
  },
  {
    "input": "http://[::1/",
    "failure": true
  }
])");
  auto cases = load_cases(path);
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_EQ(cases->size(), 4u);
  EXPECT_EQ((*cases)[0].input, "http://example.org/a b");
  EXPECT_FALSE((*cases)[0].base);
  EXPECT_EQ((*cases)[1].input, "https://h/\xEF\xBF\xBD\\uD800\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ((*cases)[2].base, "sc:opaque");
  EXPECT_TRUE((*cases)[2].failure);
  EXPECT_FALSE((*cases)[3].base);
  EXPECT_TRUE((*cases)[3].failure);
  expect_every_case_conforms(*cases);
}

// A copy with half the cases of ours, comments between them, passes the
// sanity floor and runs like the full data.
TEST(UrlConformanceData, ReadsSmallerCopyWithComments) {
  simdjson::dom::parser parser;
  auto items = read_elements(test_data_path(), parser);
  ASSERT_TRUE(items) << items.error();
  std::string copy = "[\"A copy with every second case\"";
  std::size_t kept = 0;
  std::size_t index = 0;
  for (simdjson::dom::element item : *items) {
    if (item.is_string() || index++ % 2 == 1) continue;
    copy += ",\n\"comment " + std::to_string(kept++) + "\",\n" + simdjson::minify(item);
  }
  copy += "]";
  const testing::TempDir dir("url-data");
  auto cases = load_cases(write_copy(dir, copy));
  ASSERT_TRUE(cases) << cases.error();
  EXPECT_EQ(cases->size(), kept);
  EXPECT_GE(cases->size(), kMinimumCases);
  expect_every_case_conforms(*cases);
}

struct BadCopyCase {
  std::string_view text;
  std::string_view error_end;
};

TEST(UrlConformanceData, SaysWhyACopyCannotBeRead) {
  const BadCopyCase cases[] = {
      {R"({"input": "x"})", " is not a JSON array: "},
      {R"(["c", {"input": "x", "base": null}, 3])", ", element 2 is neither a case nor a comment"},
      {R"([{"base": null}])", ", element 0 has no input string"},
      {R"([{"input": "x", "base": 1}])",
       ", element 0 has a base that is neither a string nor null"},
  };
  const testing::TempDir dir("url-data");
  for (const BadCopyCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write_copy(dir, c.text);
    auto loaded = load_cases(path);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(path + std::string(c.error_end))) << loaded.error();
  }
  EXPECT_FALSE(load_cases((dir / "missing.json").string()));
}

// The kinds are recognised from the input alone, in any letter case and
// after any other labels; labels that are merely near them are not.
TEST(UrlConformanceData, RecognisesDifferenceKindsFromTheInput) {
  struct KindCase {
    std::string_view input;
    bool listed;
  };
  const KindCase cases[] = {
      {"http://xn--pokxncvks", true},
      {"http://XN--POKXNCVKS/", true},
      {"http://a.b.c.Xn--pokxncvks", true},
      {"https://user@10.0.0.xN--pokxncvks:8080/p", true},
      {"http://xn--/p", true},
      {"https://a.XN--./", true},
      {"file://xn--/p", true},
      {"http://xn--bcher-kva.example/", false},  // bücher: valid characters
      {"http://xn--a/", false},                  // U+0080: not mapped, disallowed
      {"http://xn--pokxncvks-/", false},        // not a label's Punycode
      {"http://xn-pokxncvks/", false},
      {"http://example.org/", false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(find_difference_kind(c.input) != nullptr, c.listed);
  }
  const std::optional<std::u32string> decoded = decode_punycode("pokxncvks");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::u32string{0x3253, 0x32CE, 0x32CD, 0x32D3, 0x32D5, 0x32D8}));
  EXPECT_EQ(decode_punycode("bcher-kva"), std::u32string(U"b\u00FCcher"));
  EXPECT_FALSE(decode_punycode("a-9"));  // ends inside a number
}

}  // namespace
}  // namespace quaystep
