// engine/url.h
//
// Url: a URL parsed and serialized as the WHATWG URL Standard describes
// (4.4 basic URL parser, 4.5 URL serializing, 6 API getters). Update
// sources use it to resolve feed and package file names against the server's
// base URL and to set the feed query.
//
// A Url is a plain value: copy it, move it to another thread; its const
// members may be called from several threads at once. Components are kept
// as the parser left them: already percent-encoded, host serialized.
#ifndef ENGINE_URL_H_
#define ENGINE_URL_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep {

// What the host component holds (URL Standard 3.1). Null: no host at all
// ("sc:x"); Empty: a host that is the empty string ("file:///x").
enum class HostKind : std::uint8_t { Null, Empty, Domain, Ipv4, Ipv6, Opaque };

class Url {
 public:
  // Components.
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  // The host serialized: "example.org", "10.0.0.1", "[::1]"; "" for Null
  // and Empty.
  const std::string& serialized_host() const noexcept { return host_; }
  // Null also when the port equals the scheme's default port.
  std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  // An opaque path is one string ("mailto:a@b"); otherwise the path is a
  // list of segments.
  bool has_opaque_path() const noexcept { return has_opaque_path_; }
  const std::vector<std::string>& path_segments() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  // One of ftp, file, http, https, ws, wss.
  bool is_special() const noexcept;

  // The serialization (URL Standard 4.5), fragment included.
  std::string href() const;

  // The getters of the URL API (URL Standard 6.1).
  std::string protocol() const;  // "https:"
  std::string host() const;      // hostname, then ":port" when there is a port
  std::string hostname() const;
  std::string port() const;      // "" when null
  std::string pathname() const;
  std::string search() const;    // "" or "?..."; "" also for an empty query
  std::string hash() const;      // "" or "#..."; "" also for an empty fragment
  std::string origin() const;    // "null" for an opaque origin

  // Does what the API's search setter does: an empty value makes the query
  // null; otherwise one leading '?' is dropped, tabs and newlines removed,
  // and the rest percent-encoded with the (special-)query percent-encode set
  // becomes the query ("?" alone gives an empty query).
  void set_query(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::Null;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool has_opaque_path_ = false;
  std::string opaque_path_;          // used when has_opaque_path_
  std::vector<std::string> path_;    // used otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser (URL Standard 4.4) without state override: parses
// `input` on its own, or as a reference relative to `base`. The error is a
// short lowercase description such as "relative URL without a base",
// "invalid port number" or "invalid IPv4 address". Input bytes that are not
// well-formed UTF-8 are read as U+FFFD.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input,
                                                        const Url* base = nullptr);

}  // namespace quaystep

#endif  // ENGINE_URL_H_
