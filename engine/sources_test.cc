/*
 * Checks HttpSource and NoneSource against a local HTTP server that records each request target,
 * with log lines captured. The tests cover how a base URL and file names resolve, and how package
 * names are escaped into one path segment. They also cover the feed query and its log line, and
 * how feed, HTTP and URL failures keep their kinds. Downloads are checked to be bounded by the
 * asset's size, and release files by a byte limit. The last test checks that a progress sender is
 * released on every failing path.
 */
#include "engine/sources.h"

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "format/semver.h"
#include "base/text.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/files.h"

namespace quaystep {
namespace {

using testing::HttpConnection;
using testing::LocalHttpServer;
using testing::LogCapture;
using testing::http_response;

// HttpSource logs under this target, and the tests compare its lines under it.
constexpr const char* kTarget = "quaystep::sources::http";
// An upper bound on waits for progress and for the held connection, so that a broken case fails
// instead of hanging.
constexpr auto kWait = std::chrono::seconds(10);

using testing::TempDir;

using testing::read_file;

// The version must parse, because the result is dereferenced unchecked.
Manifest manifest(std::string id, std::string_view version) {
  Manifest app;
  app.id = std::move(id);
  app.version = *parse_version(version);
  return app;
}

// A URL failure must surface as a Network error of kind Url, carrying the prefix that to_string
// gives it.
void expect_url_error(const Result<std::string>& result) {
  ASSERT_FALSE(result.has_value()) << *result;
  ASSERT_NE(result.error().network_error(), nullptr) << result.error().to_string();
  EXPECT_EQ(result.error().network_error()->kind, NetworkError::Kind::Url);
  EXPECT_TRUE(result.error().to_string().starts_with("Network error: Url error: "));
}

TEST(HttpSourceUrls, BaseGetsExactlyOneTrailingSlashAndFileNamesBecomeSegments) {
  const struct {
    const char* base;
    const char* file_name;
    const char* url;  // nullptr: Network / Url
  } cases[] = {
      {"https://u.example/app", "a.nupkg", "https://u.example/app/a.nupkg"},
      {"https://u.example/app/", "a.nupkg", "https://u.example/app/a.nupkg"},
      {"https://u.example/app///", "a.nupkg", "https://u.example/app/a.nupkg"},
      {"https://u.example", "a.nupkg", "https://u.example/a.nupkg"},
      {"https://u.example/app", "releases.beta test.json",
       "https://u.example/app/releases.beta%20test.json"},
      {"https://u.example/app", "https://cdn.example/x/b.nupkg", "https://cdn.example/x/b.nupkg"},
      {"https://u.example/app\\", "a.nupkg", "https://u.example/app//a.nupkg"},  // '\' stays
      {"https://u.example/app", "../a.nupkg", "https://u.example/a.nupkg"},
      {"", "a.nupkg", nullptr},
      {"///", "a.nupkg", nullptr},
      {"u.example/app", "a.nupkg", nullptr},
      {"http://u.example:99999/", "a.nupkg", nullptr},
      {"http://exa mple/", "a.nupkg", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.file_name);
    // resolve gives the base exactly one trailing slash before resolving, so "app", "app/" and
    // "app///" all give ".../app/a.nupkg". It escapes nothing, so "../a.nupkg" climbs to the
    // parent and a full URL replaces the base.
    const Result<std::string> url = HttpSource(c.base).resolve(c.file_name);
    // The failing bases are: empty, bare slashes, no scheme, a port over 65535, and a space in the
    // host.
    if (c.url == nullptr) {
      expect_url_error(url);
    } else {
      ASSERT_TRUE(url.has_value()) << url.error().to_string();
      EXPECT_EQ(*url, c.url);
    }
  }
}

// An update URL without its scheme is the usual slip: the text says what is
// wrong with it and names it. Other faults keep the parser's own words.
TEST(HttpSourceUrls, UpdateUrlWithoutSchemeIsNamedAndTheFixSaid) {
  const struct {
    const char* base;
    const char* text;  // after "Network error: Url error: "
  } cases[] = {
      {"", "the update URL must start with http:// or https:// (it is \"\")"},
      {"//", "the update URL must start with http:// or https:// (it is \"//\")"},
      {"u.example/app",
       "the update URL must start with http:// or https:// (it is \"u.example/app\")"},
      {"127.0.0.1:8080/app",
       "the update URL must start with http:// or https:// (it is \"127.0.0.1:8080/app\")"},
      // A host name before a colon reads as a scheme.
      {"localhost:8080/app",
       "the update URL must start with http:// or https:// (it is \"localhost:8080/app\")"},
      {"http://u.example:99999/", "invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const HttpSource source(c.base);
    // The scheme-less wording replaces only the parser's "relative URL without a base" and a
    // failure against an opaque-path base such as "localhost:8080/app". An invalid port keeps the
    // parser's own text.
    const std::string expected = std::string("Network error: Url error: ") + c.text;
    // package_url and the feed go through the same base normalization, so both must give the
    // identical message.
    const Result<std::string> package = source.package_url("a.nupkg");
    ASSERT_FALSE(package.has_value()) << *package;
    EXPECT_EQ(package.error().to_string(), expected);
    const Result<QuaystepAssetFeed> feed =
        source.get_release_feed("stable", manifest("App", "1.0.0"), "");
    ASSERT_FALSE(feed.has_value());
    EXPECT_EQ(feed.error().to_string(), expected);
  }
}

TEST(HttpSourceUrls, PackageNamesWithoutSlashStayOneSegmentUnderTheBase) {
  // This base has no trailing slash, yet each name still lands one segment below /app.
  const HttpSource source("http://127.0.0.1:8080/app");
  const struct {
    std::string file_name;
    std::string url;  // after "http://127.0.0.1:8080/app/"
  } cases[] = {
      {"App-1.0.0-full.nupkg", "App-1.0.0-full.nupkg"},
      {"http:\\\\evil.example:81\\x", "http%3A%5C%5Cevil.example:81%5Cx"},  // not another host
      {"..\\x", "..%5Cx"},                                                // not the parent
      {"#f", "%23f"},                                                     // not the base itself
      {"a?b", "a%3Fb"},
      {"100%.nupkg", "100%25.nupkg"},
      {"%41", "%2541"},
      {"a\nb", "a%0Ab"},  // the parser would drop the newline
      {"a\tb", "a%09b"},
      {" a ", "%20a%20"},  // and trim the spaces
      {std::string("a\x7f"), "a%7F"},
      {"mailto:x", "mailto%3Ax"},
      {"a:b:c", "a%3Ab:c"},  // only the colon that would end a scheme
      {"1:x", "1:x"},        // a scheme begins with a letter
      {"na\xc3\xafve", "na%C3%AFve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.file_name));
    // Names without '/' go through file_name_as_segment. For example, "100%.nupkg" has its '%'
    // (0x25) escaped as %25. In "a:b:c" only the first colon is escaped, because "a" looks like a
    // scheme. "1:x" keeps its colon, because a scheme must start with a letter.
    const Result<std::string> url = source.package_url(c.file_name);
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    EXPECT_EQ(*url, "http://127.0.0.1:8080/app/" + c.url);
  }
  // A name with a slash is a path or URL of its own, as the feed wrote it.
  EXPECT_EQ(source.package_url("https://cdn.example/x/b.nupkg"), "https://cdn.example/x/b.nupkg");
  // With a '/', a name skips escaping and resolves as resolve does: a full URL reaches another
  // host, and "sub/b.nupkg" reaches a subdirectory.
  EXPECT_EQ(source.package_url("sub/b.nupkg"), "http://127.0.0.1:8080/app/sub/b.nupkg");
}

// Serves feeds and packages under /updates and records what was asked.
class HttpSourceTest : public ::testing::Test {
 protected:
  // Serves the stable feed with one 4-byte package, malformed JSON for "broken", the package bytes
  // at two paths, and 404 for anything else. Feed matches require a '?', because the source always
  // adds a query.
  LocalHttpServer server_{[](HttpConnection& c) {
    const std::string& target = c.target();
    if (target.starts_with("/updates/releases.stable.json?")) {
      c.send(http_response(200, R"({"Assets":[{"PackageId":"App","Version":"1.3.0",)"
                                R"("Type":"Full","FileName":"App-1.3.0-full.nupkg","Size":4}]})"));
    } else if (target.starts_with("/updates/releases.broken.json?")) {
      c.send(http_response(200, "<html>not json</html>"));
    } else if (target == "/updates/App-1.3.0-full.nupkg" || target == "/elsewhere/pkg") {
      c.send(http_response(200, "PKG!"));
    } else {
      c.send(http_response(404, ""));
    }
  }};
  // The doubled trailing slash is cut to one, so files resolve directly under /updates/.
  HttpSource source_{server_.url("/updates//")};
};

TEST_F(HttpSourceTest, FeedQueryCarriesVersionIdAndStagingIdAsWritten) {
  const struct {
    const char* channel;
    const char* id;
    const char* version;
    const char* staging;
    const char* target;
  } cases[] = {
      {"stable", "App", "1.2.3", "6f1c",
       "/updates/releases.stable.json?localVersion=1.2.3&id=App&stagingId=6f1c"},
      {"stable", "App", "1.2.3-beta.1+build.5", "",
       "/updates/releases.stable.json?localVersion=1.2.3-beta.1+build.5&id=App&stagingId="},
      {"stable", "A&b=c d", "1.0.0", "x y",
       "/updates/releases.stable.json?localVersion=1.0.0&id=A&b=c%20d&stagingId=x%20y"},
      {"beta test", "App", "1.0.0", "",
       "/updates/releases.beta%20test.json?localVersion=1.0.0&id=App&stagingId="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    LogCapture log;
    (void)source_.get_release_feed(c.channel, manifest(c.id, c.version), c.staging);
    ASSERT_FALSE(server_.targets().empty());
    // The recorded target shows the query exactly as sent: '+', '&' and '=' pass through, while
    // spaces become %20 through the URL's own encoding.
    EXPECT_EQ(server_.targets().back(), c.target);
    // Exactly one log line per fetch, naming the full URL with its query.
    EXPECT_EQ(log.messages(kTarget),
              std::vector<std::string>{"Downloading releases for channel " +
                                       std::string(c.channel) + " from: " + server_.url(c.target)});
  }
}

TEST_F(HttpSourceTest, FeedIsParsedAndFailuresKeepTheirKinds) {
  Result<QuaystepAssetFeed> feed =
      source_.get_release_feed("stable", manifest("App", "1.2.3"), "id");
  ASSERT_TRUE(feed.has_value()) << feed.error().to_string();
  ASSERT_EQ(feed->Assets.size(), 1u);
  EXPECT_EQ(feed->Assets[0].FileName, "App-1.3.0-full.nupkg");
  EXPECT_EQ(feed->Assets[0].Size, 4u);

  // An HTTP failure keeps the Network kind and names the full URL, query included.
  Result<QuaystepAssetFeed> missing =
      source_.get_release_feed("nightly", manifest("App", "1.2.3"), "id");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "Network error: Http error: http status: 404 for " +
                server_.url("/updates/releases.nightly.json?localVersion=1.2.3&id=App&stagingId=id"));

  Result<QuaystepAssetFeed> broken =
      source_.get_release_feed("broken", manifest("App", "1.2.3"), "id");
  ASSERT_FALSE(broken.has_value());
  // A 200 answer with a non-JSON body fails as Json, so a bad feed is told apart from a bad
  // transfer.
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);

  // A base that cannot be resolved fails with a Url error before any request is made.
  Result<QuaystepAssetFeed> bad_base =
      HttpSource("///").get_release_feed("stable", manifest("App", "1.2.3"), "id");
  ASSERT_FALSE(bad_base.has_value());
  ASSERT_NE(bad_base.error().network_error(), nullptr);
  EXPECT_EQ(bad_base.error().network_error()->kind, NetworkError::Kind::Url);
}

TEST_F(HttpSourceTest, DownloadsEntriesByRelativeOrAbsoluteFileName) {
  TempDir dir;
  // The space and quotes in the file name check the log line: debug_quote_path wraps the path in
  // quotes and escapes the inner ones.
  const std::filesystem::path file = dir.path() / "my \"pkg\".partial";
  const struct {
    std::string file_name;
    std::string url;
  } cases[] = {
      {"App-1.3.0-full.nupkg", server_.url("/updates/App-1.3.0-full.nupkg")},
      {server_.url("/elsewhere/pkg"), server_.url("/elsewhere/pkg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    LogCapture log;
    // The channel shows that progress reaches 100 and that the sender is closed once the call
    // returns.
    auto [sender, receiver] = make_progress_channel();
    QuaystepAsset asset;
    asset.FileName = c.file_name;
    // Size 4 matches the 4-byte "PKG!" body, so the bounded download succeeds.
    asset.Size = 4;
    Result<void> done = source_.download_release_entry(asset, file, std::move(sender));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_file(file), "PKG!");
    EXPECT_EQ(receiver.recv_for(kWait), 100);
    EXPECT_EQ(receiver.recv_for(kWait), std::unexpected(RecvError::Closed));
    EXPECT_EQ(log.messages(kTarget),
              std::vector<std::string>{"About to download from URL '" + c.url + "' to file '" +
                                       "\"" + dir.path().string() + "/my \\\"pkg\\\".partial\"'"});
  }
  // The asset's size bounds what the server may send.
  QuaystepAsset smaller;
  smaller.FileName = "App-1.3.0-full.nupkg";
  smaller.Size = 3;
  // The asset claims 3 bytes while the server announces 4, so the transfer is refused on the
  // announced length, before the file is filled.
  Result<void> refused = source_.download_release_entry(smaller, file, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Network error: Http error: the response announces 4 bytes, more than the expected 3 "
            "bytes");
}

TEST_F(HttpSourceTest, PackageNameThatLooksLikeAnotherHostIsAskedOfTheBase) {
  TempDir dir;
  QuaystepAsset asset;
  asset.FileName = "http:\\\\" + server_.url("").substr(7) + "\\elsewhere\\pkg";
  const Result<void> done = source_.download_release_entry(asset, dir.path() / "p", std::nullopt);
  ASSERT_FALSE(done);  // the base directory has no such file
  // Exactly one request was made, so nothing was followed to another path.
  ASSERT_EQ(server_.targets().size(), 1u);
  EXPECT_EQ(done.error().to_string(),
            "Network error: Http error: http status: 404 for " + server_.url(server_.targets()[0]));
  EXPECT_TRUE(server_.targets()[0].starts_with("/updates/http%3A%5C%5C")) << server_.targets()[0];
}

// A release file over its limit ends the transfer when the excess arrives:
// the server here announces 50 MiB, sends 64 KiB and then holds the
// connection open, so a client that read on would wait for it.
TEST(HttpSourceReleaseFile, StopsReceivingPastTheLimit) {
  std::mutex mutex;
  std::condition_variable changed;
  // released frees the server handler at the end. answered shows whether a handler finished while
  // the client was still waiting.
  bool released = false;
  bool answered = false;
  LocalHttpServer server([&](HttpConnection& c) {
    const std::string chunk(64 * 1024, 'A');
    if (c.target().starts_with("/releases.stable.json.sig?")) {
      // The .sig answer announces 52428800 bytes (50 MiB) but sends only 64 KiB, so only a client
      // that stops at the 4096-byte limit returns at once.
      c.send(testing::http_head(200, {"Content-Length: 52428800"}) + chunk);
    } else {
      // Every other file is exactly 4096 bytes, the limit used below.
      c.send(http_response(200, std::string(4096, 'B')));
    }
    std::unique_lock lock(mutex);
    // Holds the connection open until released, or until kWait passes.
    changed.wait_for(lock, kWait, [&] { return released; });
    answered = true;
  });
  // The base is the bare origin, so release files resolve at the server root.
  const HttpSource source(server.origin());
  const Manifest app = manifest("App", "1.0.0");

  Result<std::string> over = source.get_release_file("stable", app, "", ".sig", 4096);
  {
    std::lock_guard lock(mutex);
    // Had answered been true, the client would have returned only after the handler gave up
    // waiting.
    EXPECT_FALSE(answered) << "the client waited for the whole body";
  }
  ASSERT_FALSE(over.has_value()) << over->size();
  EXPECT_EQ(over.error().to_string(),
            "Network error: Http error: response body is larger than 4096 bytes");

  // A file of exactly the limit is whole. (Its answer is complete, so the
  // held connection does not matter.)
  Result<std::string> at_limit = source.get_release_file("stable", app, "", "", 4096);
  // The limit is inclusive: a 4096-byte file under a 4096-byte limit is accepted whole.
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
  EXPECT_EQ(*at_limit, std::string(4096, 'B'));
  {
    std::lock_guard lock(mutex);
    // Frees both handlers, so the server stops without waiting out kWait.
    released = true;
  }
  changed.notify_all();
}

TEST(SourcesFailures, UnusableBaseAndNoneSourceReleaseTheSenderUnused) {
  // An empty base fails in package_url, before any transfer. NoneSource fails outright. Both must
  // still close the sender.
  const HttpSource bad_base("");
  const NoneSource none;
  const UpdateSource* sources[] = {&bad_base, &none};
  for (const UpdateSource* source : sources) {
    auto [sender, receiver] = make_progress_channel();
    QuaystepAsset asset;
    asset.FileName = "a.nupkg";
    Result<void> done =
        source->download_release_entry(asset, "/nonexistent/never", std::move(sender));
    ASSERT_FALSE(done.has_value());
    // try_recv rather than recv_for: the channel must already be closed when the call returns,
    // with nothing sent.
    EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Closed));
  }
  Result<QuaystepAssetFeed> feed = none.get_release_feed("stable", manifest("App", "1.0.0"), "");
  ASSERT_FALSE(feed.has_value());
  EXPECT_EQ(feed.error().kind(), ErrorKind::NotSupported);
  EXPECT_EQ(feed.error().to_string(),
            "This is not supported: None source does not checking release feed");
  // A default asset is enough, because NoneSource reads none of its arguments.
  Result<void> download = none.download_release_entry({}, "/nonexistent/never", std::nullopt);
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().to_string(),
            "This is not supported: None source does not support downloads");
}

}  // namespace
}  // namespace quaystep
