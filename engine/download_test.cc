#include "engine/download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/misc.h"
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
    } else if (path == "/moved-away") {  // to a file that is not there
      c.send(http_response(301, "", {"Location: /404"}));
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
    std::string error;  // the Http description, "" when any will do
    int status;         // the failing answer's status carried in the error, 0 for none
  } cases[] = {
      {"/ok", "feed body", "", 0},
      {"/hop/3", "landed", "", 0},
      {"/hop/10", "landed", "", 0},
      {"/hop/11", nullptr, "", 0},
      {"/404", nullptr, "http status: 404 for " + server.url("/404"), 404},
      {"/500", nullptr, "http status: 500 for " + server.url("/500"), 500},
      {"/empty", "", "", 0},
      {"/invalid-utf8", "a\xef\xbf\xbd" "b", "", 0},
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
      EXPECT_EQ(text.error().network_error()->http_status, c.status);
    }
  }
  Result<std::string> missing = download_url_as_string_with_headers(server.url("/404"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Network error: Http error: http status: 404 for " + server.url("/404"));
}

// A status alone does not say which of the files under one base is missing,
// nor where redirects ended: the text names the URL that answered (and the
// one asked for, when they differ), never a password the URL carried.
TEST(DownloadStatus, NamesTheUrlThatAnsweredForTextAndFile) {
  LocalHttpServer server = scenario_server();
  const std::string with_password =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port());
  const struct {
    std::string url;
    std::string message;
    int status;  // carried as a value beside the text
  } cases[] = {
      {server.url("/404"), "http status: 404 for " + server.url("/404"), 404},
      {server.url("/500"), "http status: 500 for " + server.url("/500"), 500},
      {server.url("/none?id=App&x=1"), "http status: 404 for " + server.url("/none?id=App&x=1"),
       404},
      {server.url("/moved-away"),
       "http status: 404 for " + server.url("/404") + " (redirected from " +
           server.url("/moved-away") + ")",
       404},
      {with_password + "/404", "http status: 404 for " + server.url("/404"), 404},
      {with_password + "/moved-away",
       "http status: 404 for " + server.url("/404") + " (redirected from " +
           server.url("/moved-away") + ")",
       404},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> text = download_url_as_string_with_headers(c.url, {});
    ASSERT_FALSE(text.has_value());
    expect_http_error(text.error(), c.message);
    EXPECT_EQ(text.error().network_error()->http_status, c.status);
    Result<void> file = download_url_to_file_with_headers(c.url, dir.path() / "p.partial", {}, {});
    ASSERT_FALSE(file.has_value());
    expect_http_error(file.error(), c.message);
    EXPECT_EQ(file.error().network_error()->http_status, c.status);
  }
}

// Listens on loopback and answers every connection at once with a plain
// HTTP error, without waiting for a request: what a web server sends back
// to a TLS greeting it cannot read.
class PlainHttpPort {
 public:
  PlainHttpPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainHttpPort() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    constexpr std::string_view kAnswer =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;  // looks at stop_ again
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      (void)!::send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      char sink[4096];
      pollfd readable{client, POLLIN, 0};  // until the client gives up, 10 s at most
      while (::poll(&readable, 1, 10000) > 0 && ::recv(client, sink, sizeof sink, 0) > 0) {
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DownloadTlsToPlainPort, KeepsTheLibraryTextAndSaysTheLikelyCause) {
  PlainHttpPort plain;
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/releases.json";
  TempDir dir;
  Result<std::string> text = download_url_as_string_with_headers(url, {});
  ASSERT_FALSE(text.has_value());
  Result<void> file = download_url_to_file_with_headers(url, dir.path() / "p.partial", {}, {});
  ASSERT_FALSE(file.has_value());
  for (const Error& error : {text.error(), file.error()}) {
    expect_http_error(error, "");
    const std::string message = error.to_string();
    EXPECT_NE(message.find("wrong version number"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(" (the server seems to speak plain HTTP on that port: use "
                                  "http:// or the TLS port)"))
        << message;
  }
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
  // refuses such a response outright. A coded body is not what was asked for.
  for (const char* path : {"/404", "/500", "/hop/11", "/to-file-scheme", "/to-ftp-scheme",
                           "/bad-length", "/gzip"}) {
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


// Sends `chunk` until the peer has gone or `limit` bytes went out.
void send_until_gone(HttpConnection& c, std::string_view chunk, std::size_t limit) {
  for (std::size_t sent = 0; sent < limit && c.send(chunk); sent += chunk.size()) {
  }
}

std::string chunked_frame(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

TEST(DownloadPackage, NeverAcceptsMoreThanTheExpectedSize) {
  constexpr std::uint64_t kMax = 4096;
  constexpr std::size_t kFlood = 64 * 1024 * 1024;  // the server gives up here
  const std::string chunk = body_of(16384);
  LocalHttpServer server([&](HttpConnection& c) {
    const std::string& path = c.target();
    if (path == "/exact") {
      c.send(http_head(200, {"Connection: close"}) + body_of(kMax));
    } else if (path == "/exact-length") {
      c.send(http_response(200, body_of(kMax)));
    } else if (path == "/flood") {
      if (c.send(http_head(200, {"Connection: close"}))) send_until_gone(c, chunk, kFlood);
    } else if (path == "/flood-chunked") {
      if (!c.send(http_head(200, {"Transfer-Encoding: chunked"}))) return;
      send_until_gone(c, chunked_frame(chunk), kFlood);
    } else if (path == "/one-over") {
      c.send(http_head(200, {"Connection: close"}) + body_of(kMax + 1));
    } else if (path == "/terabyte") {
      if (c.send(http_head(200, {"Content-Length: 1000000000000"}))) {
        send_until_gone(c, chunk, kFlood);
      }
    } else if (path == "/length-one-over") {
      c.send(http_response(200, body_of(kMax + 1)));
    } else if (path == "/gzip-bomb") {
      c.send(http_response(200, testing::gzip(std::string(1 << 20, '\0')),
                           {"Content-Encoding: gzip"}));
    } else if (path == "/identity") {
      c.send(http_response(200, body_of(kMax), {"Content-Encoding: identity"}));
    } else if (path == "/headers") {
      c.send(http_response(200, c.head()));
    }
  });
  const struct {
    const char* path;
    bool succeeds;
    bool file_created;  // on failure: whether the old file was replaced
  } cases[] = {
      {"/exact", true, true},
      {"/exact-length", true, true},
      {"/identity", true, true},
      {"/flood", false, true},
      {"/flood-chunked", false, true},
      {"/one-over", false, true},
      {"/terabyte", false, false},
      {"/length-one-over", false, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::filesystem::path file = dir.path() / "package.partial";
    ASSERT_TRUE(testing::write_file(file, "previous"));
    Result<void> done =
        download_url_to_file_with_headers(server.url(c.path), file, {}, std::nullopt, kMax);
    const std::string written = read_file(file);
    if (c.succeeds) {
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      EXPECT_TRUE(written == body_of(kMax));
      continue;
    }
    ASSERT_FALSE(done.has_value());
    expect_http_error(done.error(), "");
    EXPECT_NE(done.error().to_string().find("4096"), std::string::npos)
        << done.error().to_string();
    if (c.file_created) {
      EXPECT_LE(written.size(), kMax);
      EXPECT_TRUE(written == body_of(written.size()));
    } else {
      EXPECT_EQ(written, "previous");
    }
  }
  // A coded answer (1 MiB inflating to 1 GiB is the same) is refused
  // before its body is read, let alone decoded.
  const std::filesystem::path coded = dir.path() / "coded.partial";
  ASSERT_TRUE(testing::write_file(coded, "previous"));
  Result<void> refused =
      download_url_to_file_with_headers(server.url("/gzip-bomb"), coded, {}, std::nullopt, kMax);
  ASSERT_FALSE(refused.has_value());
  expect_http_error(refused.error(),
                    "the response is content-coded (gzip) though identity was asked for");
  EXPECT_EQ(read_file(coded), "previous");
  const std::filesystem::path head = dir.path() / "head";
  ASSERT_TRUE(download_url_to_file_with_headers(server.url("/headers"), head, {}, std::nullopt));
  EXPECT_NE(read_file(head).find("Accept-Encoding: identity\r\n"), std::string::npos)
      << read_file(head);
}

TEST(DownloadPackage, ReplacesWhatIsAtThePathAndNeverFollowsALink) {
  LocalHttpServer server = scenario_server();
  TempDir dir;
  const std::filesystem::path victim = dir.path() / "victim";
  const std::filesystem::path file = dir.path() / "package.partial";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link to a file", [&] { std::filesystem::create_symlink(victim, file); }},
      {"hard link to a file", [&] { std::filesystem::create_hard_link(victim, file); }},
      {"dangling symbolic link",
       [&] { std::filesystem::create_symlink(dir.path() / "planted", file); }},
      {"earlier partial file",
       [&] { ASSERT_TRUE(testing::write_file(file, std::string(100000, 'x'))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::write_file(victim, "victim's own"));
    std::filesystem::remove(file);
    c.plant();
    Result<void> done = download_url_to_file_with_headers(server.url("/ok"), file, {}, {});
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_file(file), "feed body");
    EXPECT_EQ(read_file(victim), "victim's own");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "planted"));
  }
}

// Held by a stalling server until the test ends (or kWait passes).
class Release {
 public:
  ~Release() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class DownloadStall : public ::testing::Test {
 protected:
  static constexpr auto kLimit = std::chrono::seconds(2);
  void SetUp() override { set_stall_limit_for_testing(kLimit); }
  void TearDown() override { set_stall_limit_for_testing(kStallLimit); }

  // Declared after a server, so that its handlers are let go before the
  // server joins them.
  struct ReleaseOnExit {
    Release& release;
    ~ReleaseOnExit() { release.open(); }
  };

  Release release_;
};

TEST_F(DownloadStall, QuietTransferFailsAsStalledMovingOneGoesOn) {
  // Paced: one byte per tenth of the limit, one and a half limits in all.
  constexpr int kPacedBytes = 15;
  LocalHttpServer server([&](HttpConnection& c) {
    const std::string& path = c.target();
    if (path == "/silent") {
      release_.wait();
    } else if (path == "/in-head") {
      if (c.send("HTTP/1.1 200 OK\r\nContent-Len")) release_.wait();
    } else if (path == "/in-body") {
      if (c.send(http_head(200, {"Content-Length: 100"}) + body_of(50))) release_.wait();
    } else if (path == "/paced") {
      if (!c.send(http_head(200, {"Content-Length: " + std::to_string(kPacedBytes)}))) return;
      for (int i = 0; i < kPacedBytes; ++i) {
        std::this_thread::sleep_for(kLimit / 10);  // pacing the server, not a wait on the client
        if (!c.send(body_of(kPacedBytes).substr(i, 1))) return;
      }
    }
  });
  const ReleaseOnExit release_on_exit{release_};
  const struct {
    const char* path;
    const char* file;  // what the file holds afterwards; nullptr: not created
  } cases[] = {
      {"/silent", nullptr},
      {"/in-head", nullptr},
      {"/in-body", "half"},
      {"/paced", "all"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::filesystem::path file = dir.path() / (std::string(c.path + 1) + ".partial");
    Result<void> done = download_url_to_file_with_headers(server.url(c.path), file, {}, {}, 100);
    if (c.file != nullptr && std::string_view(c.file) == "all") {
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      EXPECT_EQ(read_file(file), body_of(kPacedBytes));
      continue;
    }
    ASSERT_FALSE(done.has_value());
    expect_http_error(done.error(), "transfer stalled: nothing received for 2 s");
    if (c.file == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      EXPECT_EQ(read_file(file), body_of(50));
    }
    Result<std::string> text = download_url_as_string_with_headers(server.url(c.path), {});
    ASSERT_FALSE(text.has_value());
    expect_http_error(text.error(), "transfer stalled: nothing received for 2 s");
  }
}

}  // namespace
}  // namespace quaystep
