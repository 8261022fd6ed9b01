// engine/download.h
//
// The engine's two HTTP GETs: one that gives the response body as text (a
// release feed, at most 10 MiB; as a string or a ReceivedText) and one that
// streams the body into a file while reporting progress in 5-percent steps
// (a package).
//
// Every call builds its own client, so nothing is shared between calls and
// they may run on several threads at once; each blocks its thread until the
// transfer ends. A transfer that keeps moving may take as long as it takes;
// one that receives nothing for kStallLimit (the connection and the wait for
// the answer included) fails as stalled. Only http and https are
// spoken, for the first request and every redirect (at most 10). Servers are
// trusted only through the root authorities compiled into the library; the
// operating system's certificate store is never read. Proxies come from the
// environment (see engine/download_proxy.h).
#ifndef ENGINE_DOWNLOAD_H_
#define ENGINE_DOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "base/received_text.h"

namespace quaystep {

// (name, value) pairs added to a request in order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kTextBodyLimit = 10 * 1024 * 1024;   // 10,485,760 bytes
inline constexpr std::size_t kDownloadBufferSize = 2 * 1024 * 1024;  // one read at most

// How long a transfer may receive nothing before it fails. Longer than the
// kernel keeps trying to connect (about 127 s with the default SYN retries),
// so a slow but live host is never cut short; short enough that a dead
// server or a lost connection gives the packages lock back within minutes.
// TCP keep-alive probes run meanwhile, so middle boxes keep a quiet but
// live connection open and a peer that has vanished is noticed as well.
inline constexpr std::chrono::seconds kStallLimit{180};

// GETs `url` and gives the body as UTF-8 text (invalid sequences replaced).
// Every failure, a status of 400 to 599 ("http status: N for URL", naming
// the URL that answered, without user name or password; N also as the
// error's http_status) and a body over `limit` (at most kTextBodyLimit)
// included, is Network / Http; receiving stops as soon as the body passes
// the limit.
[[nodiscard]] Result<std::string> download_url_as_string_with_headers(
    std::string_view url, const HttpHeaders& headers, std::size_t limit = kTextBodyLimit);

// The same into memory of its own, for a large text that is read in place
// and then dropped (a release feed): see base/received_text.h.
[[nodiscard]] Result<ReceivedText> download_url_as_received_text(std::string_view url,
                                                                 const HttpHeaders& headers);

// GETs `url` into `path`, asking for the body without content coding
// ("Accept-Encoding: identity"), so that lengths, progress and the file all
// count the same bytes. Whatever is at `path` (a file, a link) is unlinked
// and a new file is created exclusively, never through a symbolic link
// (mode 0666 before the umask, through retry_io).
//
// Network / Http, with the file untouched: a failure or stall before the
// response arrives, status 400 to 599, a content-coded answer, and a
// Content-Length above `max_size`. Network / Http with what was written left
// on disk: a body longer than `max_size` (the file never holds more than
// `max_size` bytes), a stall within the body. Io, leaving what was written: a
// failure to create the file, to read the body or to write it.
//
// When the response announces its length and `progress` is given, sends each
// newly reached multiple of 5 (highest only, never 0, at most 100).
// `progress` is released when the call returns, on every path.
[[nodiscard]] Result<void> download_url_to_file_with_headers(
    std::string_view url, const std::filesystem::path& path, const HttpHeaders& headers,
    std::optional<ProgressSender> progress, std::optional<std::uint64_t> max_size = std::nullopt);

// The body length announced by a Content-Length value: surrounding blanks
// aside, only visible ASCII, one optional '+', then decimal digits that fit
// in 64 bits. Anything else counts as no length.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The 5-percent step reached after `written` of `total` bytes: 5 times the
// number of whole twentieths, clamped to 0..100.
std::int16_t progress_step(std::uint64_t written, double total);

#ifdef QUAYSTEP_TESTING
// Test builds only: downloads also trust the authorities in `pem` (on top of
// the built-in ones) until the next call. The shipped library has no way to
// add trust.
void trust_extra_roots_for_testing(std::string pem);

// Test builds only: transfers started from now on fail as stalled after
// `limit` without a byte instead of kStallLimit. The shipped library has no
// way to change the limit.
void set_stall_limit_for_testing(std::chrono::milliseconds limit);
#endif

}  // namespace quaystep

#endif  // ENGINE_DOWNLOAD_H_
