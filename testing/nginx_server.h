// testing/nginx_server.h
//
// NginxServer: the system's nginx (Debian package "nginx") serving a
// releases folder over HTTPS on 127.0.0.1, as a test's real web server.
// Each server has a prefix directory of its own (configuration, logs,
// temporary files, a test authority and its 127.0.0.1 certificate made with
// the openssl command), listens on a port the system picked free, speaks
// HTTP/2 and HTTP/1.1, answers ranges, sends ETags and 304s, serves a
// feed's pre-compressed ".gz" beside it (gzip_static), and logs every
// request to an access log the test reads. Packages (".nupkg") are sent at
// full speed up to `slow_after` bytes of a response and then at one byte a
// second, so that a client with a short stall limit is cut there.
//
// The destructor stops nginx (and kills it when it does not stop within a
// bound) and removes the prefix, also when the test failed.
#ifndef TESTING_NGINX_SERVER_H_
#define TESTING_NGINX_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace quaystep::testing {

// Why no nginx can be started here ("" when one can): for GTEST_SKIP.
std::string nginx_unavailable_reason();

// One line of the access log.
struct NginxRequest {
  std::string method;
  std::string uri;  // without the query
  int status = 0;
  std::uint64_t body_bytes = 0;  // $body_bytes_sent
  std::string range;             // the Range header, "" when none
  std::string if_none_match;     // as sent, "" when none
  std::string protocol;          // "HTTP/1.1", "HTTP/2.0"
};

// Reads an access log written with NginxServer's format.
std::vector<NginxRequest> parse_nginx_access_log(const std::string& text);

// The configuration a server runs with (documented for shipping).
struct NginxSettings {
  std::filesystem::path root;            // the folder served
  std::uint64_t slow_after = UINT64_MAX;  // package bytes per response at full speed
  bool tls = true;
};

class NginxServer {
 public:
  explicit NginxServer(NginxSettings settings);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Whether it is serving; otherwise error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // "https://127.0.0.1:PORT/" (or http://).
  std::string base_url() const;
  // The test authority that signed the server's certificate.
  const std::string& authority_pem() const { return authority_pem_; }
  // The requests logged so far, once there are at least `count` of them or
  // a bound has passed (nginx logs a request after its last byte is sent).
  std::vector<NginxRequest> requests(std::size_t count = 0) const;

 private:
  std::string start();
  std::string config() const;

  NginxSettings settings_;
  TempDir prefix_{"quaystep-nginx"};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string authority_pem_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
  std::string error_;
};

}  // namespace quaystep::testing

#endif  // TESTING_NGINX_SERVER_H_
