// testing/http_server.h
//
// LocalHttpServer: a byte-level HTTP/1.1 server for tests, listening on
// 127.0.0.1 at a port the system picks. Each connection is served on its own
// thread: the request head is read, then the test's handler writes whatever
// bytes it likes (well-formed or not), and the connection is closed when the
// handler returns. That control is the point: bogus lengths, cut bodies and
// paced bodies are as easy as normal answers. It also serves as a forward
// proxy, since a proxied request is just a request with a full URL.
//
// A connection that sends nothing for 5 seconds is closed unanswered (a
// client speaking another protocol may be waiting for the server to talk
// first). The handler runs on server threads and must be thread-safe. Destroying the
// server stops accepting, shuts every open connection down and joins all
// threads, so a handler blocked on a test's condition must have been
// released (or give up on its own) by then.
#ifndef TESTING_HTTP_SERVER_H_
#define TESTING_HTTP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quaystep::testing {

class HttpConnection {
 public:
  HttpConnection(int fd, std::string head);
  const std::string& head() const { return head_; }  // request line and headers
  const std::string& target() const { return target_; }  // as sent: path or full URL
  // The value of the first request header `name` (any case), or "".
  std::string header(std::string_view name) const;
  // Writes every byte; false once the peer has gone.
  bool send(std::string_view bytes);
  // Streams `length` bytes of the file through sendfile; false on failure.
  bool send_file(const std::filesystem::path& path, std::uint64_t length);

 private:
  int fd_;
  std::string head_;
  std::string target_;
};

using HttpHandler = std::function<void(HttpConnection&)>;

class LocalHttpServer {
 public:
  explicit LocalHttpServer(HttpHandler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                    // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const;  // origin() + path
  // Targets of every request received so far, in arrival order.
  std::vector<std::string> targets() const;
  std::vector<std::string> heads() const;
  // Connections accepted so far, whether or not a request followed.
  std::size_t accepted() const;

 private:
  void accept_loop();
  void serve(int fd);

  HttpHandler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> heads_;
  std::vector<std::string> targets_;
  std::size_t accepted_ = 0;
  std::thread acceptor_;
};

// A complete response with Content-Length and "Connection: close".
// `extra_headers` are full lines without the line end.
std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& extra_headers = {});

// A response head only, ending in the blank line.
std::string http_head(int status, const std::vector<std::string>& headers);

// How serve_ranged answers: the file's validators, and where it cuts.
struct RangedFile {
  std::string_view body;
  std::string etag;           // "" sends none
  std::string last_modified;  // "" sends none
  // Body bytes sent at most before the connection is cut.
  std::size_t cut_after = std::string::npos;
};

// Answers a GET of `file` as a static file server does: "Range: bytes=N-"
// gives a 206 with "Content-Range: bytes N-LAST/SIZE" when there is no
// "If-Range" or it names the current ETag or Last-Modified exactly, else
// the whole file with 200; 416 when N is not below the size. Other range
// forms are ignored (200). The number of body bytes sent.
std::size_t serve_ranged(HttpConnection& connection, const RangedFile& file);

// `data` in the gzip format, for Content-Encoding tests.
std::string gzip(std::string_view data);

}  // namespace quaystep::testing

#endif  // TESTING_HTTP_SERVER_H_
