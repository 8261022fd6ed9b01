// Fuzz target for the manifest reader: any bytes as manifest XML. A manifest
// that reads must read again, unchanged, from a plain XML rendering of what
// was read, which pins that text split by expat (entity references, line
// ends, CDATA) reaches its field whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/manifest_reader.h"
#include "format/semver.h"
#include "fuzz/check.h"

namespace {

bool is_xml_whitespace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// `text` as the content of an element. Text of whitespace alone would be
// ignored as such, so it goes into a CDATA section, which is a piece in any
// case; a carriage return is a reference, as the parser turns a literal one
// into a line feed.
std::string xml_content(std::string_view text) {
  if (is_xml_whitespace(text) && text.find('\r') == std::string_view::npos) {
    return "<![CDATA[" + std::string(text) + "]]>";
  }
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

void add_element(std::string& out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out += "<" + std::string(name) + ">" + xml_content(text) + "</" + std::string(name) + ">\n";
}

std::string render(const quaystep::Manifest& m) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package><metadata>\n";
  add_element(out, "id", m.id);
  add_element(out, "version", quaystep::to_string(m.version));
  add_element(out, "title", m.title);
  add_element(out, "authors", m.authors);
  add_element(out, "description", m.description);
  add_element(out, "machineArchitecture", m.machineArchitecture);
  add_element(out, "runtimeDependencies", m.runtimeDependencies);
  add_element(out, "mainExe", m.mainExe);
  add_element(out, "os", m.os);
  add_element(out, "osMinVersion", m.osMinVersion);
  add_element(out, "channel", m.channel);
  add_element(out, "shortcutLocations", m.shortcutLocations);
  add_element(out, "shortcutAmuid", m.shortcutAmuid);
  add_element(out, "releaseNotes", m.releaseNotes);
  add_element(out, "releaseNotesHtml", m.releaseNotesHtml);
  add_element(out, "splashProgressColor", m.splashProgressColor);
  return out + "</metadata></package>\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = quaystep::read_manifest_from_string(text);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().to_string().empty());
    return 0;
  }
  FUZZ_CHECK(!manifest->id.empty());
  FUZZ_CHECK(!manifest->title.empty());
  FUZZ_CHECK(manifest->version != quaystep::Version{});
  auto again = quaystep::read_manifest_from_string(render(*manifest));
  FUZZ_CHECK(again && *again == *manifest);
  return 0;
}
