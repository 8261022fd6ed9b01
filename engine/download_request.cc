// Setting up a request: the libcurl handle, the URL and headers, the proxy,
// the trusted roots and TLS checks, the limits on protocols and redirects.
#include <climits>
#include <mutex>

#include "base/misc.h"
#include "base/text.h"
#include "engine/download_proxy.h"
#include "engine/download_settings.h"
#include "engine/download_transfer.h"

namespace quaystep::download_detail {
namespace {

// Only these are spoken, for the first request and for every redirect; a
// file:, ftp: or any other URL fails before anything is read.
constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 10;
// libcurl reads 0 as "its default of 300 s", so "no connect time limit" has
// to be spelt as the largest value it accepts (about 24 days).
constexpr long kNoConnectTimeoutMs = INT_MAX;
// Keep-alive probes after 30 s of quiet, then every 15 s: with the kernel's
// 9 unanswered probes a vanished peer is noticed after 165 s, before the
// stall limit.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 15;

// `url` as an error text shows it: without a user name and password, which
// an update URL may carry and which have no business in a message that
// travels on to the user and the logs.
std::string url_for_message(const char* url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  char* text = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return "(unreadable URL)";  // not reached for a URL libcurl has requested
  }
  std::string out(text);
  curl_free(text);
  return out;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_crypto_once();  // before libcurl initialises the crypto library itself
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Never destroyed: a process may end (exit) while other threads download.
const std::string& user_agent() {
  static const std::string* const agent = new std::string(
      std::string("quaystep (libcurl/") + curl_version_info(CURLVERSION_NOW)->version + ")");
  return *agent;
}

// RFC 9110 token characters.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A field value may hold anything but control characters (tab aside), so a
// caller's value can never smuggle in another header line.
bool is_field_value(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<std::unique_ptr<curl_slist, ListDeleter>> header_list(const HttpHeaders& headers) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_field_value(value)) {
      return fail(http_error("invalid header: " + debug_quote(name)));
    }
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return fail(http_error("out of memory"));
    list.release();
    list.reset(grown);
  }
  return list;
}

}  // namespace

Error http_error(std::string message) {
  return Error::network(NetworkError::http(std::move(message)));
}

Request::Request() {
  init_curl_once();
  easy_.reset(curl_easy_init());
}

Result<void> Request::open(std::string_view url_text, const HttpHeaders& headers,
                           Transfer& transfer) {
  if (url_text.find('\0') != std::string_view::npos) return fail(http_error("invalid URL"));
  url_.reset(curl_url());
  if (!url_ || !easy_) return fail(http_error("cannot create an HTTP client"));
  // No scheme guessing: "host/path" is not a URL here.
  const CURLUcode parsed = curl_url_set(url_.get(), CURLUPART_URL,
                                        std::string(url_text).c_str(), 0);
  if (parsed != CURLUE_OK) {
    return fail(http_error(std::string("invalid URL: ") + curl_url_strerror(parsed)));
  }
  Result<std::unique_ptr<curl_slist, ListDeleter>> list = header_list(headers);
  if (!list) return fail(std::move(list.error()));
  headers_ = std::move(*list);

  CURL* easy = easy_.get();
  requested_ = url_text;
  const ProxyChoice proxy = choose_proxy_from_environment();
  // Not copied: the roots outlive the handle's use (static text, or held here).
  const std::string_view roots = trusted_roots(roots_);
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const bool tls_proxy = ascii_lower(proxy.proxy).starts_with("https://");

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_CURLU, url_.get());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kNoConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_USERAGENT, user_agent().c_str());
  set(CURLOPT_HTTPHEADER, headers_.get());
  // An explicit (possibly empty) proxy and exclusion list keep libcurl from
  // consulting the environment by its own, different, order of precedence.
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Built-in roots only: clearing the paths also drops libcurl's default
  // bundle location, so no file of the system store is read.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  if (tls_proxy) set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_XFERINFOFUNCTION, &watch_transfer);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  if (code != CURLE_OK) return fail(http_error(curl_easy_strerror(code)));
  return {};
}

std::string Request::describe(CURLcode code) const {
  std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  // What the TLS library reports when the first bytes back are not a TLS
  // record, nearly always an https:// URL for a port that speaks plain
  // HTTP; its own words do not say so.
  if (code == CURLE_SSL_CONNECT_ERROR && text.find("wrong version number") != std::string::npos) {
    text += " (the server seems to speak plain HTTP on that port: use http:// or the TLS port)";
  }
  return text;
}

Error Request::status_error(long status) const {
  char* answered = nullptr;
  long redirects = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &answered);
  curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  std::string message = "http status: " + std::to_string(status);
  if (answered != nullptr) message += " for " + url_for_message(answered);
  if (redirects > 0) message += " (redirected from " + url_for_message(requested_.c_str()) + ")";
  return Error::network(NetworkError::http(std::move(message), static_cast<int>(status)));
}

}  // namespace quaystep::download_detail
