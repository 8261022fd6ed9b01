#include "testing/tls_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/files.h"

namespace quaystep::testing {
namespace {

// Single quotes keep a path with spaces as one argument when the shell runs the command.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Output is discarded; true only when the command exits with status 0.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Fresh P-256 EC key written without a passphrase (-nodes), so servers can load it unattended.
constexpr const char* kKeySpec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

std::optional<TlsFiles> make_signed_server_cert(const std::filesystem::path& dir,
                                                const std::string& name) {
  const auto ca_key = dir / (name + "-ca.key");
  const auto ca_cert = dir / (name + "-ca.pem");
  const auto key = dir / (name + "-server.key");
  const auto request = dir / (name + "-server.csr");
  const auto cert = dir / (name + "-server.pem");
  const auto extensions = dir / (name + "-server.ext");
  std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1\n"
                               "basicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n";
  // Three steps in order, stopping at the first failure: self-signed authority, server key with
  // its request, then the authority signs the request. All files stay in `dir`.
  const bool made =
      run("openssl req -x509 " + std::string(kKeySpec) + " -keyout " + quoted(ca_key) +
          " -out " + quoted(ca_cert) + " -days 2 -subj '/CN=" + name + " Test CA'" +
          " -addext basicConstraints=critical,CA:TRUE" +
          " -addext keyUsage=critical,keyCertSign,cRLSign") &&
      run("openssl req " + std::string(kKeySpec) + " -keyout " + quoted(key) + " -out " +
          quoted(request) + " -subj /CN=127.0.0.1") &&
      run("openssl x509 -req -in " + quoted(request) + " -CA " + quoted(ca_cert) + " -CAkey " +
          quoted(ca_key) + " -set_serial 2 -days 2 -out " + quoted(cert) + " -extfile " +
          quoted(extensions));
  if (!made) return std::nullopt;
  // The authority comes back as PEM text for clients to trust; the server's files come back as
  // paths.
  return TlsFiles{read_file(ca_cert), cert, key};
}

std::optional<TlsFiles> make_self_signed_server_cert(const std::filesystem::path& dir) {
  const auto key = dir / "self-signed.key";
  const auto cert = dir / "self-signed.pem";
  if (!run("openssl req -x509 " + std::string(kKeySpec) + " -keyout " + quoted(key) + " -out " +
           quoted(cert) + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1")) {
    return std::nullopt;
  }
  // The certificate is its own authority, so its PEM is returned in that role.
  return TlsFiles{read_file(cert), cert, key};
}

struct LocalHttpsServer::Impl {
  Impl(const TlsFiles& files) : server(files.cert_file.c_str(), files.key_file.c_str()) {}
  httplib::SSLServer server;
  int port = -1;
  std::thread thread;
};

LocalHttpsServer::LocalHttpsServer(const TlsFiles& files, std::string body)
    : impl_(std::make_unique<Impl>(files)) {
  // When the certificate or key cannot be loaded, the port stays -1 and ok() is false.
  if (!impl_->server.is_valid()) return;
  impl_->server.Get(".*", [body](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/octet-stream");
  });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return;
  // The thread uses `this`; the destructor joins it before impl_ is destroyed.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LocalHttpsServer::~LocalHttpsServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool LocalHttpsServer::ok() const { return impl_->port > 0 && impl_->server.is_running(); }

std::string LocalHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

}  // namespace quaystep::testing
