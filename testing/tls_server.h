// testing/tls_server.h
//
// HTTPS for tests: certificate authorities and server certificates made on
// the spot with the openssl command, and LocalHttpsServer, which answers
// every GET on 127.0.0.1 with one fixed body. Nothing here is trusted by the
// shipped library; test builds add a test authority explicitly. A server
// object serves on its own thread until destroyed.
#ifndef TESTING_TLS_SERVER_H_
#define TESTING_TLS_SERVER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quaystep::testing {

struct TlsFiles {
  std::string authority_pem;        // the certificate to trust
  std::filesystem::path cert_file;  // server certificate (PEM) for 127.0.0.1
  std::filesystem::path key_file;   // its private key (PEM)
};

// A new authority named `name` and a 127.0.0.1 certificate it signed, all in
// `dir`. nullopt when the openssl command fails.
std::optional<TlsFiles> make_signed_server_cert(const std::filesystem::path& dir,
                                                const std::string& name);
// A 127.0.0.1 certificate that signs itself; its own PEM is the "authority".
std::optional<TlsFiles> make_self_signed_server_cert(const std::filesystem::path& dir);

class LocalHttpsServer {
 public:
  LocalHttpsServer(const TlsFiles& files, std::string body);
  ~LocalHttpsServer();
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  bool ok() const;  // listening with the given certificate
  std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quaystep::testing

#endif  // TESTING_TLS_SERVER_H_
