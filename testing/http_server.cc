#include "testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/text.h"

namespace quaystep::testing {
namespace {

// Unknown codes get the generic "Status", so the status line stays well-formed for any number.
std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads up to the blank line that ends a request head (GET has no body).
std::string read_head(int fd) {
  std::string head;
  char buffer[4096];
  // Stops at the blank line or once 64 KiB have arrived; bytes received after the blank line stay
  // in the returned head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd ready{fd, POLLIN, 0};
    // A 5-second silence or a poll error returns whatever was read so far, possibly nothing, which
    // serve treats as no request.
    if (::poll(&ready, 1, 5000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

}  // namespace

HttpConnection::HttpConnection(int fd, std::string head) : fd_(fd), head_(std::move(head)) {
  // The target is the text between the first two spaces, e.g. "GET /a?b HTTP/1.1" gives "/a?b";
  // with fewer than two spaces target_ stays empty.
  const std::size_t first = head_.find(' ');
  const std::size_t second = head_.find(' ', first + 1);
  if (first != std::string::npos && second != std::string::npos) {
    target_ = head_.substr(first + 1, second - first - 1);
  }
}

std::string HttpConnection::header(std::string_view name) const {
  // Header lines begin after each CRLF, so the request line is never matched; the scan ends at the
  // empty line or an unterminated line, and only leading spaces of the value are removed.
  std::size_t line = head_.find("\r\n");
  while (line != std::string::npos) {
    const std::size_t start = line + 2;
    const std::size_t end = head_.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string_view text(head_.data() + start, end - start);
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && ascii_iequals(text.substr(0, colon), name)) {
      std::string_view value = text.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    line = end;
  }
  return {};
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; the loop resends
    // what a partial write left.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool HttpConnection::send_file(const std::filesystem::path& path, std::uint64_t length) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  off_t offset = 0;
  bool ok = true;
  while (static_cast<std::uint64_t>(offset) < length) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 1u << 30));
    // sendfile advances offset itself, and each call is capped at 1 GiB; a return of 0, e.g. when
    // the file is shorter than length, ends the loop with false.
    const ssize_t sent = ::sendfile(fd_, file, &offset, chunk);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      ok = false;
      break;
    }
  }
  ::close(file);
  return ok;
}

// Port 0 lets the kernel pick a free port, which getsockname reads back; any failure closes the
// socket and throws.
LocalHttpServer::LocalHttpServer(HttpHandler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, so the thread sees listen_fd_ and port_ already set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters: the acceptor is joined before workers_ is taken, so no worker is added
// afterwards. Open sockets are shut down to wake workers blocked in recv or send. The workers are
// joined outside the lock because serve takes mutex_ before it returns.
LocalHttpServer::~LocalHttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

std::string LocalHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LocalHttpServer::url(std::string_view path) const {
  return origin() + std::string(path);
}

std::vector<std::string> LocalHttpServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::size_t LocalHttpServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<std::string> LocalHttpServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void LocalHttpServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are transient; any other error, including the one the destructor's
      // shutdown causes, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    // Rechecked under the lock, so a connection accepted while the destructor runs is closed
    // instead of getting a worker the destructor would miss.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    // The fd is registered before its worker starts, so the destructor can always shut it down.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LocalHttpServer::serve(int fd) {
  std::string head = read_head(fd);
  // An empty head still counts in accepted_ but adds no target or head.
  if (!head.empty()) {
    HttpConnection connection(fd, std::move(head));
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test can see the request while its handler is still
      // blocked.
      heads_.push_back(connection.head());
      targets_.push_back(connection.target());
    }
    handler_(connection);
  }
  std::lock_guard lock(mutex_);
  // Removed under the lock before closing, so the destructor never shuts down a descriptor number
  // that may already be reused.
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// E.g. http_head(404, {"X: y"}) gives "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\n".
std::string http_head(int status, const std::vector<std::string>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const std::string& line : headers) text += line + "\r\n";
  return text + "\r\n";
}

std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& extra_headers) {
  std::vector<std::string> headers = extra_headers;
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  headers.push_back("Connection: close");
  return http_head(status, headers) + std::string(body);
}

std::size_t serve_ranged(HttpConnection& connection, const RangedFile& file) {
  std::vector<std::string> headers = {"Connection: close", "Accept-Ranges: bytes"};
  if (!file.etag.empty()) headers.push_back("ETag: " + file.etag);
  if (!file.last_modified.empty()) headers.push_back("Last-Modified: " + file.last_modified);
  const std::size_t size = file.body.size();
  std::size_t start = 0;
  int status = 200;
  const std::string range = connection.header("Range");
  const std::string if_range = connection.header("If-Range");
  // If-Range must equal the ETag or Last-Modified text exactly; otherwise the whole body goes out
  // with 200.
  const bool current = if_range.empty() || (!file.etag.empty() && if_range == file.etag) ||
                       (!file.last_modified.empty() && if_range == file.last_modified);
  // Only "bytes=N-" is honoured: "bytes=100-" on a 1000-byte body gives 206, "bytes 100-999/1000"
  // and Content-Length 900. Forms such as "bytes=-5" or "bytes=0-9" fall through to 200.
  if (range.starts_with("bytes=") && range.ends_with("-") && current) {
    const std::string first = range.substr(6, range.size() - 7);
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) {
      start = std::stoull(first);
      // An empty body answers 416 even for "bytes=0-".
      if (start >= size) {
        connection.send(http_response(416, "", {"Content-Range: bytes */" + std::to_string(size)}));
        return 0;
      }
      status = 206;
      headers.push_back("Content-Range: bytes " + std::to_string(start) + "-" +
                        std::to_string(size - 1) + "/" + std::to_string(size));
    }
  }
  headers.push_back("Content-Length: " + std::to_string(size - start));
  if (!connection.send(http_head(status, headers))) return 0;
  // cut_after limits the body bytes written while Content-Length still announces the full
  // remainder, so the client sees a truncated body.
  const std::string_view rest = file.body.substr(start, file.cut_after);
  return connection.send(rest) ? rest.size() : 0;
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  // 15 + 16: the largest window, wrapped as gzip rather than zlib.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound plus slack so a single Z_FINISH call can emit the whole stream;
  // total_out then trims the string.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace quaystep::testing
