#include "engine/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/misc.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/files.h"

namespace quaystep {
namespace {

using testing::HttpConnection;
using testing::LocalHttpServer;
using testing::http_head;
using testing::http_response;

constexpr auto kWait = std::chrono::seconds(10);

using testing::TempDir;

using testing::read_file;

// Every value the receiver gets until the channel ends (bounded wait).
std::vector<int> drain(ProgressReceiver& receiver) {
  std::vector<int> values;
  while (true) {
    std::expected<std::int16_t, RecvError> value = receiver.recv_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    if (!value) {
      EXPECT_EQ(value.error(), RecvError::Closed) << "channel still open after the download";
      return values;
    }
    values.push_back(*value);
  }
}

void expect_http_error(const Error& error, const std::string& description) {
  EXPECT_EQ(error.kind(), ErrorKind::Network);
  ASSERT_NE(error.network_error(), nullptr);
  EXPECT_EQ(error.network_error()->kind, NetworkError::Kind::Http);
  if (!description.empty()) {
    EXPECT_EQ(error.network_error()->message, description);
  }
}

std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

// A server whose answers are chosen by path: the scenarios the tests share.
LocalHttpServer scenario_server() {
  return LocalHttpServer([](HttpConnection& c) {
    const std::string& path = c.target();
    if (path == "/ok") {
      c.send(http_response(200, "feed body"));
    } else if (path == "/404") {
      c.send(http_response(404, "missing"));
    } else if (path == "/500") {
      c.send(http_response(500, ""));
    } else if (path.starts_with("/hop/")) {  // /hop/N redirects N more times
      const int left = std::stoi(path.substr(5));
      // Each hop has a body of its own, which must not reach the caller.
      c.send(left == 0 ? http_response(200, "landed")
                       : http_response(302, "moved",
                                       {"Location: /hop/" + std::to_string(left - 1)}));
    } else if (path == "/gzip") {
      c.send(http_response(200, testing::gzip(body_of(50000)), {"Content-Encoding: gzip"}));
    } else if (path == "/no-length") {  // ends when the connection closes
      c.send(http_head(200, {"Connection: close"}) + body_of(70000));
    } else if (path == "/huge-length") {  // length that fits no 64-bit number
      c.send(http_head(200, {"Content-Length: 99999999999999999999999", "Connection: close"}) +
             body_of(70000));
    } else if (path == "/bad-length") {  // not a number: broken framing
      c.send(http_head(200, {"Content-Length: abc", "Connection: close"}) + body_of(100));
    } else if (path == "/plus-length") {
      c.send(http_head(200, {"Content-Length: +10"}) + body_of(10));
    } else if (path == "/cut") {  // announces 1000, delivers 500
      c.send(http_head(200, {"Content-Length: 1000"}) + body_of(500));
    } else if (path == "/empty") {
      c.send(http_response(200, ""));
    } else if (path == "/limit") {
      c.send(http_response(200, body_of(kTextBodyLimit)));
    } else if (path == "/over-limit") {
      c.send(http_response(200, body_of(kTextBodyLimit + 1)));
    } else if (path == "/over-limit-no-length") {
      c.send(http_head(200, {"Connection: close"}) + body_of(kTextBodyLimit + 1));
    } else if (path == "/to-file-scheme") {
      c.send(http_response(302, "", {"Location: file:///etc/hostname"}));
    } else if (path == "/to-ftp-scheme") {  // back to this server, in FTP
      c.send(http_response(302, "", {"Location: ftp://" + c.header("Host") + "/x"}));
    } else if (path == "/headers") {  // echoes the request head
      c.send(http_response(200, c.head()));
    } else if (path == "/invalid-utf8") {
      c.send(http_response(200, "a\xff" "b"));
    } else {
      c.send(http_response(404, ""));
    }
  });
}

TEST(DownloadPure, ContentLengthCountsOnlyPlainUnsignedDecimals) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+1234", 1234},
      {" 12\t", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1\xc2\xb2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_length(c.value), c.length);
  }
}

TEST(DownloadPure, ProgressStepIsWholeTwentiethsTimesFiveClampedTo100) {
  const struct {
    std::uint64_t written;
    double total;
    int step;
  } cases[] = {
      {0, 100, 0},   {4, 100, 0},     {5, 100, 5},   {9, 100, 5},   {27, 100, 25},
      {99, 100, 95}, {100, 100, 100}, {1, 3, 30},    {2, 3, 65},    {3, 3, 100},
      {250, 100, 100},  // decoded body longer than announced
      {1, 0, 100},      // announced empty, something arrived anyway
      {UINT64_MAX, 1, 100},
      // The last byte of a body too long for 20 * written to be exact.
      {30000001000000016, 30000001000000016.0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.written) + "/" + std::to_string(c.total));
    EXPECT_EQ(progress_step(c.written, c.total), c.step);
  }
}

TEST(DownloadText, ReadsBodyFollowsRedirectsAndReportsStatus) {
  LocalHttpServer server = scenario_server();
  const struct {
    const char* path;
    const char* body;   // nullptr: fails
    const char* error;  // the Http description, "" when any will do
  } cases[] = {
      {"/ok", "feed body", ""},
      {"/hop/3", "landed", ""},
      {"/hop/10", "landed", ""},
      {"/hop/11", nullptr, ""},
      {"/404", nullptr, "http status: 404"},
      {"/500", nullptr, "http status: 500"},
      {"/empty", "", ""},
      {"/invalid-utf8", "a\xef\xbf\xbd" "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> text = download_url_as_string_with_headers(server.url(c.path), {});
    if (c.body != nullptr) {
      ASSERT_TRUE(text.has_value()) << text.error().to_string();
      EXPECT_EQ(*text, c.body);
    } else {
      ASSERT_FALSE(text.has_value());
      expect_http_error(text.error(), c.error);
    }
  }
  Result<std::string> missing = download_url_as_string_with_headers(server.url("/404"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Network error: Http error: http status: 404");
}

TEST(DownloadText, LimitsTheBodyTo10MiB) {
  LocalHttpServer server = scenario_server();
  Result<std::string> at_limit = download_url_as_string_with_headers(server.url("/limit"), {});
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->size(), kTextBodyLimit);
  for (const char* path : {"/over-limit", "/over-limit-no-length"}) {
    SCOPED_TRACE(path);
    Result<std::string> over = download_url_as_string_with_headers(server.url(path), {});
    ASSERT_FALSE(over.has_value());
    expect_http_error(over.error(), "");
  }
}

TEST(DownloadText, DecodesGzipAndSendsCallerHeadersInOrder) {
  LocalHttpServer server = scenario_server();
  Result<std::string> decoded = download_url_as_string_with_headers(server.url("/gzip"), {});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, body_of(50000));

  Result<std::string> head = download_url_as_string_with_headers(
      server.url("/headers"), {{"X-First", "1"}, {"X-Second", "two words"}, {"X-Empty", ""}});
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_TRUE(head->starts_with("GET /headers HTTP/1.1\r\n")) << *head;
  const std::size_t first = head->find("X-First: 1\r\n");
  const std::size_t second = head->find("X-Second: two words\r\n");
  EXPECT_NE(first, std::string::npos) << *head;
  EXPECT_NE(second, std::string::npos) << *head;
  EXPECT_LT(first, second);
  EXPECT_NE(head->find("X-Empty:"), std::string::npos) << *head;
  EXPECT_NE(head->find("Accept: */*\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("User-Agent: quaystep"), std::string::npos) << *head;
  EXPECT_NE(head->find("Accept-Encoding: "), std::string::npos) << *head;
}

TEST(DownloadText, RefusesBadInputAndOtherSchemesWithoutReading) {
  LocalHttpServer server = scenario_server();
  const std::string host_only = server.url("/ok").substr(std::string("http://").size());
  const struct {
    std::string url;
    HttpHeaders headers;
  } cases[] = {
      {"", {}},
      {"not a url", {}},
      {host_only, {}},  // no scheme guessing
      {"file:///etc/hostname", {}},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/ok", {}},
      {server.url("/to-file-scheme"), {}},  // a redirect may not switch to file:
      {server.url("/to-ftp-scheme"), {}},   // nor to ftp:
      {server.url("/ok"), {{"X-Bad", "a\r\nInjected: yes"}}},
      {server.url("/ok"), {{"Bad Name", "x"}}},
      {server.url("/ok"), {{"", "x"}}},
      {"http://127.0.0.1:1/unreachable", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> text = download_url_as_string_with_headers(c.url, c.headers);
    ASSERT_FALSE(text.has_value());
    expect_http_error(text.error(), "");
  }
  // Only the redirecting requests reached the server; nothing else
  // connected, the redirect targets included.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/to-file-scheme", "/to-ftp-scheme"}));
  EXPECT_EQ(server.accepted(), 2u);
}

class DownloadFile : public ::testing::Test {
 protected:
  void SetUp() override { set_retry_sleeper([](std::chrono::milliseconds) {}); }
  void TearDown() override { set_retry_sleeper(nullptr); }

  TempDir dir_;
  LocalHttpServer server_ = scenario_server();
};

TEST_F(DownloadFile, WritesBodiesOfEveryFramingAndProgressOnlyWithALength) {
  const struct {
    const char* path;
    std::string body;
    std::vector<int> progress;
  } cases[] = {
      {"/ok", "feed body", {100}},
      {"/plus-length", body_of(10), {100}},
      {"/no-length", body_of(70000), {}},
      {"/huge-length", body_of(70000), {}},
      {"/gzip", body_of(50000), {100}},  // length of the encoded body: capped at 100
      {"/hop/3", "landed", {100}},
      {"/empty", "", {}},
      {"/over-limit", body_of(kTextBodyLimit + 1), {}},  // values checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::filesystem::path file = dir_.path() / "package.partial";
    std::ofstream(file) << std::string(200000, 'x');  // longer than every body
    auto [sender, receiver] = make_progress_channel();
    Result<void> done =
        download_url_to_file_with_headers(server_.url(c.path), file, {}, std::move(sender));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_TRUE(read_file(file) == c.body);
    const std::vector<int> values = drain(receiver);
    if (std::string_view(c.path) == "/over-limit") {
      // Steps only, strictly rising, ending at 100: at most 20 values.
      ASSERT_FALSE(values.empty());
      EXPECT_EQ(values.back(), 100);
      for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i] % 5, 0);
        EXPECT_GT(values[i], i == 0 ? 0 : values[i - 1]);
      }
    } else {
      EXPECT_EQ(values, c.progress);
    }
  }
}

TEST_F(DownloadFile, CreatesTheFileReadableAndWritableByAll) {
  const std::filesystem::path file = dir_.path() / "new.nupkg";
  const mode_t previous = ::umask(0);
  Result<void> done = download_url_to_file_with_headers(server_.url("/ok"), file, {}, {});
  ::umask(previous);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(DownloadFile, StatusAndRequestFailuresLeaveTheFileUntouched) {
  // A length that is not a number leaves the body's end unknown; the client
  // refuses such a response outright.
  for (const char* path :
       {"/404", "/500", "/hop/11", "/to-file-scheme", "/to-ftp-scheme", "/bad-length"}) {
    SCOPED_TRACE(path);
    const std::filesystem::path file = dir_.path() / "old.nupkg";
    std::ofstream(file) << "previous";
    const std::filesystem::path absent = dir_.path() / "absent.partial";
    auto [sender, receiver] = make_progress_channel();
    for (const auto& target : {file, absent}) {
      Result<void> done = download_url_to_file_with_headers(server_.url(path), target, {},
                                                            ProgressSender(sender));
      ASSERT_FALSE(done.has_value());
      expect_http_error(done.error(), "");
    }
    EXPECT_EQ(read_file(file), "previous");
    EXPECT_FALSE(std::filesystem::exists(absent));
    { ProgressSender drop = std::move(sender); }
    EXPECT_EQ(drain(receiver), std::vector<int>{});  // released, nothing sent
  }
  const std::filesystem::path file = dir_.path() / "never";
  Result<void> done = download_url_to_file_with_headers("file:///etc/hostname", file, {}, {});
  ASSERT_FALSE(done);
  expect_http_error(done.error(), "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DownloadFile, CutBodyIsAnIoErrorAndLeavesThePartialFile) {
  const std::filesystem::path file = dir_.path() / "cut.partial";
  auto [sender, receiver] = make_progress_channel();
  Result<void> done =
      download_url_to_file_with_headers(server_.url("/cut"), file, {}, std::move(sender));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), ErrorKind::Io) << done.error().to_string();
  EXPECT_EQ(read_file(file), body_of(500));
  const std::vector<int> values = drain(receiver);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 50);
}

TEST_F(DownloadFile, UncreatableFileIsAnIoErrorAfterRetries) {
  const std::filesystem::path file = dir_.path() / "no-such-dir" / "x.partial";
  auto [sender, receiver] = make_progress_channel();
  Result<void> done =
      download_url_to_file_with_headers(server_.url("/ok"), file, {}, std::move(sender));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), ErrorKind::Io);
  EXPECT_EQ(done.error().to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(drain(receiver), std::vector<int>{});
}

TEST_F(DownloadFile, GoneReceiverDoesNotStopTheDownload) {
  const std::filesystem::path file = dir_.path() / "x.partial";
  auto [sender, receiver] = make_progress_channel();
  { ProgressReceiver gone = std::move(receiver); }
  Result<void> done =
      download_url_to_file_with_headers(server_.url("/ok"), file, {}, std::move(sender));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(read_file(file), "feed body");
}

// Counts chunks the test has allowed the server to send.
class Gate {
 public:
  void open_one() {
    std::lock_guard lock(mutex_);
    ++opened_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return opened_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
};

TEST(DownloadProgress, SlowBodySendsHighestNewStepPerChunk) {
  // 100 bytes in chunks; each chunk leaves only when the test has seen the
  // value the previous one should produce.
  const std::vector<std::size_t> chunks = {3, 4, 20, 30, 1, 42};
  const std::vector<std::optional<int>> expected = {std::nullopt, 5,  25,
                                                    55,           std::nullopt, 100};
  Gate gate;
  LocalHttpServer server([&](HttpConnection& c) {
    c.send(http_head(200, {"Content-Length: 100"}));
    std::size_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (!gate.wait_for(static_cast<int>(i) + 1)) return;
      c.send(body_of(100).substr(offset, chunks[i]));
      offset += chunks[i];
    }
  });
  TempDir dir;
  const std::filesystem::path file = dir.path() / "slow.partial";
  auto [sender, receiver] = make_progress_channel();
  std::optional<Result<void>> done;
  std::thread download([&, moved = std::move(sender)]() mutable {
    done = download_url_to_file_with_headers(server.url("/slow"), file, {}, std::move(moved));
  });
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    gate.open_one();
    if (expected[i]) {
      EXPECT_EQ(receiver.recv_for(kWait), *expected[i]);
    }
  }
  EXPECT_EQ(receiver.recv_for(kWait), std::unexpected(RecvError::Closed));
  download.join();
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ(read_file(file), body_of(100));
}

}  // namespace
}  // namespace quaystep
