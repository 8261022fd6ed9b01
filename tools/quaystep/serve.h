// tools/quaystep/serve.h
//
// "quaystep serve": a release server for development and tests. Serves the
// plain files of one folder over HTTP on 127.0.0.1 only: GET and HEAD of
// "/NAME" where NAME is a single file name; no listing, no sub-folders, no
// hidden files (temporary files of "pack" are hidden), no symbolic links, so
// nothing outside the folder is ever reachable. The query (the engine sends
// localVersion, id and stagingId) is ignored. Content-Length is always the
// length of the bytes sent. One byte range is answered with 206, clamped to
// the file; a range that starts at or past the end with 416 and
// "Content-Range: bytes */SIZE"; several ranges with the whole file.
//
// Threads: start() runs the server on its own threads; stop() may be called
// from any thread, once; the request log callback is called on the server's
// threads, one request at a time.
#ifndef TOOLS_QUAYSTEP_SERVE_H_
#define TOOLS_QUAYSTEP_SERVE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tools/quaystep/cli.h"

namespace httplib {
class Server;
}

namespace quaystep::tool {

// How a GET answers its Range header over a file of a given size.
enum class RangeAnswer { Whole, Partial, Unsatisfiable };
struct ByteRange {
  RangeAnswer answer = RangeAnswer::Whole;
  std::uint64_t first = 0;   // Partial only
  std::uint64_t length = 0;  // Partial only; never 0
};

// Chooses the answer for the parsed ranges of a request (each a first and
// a last byte position, -1 where the header left that end out: "-N" is
// {-1, N}, "N-" is {N, -1}). No range gives Whole.
ByteRange choose_range(const std::vector<std::pair<ssize_t, ssize_t>>& ranges,
                       std::uint64_t size);

// The file a request path names inside `root`, or nullopt when the path is
// not one plain, visible file name. `path` is the decoded request path.
std::optional<std::filesystem::path> resolve_release_file(const std::filesystem::path& root,
                                                          std::string_view path);

class ReleaseServer {
 public:
  // One line per request: "GET /name 200 1234" (method, path, status, bytes).
  using RequestLog = std::function<void(const std::string& line)>;

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving `root`.
  static std::expected<std::unique_ptr<ReleaseServer>, std::string> start(
      std::filesystem::path root, std::uint16_t port, RequestLog log = {});
  ~ReleaseServer();  // stops and joins
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT/"
  void stop();

 private:
  ReleaseServer() = default;
  void install_handlers();

  std::filesystem::path root_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  RequestLog log_;
};

// `time` in UTC as "2026-12-13T06:20:01.123Z", the stamp that starts each
// request line of the command's log.
std::string log_timestamp(std::chrono::system_clock::time_point time);

// The "quaystep serve" command's row in the tool's table.
extern const Command kServeCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_SERVE_H_
