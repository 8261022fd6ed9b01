// The system's nginx for tests: a prefix directory, a configuration written
// here, a child process in the foreground and its access log.
#include "testing/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/tls_server.h"

namespace quaystep::testing {
namespace {

namespace fs = std::filesystem;

// Absolute path of the binary used both by the availability check and by start_child, so the
// search path plays no part.
constexpr const char* kNginx = "/usr/sbin/nginx";
// One bound for every wait here: nginx starting to listen, access-log lines appearing, and the
// child exiting after SIGTERM.
constexpr auto kBound = std::chrono::seconds(20);

// A port the system has just given out and taken back: nginx binds it next.
std::uint16_t free_port() {
  // Binding with sin_port left zero (value-initialised address) lets the kernel pick a port, which
  // getsockname then reports.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 0 stands for failure; start() reports it as "no free port".
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // The socket is closed before returning, so nginx can bind the same port next; 0 when bind or
  // getsockname failed.
  return port;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Keeps only the last 2000 bytes so error messages stay short; a 5000-byte error.log yields bytes
// 3000 to 4999.
std::string log_tail(const fs::path& path) {
  std::string text = read_file(path);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

// Only checks that this process may execute the binary; an empty result means tests may go ahead.
std::string nginx_unavailable_reason() {
  if (::access(kNginx, X_OK) != 0) {
    return std::string(kNginx) + " is not installed (Debian package \"nginx\")";
  }
  return {};
}

std::vector<NginxRequest> parse_nginx_access_log(const std::string& text) {
  std::vector<NginxRequest> requests;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // method uri status bytes range=... inm=... protocol; nginx writes "-"
    // for an empty variable and escapes '"' as \x22.
    std::istringstream fields(line);
    NginxRequest request;
    std::string range;
    std::string inm;
    if (!(fields >> request.method >> request.uri >> request.status >> request.body_bytes >>
          range >> inm >> request.protocol)) {
      // Lines that do not yield all seven fields, such as a partly written last line, are skipped
      // rather than failing the parse.
      continue;
    }
    // Removes the "range="/"inm=" prefix; "range=bytes=0-99" gives "bytes=0-99", "inm=-" gives "",
    // and \x22abc\x22 becomes "abc" with real quotes.
    const auto value = [](std::string field, std::string_view key) {
      field = field.substr(key.size());
      if (field == "-") return std::string();
      for (std::size_t at; (at = field.find("\\x22")) != std::string::npos;) {
        field.replace(at, 4, "\"");
      }
      return field;
    };
    request.range = value(range, "range=");
    request.if_none_match = value(inm, "inm=");
    requests.push_back(std::move(request));
  }
  return requests;
}

NginxServer::NginxServer(NginxSettings settings) : settings_(std::move(settings)) {
  // Setup failures are kept as text for ok() and error() instead of being thrown.
  error_ = start();
}

NginxServer::~NginxServer() {
  // pid_ stays at -1 when nginx never started or already exited during start(), so there is
  // nothing to stop.
  if (pid_ <= 0) return;
  // SIGTERM: a fast stop, open connections dropped; the bound kills.
  ::kill(pid_, SIGTERM);
  (void)wait_child(pid_, std::chrono::milliseconds(kBound));
}

std::string NginxServer::base_url() const {
  // The port is 0 when start() failed before picking one.
  return std::string(settings_.tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port_) + "/";
}

std::vector<NginxRequest> NginxServer::requests(std::size_t count) const {
  const fs::path log = prefix_.path() / "access.log";
  std::vector<NginxRequest> requests;
  // Rereads and reparses the whole log on each poll until `count` lines are there; after kBound it
  // returns whatever the last read held, possibly fewer. A count of 0 returns after the first
  // read.
  wait_until([&] {
    requests = parse_nginx_access_log(read_file(log));
    return requests.size() >= count;
  }, kBound);
  return requests;
}

// Every path points inside the prefix, so servers share nothing; it reads port_, cert_file_ and
// key_file_, so start() must set those first.
std::string NginxServer::config() const {
  const fs::path prefix = prefix_.path();
  const std::string p = prefix.string();
  std::string slow;
  // UINT64_MAX means no throttling; with slow_after 1000 a .nupkg response sends 1000 bytes at
  // full speed, then one byte per second.
  if (settings_.slow_after != UINT64_MAX) {
    slow = "      limit_rate_after " + std::to_string(settings_.slow_after) +
           ";\n      limit_rate 1;\n";
  }
  // As root, "user root" keeps the workers running as root so they can reach the temporary prefix;
  // "daemon off" keeps the master in the foreground so pid_ is the process that kill and wait act
  // on. The log_format field order must match parse_nginx_access_log.
  return std::string("# Written by the test fixture testing/nginx_server.cc.\n") +
         (::geteuid() == 0 ? "user root;\n" : "") +
         "daemon off;\n"
         "master_process on;\n"
         "worker_processes 1;\n"
         "pid " + p + "/nginx.pid;\n"
         "error_log " + p + "/error.log info;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  types { application/json json; text/plain sig; application/octet-stream nupkg; }\n"
         "  default_type application/octet-stream;\n"
         "  log_format quaystep '$request_method $uri $status $body_bytes_sent "
         "range=$http_range inm=$http_if_none_match $server_protocol';\n"
         "  access_log " + p + "/access.log quaystep;\n"
         "  client_body_temp_path " + p + "/tmp/body;\n"
         "  proxy_temp_path " + p + "/tmp/proxy;\n"
         "  fastcgi_temp_path " + p + "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " + p + "/tmp/uwsgi;\n"
         "  scgi_temp_path " + p + "/tmp/scgi;\n"
         "  sendfile on;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port_) + (settings_.tls ? " ssl http2" : "") +
         ";\n" +
         (settings_.tls ? "    ssl_certificate " + cert_file_.string() +
                              ";\n    ssl_certificate_key " + key_file_.string() + ";\n"
                        : std::string()) +
         "    root " + settings_.root.string() + ";\n"
         "    etag on;\n"
         "    # Feeds and their signatures: looked at again within a minute, the\n"
         "    # feed sent pre-compressed when the client takes gzip.\n"
         "    location ~ \\.json$ {\n"
         "      gzip_static on;\n"
         "      gzip_vary on;\n"
         "      add_header Cache-Control \"public, max-age=60\";\n"
         "    }\n"
         "    location ~ \\.sig$ {\n"
         "      add_header Cache-Control \"public, max-age=60\";\n"
         "    }\n"
         "    # Packages never change once published.\n"
         "    location ~ \\.nupkg$ {\n"
         "      add_header Cache-Control \"public, max-age=31536000, immutable\";\n" +
         slow +
         "    }\n"
         "  }\n"
         "}\n";
}

std::string NginxServer::start() {
  if (std::string reason = nginx_unavailable_reason(); !reason.empty()) return reason;
  const fs::path prefix = prefix_.path();
  std::error_code ec;
  // The *_temp_path directives in config() point below this directory, so it must exist before
  // nginx starts.
  fs::create_directories(prefix / "tmp", ec);
  if (ec) return "cannot make " + (prefix / "tmp").string() + ": " + ec.message();
  if (settings_.tls) {
    std::optional<TlsFiles> tls = make_signed_server_cert(prefix, "nginx");
    if (!tls) return "the openssl command could not make the test authority";
    authority_pem_ = tls->authority_pem;
    cert_file_ = tls->cert_file;
    key_file_ = tls->key_file;
  }
  port_ = free_port();
  if (port_ == 0) return "no free port on 127.0.0.1";
  const fs::path conf = prefix / "nginx.conf";
  if (!write_file(conf, config())) return "cannot write " + conf.string();
  // "-e" sends startup errors to the prefix's error.log instead of the system default, so log_tail
  // can show why nginx ended.
  pid_ = start_child(kNginx, {"-p", prefix.string() + "/", "-e", (prefix / "error.log").string(),
                              "-c", conf.string()});
  if (pid_ <= 0) return "cannot start nginx";
  bool ended = false;
  // Each poll reaps the child without blocking, so an nginx that exits at once (bad config, port
  // taken) ends the wait early instead of after kBound.
  const bool listening = wait_until([&] {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
    return ended || accepts_connections(port_);
  }, kBound);
  if (ended) {
    // The child is already reaped, so the destructor must neither signal it nor wait for it.
    pid_ = -1;
    return "nginx ended at once: " + log_tail(prefix / "error.log");
  }
  // nginx is still running here, so pid_ stays set and the destructor stops it.
  if (!listening) return "nginx does not listen on port " + std::to_string(port_);
  return {};
}

}  // namespace quaystep::testing
