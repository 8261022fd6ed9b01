#include "tools/quaystep/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/quaystep/cli.h"

namespace quaystep::tool {
namespace fs = std::filesystem;

namespace {

// An open file whose descriptor lives as long as the response needs it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

const char* content_type_of(std::string_view name) {
  return name.ends_with(".json") ? "application/json" : "application/octet-stream";
}

}  // namespace

ByteRange choose_range(const std::vector<std::pair<ssize_t, ssize_t>>& ranges,
                       std::uint64_t size) {
  // Several ranges would need a multipart body; a server may always answer
  // with the whole file instead, and no client of ours asks for more than one.
  if (ranges.size() != 1) return {};
  const auto [first, last] = ranges.front();  // -1: that end not given
  ByteRange range{RangeAnswer::Partial, 0, 0};
  if (first < 0) {  // "-N": the last N bytes
    if (last <= 0 || size == 0) return {RangeAnswer::Unsatisfiable, 0, 0};
    range.length = std::min(static_cast<std::uint64_t>(last), size);
    range.first = size - range.length;
    return range;
  }
  range.first = static_cast<std::uint64_t>(first);
  if (range.first >= size) return {RangeAnswer::Unsatisfiable, 0, 0};
  const std::uint64_t end =
      last < 0 ? size : std::min(static_cast<std::uint64_t>(last) + 1, size);
  if (end <= range.first) return {};  // "5-2" is no range at all: ignore the header
  range.length = end - range.first;
  return range;
}

std::optional<fs::path> resolve_release_file(const fs::path& root, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view name = path.substr(1);
  if (name.empty() || name.front() == '.') return std::nullopt;  // also "." and ".."
  for (const char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return root / std::string(name);
}

std::expected<std::unique_ptr<ReleaseServer>, std::string> ReleaseServer::start(
    fs::path root, std::uint16_t port, RequestLog log) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("not a folder: " + root.string());
  std::unique_ptr<ReleaseServer> server(new ReleaseServer());
  server->root_ = std::move(root);
  server->log_ = std::move(log);
  server->server_ = std::make_unique<httplib::Server>();
  server->install_handlers();
  // The library's default adds SO_REUSEPORT, which would let a second server
  // share the port silently; a busy port must be an error instead.
  server->server_->set_socket_options([](int fd) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    const int bound = server->server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected("cannot listen on 127.0.0.1");
    server->port_ = static_cast<std::uint16_t>(bound);
  } else {
    if (!server->server_->bind_to_port("127.0.0.1", port)) {
      return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(errno));
    }
    server->port_ = port;
  }
  httplib::Server* raw = server->server_.get();
  server->thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // The library's stop() does nothing until its loop has started, so a stop
  // right after start would leave the thread in accept() for good: return
  // only once the loop runs. It starts at once; the bound only guards a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!raw->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!raw->is_running()) return std::unexpected("the server did not start");
  return server;
}

ReleaseServer::~ReleaseServer() { stop(); }

std::string ReleaseServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void ReleaseServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void ReleaseServer::install_handlers() {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    const std::optional<fs::path> file = resolve_release_file(root_, request.path);
    struct stat st{};
    auto shared = std::make_shared<OpenFile>();
    // O_NOFOLLOW: a link planted in the folder must not lead out of it.
    if (file) shared->fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (shared->fd < 0 || ::fstat(shared->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      response.status = 404;
      response.set_content("not found\n", "text/plain");
      return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The library would answer ranges itself, but neither clamps a range
    // that runs past the end nor refuses one that starts there: it sends
    // 206 with a Content-Length it does not keep. Ranges are answered here
    // instead, and the request's parsed ranges cleared so that the library
    // leaves the response alone. The request object is the server's own,
    // handed over as const only by the handler's signature.
    const ByteRange range = choose_range(request.ranges, size);
    const_cast<httplib::Ranges&>(request.ranges).clear();
    if (range.answer == RangeAnswer::Unsatisfiable) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (range.answer == RangeAnswer::Partial) {
      first = range.first;
      length = range.length;
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                               std::to_string(first + length - 1) + "/" +
                                               std::to_string(size));
    }
    response.set_content_provider(
        static_cast<std::size_t>(length), content_type_of(file->filename().native()),
        [shared, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char chunk[65536];
          const std::size_t want = std::min(length, sizeof chunk);
          const ssize_t n =
              ::pread(shared->fd, chunk, want, static_cast<off_t>(first + offset));
          if (n <= 0) return false;  // the file shrank: end the response
          return sink.write(chunk, static_cast<std::size_t>(n));
        });
  });
  server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    if (!log_) return;
    std::string line = request.method + " " + request.path + " " +
                       std::to_string(response.status);
    if (auto length = response.get_header_value("Content-Length"); !length.empty()) {
      line += " " + length;
    }
    log_(line);
  });
}

std::string log_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

namespace {

constexpr const char* kServeHelp =
    "usage: quaystep serve RELEASES [--port N]\n"
    "\n"
    "Serves the files of the folder RELEASES on http://127.0.0.1:N/ (default\n"
    "port 8080; 0 picks a free one) until interrupted. Only plain files of the\n"
    "folder itself are served: no listing, no sub-folders, no hidden files, no\n"
    "links. HEAD and single byte ranges are supported (416 for a range past the\n"
    "end). The first line printed is \"serving RELEASES on URL\"; then one line\n"
    "per request: UTC time, method, path, status and Content-Length, as in\n"
    "\"2026-12-13T06:20:01.123Z GET /App-1.0.0-full.nupkg 200 1234\".\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 cannot serve, 2 bad command line.\n";

// "--port N", 8080 without it.
std::expected<std::uint16_t, ToolError> port_option(const ParsedArgs& args) {
  const std::optional<std::string> text = args.value("--port");
  if (!text) return 8080;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || errno != 0 || value > 65535) {
    return std::unexpected(ToolError{ErrorKind::bad_argument, "invalid port " + *text});
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<int, ToolError> serve_command(const ParsedArgs& args) {
  if (auto ok = expect_positional(args, 1, "expected one releases folder"); !ok) {
    return std::unexpected(ok.error());
  }
  auto port = port_option(args);
  if (!port) return std::unexpected(port.error());

  // Signals are taken synchronously by this thread; the server threads
  // inherit the mask and never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto server = ReleaseServer::start(args.positional[0], *port, [](const std::string& line) {
    const std::string stamp = log_timestamp(std::chrono::system_clock::now());
    std::printf("%s %s\n", stamp.c_str(), line.c_str());
    std::fflush(stdout);
  });
  if (!server) return std::unexpected(ToolError{ErrorKind::failed, server.error()});
  std::printf("serving %s on %s\n", args.positional[0].c_str(), (*server)->base_url().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->stop();
  return kExitOk;
}

}  // namespace

const Command kServeCommand{
    .name = "serve",
    .summary = "serve a releases folder on 127.0.0.1",
    .help = kServeHelp,
    .options = {{"--port"}, {}},
    .run = serve_command,
};

}  // namespace quaystep::tool
