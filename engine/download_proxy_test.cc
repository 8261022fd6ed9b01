/*
 * Checks the proxy choice at three levels: is_proxy_url against a table of strings, choose_proxy
 * against an injected lookup over a map, and real downloads through local servers with the process
 * environment set. Every local server answers with its own name, so the downloaded body shows
 * which route a request took. Servers also record request targets, which tells a proxied request
 * from a direct one. The fixture clears every proxy variable before and after each test, so
 * settings from the runner's own environment cannot steer these requests.
 */
#include "engine/download_proxy.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "engine/download.h"
#include "testing/http_server.h"

namespace quaystep {
namespace {

using testing::HttpConnection;
using testing::LocalHttpServer;
using testing::http_response;

TEST(ProxyUrl, AcceptsHostWithOptionalSchemeAndPort) {
  const struct {
    const char* value;
    bool ok;
  } cases[] = {
      {"http://proxy:3128", true},    {"proxy:3128", true},
      {"proxy", true},                {"https://proxy/", true},
      {"socks5h://127.0.0.1:1080", true}, {"http://user:pw@proxy:8080", true},
      {"HTTP://[::1]:8080", true},    {"", false},
      {"http://", false},             {"http://:8080", false},
      {"ftp://proxy", false},         {"proxy:0", false},
      {"proxy:65536", false},         {"proxy:port", false},
      {"http://pro xy", false},       {"http://proxy/path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_proxy_url(c.value), c.ok);
  }
}

TEST(ProxyChoice, TakesFirstUsableVariableInOrderAndNoProxyBeforeLowerCase) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    ProxyChoice choice;
  } cases[] = {
      {{}, {"", ""}},
      {{{"http_proxy", "h:1"}, {"HTTP_PROXY", "H:1"}}, {"H:1", ""}},
      {{{"http_proxy", "h:1"}, {"https_proxy", "s:1"}}, {"s:1", ""}},
      {{{"HTTPS_PROXY", "S:1"}, {"all_proxy", "a:1"}}, {"a:1", ""}},
      {{{"ALL_PROXY", "A:1"}, {"all_proxy", "a:1"}}, {"A:1", ""}},
      {{{"ALL_PROXY", ""}, {"all_proxy", "http://"}, {"http_proxy", "h:1"}}, {"h:1", ""}},
      {{{"http_proxy", "h:1"}, {"no_proxy", "lower"}}, {"h:1", "lower"}},
      {{{"NO_PROXY", "upper"}, {"no_proxy", "lower"}}, {"", "upper"}},
      {{{"NO_PROXY", ""}, {"no_proxy", "lower"}}, {"", ""}},  // set, though empty
  };
  for (const auto& c : cases) {
    // The returned pointer refers into c.env, which outlives the whole call.
    const ProxyChoice choice = choose_proxy([&](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(choice, c.choice) << "proxy " << choice.proxy << ", no_proxy " << choice.no_proxy;
  }
}

// These are every variable the chooser reads.
constexpr const char* kProxyVariables[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY",
                                           "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",   "no_proxy"};

class DownloadProxy : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  // Answers with its name, so the test sees which way the request went.
  static LocalHttpServer named(std::string name) {
    return LocalHttpServer([name](HttpConnection& c) { c.send(http_response(200, name)); });
  }
  LocalHttpServer target_ = named("direct");
  LocalHttpServer proxy_a_ = named("proxy a");
  LocalHttpServer proxy_b_ = named("proxy b");
};

TEST_F(DownloadProxy, EnvironmentChoosesTheProxyAndNoProxyExcludesHosts) {
  const std::string a = proxy_a_.origin();
  // The address is given without a scheme, so it exercises the default of http.
  const std::string b = "127.0.0.1:" + std::to_string(proxy_b_.port());  // no scheme: http
  using Env = std::vector<std::pair<const char*, std::string>>;
  const struct {
    Env env;
    const char* answer;
  } cases[] = {
      {{}, "direct"},
      {{{"http_proxy", a}}, "proxy a"},
      {{{"HTTPS_PROXY", b}, {"http_proxy", a}}, "proxy b"},  // for http URLs too
      {{{"ALL_PROXY", "http://"}, {"all_proxy", b}, {"HTTP_PROXY", a}}, "proxy b"},
      {{{"HTTP_PROXY", a}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", a}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", a}, {"NO_PROXY", "example.invalid"}, {"no_proxy", "127.0.0.1"}},
       "proxy a"},
  };
  for (const auto& c : cases) {
    // setenv accumulates across cases, so each case starts from an empty proxy environment.
    clear();
    std::string trace;
    for (const auto& [name, value] : c.env) {
      ::setenv(name, value.c_str(), 1);
      trace += std::string(name) + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    // Every case requests the target's URL; only the body tells which server actually answered.
    Result<std::string> body = download_url_as_string_with_headers(target_.url("/feed"), {});
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_EQ(*body, c.answer);
  }
  // A proxied request carries the full URL; a direct one only the path.
  const std::vector<std::string> proxied = proxy_a_.targets();
  ASSERT_FALSE(proxied.empty());
  EXPECT_EQ(proxied.front(), target_.url("/feed"));
  for (const std::string& direct : target_.targets()) EXPECT_EQ(direct, "/feed");
}

// Nothing answering at the proxy must surface as an HTTP-kind network error, not as some other
// error kind.
TEST_F(DownloadProxy, UnreachableProxyIsAnHttpError) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  Result<std::string> body = download_url_as_string_with_headers(target_.url("/feed"), {});
  ASSERT_FALSE(body.has_value());
  ASSERT_NE(body.error().network_error(), nullptr);
  EXPECT_EQ(body.error().network_error()->kind, NetworkError::Kind::Http);
  // No target was recorded, so the client did not fall back to a direct connection.
  EXPECT_TRUE(target_.targets().empty());
}

}  // namespace
}  // namespace quaystep
