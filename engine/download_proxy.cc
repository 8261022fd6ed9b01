/*
 * Picks a proxy from the environment. The first of ALL_PROXY, HTTPS_PROXY and HTTP_PROXY (upper
 * case before lower) whose value passes is_proxy_url becomes the proxy, and NO_PROXY or no_proxy
 * is taken as given. is_proxy_url allows an optional known scheme, drops one trailing slash and
 * any credentials up to the last '@', then checks host and port. choose_proxy reads through a
 * lookup function; choose_proxy_from_environment passes getenv.
 */
#include "engine/download_proxy.h"

#include <array>
#include <cstdlib>

#include "base/text.h"

namespace quaystep {
namespace {

// The order is the precedence: an invalid value is skipped, and the search goes on.
constexpr std::array<const char*, 6> kProxyVariables = {
    "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

bool is_known_proxy_scheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "socks5", "socks5h"}) {
    if (ascii_iequals(scheme, known)) return true;
  }
  return false;
}

bool is_port(std::string_view text) {
  // Five digits at most keep the sum below 100000, so it cannot overflow; "0" and "65536" fail the
  // range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// host, [v6], host:port or [v6]:port.
bool is_host_and_port(std::string_view authority) {
  if (authority.empty()) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // close == 1 is "[]", a bracketed host with nothing inside.
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!is_port(port)) return false;
    }
    return true;
  }
  // "proxy:3128" splits into "proxy" and "3128"; a trailing colon leaves an empty port, which
  // fails.
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!is_port(port)) return false;
  }
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
        c == ']' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_proxy_url(std::string_view value) {
  std::string_view rest = value;
  const std::size_t separator = value.find("://");
  // Without "://" the whole value is the authority, as in "proxy:3128".
  if (separator != std::string_view::npos) {
    if (!is_known_proxy_scheme(value.substr(0, separator))) return false;
    rest = value.substr(separator + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t at = rest.rfind('@');  // credentials stay with the value
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return is_host_and_port(rest);
}

ProxyChoice choose_proxy(const EnvLookup& lookup) {
  ProxyChoice choice;
  for (const char* name : kProxyVariables) {
    const char* value = lookup(name);
    if (value != nullptr && is_proxy_url(value)) {
      choice.proxy = value;
      break;
    }
  }
  // The upper-case name wins even when its value is empty.
  if (const char* value = lookup("NO_PROXY")) {
    choice.no_proxy = value;
  } else if (const char* lower = lookup("no_proxy")) {
    choice.no_proxy = lower;
  }
  return choice;
}

ProxyChoice choose_proxy_from_environment() {
  return choose_proxy([](const char* name) { return std::getenv(name); });
}

}  // namespace quaystep
