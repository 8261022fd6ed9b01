/*
 * Turns release notes from Markdown into HTML with cmark and reads a notes file under a byte
 * limit. The size is checked from the file's metadata before any read, and the text is checked for
 * valid UTF-8 after it.
 */
#include "tools/quaystep/notes.h"

#include <cmark.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "release/atomic_file.h"

namespace quaystep::tool {
namespace fs = std::filesystem;

std::string notes_to_html(std::string_view markdown) {
  // CMARK_OPT_DEFAULT is the safe mode: without CMARK_OPT_UNSAFE, raw HTML
  // becomes a comment and unsafe link targets become empty.
  std::unique_ptr<char, decltype(&std::free)> html(
      cmark_markdown_to_html(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT), &std::free);
  // cmark returns a buffer from malloc, which the unique_ptr frees with std::free; a null result
  // gives an empty string.
  return html ? std::string(html.get()) : std::string();
}

std::expected<std::string, std::string> read_notes_file(const fs::path& path,
                                                        std::uint64_t max_bytes) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected("cannot read " + display_path(path) + ": " + ec.message());
  // The limit is inclusive: a 5-byte file passes with max_bytes 5 and is refused with 4.
  if (size > max_bytes) {
    return std::unexpected("the notes " + display_path(path) + " are " + std::to_string(size) +
                           " bytes, more than the " + std::to_string(max_bytes) +
                           " bytes a feed may hold");
  }
  auto text = release::read_whole_file(path);
  if (!text) return std::unexpected(text.error().message);
  // Checked only after the whole file is read, on the bytes read rather than on the size.
  if (!is_valid_utf8(*text)) return std::unexpected("notes are not UTF-8: " + display_path(path));
  return std::move(*text);
}

}  // namespace quaystep::tool
