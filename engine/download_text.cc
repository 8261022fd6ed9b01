// Downloads whose body is kept as text: a release feed, its signature.
#include <algorithm>
#include <type_traits>

#include <simdjson.h>

#include "base/text.h"
#include "engine/download.h"
#include "engine/download_transfer.h"

namespace quaystep {
namespace {

using download_detail::http_error;

constexpr std::size_t kTextSlack = 64;
// libcurl's receive buffer for a text: with its default of 16 KiB a 10 MiB
// feed takes some 640 reads and as many waits, which cost more than the
// rest of the transfer; at 256 KiB they fall to a few dozen.
constexpr std::size_t kTextReadSize = 256 * 1024;
constexpr std::size_t kMinReadSize = 1024;  // libcurl's smallest

// The body as text, in a std::string or a ReceivedText.
template <typename Body>
class TextTransfer final : public download_detail::Transfer {
 public:
  explicit TextTransfer(std::size_t limit) : limit_(limit) {}

  Body body;

  long status = 0;  // of the final response

  bool on_final_head(long final_status) override {
    status = final_status;
    if (download_detail::is_error_status(status)) {
      failure = request.status_error(status);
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

// The body of a GET of `url` as it arrived, UTF-8 or not, into `transfer`.
template <typename Body>
Result<void> run_text_transfer(TextTransfer<Body>& transfer, std::string_view url,
                               const HttpHeaders& headers, std::size_t limit) {
  Result<void> opened = transfer.request.open(url, headers, transfer);
  if (!opened) return fail(std::move(opened.error()));
  CURL* easy = transfer.request.easy();
  // Every coding libcurl can decode; the limit counts decoded bytes.
  CURLcode set = curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (set == CURLE_OK) {
    // A small limit, a small buffer: no more than that is taken in at once.
    set = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                           static_cast<long>(std::clamp(limit, kMinReadSize, kTextReadSize)));
  }
  if (set != CURLE_OK) return fail(http_error(curl_easy_strerror(set)));
  const CURLcode code = transfer.request.perform();
  if (transfer.failure) return fail(std::move(*transfer.failure));
  if (code != CURLE_OK) return fail(http_error(transfer.request.describe(code)));
  return {};
}

template <typename Body>
Result<Body> download_text(std::string_view url, const HttpHeaders& headers, std::size_t limit) {
  TextTransfer<Body> transfer(limit);
  Result<void> done = run_text_transfer(transfer, url, headers, limit);
  if (!done) return fail(std::move(done.error()));
  return std::move(transfer.body);
}

// `value` when it can be sent back as it came: printable ASCII (a space
// only where a date has one) and not longer than kMaxValidatorBytes.
std::string validator_value(const std::string* value, bool spaces) {
  if (value == nullptr || value->size() > kMaxValidatorBytes) return {};
  for (const char c : *value) {
    if (c < (spaces ? 0x20 : 0x21) || c > 0x7E) return {};
  }
  return *value;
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

namespace {

// `body` as UTF-8, invalid sequences replaced.
Result<ReceivedText> as_utf8(ReceivedText body) {
  if (is_utf8_text(body.view())) return body;
  ReceivedText lossy(utf8_lossy(body.view()));
  if (lossy.empty()) return fail(http_error("out of memory"));  // never empty when valid
  return lossy;
}

}  // namespace

Result<ReceivedText> download_url_as_received_text(std::string_view url,
                                                   const HttpHeaders& headers) {
  Result<ReceivedText> body = download_text<ReceivedText>(url, headers, kTextBodyLimit);
  if (!body) return body;
  return as_utf8(std::move(*body));
}

Result<ChangedText> download_url_as_text_if_changed(std::string_view url,
                                                    const HttpHeaders& headers,
                                                    const FileValidators& held) {
  HttpHeaders asking = headers;
  if (!held.etag.empty()) asking.emplace_back("If-None-Match", held.etag);
  // Only without a tag: a server that has both must answer by the tag.
  if (held.etag.empty() && !held.last_modified.empty()) {
    asking.emplace_back("If-Modified-Since", held.last_modified);
  }
  TextTransfer<ReceivedText> transfer(kTextBodyLimit);
  Result<void> done = run_text_transfer(transfer, url, asking, kTextBodyLimit);
  if (!done) return fail(std::move(done.error()));
  ChangedText answer;
  if (transfer.status == 304 && !held.empty()) {
    answer.not_modified = true;
    return answer;
  }
  answer.validators = {validator_value(transfer.header("etag"), false),
                       validator_value(transfer.header("last-modified"), true)};
  Result<ReceivedText> body = as_utf8(std::move(transfer.body));
  if (!body) return fail(std::move(body.error()));
  answer.body = std::move(*body);
  return answer;
}

}  // namespace quaystep
