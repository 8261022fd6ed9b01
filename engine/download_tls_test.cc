// HTTPS trust: only the built-in roots (plus, in this test build, an
// authority made here) are trusted; the system's store is never consulted.
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/download.h"
#include "testing/tls_server.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

using testing::LocalHttpsServer;
using testing::TlsFiles;

using testing::TempDir;

// Each test gets its own temporary directory for certificates and files. TearDown puts the process
// back to the built-in roots alone and removes both OpenSSL store variables, so a later test in
// the same binary starts with the same trust.
class DownloadTls : public ::testing::Test {
 protected:
  void TearDown() override {
    trust_extra_roots_for_testing("");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  TempDir dir_;
};

// Three local HTTPS servers: one signed by the authority added below, one signed by a separate
// authority made here, and one self-signed. Only the first may ever be reached.
TEST_F(DownloadTls, TrustsOnlyAddedAuthorityNotSelfSignedNorTheSystemStore) {
  std::optional<TlsFiles> trusted = testing::make_signed_server_cert(dir_.path(), "trusted");
  std::optional<TlsFiles> other = testing::make_signed_server_cert(dir_.path(), "other");
  std::optional<TlsFiles> self_signed = testing::make_self_signed_server_cert(dir_.path());
  ASSERT_TRUE(trusted && other && self_signed) << "openssl could not make test certificates";

  LocalHttpsServer trusted_server(*trusted, "secure body");
  LocalHttpsServer other_server(*other, "other body");
  LocalHttpsServer self_signed_server(*self_signed, "self body");
  ASSERT_TRUE(trusted_server.ok() && other_server.ok() && self_signed_server.ok());

  // Before the authority is added, even the "trusted" server fails.
  Result<std::string> before = download_url_as_string_with_headers(trusted_server.url("/"), {});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind(), ErrorKind::Network);

  // Pointing both variables at the other authority turns the loop below into a check: if the
  // default store were consulted, other_server would be accepted and its refusal assertions would
  // fail.
  trust_extra_roots_for_testing(trusted->authority_pem);
  // The other authority is where OpenSSL's default store would look, were
  // it consulted.
  const std::filesystem::path other_ca = dir_.path() / "other-ca.pem";
  ::setenv("SSL_CERT_FILE", other_ca.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);

  Result<std::string> body = download_url_as_string_with_headers(trusted_server.url("/x"), {});
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(*body, "secure body");

  // The added root must also let the file download through, since both kinds of download set up
  // their request the same way.
  const std::filesystem::path file = dir_.path() / "secure.partial";
  Result<void> saved = download_url_to_file_with_headers(trusted_server.url("/x"), file, {}, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();

  // Each untrusted server must be refused by both kinds of download, with a network error of kind
  // Http. The refused file download must leave nothing at its destination.
  for (const LocalHttpsServer* untrusted : {&other_server, &self_signed_server}) {
    Result<std::string> refused = download_url_as_string_with_headers(untrusted->url("/"), {});
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().network_error(), nullptr);
    EXPECT_EQ(refused.error().network_error()->kind, NetworkError::Kind::Http);
    const std::filesystem::path never = dir_.path() / "never.partial";
    Result<void> not_saved = download_url_to_file_with_headers(untrusted->url("/"), never, {}, {});
    ASSERT_FALSE(not_saved.has_value());
    EXPECT_EQ(not_saved.error().kind(), ErrorKind::Network);
    EXPECT_FALSE(std::filesystem::exists(never));
  }
}

}  // namespace
}  // namespace quaystep
