// engine/download_proxy.h
//
// Chooses the proxy for downloads from the process environment: the first of
// ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that
// is set and reads as a proxy URL, used for every request whatever its
// scheme; and the hosts that bypass it, from NO_PROXY or, when that is unset,
// no_proxy. Pure functions over an environment lookup; safe from any thread
// as long as nothing changes the environment meanwhile.
#ifndef ENGINE_DOWNLOAD_PROXY_H_
#define ENGINE_DOWNLOAD_PROXY_H_

#include <functional>
#include <string>
#include <string_view>

namespace quaystep {

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // comma-separated exclusions, as the variable holds them
  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// Gives the variable's value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// True when `value` is a usable proxy URL: an optional scheme among http,
// https, socks5 and socks5h (none means http), then a non-empty host, an
// optional port of 1 to 65535 and nothing but an optional "/" after it.
bool is_proxy_url(std::string_view value);

ProxyChoice choose_proxy(const EnvLookup& lookup);
ProxyChoice choose_proxy_from_environment();  // uses getenv

}  // namespace quaystep

#endif  // ENGINE_DOWNLOAD_PROXY_H_
