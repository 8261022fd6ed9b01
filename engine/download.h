// engine/download.h
//
// The engine's two HTTP GETs: one that gives the response body as text (a
// release feed, at most 10 MiB; as a string or a ReceivedText) and one that
// streams the body into a file while reporting progress in 5-percent steps
// (a package), in a form that continues what an earlier, failed transfer of
// the same file left behind.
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

// What a server said identifies the version of a text it sent, to ask next
// time only whether it changed ("If-None-Match", "If-Modified-Since"). Weak
// entity tags are kept: they are enough to ask. Each is "" when absent, or
// when the server sent more than kMaxValidatorBytes or bytes other than
// printable ASCII.
struct FileValidators {
  std::string etag;
  std::string last_modified;
  bool empty() const { return etag.empty() && last_modified.empty(); }
  friend bool operator==(const FileValidators&, const FileValidators&) = default;
};

// The longest validator value kept. Far above what servers send (an ETag is
// a digest or a few numbers, a date 29 characters).
inline constexpr std::size_t kMaxValidatorBytes = 256;

struct ChangedText {
  bool not_modified = false;  // 304: the version asked about stands; no body
  ReceivedText body;          // as download_url_as_received_text gives it
  FileValidators validators;  // of `body`
};

// download_url_as_received_text, asking with the validators `held` (none: a
// plain GET) whether the text changed since the version they identify. A
// 304 counts only as the answer to such a question; otherwise, and for
// every failure, as download_url_as_received_text.
[[nodiscard]] Result<ChangedText> download_url_as_text_if_changed(std::string_view url,
                                                                 const HttpHeaders& headers,
                                                                 const FileValidators& held);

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

// What the caller knows of a file before it is downloaded: its length
// and SHA-256 (hex, either case), as a release feed gives them.
struct KnownFile {
  std::uint64_t size = 0;
  std::string sha256;
};

// download_url_to_file_with_headers for a file known in advance (at most
// `file.size` bytes are accepted), keeping what a failed transfer received.
// Once the response's head has been accepted, a record is kept beside
// `path` (resume_record_path; private, replaced atomically) naming the URL
// (without user name or password), the size, the SHA-256 and the server's
// validator (a strong ETag, else Last-Modified; without either, or without
// a SHA-256, nothing is kept). A later call for the same URL, size and
// SHA-256, finding that record and a partial file of this user's (no link,
// one name) shorter than the size, asks only for the rest ("Range" with
// "If-Range"), and progress then counts from the kept bytes. An answer
// that does not continue the file exactly (416, a 206 for other bytes or
// another version) starts over in the same call with a plain GET; a 200
// (the file changed) replaces the partial file with its body. The record
// and the partial file are read as untrusted: a record that does not read
// or does not match, or a partial file that does not fit, means starting
// over. The record is removed on success; checking the finished file
// against the digest is the caller's business (discard_partial_download on
// a mismatch). Errors as for download_url_to_file_with_headers.
[[nodiscard]] Result<void> download_url_to_file_resuming(std::string_view url,
                                                         const std::filesystem::path& path,
                                                         const KnownFile& file,
                                                         std::optional<ProgressSender> progress);

// The record kept beside the partial download `path`: in the same
// directory, "." + its file name + ".resume" (a hidden name, so that it can
// never be taken for a package).
std::filesystem::path resume_record_path(const std::filesystem::path& path);

// Removes the record of the partial download `path`, so that the next
// download starts it afresh (for a file that something else rewrites).
void forget_partial_download(const std::filesystem::path& path);

// Removes the partial download `path` and its record; what is not there is
// no error.
void discard_partial_download(const std::filesystem::path& path);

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
