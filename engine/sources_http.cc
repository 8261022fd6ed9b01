// HttpSource: feeds and packages from an update server.
#include <utility>

#include "engine/download.h"
#include "format/feed.h"
#include "base/log.h"
#include "format/semver.h"
#include "engine/sources.h"
#include "base/text.h"
#include "engine/url.h"

namespace quaystep {
namespace {

constexpr const char* kLogTarget = "quaystep::sources::http";

Error url_error(std::string message) {
  return Error::network(NetworkError::url(std::move(message)));
}

// An update URL written without its scheme ("example.com/app",
// "localhost:8080/app") reads as a relative URL, or as one whose scheme is
// the host name; the parser's words for either do not point at the fix.
Error not_a_server_url(std::string_view base_url) {
  return url_error("the update URL must start with http:// or https:// (it is " +
                   debug_quote(base_url) + ")");
}

// The base with exactly one '/' at the end, so that a file name always
// becomes a new last path segment instead of replacing the last one.
Result<Url> normalized_base(std::string_view base_url) {
  std::string text(base_url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  text += '/';
  std::expected<Url, std::string> base = parse_url(text);
  if (!base && base.error() == "relative URL without a base") {
    return fail(not_a_server_url(base_url));
  }
  if (!base) return fail(url_error(std::move(base.error())));
  return std::move(*base);
}

Result<Url> resolve_url(std::string_view base_url, std::string_view file_name) {
  Result<Url> base = normalized_base(base_url);
  if (!base) return fail(std::move(base.error()));
  std::expected<Url, std::string> resolved = parse_url(file_name, &*base);
  if (!resolved && base->has_opaque_path()) return fail(not_a_server_url(base_url));
  if (!resolved) return fail(url_error(std::move(resolved.error())));
  return std::move(*resolved);
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `text` before a ':' would be read as a URL scheme.
bool is_scheme_like(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return false;
  for (const char c : text) {
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string file_name_as_segment(std::string_view file_name) {
  // The URL parser gives these characters a meaning or drops them: '%'
  // starts an escape, '?' and '#' end the path, a backslash separates segments
  // like '/', tabs and newlines vanish, and leading or trailing spaces and
  // controls are trimmed. Everything else it encodes by itself if needed.
  const std::size_t colon = file_name.find(':');
  const bool scheme_colon = colon != std::string_view::npos &&
                            is_scheme_like(file_name.substr(0, colon));
  std::string out;
  out.reserve(file_name.size());
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(file_name[i]);
    const bool escape = byte == '%' || byte == '?' || byte == '#' || byte == '\\' ||
                        byte <= 0x20 || byte == 0x7F || (scheme_colon && i == colon);
    if (!escape) {
      out += static_cast<char>(byte);
      continue;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

Result<std::string> HttpSource::package_url(std::string_view file_name) const {
  // A name with a '/' is a path or URL of its own and resolves as such.
  if (file_name.find('/') != std::string_view::npos) return resolve(file_name);
  return resolve(file_name_as_segment(file_name));
}

Result<std::string> HttpSource::resolve(std::string_view file_name) const {
  Result<Url> url = resolve_url(base_url_, file_name);
  if (!url) return fail(std::move(url.error()));
  return url->href();
}

Result<QuaystepAssetFeed> HttpSource::get_release_feed(std::string_view channel,
                                                       const Manifest& app,
                                                       std::string_view staged_user_id) const {
  Result<std::string> text = get_release_file(channel, app, staged_user_id, "");
  if (!text) return fail(std::move(text.error()));
  return read_feed_text(std::move(*text));
}

Result<std::string> HttpSource::get_release_file(std::string_view channel, const Manifest& app,
                                                 std::string_view staged_user_id,
                                                 std::string_view suffix,
                                                 std::size_t max_bytes) const {
  Result<std::string> url = release_file_url(channel, app, staged_user_id, suffix);
  if (!url) return fail(std::move(url.error()));
  return download_url_as_string_with_headers(*url, {}, max_bytes);
}

Result<std::string> HttpSource::release_file_url(std::string_view channel, const Manifest& app,
                                                 std::string_view staged_user_id,
                                                 std::string_view suffix,
                                                 std::string* location) const {
  const std::string file_name = "releases." + std::string(channel) + ".json" + std::string(suffix);
  Result<Url> url = resolve_url(base_url_, file_name);
  if (!url) return fail(std::move(url.error()));
  // '&', '=' and '+' inside the values go out as they are: the server reads
  // "1.2.3+build" as written.
  if (location != nullptr) *location = url->origin() + url->pathname();
  url->set_query("localVersion=" + to_string(app.version) + "&id=" + app.id +
                 "&stagingId=" + std::string(staged_user_id));
  const std::string href = url->href();
  QLOG_INFO(kLogTarget, (suffix.empty() ? "Downloading releases for channel "
                                        : "Downloading the release feed's " + std::string(suffix) +
                                              " for channel ") +
                            std::string(channel) + " from: " + href);
  return href;
}

Result<FeedDocument> HttpSource::get_release_feed_document(
    std::string_view channel, const Manifest& app, std::string_view staged_user_id) const {
  Result<std::string> url = release_file_url(channel, app, staged_user_id, "");
  if (!url) return fail(std::move(url.error()));
  Result<ReceivedText> text = download_url_as_received_text(*url, {});
  if (!text) return fail(std::move(text.error()));
  return FeedDocument(std::move(*text));
}

Result<std::optional<ChangedFeed>> HttpSource::get_release_feed_if_changed(
    std::string_view channel, const Manifest& app, std::string_view staged_user_id,
    std::string_view held_location, const FileValidators& held) const {
  ChangedFeed feed;
  Result<std::string> url = release_file_url(channel, app, staged_user_id, "", &feed.location);
  if (!url) return fail(std::move(url.error()));
  // A copy kept from another server (the update URL was changed) says
  // nothing about this one's feed; the query's per-install values do not
  // make another file.
  const FileValidators none;
  Result<ChangedText> text = download_url_as_text_if_changed(
      *url, {}, held_location == feed.location ? held : none);
  if (!text) return fail(std::move(text.error()));
  feed.text = std::move(*text);
  return std::optional<ChangedFeed>(std::move(feed));
}

Result<void> HttpSource::download_release_entry(const QuaystepAsset& asset,
                                                const std::filesystem::path& local_file,
                                                std::optional<ProgressSender> progress) const {
  Result<std::string> url = package_url(asset.FileName);
  if (!url) return fail(std::move(url.error()));  // `progress` released unused
  QLOG_INFO(kLogTarget, "About to download from URL '" + *url + "' to file '" +
                            debug_quote_path(local_file) + "'");
  // Never more than the feed says the package holds: a server that sends
  // more is refused at once instead of filling the disk. What a cut
  // transfer received is continued by the next download of the same
  // package (the same URL, size and SHA256).
  return download_url_to_file_resuming(*url, local_file, {asset.Size, asset.SHA256},
                                       std::move(progress));
}

}  // namespace quaystep
