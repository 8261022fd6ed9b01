// Downloads whose body goes into a file (a package), with progress.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/io.h"
#include "base/misc.h"
#include "base/text.h"
#include "engine/download.h"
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

class FileTransfer final : public download_detail::Transfer {
 public:
  FileTransfer(const std::filesystem::path& path, std::optional<ProgressSender> progress,
               std::optional<std::uint64_t> max_size)
      : path_(path), progress_(std::move(progress)), max_size_(max_size) {}
  ~FileTransfer() override { close_file(); }

  bool file_open() const { return fd_ >= 0; }

  bool on_final_head(long status) override {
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

Result<void> download_url_to_file_with_headers(std::string_view url,
                                               const std::filesystem::path& path,
                                               const HttpHeaders& headers,
                                               std::optional<ProgressSender> progress,
                                               std::optional<std::uint64_t> max_size) {
  FileTransfer transfer(path, std::move(progress), max_size);
  Result<void> opened = transfer.request.open(url, headers, transfer);
  if (!opened) return fail(std::move(opened.error()));
  CURL* easy = transfer.request.easy();
  // libcurl's receive buffer is the one read buffer: each read hands over at
  // most this much, which is written out before the next read.
  CURLcode set = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBufferSize));
  if (set == CURLE_OK) set = curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
  if (set != CURLE_OK) return fail(http_error(curl_easy_strerror(set)));
  const CURLcode code = transfer.request.perform();
  if (transfer.failure) return fail(std::move(*transfer.failure));
  if (code != CURLE_OK) {
    const std::string description = transfer.request.describe(code);
    if (!transfer.file_open()) return fail(http_error(description));
    // The response had begun: this is a failure to read its body.
    const IoKind kind = code == CURLE_PARTIAL_FILE ? IoKind::UnexpectedEof : IoKind::Other;
    return fail(Error::io(IoError::custom(kind, description)));
  }
  if (!transfer.open_file()) return fail(std::move(*transfer.failure));
  return transfer.finish();
}

}  // namespace quaystep
