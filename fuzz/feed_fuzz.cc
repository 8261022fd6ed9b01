// Fuzz target for the release feed reader: any bytes as feed text. A feed
// that reads must read again, unchanged, from a plain JSON rendering of what
// was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/feed.h"
#include "fuzz/check.h"

namespace {

// JSON string literal of `text`, which the reader has already checked to be
// well-formed UTF-8.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_asset(const quaystep::QuaystepAsset& asset) {
  return "{\"PackageId\":" + json_string(asset.PackageId) +
         ",\"Version\":" + json_string(asset.Version) + ",\"Type\":" + json_string(asset.Type) +
         ",\"FileName\":" + json_string(asset.FileName) + ",\"SHA1\":" + json_string(asset.SHA1) +
         ",\"SHA256\":" + json_string(asset.SHA256) + ",\"Size\":" + std::to_string(asset.Size) +
         ",\"NotesMarkdown\":" + json_string(asset.NotesMarkdown) +
         ",\"NotesHtml\":" + json_string(asset.NotesHtml) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto feed = quaystep::read_feed(text);
  if (!feed) {
    FUZZ_CHECK(feed.error().kind() == quaystep::ErrorKind::Json);
    FUZZ_CHECK(!feed.error().to_string().empty());
    (void)quaystep::read_asset(text);
    return 0;
  }
  std::string rendered = "{\"Assets\":[";
  for (const quaystep::QuaystepAsset& asset : feed->Assets) {
    const std::string one = json_asset(asset);
    auto again = quaystep::read_asset(one);
    FUZZ_CHECK(again && *again == asset);
    if (rendered.back() != '[') rendered += ',';
    rendered += one;
  }
  rendered += "]}";
  auto again = quaystep::read_feed(rendered);
  FUZZ_CHECK(again && *again == *feed);
  return 0;
}
