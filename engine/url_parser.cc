// The basic URL parser of the URL Standard (4.4), without state override:
// one member function per state, in the standard's order. The parser walks
// UTF-8 bytes rather than code points; every state decision is about ASCII,
// and bytes above 0x7F are percent-encoded one by one, which gives the same
// result as encoding whole code points.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/url.h"
#include "engine/url_host.h"
#include "engine/url_percent.h"
#include "engine/url_scheme.h"

namespace quaystep {

using url_detail::EncodeSet;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_digit;

namespace {

// -1 cannot clash with any byte, since c() returns bytes as 0 to 255.
constexpr int kEof = -1;
constexpr std::uint32_t kMaxPort = 65535;

// Accepts "C:" and "C|"; the normalized form below takes only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The drive letter must stand alone or be followed by '/', '\\', '?' or '#': "C:/x" matches and
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot_segment(std::string_view s) {
  // Percent-encoded dots count and are compared without case, so "%2E" is a single dot.
  return s == "." || ascii_iequals(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, then every tab and
// newline; bytes that are not UTF-8 become U+FFFD first.
std::string clean_input(std::string_view raw) {
  // Holds the replaced text while raw views it, so it must outlive raw.
  std::string lossy;
  if (!is_valid_utf8(raw)) {
    lossy = utf8_lossy(raw);
    raw = lossy;
  }
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

}  // namespace

// Used once per parse. run() calls one state method per byte and advances the pointer after each
// call. A state that backs up makes the next state see the same byte again, and parsing state
// lives in the members below.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, std::string> run() {
    const auto end = static_cast<std::ptrdiff_t>(input_.size());
    // The state at pointer == end runs with c() == kEof. If that state backs up, the increment
    // brings the pointer back to the end, so the next state also sees kEof; parsing ends only when
    // a state leaves the pointer at or past the end.
    for (pointer_ = 0;; ++pointer_) {
      if (const char* failure = step()) return std::unexpected(failure);
      if (pointer_ >= end) return std::move(url_);
    }
  }

 private:
  // Each state returns nullptr to go on, or the failure's description.
  using Failure = const char*;

  enum class State : std::uint8_t {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  Failure step() {
    switch (state_) {
      case State::SchemeStart: return scheme_start();
      case State::Scheme: return scheme();
      case State::NoScheme: return no_scheme();
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority();
      case State::PathOrAuthority: return path_or_authority();
      case State::Relative: return relative();
      case State::RelativeSlash: return relative_slash();
      case State::SpecialAuthoritySlashes: return special_authority_slashes();
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes();
      case State::Authority: return authority();
      case State::Host: return host();
      case State::Port: return port();
      case State::File: return file();
      case State::FileSlash: return file_slash();
      case State::FileHost: return file_host();
      case State::PathStart: return path_start();
      case State::Path: return path();
      case State::OpaquePath: return opaque_path();
      case State::Query: return query();
      case State::Fragment: return fragment();
    }
    return nullptr;  // not reached while every state has a case
  }

  // The code point at the pointer, kEof past the end (and, defensively,
  // before the start, where a state may leave the pointer for one moment).
  int c() const {
    return pointer_ >= 0 && pointer_ < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
               : kEof;
  }
  // The input after the pointer.
  std::string_view remaining() const {
    // Empty when the pointer is on the last byte or past it.
    const std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // The input from the pointer on.
  std::string_view rest() const {
    // A negative pointer reads as the start.
    const std::size_t at = static_cast<std::size_t>(std::max<std::ptrdiff_t>(pointer_, 0));
    return at < input_.size() ? std::string_view(input_).substr(at) : std::string_view();
  }
  bool special() const { return url_detail::is_special_scheme(url_.scheme_); }
  // A backslash counts as a slash only for special schemes.
  bool is_slash() const { return c() == '/' || (special() && c() == '\\'); }
  bool base_is_file() const { return base_ != nullptr && base_->scheme_ == "file"; }
  // Because run() increments after each step, the next state handles the current byte.
  void back_up() { --pointer_; }

  void set_host(url_detail::ParsedHost host) {
    // An empty serialization, such as a cleared "localhost" or an empty opaque host, is recorded
    // as HostKind::Empty.
    url_.host_kind_ = host.serialized.empty() ? HostKind::Empty : host.kind;
    url_.host_ = std::move(host.serialized);
  }
  void set_empty_host() {
    url_.host_kind_ = HostKind::Empty;
    url_.host_.clear();
  }
  // Requires a non-null base.
  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void start_query() {
    // Present but empty, so "x?" differs from "x"; it replaces any query copied from the base.
    url_.query_.emplace();
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment_.emplace();
    state_ = State::Fragment;
  }

  // URL Standard 4.1, shorten a URL's path: a file URL keeps a lone drive
  // letter.
  void shorten_path() {
    std::vector<std::string>& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    // An empty path stays empty.
    if (!path.empty()) path.pop_back();
  }

  Failure scheme_start() {
    if (is_ascii_alpha(c())) {
      buffer_ += url_detail::ascii_lower_char(static_cast<char>(c()));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      back_up();
    }
    return nullptr;
  }

  Failure scheme() {
    const int ch = c();
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_ += url_detail::ascii_lower_char(static_cast<char>(ch));
      return nullptr;
    }
    if (ch != ':') {
      // Not a scheme after all: start over as a relative reference.
      buffer_.clear();
      state_ = State::NoScheme;
      // Set to -1 so that run()'s increment restarts at byte 0.
      pointer_ = -1;
      return nullptr;
    }
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme_ == "file") {
      state_ = State::File;
    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      // Any other non-special scheme, such as "mailto:x", takes an opaque path.
      url_.has_opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return nullptr;
  }

  Failure no_scheme() {
    if (base_ == nullptr) return "relative URL without a base";
    // Against a base with an opaque path only a fragment-only reference can resolve.
    if (base_->has_opaque_path_ && c() != '#')
      return "relative URL against a base with an opaque path";
    if (base_->has_opaque_path_) {
      url_.scheme_ = base_->scheme_;
      url_.has_opaque_path_ = true;
      url_.opaque_path_ = base_->opaque_path_;
      url_.query_ = base_->query_;
      start_fragment();
    } else {
      state_ = base_->scheme_ == "file" ? State::File : State::Relative;
      back_up();
    }
    return nullptr;
  }

  Failure special_relative_or_authority() {
    if (c() == '/' && remaining().starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      // Skips the first slash; the increment in run() moves past the second.
      ++pointer_;
    } else {
      state_ = State::Relative;
      back_up();
    }
    return nullptr;
  }

  Failure path_or_authority() {
    if (c() == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      back_up();
    }
    return nullptr;
  }

  Failure relative() {
    url_.scheme_ = base_->scheme_;
    if (is_slash()) {
      state_ = State::RelativeSlash;
      return nullptr;
    }
    copy_base_authority();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c() == '?') {
      start_query();
    } else if (c() == '#') {
      start_fragment();
    } else if (c() != kEof) {
      // Any other byte starts a relative path: base "/a/b" with input "c" drops the query and the
      // last segment and becomes "/a/c".
      url_.query_.reset();
      shorten_path();
      state_ = State::Path;
      back_up();
    }
    return nullptr;
  }

  Failure relative_slash() {
    if (special() && (c() == '/' || c() == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c() == '/') {
      state_ = State::Authority;
    } else {
      // "/x" keeps the base's authority and replaces the path.
      copy_base_authority();
      state_ = State::Path;
      back_up();
    }
    return nullptr;
  }

  Failure special_authority_slashes() {
    if (c() == '/' && remaining().starts_with('/')) {
      ++pointer_;
    } else {
      // Missing slashes are tolerated; the next state sees this byte again.
      back_up();
    }
    state_ = State::SpecialAuthorityIgnoreSlashes;
    return nullptr;
  }

  Failure special_authority_ignore_slashes() {
    // Any run of slashes and backslashes is skipped.
    if (c() != '/' && c() != '\\') {
      state_ = State::Authority;
      back_up();
    }
    return nullptr;
  }

  Failure authority() {
    const int ch = c();
    if (ch == '@') {
      // A later '@' means the earlier one belonged to the userinfo; it is re-added as "%40", so
      // "a@b@h" gives username "a%40b".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // Only the first ':' across all '@' sections splits username from password; later ones are
        // encoded into the password.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
        url_detail::percent_encode_append(target, std::string_view(&b, 1), EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ch == kEof || is_slash() || ch == '?' || ch == '#') {
      if (at_sign_seen_ && buffer_.empty()) return "empty host";
      // Moves back by the buffered length plus one, so the increment lands on the first byte after
      // the last '@' and Host reads those bytes again.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += static_cast<char>(ch);
    }
    return nullptr;
  }

  Failure host() {
    const int ch = c();
    // A ':' inside brackets belongs to an IPv6 address.
    if (ch == ':' && !inside_brackets_) {
      if (buffer_.empty()) return "empty host";
      auto parsed = url_detail::parse_host(buffer_, !special());
      if (!parsed) return host_failure(parsed.error());
      set_host(std::move(*parsed));
      buffer_.clear();
      state_ = State::Port;
    } else if (ch == kEof || is_slash() || ch == '?' || ch == '#') {
      back_up();
      // Only special schemes refuse an empty host; for others an empty opaque host becomes
      // HostKind::Empty.
      if (special() && buffer_.empty()) return "empty host";
      auto parsed = url_detail::parse_host(buffer_, !special());
      if (!parsed) return host_failure(parsed.error());
      set_host(std::move(*parsed));
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(ch);
    }
    return nullptr;
  }

  // Host failures come back as std::string; states report const char*, so
  // the text is kept in the parser until run() returns it.
  Failure host_failure(std::string message) {
    // The pointer stays valid until the parser is destroyed, and run() copies it into its
    // std::string error before returning.
    failure_text_ = std::move(message);
    return failure_text_.c_str();
  }

  Failure port() {
    const int ch = c();
    if (is_ascii_digit(ch)) {
      buffer_ += static_cast<char>(ch);
      return nullptr;
    }
    // Any other byte, as in "h:8a", fails.
    if (ch != kEof && !is_slash() && ch != '?' && ch != '#') return "invalid port number";
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char digit : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        // Checking after each digit keeps value small, so long digit runs cannot overflow.
        if (value > kMaxPort) return "invalid port number";
      }
      if (url_detail::default_port(url_.scheme_) == value) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(value);
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    back_up();
    return nullptr;
  }

  Failure file() {
    url_.scheme_ = "file";
    set_empty_host();
    if (c() == '/' || c() == '\\') {
      state_ = State::FileSlash;
    } else if (base_is_file()) {
      url_.host_kind_ = base_->host_kind_;
      url_.host_ = base_->host_;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c() == '?') {
        start_query();
      } else if (c() == '#') {
        start_fragment();
      } else if (c() != kEof) {
        url_.query_.reset();
        // A new drive letter replaces the base path: base "/C:/a" with input "D:/b" clears it.
        // Otherwise the last segment goes.
        if (!starts_with_windows_drive_letter(rest())) {
          shorten_path();
        } else {
          url_.path_.clear();
        }
        state_ = State::Path;
        back_up();
      }
    } else {
      state_ = State::Path;
      back_up();
    }
    return nullptr;
  }

  Failure file_slash() {
    if (c() == '/' || c() == '\\') {
      state_ = State::FileHost;
      return nullptr;
    }
    if (base_is_file()) {
      url_.host_kind_ = base_->host_kind_;
      url_.host_ = base_->host_;
      // Base "/C:/a/b" with input "/x" keeps C: and becomes "/C:/x", unless the input has its own
      // drive letter.
      if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
          is_normalized_windows_drive_letter(base_->path_[0]))
        url_.path_.push_back(base_->path_[0]);
    }
    state_ = State::Path;
    back_up();
    return nullptr;
  }

  Failure file_host() {
    const int ch = c();
    if (ch != kEof && ch != '/' && ch != '\\' && ch != '?' && ch != '#') {
      buffer_ += static_cast<char>(ch);
      return nullptr;
    }
    back_up();
    // The buffer is kept; after the back up the path state appends the terminator's segment logic
    // to it, pushing "C:" first.
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter is the first path segment; the
      // path state picks up the buffer as it is.
      state_ = State::Path;
    } else if (buffer_.empty()) {
      set_empty_host();
      state_ = State::PathStart;
    } else {
      auto parsed = url_detail::parse_host(buffer_, false);
      if (!parsed) return host_failure(parsed.error());
      // "localhost" becomes the empty host.
      if (parsed->serialized == "localhost") parsed->serialized.clear();
      set_host(std::move(*parsed));
      buffer_.clear();
      state_ = State::PathStart;
    }
    return nullptr;
  }

  Failure path_start() {
    if (special()) {
      state_ = State::Path;
      // For special schemes the first slash or backslash is consumed here; other bytes are re-read
      // by Path.
      if (c() != '/' && c() != '\\') back_up();
    } else if (c() == '?') {
      start_query();
    } else if (c() == '#') {
      start_fragment();
    } else if (c() != kEof) {
      state_ = State::Path;
      if (c() != '/') back_up();
    }
    return nullptr;
  }

  Failure path() {
    const int ch = c();
    if (ch != kEof && !is_slash() && ch != '?' && ch != '#') {
      const char byte = static_cast<char>(ch);
      url_detail::percent_encode_append(buffer_, std::string_view(&byte, 1), EncodeSet::Path);
      return nullptr;
    }
    // A dot-dot segment removes the last segment; when it ends the input or comes before '?' or
    // '#', an empty segment is added, so "/a/b/.." gives "/a/".
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!is_slash()) url_.path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!is_slash()) url_.path_.emplace_back();
    } else {
      // "C|" is normalized to "C:" only as the first segment of a file URL.
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
        buffer_[1] = ':';
      url_.path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    // At the end the state stays Path, and run() stops.
    if (ch == '?') start_query();
    if (ch == '#') start_fragment();
    return nullptr;
  }

  Failure opaque_path() {
    const int ch = c();
    if (ch == '?') {
      start_query();
    } else if (ch == '#') {
      start_fragment();
    } else if (ch == ' ') {
      // A space right before the query or fragment is encoded, so that
      // reparsing the serialization cannot lose it.
      const std::string_view after = remaining();
      url_.opaque_path_ += after.starts_with('?') || after.starts_with('#') ? "%20" : " ";
    } else if (ch != kEof) {
      const char byte = static_cast<char>(ch);
      // Other bytes are only C0-control encoded; nothing is split into segments.
      url_detail::percent_encode_append(url_.opaque_path_, std::string_view(&byte, 1),
                                        EncodeSet::C0Control);
    }
    return nullptr;
  }

  // Takes everything up to '#' (or the end) at once.
  Failure query() {
    const std::string_view text = rest();
    // Without '#', find gives npos and the whole rest is taken.
    const std::size_t length = std::min(text.find('#'), text.size());
    const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
    url_detail::percent_encode_append(*url_.query_, text.substr(0, length), set);
    // Leaves the pointer on '#' or at the end; the increment then moves past the '#'.
    pointer_ += static_cast<std::ptrdiff_t>(length);
    if (c() == '#') start_fragment();
    return nullptr;
  }

  // Takes the rest of the input at once.
  Failure fragment() {
    const std::string_view text = rest();
    url_detail::percent_encode_append(*url_.fragment_, text, EncodeSet::Fragment);
    // Leaves the pointer at the end, so run() returns.
    pointer_ += static_cast<std::ptrdiff_t>(text.size());
    return nullptr;
  }

  const std::string input_;
  const Url* const base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  // Stays set across every '@' in the authority.
  bool at_sign_seen_ = false;
  // Tracks brackets so that ':' in an IPv6 literal is not read as a port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Keeps a host failure's text alive behind the returned pointer.
  std::string failure_text_;
};

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  // Each call cleans the input and uses a fresh parser.
  return UrlParser(clean_input(input), base).run();
}

}  // namespace quaystep
