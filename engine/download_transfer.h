// engine/download_transfer.h
//
// What the download module's two kinds of transfer (a text, a file) share:
// the request, which owns the libcurl handle and everything it points to,
// and the base of a transfer, which receives the response's head and body
// through libcurl's callbacks and watches for a stall. Internal to the
// download module (engine/download.h is its interface). One request and one
// transfer per call, on that call's thread.
#ifndef ENGINE_DOWNLOAD_TRANSFER_H_
#define ENGINE_DOWNLOAD_TRANSFER_H_

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/exit_gate.h"
#include "engine/download.h"
#include "engine/download_settings.h"

namespace quaystep::download_detail {

class Transfer;

// A failure of the request or its transfer (Network / Http).
Error http_error(std::string message);

inline bool is_error_status(long status) { return status >= 400 && status <= 599; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One GET: the libcurl handle with its URL, header list, trusted roots and
// error text. libcurl and the TLS library under it tear their state down
// when the process exits, so a request holds an ExitGuard from before it
// first touches libcurl until its last libcurl object is gone. Neither
// copied nor moved: the handle points into it.
class Request {
 public:
  Request();  // takes the guard, then readies libcurl and creates the handle
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Sets everything common to both kinds of transfer: `url` (only http and
  // https, for it and every redirect), `headers`, the proxy from the
  // environment, the built-in roots, the callbacks into `transfer`.
  [[nodiscard]] Result<void> open(std::string_view url, const HttpHeaders& headers,
                                  Transfer& transfer);

  CURL* easy() const { return easy_.get(); }
  CURLcode perform() { return curl_easy_perform(easy_.get()); }

  // What went wrong, in libcurl's most specific words.
  std::string describe(CURLcode code) const;

  // "http status: N for URL", naming the URL that answered so: a feed and
  // its packages share a base, and the status alone does not tell which
  // file, or which host at the end of redirects, is missing. The status
  // travels as a value as well.
  Error status_error(long status) const;

 private:
  // Declared first: taken before anything below exists, given back after
  // all of it is gone.
  const ExitGuard guard_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLU, UrlDeleter> url_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  std::string roots_;  // see trusted_roots() in engine/download_settings.h
  std::string requested_;  // the URL as asked for, before any redirect
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

// When a transfer has received nothing for the stall limit.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  void bytes_arrived() { last_byte_ = Clock::now(); }

  // Called with the count of body bytes received so far (redirect bodies
  // included): the failure once nothing came for the limit.
  std::optional<Error> check(curl_off_t received);

 private:
  const std::chrono::milliseconds limit_ = stall_limit();
  Clock::time_point last_byte_ = Clock::now();
  curl_off_t received_ = 0;
};

// State shared by both kinds of transfer: the request, the head of the
// response being received, and a failure raised by a callback, which stops
// the transfer.
class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  virtual ~Transfer() = default;

  // Declared first, so its guard covers the whole transfer.
  Request request;
  std::optional<Error> failure;
  bool final_head_seen = false;
  std::vector<std::pair<std::string, std::string>> head;  // of the current response
  StallWatch stall;

  const std::string* header(std::string_view name) const;

  // The head of the response that will be delivered (not a redirect being
  // followed, not an informational one) is complete. False stops.
  virtual bool on_final_head(long status) = 0;
  virtual bool on_body(const char* data, std::size_t size) = 0;
};

// libcurl's callbacks; `user` is the Transfer.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user);
std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user);
int watch_transfer(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);

}  // namespace quaystep::download_detail

#endif  // ENGINE_DOWNLOAD_TRANSFER_H_
