// Receiving a response: libcurl's callbacks into a transfer, the head of the
// response, the stall limit, the announced length.
#include "engine/download_transfer.h"

#include <cstdint>

#include "base/text.h"

namespace quaystep {
namespace download_detail {
namespace {

// Whole seconds print as seconds and anything else as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Header lines from libcurl end in CRLF, so the tail also drops CR and LF. A line of only blanks
// and CRLF comes out empty, which marks the end of a head.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Progress means any change in the received total, and the header and body callbacks also reset
// last_byte_ through bytes_arrived. With a 30000 ms limit and no byte for 30 s, the error reads
// "nothing received for 30 s".
std::optional<Error> StallWatch::check(curl_off_t received) {
  const Clock::time_point now = Clock::now();
  if (received != received_) {
    received_ = received;
    last_byte_ = now;
    return std::nullopt;
  }
  if (now - last_byte_ < limit_) return std::nullopt;
  return http_error("transfer stalled: nothing received for " + describe_duration(limit_));
}

const std::string* Transfer::header(std::string_view name) const {
  for (const auto& [key, value] : head) {
    if (ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

// A status line starts a new response, so the head of a redirect or an informational response is
// cleared. A blank line ends a head: informational statuses and redirects with a location are
// skipped, and the first other head is final. Returning 0 instead of length makes libcurl abort
// the transfer.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->stall.bytes_arrived();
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
    curl_easy_getinfo(transfer->request.easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;
    if (status >= 300 && status < 400 && transfer->header("location") != nullptr) {
      return length;  // libcurl follows it (or fails on too many redirects)
    }
    transfer->final_head_seen = true;
    return transfer->on_final_head(status) ? length : 0;
  }
  // A line without a colon is dropped. The name keeps its case, which header() ignores when it
  // compares.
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
  transfer->stall.bytes_arrived();
  return transfer->on_body(data, length) ? length : 0;
}

// Called by libcurl at least once a second, however quiet the connection:
// stops the transfer when the process is exiting or nothing came for the
// stall limit.
int watch_transfer(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  // The exit check runs before the stall check, so an exiting process stops at once, whatever the
  // transfer's state.
  if (exit_requested()) return 1;
  auto* transfer = static_cast<Transfer*>(user);
  std::optional<Error> stalled = transfer->stall.check(received);
  if (!stalled) return 0;
  transfer->failure = std::move(stalled);
  return 1;
}

}  // namespace download_detail

// Only surrounding blanks, one leading plus and decimal digits are accepted, so empty text, "+",
// "-1" and "1e3" give nothing. Overflow is caught before multiplying: after 1844674407370955161, a
// final 5 gives UINT64_MAX and a final 6 is refused.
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

}  // namespace quaystep
