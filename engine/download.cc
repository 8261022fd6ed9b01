#include "engine/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <type_traits>

#include <simdjson.h>

#include "engine/download_proxy.h"
#include "engine/download_roots.h"
#include "base/exit_gate.h"
#include "base/misc.h"
#include "base/text.h"

namespace quaystep {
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

Error http_error(std::string message) {
  return Error::network(NetworkError::http(std::move(message)));
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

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

#ifdef QUAYSTEP_TESTING
std::mutex g_extra_roots_mutex;
std::string& g_extra_roots = *new std::string;  // read by downloads until the process is gone
std::atomic<std::chrono::milliseconds::rep> g_stall_limit_ms{
    std::chrono::milliseconds(kStallLimit).count()};
#endif

std::chrono::milliseconds stall_limit() {
#ifdef QUAYSTEP_TESTING
  return std::chrono::milliseconds(g_stall_limit_ms.load(std::memory_order_relaxed));
#else
  return kStallLimit;
#endif
}

std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The roots a request trusts. `storage` keeps them alive when they are not
// the built-in text itself (test builds only).
std::string_view trusted_roots(std::string& storage) {
#ifdef QUAYSTEP_TESTING
  std::lock_guard lock(g_extra_roots_mutex);
  storage = std::string(built_in_root_certificates()) + "\n" + g_extra_roots;
  return storage;
#else
  (void)storage;
  return built_in_root_certificates();
#endif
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

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State shared by both kinds of transfer: the head of the response being
// received, the time the last byte came, and a failure raised by a callback,
// which stops the transfer.
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Transfer() = default;
  CURL* easy = nullptr;
  std::string requested;  // the URL as asked for, before any redirect
  std::optional<Error> failure;
  bool final_head_seen = false;
  std::vector<std::pair<std::string, std::string>> head;  // of the current response

  void bytes_arrived() { last_byte_ = Clock::now(); }

  // Called with the count of body bytes received so far (redirect bodies
  // included); true, with the failure set, once nothing came for the limit.
  bool stalled(curl_off_t received) {
    const Clock::time_point now = Clock::now();
    if (received != received_) {
      received_ = received;
      last_byte_ = now;
      return false;
    }
    if (now - last_byte_ < limit_) return false;
    failure = http_error("transfer stalled: nothing received for " + describe_duration(limit_));
    return true;
  }

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : head) {
      if (ascii_iequals(key, name)) return &value;
    }
    return nullptr;
  }

  // "http status: N" naming the URL that answered so: a feed and its
  // packages share a base, and the status alone does not tell which file,
  // or which host at the end of redirects, is missing.
  Error status_error(long status) const {
    char* answered = nullptr;
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &answered);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string message = "http status: " + std::to_string(status);
    if (answered != nullptr) message += " for " + url_for_message(answered);
    if (redirects > 0) message += " (redirected from " + url_for_message(requested.c_str()) + ")";
    return http_error(std::move(message));
  }

  // The head of the response that will be delivered (not a redirect being
  // followed, not an informational one) is complete. False stops.
  virtual bool on_final_head(long status) = 0;
  virtual bool on_body(const char* data, std::size_t size) = 0;

 private:
  const std::chrono::milliseconds limit_ = stall_limit();
  Clock::time_point last_byte_ = Clock::now();
  curl_off_t received_ = 0;
};

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->bytes_arrived();
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // status line: a new response begins
    transfer->head.clear();
    transfer->final_head_seen = false;
    return length;
  }
  if (transfer->final_head_seen) return length;  // trailers
  const std::string_view content = trim_blanks(line);
  if (content.empty()) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;
    if (status >= 300 && status < 400 && transfer->header("location") != nullptr) {
      return length;  // libcurl follows it (or fails on too many redirects)
    }
    transfer->final_head_seen = true;
    return transfer->on_final_head(status) ? length : 0;
  }
  const std::size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    transfer->head.emplace_back(std::string(content.substr(0, colon)),
                                std::string(trim_blanks(content.substr(colon + 1))));
  }
  return length;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->bytes_arrived();
  return transfer->on_body(data, length) ? length : 0;
}

// Called by libcurl at least once a second, however quiet the connection:
// stops the transfer when the process is exiting or nothing came for the
// stall limit.
int watch_transfer(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  if (exit_requested()) return 1;
  return static_cast<Transfer*>(user)->stalled(received) ? 1 : 0;
}

// Everything a request needs alive while it runs.
struct Request {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::string roots;  // see trusted_roots()
};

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

Result<Request> make_request(std::string_view url_text, const HttpHeaders& headers,
                             Transfer& transfer, char* error_buffer) {
  init_curl_once();
  Request request;
  if (url_text.find('\0') != std::string_view::npos) return fail(http_error("invalid URL"));
  request.url.reset(curl_url());
  request.easy.reset(curl_easy_init());
  if (!request.url || !request.easy) return fail(http_error("cannot create an HTTP client"));
  // No scheme guessing: "host/path" is not a URL here.
  const CURLUcode parsed = curl_url_set(request.url.get(), CURLUPART_URL,
                                        std::string(url_text).c_str(), 0);
  if (parsed != CURLUE_OK) {
    return fail(http_error(std::string("invalid URL: ") + curl_url_strerror(parsed)));
  }
  Result<std::unique_ptr<curl_slist, ListDeleter>> list = header_list(headers);
  if (!list) return fail(std::move(list.error()));
  request.headers = std::move(*list);

  CURL* easy = request.easy.get();
  transfer.easy = easy;
  transfer.requested = url_text;
  const ProxyChoice proxy = choose_proxy_from_environment();
  // Not copied: the roots outlive the request (static text, or held in it).
  const std::string_view roots = trusted_roots(request.roots);
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const bool tls_proxy = ascii_lower(proxy.proxy).starts_with("https://");

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_CURLU, request.url.get());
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
  set(CURLOPT_HTTPHEADER, request.headers.get());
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
  return request;
}

std::string describe(CURLcode code, const char* error_buffer) {
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // What the TLS library reports when the first bytes back are not a TLS
  // record, nearly always an https:// URL for a port that speaks plain
  // HTTP; its own words do not say so.
  if (code == CURLE_SSL_CONNECT_ERROR && text.find("wrong version number") != std::string::npos) {
    text += " (the server seems to speak plain HTTP on that port: use http:// or the TLS port)";
  }
  return text;
}

constexpr std::size_t kTextSlack = 64;
// libcurl's receive buffer for a text: with its default of 16 KiB a 10 MiB
// feed takes some 640 reads and as many waits, which cost more than the
// rest of the transfer; at 256 KiB they fall to a few dozen.
constexpr std::size_t kTextReadSize = 256 * 1024;
constexpr std::size_t kMinReadSize = 1024;  // libcurl's smallest

// The body as text, in a std::string or a ReceivedText.
template <typename Body>
class TextTransfer final : public Transfer {
 public:
  explicit TextTransfer(std::size_t limit) : limit_(limit) {}

  Body body;

  bool on_final_head(long status) override {
    if (is_error_status(status)) {
      failure = status_error(status);
      return false;
    }
    // Growing a 10 MiB body by doubling copies it several times over. The
    // announced length is only a hint (a coded body decodes longer). The
    // slack lets a reader that needs padding after the text (the feed
    // reader does) use it in place.
    if (const std::string* length = header("content-length")) {
      reserve(std::min(parse_content_length(*length).value_or(0), limit_) + kTextSlack);
    }
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    if (size > limit_ - body.size()) {
      failure = http_error("response body is larger than " + std::to_string(limit_) +
                           " bytes");
      return false;
    }
    if (!append(std::string_view(data, size))) {
      failure = http_error("out of memory");
      return false;
    }
    return true;
  }

 private:
  const std::size_t limit_;  // body bytes accepted at most

  // A hint only: the body grows as it arrives if this fails.
  void reserve(std::size_t total) {
    if constexpr (std::is_same_v<Body, std::string>) {
      body.reserve(total);
    } else {
      (void)body.reserve(total);
    }
  }

  bool append(std::string_view bytes) {
    if constexpr (std::is_same_v<Body, std::string>) {
      body.append(bytes);
      return true;
    } else {
      return body.append(bytes);
    }
  }
};

// The body only ever lands in a new file of ours: what is at `path` (a file
// left by an earlier download, or a link or hard link someone put there) is
// unlinked, which never follows a link, and the file is created exclusively
// without following links. Should something appear in between, the creation
// fails and retry_io tries again.
IoResult<int> create_for_writing(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::last_os_error());
  }
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

IoResult<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) {
      return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

class FileTransfer final : public Transfer {
 public:
  FileTransfer(const std::filesystem::path& path, std::optional<ProgressSender> progress,
               std::optional<std::uint64_t> max_size)
      : path_(path), progress_(std::move(progress)), max_size_(max_size) {}
  ~FileTransfer() override { close_file(); }

  bool file_open() const { return fd_ >= 0; }

  bool on_final_head(long status) override {
    if (is_error_status(status)) {
      failure = status_error(status);
      return false;
    }
    // Identity was asked for. A coded body is not the package's bytes, and
    // decoding it would let a small answer fill the disk.
    if (const std::string* coding = header("content-encoding")) {
      if (!coding->empty() && !ascii_iequals(*coding, "identity")) {
        failure = http_error("the response is content-coded (" + *coding +
                             ") though identity was asked for");
        return false;
      }
    }
    if (const std::string* length = header("content-length")) {
      if (std::optional<std::uint64_t> value = parse_content_length(*length)) {
        if (max_size_ && *value > *max_size_) {
          failure = http_error("the response announces " + std::to_string(*value) +
                               " bytes, more than the expected " +
                               std::to_string(*max_size_) + " bytes");
          return false;
        }
        total_ = static_cast<double>(*value);
      }
    }
    return open_file();
  }

  bool on_body(const char* data, std::size_t size) override {
    if (max_size_ && size > *max_size_ - written_) {
      failure = http_error("the response body is longer than the expected " +
                           std::to_string(*max_size_) + " bytes");
      return false;
    }
    if (!file_open() && !open_file()) return false;
    if (IoResult<void> written = write_all(fd_, data, size); !written) {
      failure = Error::io(written.error());
      return false;
    }
    written_ += size;
    report_progress();
    return true;
  }

  // The file for a body that never arrived (an empty one).
  bool open_file() {
    if (file_open()) return true;
    IoResult<int> fd = retry_io([&] { return create_for_writing(path_); });
    if (!fd) {
      failure = Error::io(fd.error());
      return false;
    }
    fd_ = *fd;
    return true;
  }

  Result<void> finish() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(Error::io(IoError::last_os_error()));
    return {};
  }

 private:
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void report_progress() {
    if (!total_ || !progress_) return;
    const std::int16_t step = progress_step(written_, *total_);
    if (step > last_sent_) {
      progress_->send(step);  // a receiver that has gone does not stop the download
      last_sent_ = step;
    }
  }

  std::filesystem::path path_;
  std::optional<ProgressSender> progress_;
  std::optional<std::uint64_t> max_size_;  // body bytes accepted at most
  int fd_ = -1;
  std::optional<double> total_;
  std::uint64_t written_ = 0;
  std::int16_t last_sent_ = 0;
};

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  std::string_view text = value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::int16_t progress_step(std::uint64_t written, double total) {
  // Clamped to 100: a decoded body may be longer than the announced
  // (encoded) length, and a percentage past 100 means nothing to the user.
  // Past 2^48 bytes 20 * written is no longer exact in a double, and the
  // quotient for the last byte can fall just short of 20.
  if (written > 0 && static_cast<double>(written) >= total) return 100;
  const double twentieths = std::floor(20.0 * static_cast<double>(written) / total);
  if (!(twentieths > 0)) return 0;  // also NaN
  if (twentieths >= 20) return 100;
  return static_cast<std::int16_t>(5 * static_cast<int>(twentieths));
}

#ifdef QUAYSTEP_TESTING
void trust_extra_roots_for_testing(std::string pem) {
  std::lock_guard lock(g_extra_roots_mutex);
  g_extra_roots = std::move(pem);
}

void set_stall_limit_for_testing(std::chrono::milliseconds limit) {
  g_stall_limit_ms.store(limit.count(), std::memory_order_relaxed);
}
#endif

namespace {

// The body of a GET of `url` as it arrived, UTF-8 or not.
template <typename Body>
Result<Body> download_text(std::string_view url, const HttpHeaders& headers, std::size_t limit) {
  // Held until every libcurl and TLS object of the request is gone.
  const ExitGuard guard;
  TextTransfer<Body> transfer(limit);
  char error_buffer[CURL_ERROR_SIZE] = {};
  Result<Request> request = make_request(url, headers, transfer, error_buffer);
  if (!request) return fail(std::move(request.error()));
  // Every coding libcurl can decode; the limit counts decoded bytes.
  CURLcode set = curl_easy_setopt(request->easy.get(), CURLOPT_ACCEPT_ENCODING, "");
  if (set == CURLE_OK) {
    // A small limit, a small buffer: no more than that is taken in at once.
    set = curl_easy_setopt(request->easy.get(), CURLOPT_BUFFERSIZE,
                           static_cast<long>(std::clamp(limit, kMinReadSize, kTextReadSize)));
  }
  if (set != CURLE_OK) return fail(http_error(curl_easy_strerror(set)));
  const CURLcode code = curl_easy_perform(request->easy.get());
  if (transfer.failure) return fail(std::move(*transfer.failure));
  if (code != CURLE_OK) return fail(http_error(describe(code, error_buffer)));
  return std::move(transfer.body);
}

// Whether a received text is UTF-8, by the JSON library's validator: on a
// feed of several MiB it is a few times faster than is_valid_utf8. Its
// implementation objects are destroyed when the process exits, so like
// every use of that library it runs under an ExitGuard.
bool is_utf8_text(std::string_view text) {
  const ExitGuard guard;
  return simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace

Result<std::string> download_url_as_string_with_headers(std::string_view url,
                                                        const HttpHeaders& headers,
                                                        std::size_t limit) {
  Result<std::string> body =
      download_text<std::string>(url, headers, std::min(limit, kTextBodyLimit));
  if (!body || is_utf8_text(*body)) return body;
  return utf8_lossy(*body);
}

Result<ReceivedText> download_url_as_received_text(std::string_view url,
                                                   const HttpHeaders& headers) {
  Result<ReceivedText> body = download_text<ReceivedText>(url, headers, kTextBodyLimit);
  if (!body || is_utf8_text(body->view())) return body;
  ReceivedText lossy(utf8_lossy(body->view()));
  if (lossy.empty()) return fail(http_error("out of memory"));  // never empty when valid
  return lossy;
}

Result<void> download_url_to_file_with_headers(std::string_view url,
                                               const std::filesystem::path& path,
                                               const HttpHeaders& headers,
                                               std::optional<ProgressSender> progress,
                                               std::optional<std::uint64_t> max_size) {
  const ExitGuard guard;  // as above
  FileTransfer transfer(path, std::move(progress), max_size);
  char error_buffer[CURL_ERROR_SIZE] = {};
  Result<Request> request = make_request(url, headers, transfer, error_buffer);
  if (!request) return fail(std::move(request.error()));
  // libcurl's receive buffer is the one read buffer: each read hands over at
  // most this much, which is written out before the next read.
  CURLcode set = curl_easy_setopt(request->easy.get(), CURLOPT_BUFFERSIZE,
                                  static_cast<long>(kDownloadBufferSize));
  if (set == CURLE_OK) {
    set = curl_easy_setopt(request->easy.get(), CURLOPT_ACCEPT_ENCODING, "identity");
  }
  if (set != CURLE_OK) return fail(http_error(curl_easy_strerror(set)));
  const CURLcode code = curl_easy_perform(request->easy.get());
  if (transfer.failure) return fail(std::move(*transfer.failure));
  if (code != CURLE_OK) {
    const std::string description = describe(code, error_buffer);
    if (!transfer.file_open()) return fail(http_error(description));
    // The response had begun: this is a failure to read its body.
    const IoKind kind = code == CURLE_PARTIAL_FILE ? IoKind::UnexpectedEof : IoKind::Other;
    return fail(Error::io(IoError::custom(kind, description)));
  }
  if (!transfer.open_file()) return fail(std::move(*transfer.failure));
  return transfer.finish();
}

}  // namespace quaystep
