// Fuzz target for the release feed reader: any bytes as feed text. A feed
// that reads must read again, unchanged, from a plain JSON rendering of what
// was read; read in place (FeedDocument), the text must give the same assets
// or the same error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "format/feed.h"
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

// FeedDocument's reading of `text` against read_feed's `feed`.
void check_in_place(std::string_view text,
                    const quaystep::Result<quaystep::QuaystepAssetFeed>& feed) {
  quaystep::FeedDocument document{quaystep::ReceivedText(text)};
  std::vector<quaystep::QuaystepAsset> shown;
  std::vector<std::string_view> json;
  auto count = document.read([&](std::size_t index, const quaystep::AssetView& asset) {
    if (index == 0) {
      shown.clear();
      json.clear();
    }
    shown.push_back(asset.to_asset());
    json.push_back(asset.json);
  });
  FUZZ_CHECK(count.has_value() == feed.has_value());
  if (!feed) {
    FUZZ_CHECK(count.error().to_string() == feed.error().to_string());
    return;
  }
  FUZZ_CHECK(*count <= shown.size() || *count == 0);
  shown.resize(*count);
  FUZZ_CHECK(shown == feed->Assets);
  for (std::size_t i = 0; i < *count; ++i) {
    auto made = document.make_asset(i, json[i]);
    FUZZ_CHECK(made && *made == feed->Assets[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto feed = quaystep::read_feed(text);
  check_in_place(text, feed);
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
