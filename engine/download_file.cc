// Downloads whose body goes into a file (a package), with progress, and
// the continuation of a partial file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/io.h"
#include "base/misc.h"
#include "base/text.h"
#include "engine/download.h"
#include "engine/download_file.h"
#include "engine/download_transfer.h"

namespace quaystep {
namespace {

using download_detail::http_error;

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

// "bytes FIRST-LAST/TOTAL", the only Content-Range form a 206 for one
// range has; nullopt for anything else.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

// Digits only: no sign, no blanks.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || text[0] == '+' || error != std::errc() || stop != end) return std::nullopt;
  return number;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (text.size() < 6 || !ascii_iequals(text.substr(0, 6), "bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_decimal(text.substr(0, dash));
  const auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
  const auto total = parse_decimal(text.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

class FileTransfer final : public download_detail::Transfer {
 public:
  FileTransfer(const std::filesystem::path& path, std::optional<ProgressSender>& progress,
               std::optional<std::uint64_t> max_size,
               std::optional<download_detail::PartialFile> partial,
               download_detail::RecordKeeper* keeper)
      : path_(path),
        progress_(progress),
        max_size_(max_size),
        partial_(std::move(partial)),
        keeper_(keeper) {}
  ~FileTransfer() override { close_file(); }

  bool file_open() const { return fd_ >= 0; }
  bool range_refused() const { return range_refused_; }

  bool on_final_head(long status) override {
    // Asked for the rest of a file that is no longer there, or shorter.
    if (partial_ && status == 416) return refuse_range("416 (range not satisfiable)");
    if (download_detail::is_error_status(status)) {
      failure = request.status_error(status);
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
    if (partial_ && status == 206) return continue_partial();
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
    // The whole file follows: whatever the partial file held is replaced,
    // and its record must not outlive it.
    partial_.reset();
    if (keeper_ && !keeper_->forget()) {
      failure = Error::io(IoError::custom(
          IoKind::Other, "cannot remove the record of the partial download beside " +
                             debug_quote_path(path_)));
      return false;
    }
    if (!open_file()) return false;
    if (keeper_) keeper_->remember(download_detail::choose_validator(header("etag"),
                                                                     header("last-modified")));
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    if (max_size_ && size > *max_size_ - written_) {
      failure = http_error("the response body is longer than the expected " +
                           std::to_string(*max_size_) + " bytes");
      return false;
    }
    if (!file_open() && !open_file()) return false;
    if (IoResult<void> written = write_all(fd_, std::string_view(data, size)); !written) {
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
  // A 206 continues the partial file only when it holds exactly the rest
  // of the same file: from the partial's end to the last byte of a file of
  // the expected size, and (when the server names it) the same validator.
  bool continue_partial() {
    const std::string* range_text = header("content-range");
    if (range_text == nullptr) return refuse_range("206 without a single Content-Range");
    const std::optional<ContentRange> range = parse_content_range(*range_text);
    const std::uint64_t start = partial_->length;
    if (!range || range->first != start || !max_size_ || range->total != *max_size_ ||
        range->last != range->total - 1) {
      return refuse_range("206 for \"" + *range_text + "\", not bytes " + std::to_string(start) +
                          "-" + std::to_string(max_size_.value_or(0) - 1) + "/" +
                          std::to_string(max_size_.value_or(0)));
    }
    if (const std::string* length = header("content-length")) {
      const std::optional<std::uint64_t> value = parse_content_length(*length);
      if (!value || *value != range->last - range->first + 1) {
        return refuse_range("206 whose Content-Length does not match its range");
      }
    }
    const download_detail::Validator& recorded = partial_->validator;
    const std::string* named =
        header(recorded.kind == download_detail::Validator::Kind::ETag ? "etag" : "last-modified");
    if (named != nullptr && *named != recorded.value) {
      return refuse_range("206 for another version of the file (" + *named + ")");
    }
    fd_ = partial_->fd.release();
    written_ = start;
    total_ = static_cast<double>(range->total);
    partial_.reset();
    report_progress();  // the kept part counts from the start
    return true;
  }

  bool refuse_range(const std::string& why) {
    range_refused_ = true;
    failure = http_error("the server did not continue the partial download: " + why);
    return false;
  }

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
  std::optional<ProgressSender>& progress_;
  std::optional<std::uint64_t> max_size_;  // bytes of the whole file accepted at most
  std::optional<download_detail::PartialFile> partial_;  // until the answer says what to do
  download_detail::RecordKeeper* keeper_;
  bool range_refused_ = false;
  int fd_ = -1;
  std::optional<double> total_;
  std::uint64_t written_ = 0;  // in the file, a continued part included
  std::int16_t last_sent_ = 0;
};

}  // namespace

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

namespace download_detail {

Validator choose_validator(const std::string* etag, const std::string* last_modified) {
  // A strong entity tag: DQUOTE *etagc DQUOTE, with no obs-text.
  if (etag != nullptr && etag->size() >= 2 && etag->size() <= kMaxValidatorBytes &&
      etag->front() == '"' && etag->back() == '"') {
    bool plain = true;
    for (std::size_t i = 1; i + 1 < etag->size(); ++i) {
      const auto c = static_cast<unsigned char>((*etag)[i]);
      plain = plain && c >= 0x21 && c <= 0x7E && c != '"';
    }
    if (plain) return {Validator::Kind::ETag, *etag};
  }
  if (last_modified != nullptr && !last_modified->empty() &&
      last_modified->size() <= kMaxValidatorBytes) {
    bool plain = true;
    for (const char c : *last_modified) plain = plain && c >= 0x20 && c <= 0x7E;
    if (plain) return {Validator::Kind::LastModified, *last_modified};
  }
  return {};
}

FileFetch fetch_file(std::string_view url, const std::filesystem::path& path,
                     const HttpHeaders& headers, std::optional<ProgressSender>& progress,
                     std::optional<std::uint64_t> max_size, std::optional<PartialFile> partial,
                     RecordKeeper* keeper) {
  HttpHeaders request_headers = headers;
  if (partial) {
    request_headers.emplace_back("Range", "bytes=" + std::to_string(partial->length) + "-");
    request_headers.emplace_back("If-Range", partial->validator.value);
  }
  FileTransfer transfer(path, progress, max_size, std::move(partial), keeper);
  Result<void> opened = transfer.request.open(url, request_headers, transfer);
  if (!opened) return {fail(std::move(opened.error()))};
  CURL* easy = transfer.request.easy();
  // libcurl's receive buffer is the one read buffer: each read hands over at
  // most this much, which is written out before the next read.
  CURLcode set = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBufferSize));
  if (set == CURLE_OK) set = curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
  if (set != CURLE_OK) return {fail(http_error(curl_easy_strerror(set)))};
  const CURLcode code = transfer.request.perform();
  if (transfer.failure) return {fail(std::move(*transfer.failure)), transfer.range_refused()};
  if (code != CURLE_OK) {
    const std::string description = transfer.request.describe(code);
    if (!transfer.file_open()) return {fail(http_error(description))};
    // The response had begun: this is a failure to read its body.
    const IoKind kind = code == CURLE_PARTIAL_FILE ? IoKind::UnexpectedEof : IoKind::Other;
    return {fail(Error::io(IoError::custom(kind, description)))};
  }
  if (!transfer.open_file()) return {fail(std::move(*transfer.failure))};
  return {transfer.finish()};
}

}  // namespace download_detail

Result<void> download_url_to_file_with_headers(std::string_view url,
                                               const std::filesystem::path& path,
                                               const HttpHeaders& headers,
                                               std::optional<ProgressSender> progress,
                                               std::optional<std::uint64_t> max_size) {
  return download_detail::fetch_file(url, path, headers, progress, max_size, std::nullopt,
                                     nullptr)
      .result;
}

}  // namespace quaystep
