#include "tools/quaystep/serve.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::http_exchange;
using test::http_request;
using test::TempDir;
using test::write_text;

TEST(ResolveReleaseFile, AcceptsOnlyOnePlainVisibleName) {
  const fs::path root = "/srv/r";
  EXPECT_EQ(resolve_release_file(root, "/App-1.0.0-full.nupkg"), root / "App-1.0.0-full.nupkg");
  EXPECT_EQ(resolve_release_file(root, "/releases.stable.json"), root / "releases.stable.json");
  for (const char* path : {"", "/", "x", "/.", "/..", "/../etc/passwd", "/a/b", "/sub/",
                           "/a\\..\\b", "/.hidden", "/.App.nupkg.tmp-1", "/a\nb"}) {
    EXPECT_EQ(resolve_release_file(root, path), std::nullopt) << path;
  }
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_ / "releases" / "App-1.0.0-full.nupkg", "0123456789");
    write_text(dir_ / "releases" / "releases.stable.json", "{\"Assets\":[]}");
    write_text(dir_ / "releases" / ".hidden", "hidden");
    write_text(dir_ / "releases" / "empty", "");
    write_text(dir_ / "releases" / "sub" / "inner", "inner");
    write_text(dir_ / "secret", "secret");
    fs::create_symlink(dir_ / "secret", dir_ / "releases" / "link");
    auto started = ReleaseServer::start(dir_ / "releases", 0, [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    });
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  std::string get(std::string_view method, std::string_view target,
                  std::string_view headers = {}) {
    return http_exchange(server_->port(), http_request(method, target, headers));
  }
  TempDir dir_;
  std::unique_ptr<ReleaseServer> server_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST_F(ServeTest, ServesFilesWithLengthHeadAndRanges) {
  const std::string whole = get("GET", "/App-1.0.0-full.nupkg?localVersion=1.0.0&id=App");
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200")) << whole;
  EXPECT_NE(whole.find("Content-Length: 10\r\n"), std::string::npos) << whole;
  EXPECT_EQ(body_of(whole), "0123456789");

  const std::string json = get("GET", "/releases.stable.json");
  EXPECT_NE(json.find("Content-Type: application/json"), std::string::npos) << json;

  const std::string head = get("HEAD", "/App-1.0.0-full.nupkg");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(body_of(head), "");

  // Even when the client offers compression, the bytes are the file's.
  const std::string plain = get("GET", "/App-1.0.0-full.nupkg", "Accept-Encoding: gzip, br\r\n");
  EXPECT_EQ(body_of(plain), "0123456789");
}

TEST_F(ServeTest, AnswersRangesWithinTheFileAndRefusesThosePastIt) {
  struct Case {
    const char* range;
    const char* status;         // the status line's start
    const char* content_range;  // empty: no such header
    const char* body;
  };
  const Case cases[] = {
      {"bytes=2-5", "HTTP/1.1 206", "bytes 2-5/10", "2345"},
      {"bytes=5-100", "HTTP/1.1 206", "bytes 5-9/10", "56789"},
      {"bytes=9-", "HTTP/1.1 206", "bytes 9-9/10", "9"},
      {"bytes=0-", "HTTP/1.1 206", "bytes 0-9/10", "0123456789"},
      {"bytes=-3", "HTTP/1.1 206", "bytes 7-9/10", "789"},
      {"bytes=-100", "HTTP/1.1 206", "bytes 0-9/10", "0123456789"},
      {"bytes=10-", "HTTP/1.1 416", "bytes */10", ""},
      {"bytes=10-20", "HTTP/1.1 416", "bytes */10", ""},
      {"bytes=100-200", "HTTP/1.1 416", "bytes */10", ""},
      {"bytes=-0", "HTTP/1.1 416", "bytes */10", ""},
      {"bytes=0-1,4-5", "HTTP/1.1 200", "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string response =
        get("GET", "/App-1.0.0-full.nupkg", "Range: " + std::string(c.range) + "\r\n");
    EXPECT_TRUE(response.starts_with(c.status)) << response;
    const std::string body = body_of(response);
    EXPECT_EQ(body, c.body);
    EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos) << response;
    if (*c.content_range) {
      EXPECT_NE(response.find("Content-Range: " + std::string(c.content_range) + "\r\n"),
                std::string::npos) << response;
    } else {
      EXPECT_EQ(response.find("Content-Range"), std::string::npos) << response;
    }
  }
  const std::string head = get("HEAD", "/App-1.0.0-full.nupkg", "Range: bytes=20-\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 416")) << head;
  const std::string empty = get("GET", "/empty", "Range: bytes=0-\r\n");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 416")) << empty;
  EXPECT_NE(empty.find("Content-Range: bytes */0\r\n"), std::string::npos) << empty;
}

TEST_F(ServeTest, NothingOutsideThePlainFilesIsReachable) {
  const char* targets[] = {
      "/", "/sub", "/sub/inner", "/../secret", "/%2e%2e/secret", "/..%2fsecret",
      "/sub%2finner", "/.hidden", "/link", "/missing", "//secret",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const std::string response = get("GET", target);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 404") || response.starts_with("HTTP/1.1 400"))
        << response;
    EXPECT_EQ(response.find("secret\n"), std::string::npos);
    EXPECT_EQ(response.find("inner"), std::string::npos);
    EXPECT_EQ(response.find("hidden"), std::string::npos);
  }
}

TEST_F(ServeTest, LogsOneLinePerRequest) {
  get("GET", "/App-1.0.0-full.nupkg");
  get("GET", "/missing");
  server_->stop();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(log_, (std::vector<std::string>{"GET /App-1.0.0-full.nupkg 200 10",
                                            "GET /missing 404 10"}));
}

TEST(ServeLog, StampsLinesWithUtcTimeToTheMillisecond) {
  using namespace std::chrono;
  const system_clock::time_point time =
      system_clock::from_time_t(1796883601) + milliseconds(7);  // 2026-12-10T06:20:01Z
  EXPECT_EQ(log_timestamp(time), "2026-12-10T06:20:01.007Z");
  EXPECT_EQ(log_timestamp(system_clock::from_time_t(0)), "1970-01-01T00:00:00.000Z");
}

TEST(ReleaseServerStart, RefusesMissingFolderAndBusyPort) {
  TempDir dir;
  EXPECT_FALSE(ReleaseServer::start(dir / "missing", 0));
  auto first = ReleaseServer::start(dir.path(), 0);
  ASSERT_TRUE(first);
  auto second = ReleaseServer::start(dir.path(), (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("cannot listen"), std::string::npos);
  EXPECT_EQ((*first)->base_url(), "http://127.0.0.1:" + std::to_string((*first)->port()) + "/");
}

}  // namespace
}  // namespace quaystep::tool
