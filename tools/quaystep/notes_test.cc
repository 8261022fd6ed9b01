/*
 * Checks the HTML rendering of notes case by case, including raw HTML and unsafe links. Also
 * checks the file reader's inclusive size limit, its refusal of oversized files from their length
 * alone, and its refusal of non-UTF-8 text and of missing files.
 */
#include "tools/quaystep/notes.h"

#include <gtest/gtest.h>

#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

TEST(NotesHtml, RendersCommonMarkWithoutRawHtmlOrUnsafeLinks) {
  struct Case {
    const char* markdown;
    const char* html;
  };
  const Case cases[] = {
      {"", ""},
      {"a & b", "<p>a &amp; b</p>\n"},
      {"## Heading", "<h2>Heading</h2>\n"},
      {"First *release*\nnext line", "<p>First <em>release</em>\nnext line</p>\n"},
      {"a\r\nb\r\n\r\n\r\nc\n", "<p>a\nb</p>\n<p>c</p>\n"},
      {"- one\n- two", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"},
      {"[site](https://example.org/?a=1&b=2)",
       "<p><a href=\"https://example.org/?a=1&amp;b=2\">site</a></p>\n"},
      // The notes are shown inside the application: nothing in them runs.
      {"<script>alert(1)</script>", "<!-- raw HTML omitted -->\n"},
      {"x <b onclick=\"y()\">z</b>",
       "<p>x <!-- raw HTML omitted -->z<!-- raw HTML omitted --></p>\n"},
      {"[site](javascript:alert(1))", "<p><a href=\"\">site</a></p>\n"},
      {"![i](vbscript:x)", "<p><img src=\"\" alt=\"i\" /></p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(notes_to_html(c.markdown), c.html);
  }
}

TEST(NotesFile, TooLongIsRefusedByItsSizeBeforeReading) {
  TempDir dir;
  write_text(dir / "five.md", "12345");
  auto at_limit = read_notes_file(dir / "five.md", 5);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(*at_limit, "12345");
  auto past_limit = read_notes_file(dir / "five.md", 4);
  ASSERT_FALSE(past_limit);
  EXPECT_EQ(past_limit.error(), "the notes " + (dir / "five.md").string() +
                                    " are 5 bytes, more than the 4 bytes a feed may hold");

  // A sparse 60 MB file: refused from its length, so not read.
  write_text(dir / "huge.md", "");
  // resize_file extends the empty file without writing data. The message quotes all 60000000 bytes
  // against a 10 MiB limit (10 × 1024 × 1024 = 10'485'760), so the refusal came from the file's
  // size.
  fs::resize_file(dir / "huge.md", 60'000'000);
  auto huge = read_notes_file(dir / "huge.md", 10'485'760);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("are 60000000 bytes"), std::string::npos) << huge.error();

  // A lone 0xE9 byte at the end has no continuation bytes, so the text is not valid UTF-8.
  write_text(dir / "latin1.md", "caf\xe9");
  auto latin1 = read_notes_file(dir / "latin1.md", 100);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "notes are not UTF-8: " + (dir / "latin1.md").string());
  // The missing file fails at file_size, before any read.
  EXPECT_FALSE(read_notes_file(dir / "missing.md", 100));
}

}  // namespace
}  // namespace quaystep::tool
