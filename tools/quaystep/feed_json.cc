#include "tools/quaystep/feed_json.h"

#include <cstdio>

namespace quaystep::tool {

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string feed_to_json(const QuaystepAssetFeed& feed) {
  std::string out = "{\n  \"Assets\": [";
  bool first = true;
  for (const QuaystepAsset& a : feed.Assets) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\n";
    out += "      \"PackageId\": " + json_quote(a.PackageId) + ",\n";
    out += "      \"Version\": " + json_quote(a.Version) + ",\n";
    out += "      \"Type\": " + json_quote(a.Type) + ",\n";
    out += "      \"FileName\": " + json_quote(a.FileName) + ",\n";
    out += "      \"SHA1\": " + json_quote(a.SHA1) + ",\n";
    out += "      \"SHA256\": " + json_quote(a.SHA256) + ",\n";
    out += "      \"Size\": " + std::to_string(a.Size) + ",\n";
    out += "      \"NotesMarkdown\": " + json_quote(a.NotesMarkdown) + ",\n";
    out += "      \"NotesHtml\": " + json_quote(a.NotesHtml) + "\n";
    out += "    }";
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::string signed_feed_to_json(const QuaystepAssetFeed& feed, std::string_view expires,
                                std::uint64_t serial) {
  std::string out = feed_to_json(feed);
  out.resize(out.size() - 3);  // "\n}\n"
  return out + ",\n  \"Expires\": " + json_quote(expires) + ",\n  \"Serial\": " +
         std::to_string(serial) + "\n}\n";
}

std::string feed_file_name(std::string_view channel) {
  return "releases." + std::string(channel) + ".json";
}

}  // namespace quaystep::tool
