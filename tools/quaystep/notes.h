// tools/quaystep/notes.h
//
// Release notes as "quaystep pack" publishes them: the Markdown a developer
// writes, and its HTML form rendered as CommonMark. Each release carries its
// notes once, in its full asset and its manifest. Pure functions apart from
// reading the notes file; safe from any thread.
#ifndef TOOLS_QUAYSTEP_NOTES_H_
#define TOOLS_QUAYSTEP_NOTES_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaystep::tool {

// The HTML of CommonMark `markdown`. Raw HTML in the notes is left out and
// links to unsafe schemes (javascript:, vbscript:, file:, most data:) lose
// their target: the notes are shown inside the application.
std::string notes_to_html(std::string_view markdown);

// The UTF-8 text of the notes file at `path`. A file longer than
// `max_bytes` is refused from its size alone, before it is read.
std::expected<std::string, std::string> read_notes_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_NOTES_H_
