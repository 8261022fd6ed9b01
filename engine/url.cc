// Serializing and the API getters of Url (URL Standard 4.5 and 6.1).
#include "engine/url.h"

#include "base/text.h"
#include "engine/url_percent.h"
#include "engine/url_scheme.h"

namespace quaystep {

bool Url::is_special() const noexcept { return url_detail::is_special_scheme(scheme_); }

// Userinfo and host are written only when there is a host; with a null host, a path whose first
// segment is empty gets "/." before it.
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::Null) {
    out += "//";
    // Userinfo appears when either part is non-empty, so an empty username with password "p" gives
    // ":p@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!has_opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

std::string Url::hostname() const { return host_; }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (has_opaque_path_) return opaque_path_;
  std::string out;
  // Each segment gets its own leading slash: segments {"a", "b"} give "/a/b", and an empty list
  // gives "".
  for (const std::string& segment : path_) out += "/" + segment;
  return out;
}

std::string Url::search() const {
  // An empty query gives "" here, although href() still writes a lone "?".
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the URL in its path, when that is an
    // http(s) URL.
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss")
    return scheme_ + "://" + host();
  return "null";  // opaque, file included
}

void Url::set_query(std::string_view value) {
  if (value.empty()) {
    query_.reset();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  std::string cleaned;
  cleaned.reserve(value.size());
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Bytes that are not well-formed UTF-8 become replacement characters before encoding.
  if (!is_valid_utf8(cleaned)) cleaned = utf8_lossy(cleaned);
  std::string encoded;
  url_detail::percent_encode_append(
      encoded, cleaned,
      is_special() ? url_detail::EncodeSet::SpecialQuery : url_detail::EncodeSet::Query);
  query_ = std::move(encoded);
}

}  // namespace quaystep
