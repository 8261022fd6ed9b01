// Resumable file downloads: a cut transfer leaves its partial file and a
// record, and the next download of the same file asks only for the rest,
// unless the record, the partial file or the server's answer says that the
// kept bytes cannot be continued; then it starts over in the same call.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/misc.h"
#include "engine/download.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;
using testing::HttpConnection;
using testing::RangedFile;

constexpr std::size_t kSize = 300000;
constexpr std::size_t kCut = 110000;
constexpr const char* kDate = "Tue, 15 Nov 1994 08:12:31 GMT";

std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

std::string sha256_of(std::string_view bytes) {
  const testing::TempDir scratch;
  const fs::path file = scratch.path() / "bytes";
  EXPECT_TRUE(testing::write_file(file, bytes));
  return calculate_sha1_sha256(file).value().second;
}

std::vector<int> drain(ProgressReceiver& receiver) {
  std::vector<int> values;
  for (;;) {
    auto value = receiver.recv_for(std::chrono::seconds(10));
    if (!value) {
      EXPECT_EQ(value.error(), RecvError::Closed);
      return values;
    }
    values.push_back(*value);
  }
}

// How the server answers the download that follows the cut one.
enum class Answer {
  AsAFileServer,    // serve_ranged with the file's validators now
  IgnoringRanges,   // always 200 with the whole file
  StartingAtZero,   // a 206 for bytes 0-LAST/SIZE to a range request
  OtherTotal,       // a 206 for the asked range of a file one byte longer
  Unsatisfiable,    // 416 to a range request
};

// One file under changing answers; remembers each request and how many body
// bytes each answer carried.
class FileServer {
 public:
  struct Served {
    std::string range;
    std::string if_range;
    std::size_t body_bytes = 0;
    bool done = false;  // the answer has been sent
  };

  explicit FileServer(std::string body) : body_(std::move(body)) {}

  void set(RangedFile file, Answer answer) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    answer_ = answer;
    served_.clear();
  }
  // The answers given since set(), once there are `count` of them (the
  // client may have its bytes before the server thread is done): at most
  // 10 s later.
  std::vector<Served> served(std::size_t count) const {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, std::chrono::seconds(10), [&] {
      return served_.size() >= count &&
             std::ranges::all_of(served_, [](const Served& s) { return s.done; });
    });
    return served_;
  }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  void serve(HttpConnection& c) {
    RangedFile file;
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      file = file_;
      answer = answer_;
    }
    file.body = body_;
    const std::string range = c.header("Range");
    std::size_t index = 0;
    {
      // Noted on arrival: an answer refused at its head may still be going
      // out while the next request arrives.
      std::lock_guard lock(mutex_);
      index = served_.size();
      served_.push_back({range, c.header("If-Range")});
    }
    std::size_t sent = 0;
    if (range.empty() || answer == Answer::AsAFileServer) {
      sent = testing::serve_ranged(c, file);
    } else if (answer == Answer::IgnoringRanges) {
      c.send(testing::http_response(200, body_, {"ETag: " + file.etag}));
      sent = body_.size();
    } else if (answer == Answer::Unsatisfiable) {
      c.send(testing::http_response(416, ""));
    } else {
      const std::size_t start = answer == Answer::StartingAtZero ? 0 : std::stoull(range.substr(6));
      const std::string total = std::to_string(body_.size() + (answer == Answer::OtherTotal));
      const std::string rest = body_.substr(start) + (answer == Answer::OtherTotal ? "z" : "");
      c.send(testing::http_response(
          206, rest,
          {"ETag: " + file.etag, "Content-Range: bytes " + std::to_string(start) + "-" +
                                     std::to_string(start + rest.size() - 1) + "/" + total}));
      sent = rest.size();
    }
    {
      std::lock_guard lock(mutex_);
      served_[index].body_bytes = sent;
      served_[index].done = true;
    }
    answered_.notify_all();
  }

  const std::string body_;
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  RangedFile file_;
  Answer answer_ = Answer::AsAFileServer;
  std::vector<Served> served_;
  testing::LocalHttpServer server_{[this](HttpConnection& c) { serve(c); }};  // last
};

// What happens between the cut download and the next one.
using Tamper = std::function<void(const fs::path& partial, const fs::path& record)>;

void replace_in_record(const fs::path& record, const std::string& from, const std::string& to) {
  std::string text = testing::read_file(record);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  fs::remove(record);
  ASSERT_TRUE(testing::write_file(record, text));
}

struct ResumeCase {
  const char* name;
  std::string etag;           // of the cut download's answer
  std::string last_modified;  // of the cut download's answer
  Tamper tamper;              // may be null
  Answer answer;
  std::string etag_now;  // the file's ETag when asked again
  bool other_url = false;
  bool other_sha256 = false;
  // What the next download asks: the rest (with this If-Range), or the
  // whole file at once ("" and resumed false).
  bool asks_for_rest;
  bool resumed;  // and gets exactly the rest
};

TEST(DownloadResume, ContinuesOnlyWhatTheRecordTheFileAndTheServerAllTellToContinue) {
  set_retry_sleeper([](std::chrono::milliseconds) {});
  const std::string body = body_of(kSize);
  const KnownFile known{kSize, sha256_of(body)};
  const Tamper grow = [](const fs::path& partial, const fs::path&) {
    ASSERT_TRUE(testing::write_file(partial, body_of(kSize)));  // a whole file, not a prefix
  };
  const Tamper link_partial = [](const fs::path& partial, const fs::path&) {
    fs::rename(partial, partial.native() + ".real");
    fs::create_symlink(partial.filename().native() + ".real", partial);
  };
  const Tamper hard_link_partial = [](const fs::path& partial, const fs::path&) {
    fs::create_hard_link(partial, partial.native() + ".other");
  };
  const Tamper link_record = [](const fs::path&, const fs::path& record) {
    fs::rename(record, record.native() + ".real");
    fs::create_symlink(record.filename().native() + ".real", record);
  };
  const Tamper truncate_record = [](const fs::path&, const fs::path& record) {
    fs::resize_file(record, fs::file_size(record) - 3);
  };
  const Tamper oversize_record = [](const fs::path&, const fs::path& record) {
    std::ofstream(record, std::ios::app) << std::string(20000, '#') << "\n";
  };
  const Tamper signed_size = [](const fs::path&, const fs::path& record) {
    replace_in_record(record, "size ", "size +");
  };
  const Tamper control_in_validator = [](const fs::path&, const fs::path& record) {
    replace_in_record(record, "etag \"v1", "etag \"v\x01");
  };
  const Tamper extra_line = [](const fs::path&, const fs::path& record) {
    std::ofstream(record, std::ios::app) << "size 1\n";
  };
  const Tamper empty_partial = [](const fs::path& partial, const fs::path&) {
    fs::resize_file(partial, 0);
  };

  const ResumeCase cases[] = {
      {"206 for the rest, ETag", "\"v1\"", "", nullptr, Answer::AsAFileServer, "\"v1\"", false,
       false, true, true},
      {"206 for the rest, Last-Modified", "", kDate, nullptr, Answer::AsAFileServer, "", false,
       false, true, true},
      {"200 instead of 206", "\"v1\"", "", nullptr, Answer::IgnoringRanges, "\"v1\"", false, false,
       true, false},
      {"changed ETag: the server answers 200", "\"v1\"", "", nullptr, Answer::AsAFileServer,
       "\"v2\"", false, false, true, false},
      {"Content-Range starting elsewhere", "\"v1\"", "", nullptr, Answer::StartingAtZero, "\"v1\"",
       false, false, true, false},
      {"Content-Range of another total", "\"v1\"", "", nullptr, Answer::OtherTotal, "\"v1\"", false,
       false, true, false},
      {"416", "\"v1\"", "", nullptr, Answer::Unsatisfiable, "\"v1\"", false, false, true, false},
      {"no validator recorded", "", "", nullptr, Answer::AsAFileServer, "", false, false, false,
       false},
      {"only a weak ETag", "W/\"v1\"", "", nullptr, Answer::AsAFileServer, "W/\"v1\"", false, false,
       false, false},
      {"record for another URL", "\"v1\"", "", nullptr, Answer::AsAFileServer, "\"v1\"", true,
       false, false, false},
      {"record for another SHA256", "\"v1\"", "", nullptr, Answer::AsAFileServer, "\"v1\"", false,
       true, false, false},
      {"record cut short", "\"v1\"", "", truncate_record, Answer::AsAFileServer, "\"v1\"", false,
       false, false, false},
      {"record over the bound", "\"v1\"", "", oversize_record, Answer::AsAFileServer, "\"v1\"",
       false, false, false, false},
      {"record with a signed size", "\"v1\"", "", signed_size, Answer::AsAFileServer, "\"v1\"",
       false, false, false, false},
      {"record with a control byte", "\"v1\"", "", control_in_validator, Answer::AsAFileServer,
       "\"v1\"", false, false, false, false},
      {"record with a line more", "\"v1\"", "", extra_line, Answer::AsAFileServer, "\"v1\"", false,
       false, false, false},
      {"record through a link", "\"v1\"", "", link_record, Answer::AsAFileServer, "\"v1\"", false,
       false, false, false},
      {"partial file as long as the file", "\"v1\"", "", grow, Answer::AsAFileServer, "\"v1\"",
       false, false, false, false},
      {"partial file empty", "\"v1\"", "", empty_partial, Answer::AsAFileServer, "\"v1\"", false,
       false, false, false},
      {"partial file a link", "\"v1\"", "", link_partial, Answer::AsAFileServer, "\"v1\"", false,
       false, false, false},
      {"partial file with two names", "\"v1\"", "", hard_link_partial, Answer::AsAFileServer,
       "\"v1\"", false, false, false, false},
  };
  FileServer server(body);
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const fs::path partial = dir.path() / "App-1.2.0-full.partial";
    const fs::path record = resume_record_path(partial);

    server.set({{}, c.etag, c.last_modified, kCut}, Answer::AsAFileServer);
    const Result<void> cut = download_url_to_file_resuming(server.url("/App"), partial, known, {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::Io) << cut.error().to_string();
    EXPECT_EQ(testing::read_file(partial), body.substr(0, kCut));
    const std::string validator = c.etag.starts_with("\"") ? c.etag : c.last_modified;
    ASSERT_EQ(fs::exists(record), !validator.empty());
    if (fs::exists(record)) {
      struct stat st {};
      ASSERT_EQ(::stat(record.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    if (c.tamper) c.tamper(partial, record);

    server.set({{}, c.etag_now, c.last_modified, std::string::npos}, c.answer);
    KnownFile now = known;
    if (c.other_sha256) now.sha256 = std::string(64, 'a');
    auto [sender, receiver] = make_progress_channel();
    const Result<void> done = download_url_to_file_resuming(
        server.url(c.other_url ? "/App?mirror" : "/App"), partial, now, std::move(sender));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(testing::read_file(partial), body);
    EXPECT_FALSE(fs::exists(record));
    const std::vector<int> progress = drain(receiver);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::ranges::is_sorted(progress));

    // Started over in the same call with a plain GET when the answer to
    // the range request could not be taken for the whole file.
    const bool whole_in_answer =
        c.answer == Answer::IgnoringRanges || (c.asks_for_rest && c.etag_now != c.etag);
    const std::size_t requests = c.asks_for_rest && !c.resumed && !whole_in_answer ? 2 : 1;
    const std::vector<FileServer::Served> served = server.served(requests);
    ASSERT_EQ(served.size(), requests);
    EXPECT_EQ(served.front().range, c.asks_for_rest ? "bytes=" + std::to_string(kCut) + "-" : "");
    EXPECT_EQ(served.front().if_range, c.asks_for_rest ? validator : "");
    if (c.resumed) {
      EXPECT_EQ(served.front().body_bytes, kSize - kCut);
      EXPECT_EQ(progress.front(), progress_step(kCut, kSize)) << "counted from the kept bytes";
    } else {
      EXPECT_EQ(served.back().body_bytes, kSize);
      EXPECT_EQ(served.back().range, served.size() == 2 ? "" : served.front().range);
    }
  }
  set_retry_sleeper(nullptr);
}

// What a server may send as a validator, and what is kept of it.
TEST(DownloadResume, RecordsOnlyAStrongETagOrAPrintableDate) {
  const testing::TempDir dir;
  const std::string body = body_of(kSize);
  const struct {
    std::string etag;
    std::string last_modified;
    std::string kept;  // "" nothing, no record
  } cases[] = {
      {"\"abc\"", kDate, "etag \"abc\""},
      {"W/\"abc\"", kDate, std::string("last-modified ") + kDate},
      {"abc", "", ""},                         // not quoted
      {"\"a\"b\"", "", ""},                    // a quote inside
      {"\"" + std::string(300, 'a') + "\"", "", ""},  // over the bound
      {"\"\xc3\xa9\"", "", ""},                // not ASCII
      {"", std::string(300, 'a'), ""},
      {"\"\"", "", "etag \"\""},               // empty, but well-formed
  };
  FileServer server(body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag + " / " + c.last_modified);
    const fs::path partial = dir.path() / "x.partial";
    server.set({{}, c.etag, c.last_modified, kCut}, Answer::AsAFileServer);
    ASSERT_FALSE(download_url_to_file_resuming(server.url("/x"), partial, {kSize, sha256_of(body)},
                                               {}));
    const fs::path record = resume_record_path(partial);
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    const std::string text = testing::read_file(record);
    EXPECT_NE(text.find("\n" + c.kept + "\n"), std::string::npos) << text;
    fs::remove(record);
  }
}

TEST(DownloadResume, RecordNamesTheUrlWithoutCredentials) {
  const testing::TempDir dir;
  const std::string body = body_of(kSize);
  FileServer server(body);
  server.set({{}, "\"v1\"", "", kCut}, Answer::AsAFileServer);
  const fs::path partial = dir.path() / "x.partial";
  std::string url = server.url("/x");
  url.insert(url.find("//") + 2, "user:secret@");
  ASSERT_FALSE(download_url_to_file_resuming(url, partial, {kSize, sha256_of(body)}, {}));
  const std::string text = testing::read_file(resume_record_path(partial));
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\nurl " + server.url("/x") + "\n"), std::string::npos) << text;
  EXPECT_EQ(resume_record_path(partial), dir.path() / ".x.partial.resume");
}

}  // namespace
}  // namespace quaystep
