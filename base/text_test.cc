/*
 * Checks the text helpers against fixed pairs of input and expected output. The lossy cases double
 * as validity cases, since valid input must come back unchanged. A second test slides ill-formed
 * and well-formed sequences across many offsets, so they land at each position relative to the
 * eight-byte ASCII words that is_valid_utf8 skips. The remaining tests pin the exact output of
 * debug_quote, json_quote, xml_escape and the ASCII case helpers.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace quaystep {
namespace {

struct LossyCase {
  std::string_view input, lossy;
};

TEST(Text, Utf8LossyReplacesMaximalSubparts) {
  // Literals are split where a hex escape is followed by a hex letter, because an escape like
  // \xFFb would otherwise take that letter in.
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
      // Past a run of ASCII words: at a word's start, inside one, at the end.
      {"12345678\xFF" "abcdefgh", "12345678\xEF\xBF\xBD" "abcdefgh"},
      {"1234567\xC3\xA9" "abcdefgh", "1234567\xC3\xA9" "abcdefgh"},
      {"1234567\xE2\x82" "bcdefgh", "1234567\xEF\xBF\xBD" "bcdefgh"},
      {"abcdefgh12345678\xC3", "abcdefgh12345678\xEF\xBF\xBD"},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
    // An input counts as valid exactly when its lossy form equals it, which ties the two functions
    // to one notion of validity.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy);
  }
}

TEST(Text, Utf8CheckFindsAnIllFormedSequenceAnywhereInALongText) {
  const std::string_view ill_formed[] = {"\xFF", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80",
                                         "\xE2\x82"};
  const std::string_view well_formed[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  // A step of 7 puts each sequence at every remainder mod 8, and the 130 trailing bytes leave
  // whole words after it to skip.
  for (std::size_t at = 0; at < 200; at += 7) {
    for (std::string_view bytes : ill_formed) {
      const std::string text = std::string(at, 'a') + std::string(bytes) + std::string(130, 'b');
      EXPECT_FALSE(is_valid_utf8(text)) << "at " << at;
    }
    for (std::string_view bytes : well_formed) {
      const std::string text = std::string(at, 'a') + std::string(bytes) + std::string(130, 'b');
      EXPECT_TRUE(is_valid_utf8(text)) << "at " << at;
    }
  }
}

TEST(Text, QuotedEscapesControlsQuotesAndInvalidBytes) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
  EXPECT_EQ(debug_quote(std::string_view("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  // ESC and DEL have no named escape, so both take the hex code point form.
  EXPECT_EQ(debug_quote("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\xFF\"");
  EXPECT_EQ(debug_quote("it's"), "\"it's\"");
}

TEST(Text, AsciiCaseHelpers) {
  // The É stays as its UTF-8 bytes, since only ASCII letters fold.
  EXPECT_EQ(ascii_lower("FuLL-\xC3\x89"), "full-\xC3\x89");
  EXPECT_TRUE(ascii_iequals("SHA256", "sha256"));
  EXPECT_FALSE(ascii_iequals("full", "fulll"));
}

TEST(Text, JsonQuoteEscapesQuotesBackslashesAndControlsOnly) {
  const struct {
    std::string_view text, quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/<&'", "\"\x7f/<&'\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.text), c.quoted) << c.text;
}

TEST(Text, XmlEscapeUsesThePredefinedEntities) {
  // The "&amp;" case shows that an existing entity is escaped again, so text must go through this
  // only once.
  const struct {
    std::string_view text, escaped;
  } cases[] = {
      {"", ""},
      {"plain\ttext\n", "plain\ttext\n"},
      {"a & b <c> \"d\" 'e'", "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace quaystep
