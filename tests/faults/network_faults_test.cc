// The full package's download meeting a faulty server: the connection cut
// at random points, bodies longer or shorter than announced or than the
// package, a coded body, a damaged byte, a body that stalls midway and one
// that stalls for good. A failed download leaves no final package and
// nothing new but its partial file; the next download from a healthy server
// cleans up and gives a package that verifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/download.h"
#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "testing/http_server.h"
#include "tests/faults/fault_support.h"

namespace quaystep {
namespace {

using fault_test::draw;
using fault_test::head_for;
using fault_test::kBound;
using manager_test::listing;
using manager_test::read_file;
using manager_test::write_file_or_die;
namespace fs = std::filesystem;

class NetworkFaultTest : public ::testing::Test {
 protected:
  struct Outcome {
    Result<void> result;
    std::vector<std::int16_t> progress;
    bool channel_closed = false;
  };

  void SetUp() override { stock_packages(); }

  // An older package and a stale partial download, which only a successful
  // download removes.
  void stock_packages() {
    write_file_or_die(packages() / release_.base.FileName, release_.base_bytes);
    write_file_or_die(packages() / "Old-0.1.0-full.partial", "stale");
  }
  fs::path packages() const { return tree_.packages(); }
  fs::path final_path() const { return packages() / release_.target.FileName; }
  fs::path partial_path() const { return packages() / "App-1.2.0-full.partial"; }

  UpdateInfo full_update() const {
    UpdateInfo info;
    info.TargetAsset = release_.target;
    return info;
  }

  // Downloads `info` (the full package by default) with a progress
  // receiver read on another thread, where `on_value` sees each value.
  Outcome download(const std::function<void(std::int16_t)>& on_value = nullptr) {
    return download(full_update(), on_value);
  }
  Outcome download(const UpdateInfo& info,
                   const std::function<void(std::int16_t)>& on_value = nullptr) {
    auto [sender, receiver] = make_progress_channel();
    Outcome outcome{Result<void>{}, {}, false};
    std::thread reader([&, r = std::move(receiver)]() mutable {
      for (;;) {
        auto value = r.recv_for(kBound);
        if (!value) {
          outcome.channel_closed = value.error() == RecvError::Closed;
          return;
        }
        if (on_value) on_value(*value);
        outcome.progress.push_back(*value);
      }
    });
    outcome.result =
        manager_test::manager_for(tree_, server_.base_url()).download_updates(info, std::move(sender));
    reader.join();
    return outcome;
  }

  // What a failed download may leave: no final package, nothing new but
  // its partial file, and in that file only a beginning of the package.
  void expect_only_partial_left(const std::set<std::string>& before, bool partial_allowed) {
    const std::set<std::string> after = listing(packages());
    EXPECT_FALSE(after.contains(release_.target.FileName));
    EXPECT_EQ(fault_test::new_files_besides_partials(before, after), std::vector<std::string>{});
    EXPECT_TRUE(after.contains("Old-0.1.0-full.partial"));
    EXPECT_TRUE(after.contains(release_.base.FileName));
    if (!partial_allowed) {
      EXPECT_FALSE(fs::exists(partial_path())) << "created before the response had begun";
    } else if (fs::exists(partial_path())) {
      const std::string written = read_file(partial_path());
      EXPECT_TRUE(release_.target_bytes.starts_with(written))
          << "the partial file holds " << written.size() << " bytes that are not the package's";
    }
  }

  // With the server healthy again, the next download succeeds, removes the
  // stale files and gives a package that verifies. Restocks the directory.
  void expect_recovery() {
    server_.set_responder(nullptr);
    const Outcome next = download();
    ASSERT_TRUE(next.result) << next.result.error().to_string();
    EXPECT_TRUE(next.channel_closed);
    ASSERT_FALSE(next.progress.empty());
    EXPECT_EQ(next.progress.back(), 100);
    EXPECT_TRUE(fault_test::package_verifies(final_path(), release_.target));
    EXPECT_EQ(listing(packages()),
              (std::set<std::string>{".quaystep_lock", release_.target.FileName}));
    fs::remove(final_path());
    stock_packages();
  }

  // Answers every package request with exactly these bytes, then closes.
  void serve_bytes(std::string response) {
    server_.set_responder([response](testing::HttpConnection& c, const std::string&,
                                     const std::string&) { c.send(response); });
  }

  const fault_test::NoRetryPauses no_pauses_;
  manager_test::InstallTree tree_{manager_test::app_fields("1.0.0")};
  const manager_test::DeltaRelease release_;
  fault_test::Gate stall_;  // outlives the server, whose handlers may wait on it
  fault_test::ReleaseServer server_{release_};
};

// The package in chunks of the chunked transfer coding.
std::string chunked(std::string_view body, std::size_t* data_end) {
  std::string out = testing::http_head(200, {"Connection: close", "Transfer-Encoding: chunked"});
  char size[32];
  for (std::size_t offset = 0; offset < body.size(); offset += 4096) {
    const std::string_view chunk = body.substr(offset, 4096);
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size;
    out += chunk;
    *data_end = out.size();
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(NetworkFaultTest, CutAtRandomPointsFailsAndTheNextDownloadRecovers) {
  const std::uint32_t seed = fault_test::trial_seed();
  SCOPED_TRACE(fault_test::seed_note(seed));
  std::mt19937 random(seed);
  const std::string& body = release_.target_bytes;
  std::size_t chunked_data_end = 0;
  const std::string chunked_response = chunked(body, &chunked_data_end);

  struct Framing {
    const char* name;
    std::string response;
    std::size_t head_size;
    std::size_t data_end;  // cuts fall before this offset, so some data is always missing
    ErrorKind kind;        // of a cut after the head
    int trials;
  };
  const Framing framings[] = {
      {"with Content-Length", head_for(body.size()) + body, head_for(body.size()).size(),
       head_for(body.size()).size() + body.size(), ErrorKind::Io, 10},
      // Nothing tells the client that data is missing: verification must.
      {"without Content-Length", head_for(std::nullopt) + body, head_for(std::nullopt).size(),
       head_for(std::nullopt).size() + body.size(), ErrorKind::SizeInvalid, 4},
      {"chunked", chunked_response, chunked_response.find("\r\n\r\n") + 4, chunked_data_end,
       ErrorKind::Io, 4},
  };
  for (const Framing& framing : framings) {
    for (int trial = 0; trial < framing.trials; ++trial) {
      const std::size_t cut = draw(random, 0, framing.data_end - 1);
      SCOPED_TRACE(std::string(framing.name) + ", cut after " + std::to_string(cut) + " of " +
                   std::to_string(framing.response.size()) + " bytes");
      serve_bytes(framing.response.substr(0, cut));
      const std::set<std::string> before = listing(packages());
      const Outcome outcome = download();
      ASSERT_FALSE(outcome.result) << "a cut download was reported as a success";
      const bool in_head = cut < framing.head_size;
      EXPECT_EQ(outcome.result.error().kind(), in_head ? ErrorKind::Network : framing.kind)
          << outcome.result.error().to_string();
      EXPECT_TRUE(outcome.channel_closed);
      for (const std::int16_t value : outcome.progress) EXPECT_LT(value, 100);
      expect_only_partial_left(before, !in_head);
      expect_recovery();
    }
  }
}

TEST_F(NetworkFaultTest, BodyOtherThanAnnouncedIsNeverTakenForThePackage) {
  const std::uint32_t seed = fault_test::trial_seed();
  SCOPED_TRACE(fault_test::seed_note(seed));
  std::mt19937 random(seed);
  const std::string& body = release_.target_bytes;
  std::string flipped = body;
  const std::size_t flip_at = draw(random, 0, body.size() - 1);
  flipped[flip_at] = static_cast<char>(flipped[flip_at] ^ 0x20);

  struct Case {
    std::string name;
    std::string response;
    std::optional<ErrorKind> kind;  // nothing: the download succeeds
  };
  const Case cases[] = {
      // Announced above the package's size: refused before the body is read.
      {"body shorter than announced", head_for(body.size() + 1000) + body, ErrorKind::Network},
      // The announced length ends the body; what follows is not the package.
      {"body longer than announced", head_for(body.size()) + body + std::string(1000, 'z'),
       std::nullopt},
      {"announced one byte short", head_for(body.size() - 1) + body, ErrorKind::SizeInvalid},
      {"announced empty", head_for(0) + body, ErrorKind::SizeInvalid},
      {"byte " + std::to_string(flip_at) + " damaged", head_for(body.size()) + flipped,
       ErrorKind::ChecksumInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_bytes(c.response);
    const std::set<std::string> before = listing(packages());
    const Outcome outcome = download();
    EXPECT_TRUE(outcome.channel_closed);
    if (!c.kind) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
      EXPECT_EQ(read_file(final_path()), body);
      fs::remove(final_path());
      stock_packages();
      continue;
    }
    ASSERT_FALSE(outcome.result) << "a wrong body was reported as a success";
    EXPECT_EQ(outcome.result.error().kind(), *c.kind) << outcome.result.error().to_string();
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_EQ(fault_test::new_files_besides_partials(before, listing(packages())),
              std::vector<std::string>{});
    expect_recovery();
  }
}

TEST_F(NetworkFaultTest, CutDeltaFallsBackToTheFullPackage) {
  const std::uint32_t seed = fault_test::trial_seed();
  SCOPED_TRACE(fault_test::seed_note(seed));
  std::mt19937 random(seed);
  for (int trial = 0; trial < 4; ++trial) {
    const QuaystepAsset& delta = trial % 2 == 0 ? release_.d1 : release_.d2;
    const std::size_t cut = draw(random, 0, delta.Size - 1);
    SCOPED_TRACE(delta.FileName + " cut after " + std::to_string(cut) + " body bytes");
    server_.set_responder([&](testing::HttpConnection& c, const std::string& name,
                              const std::string& body) {
      if (name != delta.FileName) {
        c.send(testing::http_response(200, body));
      } else if (c.send(head_for(body.size()))) {
        c.send(std::string_view(body).substr(0, cut));
      }
    });
    const int full_requests = server_.requests_for(release_.target.FileName);
    const Outcome outcome = download(manager_test::delta_update(packages(), release_));
    ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
    EXPECT_TRUE(outcome.channel_closed);
    EXPECT_EQ(server_.requests_for(release_.target.FileName), full_requests + 1);
    EXPECT_TRUE(fault_test::package_verifies(final_path(), release_.target));
    // The cut delta's partial file goes with the next successful download.
    const std::string delta_partial = fs::path(delta.FileName).replace_extension("partial");
    EXPECT_EQ(listing(packages()), (std::set<std::string>{".quaystep_lock", delta_partial,
                                                          release_.target.FileName}));
    fs::remove(final_path());
    stock_packages();
  }
}

TEST_F(NetworkFaultTest, StalledBodyGoesOnWhenTheServerResumes) {
  const std::string& body = release_.target_bytes;
  const std::size_t half = (body.size() + 1) / 2;
  fault_test::Gate resume;
  std::atomic<bool> resumed{false};
  server_.set_responder([&](testing::HttpConnection& c, const std::string&,
                            const std::string& bytes) {
    if (!c.send(head_for(bytes.size()))) return;
    fault_test::send_paced(c, bytes, [&](std::size_t offset, std::size_t wanted) -> std::size_t {
      if (offset < half) return std::min(wanted, half - offset);
      if (!resumed) resumed = resume.wait();  // the stall: nothing more until the test says
      return resumed ? wanted : 0;
    });
  });
  // Progress for the first half proves it reached the file while the rest
  // was still held back.
  const Outcome outcome = download([&](std::int16_t value) {
    if (value >= 50) resume.open();
  });
  ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(outcome.channel_closed);
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_NE(std::ranges::find(outcome.progress, 50), outcome.progress.end());
  EXPECT_EQ(outcome.progress.back(), 100);
  EXPECT_EQ(std::ranges::adjacent_find(outcome.progress, std::greater_equal<>()),
            outcome.progress.end())
      << "progress values must increase";
  EXPECT_TRUE(fault_test::package_verifies(final_path(), release_.target));
  EXPECT_EQ(listing(packages()), (std::set<std::string>{".quaystep_lock", release_.target.FileName}));
}

TEST_F(NetworkFaultTest, BodyBeyondThePackageSizeIsRefusedAndNeverStored) {
  const std::string& body = release_.target_bytes;
  const std::string longer = body + std::string(100000, 'z');
  std::size_t data_end = 0;
  const struct {
    const char* name;
    std::string response;
  } cases[] = {
      {"without Content-Length", head_for(std::nullopt) + longer},
      {"chunked", chunked(longer, &data_end)},
      {"announced longer", head_for(longer.size()) + longer},
      {"announced a terabyte", head_for(1'000'000'000'000) + longer},
      {"gzip coded", testing::http_response(200, testing::gzip(body), {"Content-Encoding: gzip"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_bytes(c.response);
    const std::set<std::string> before = listing(packages());
    const Outcome outcome = download();
    ASSERT_FALSE(outcome.result) << "an oversized body was reported as a success";
    EXPECT_EQ(outcome.result.error().kind(), ErrorKind::Network)
        << outcome.result.error().to_string();
    EXPECT_TRUE(outcome.channel_closed);
    if (fs::exists(partial_path())) {
      EXPECT_LE(fs::file_size(partial_path()), body.size());
    }
    expect_only_partial_left(before, true);
    expect_recovery();
  }
}

TEST_F(NetworkFaultTest, SilentServerFailsAsStalledAndTheNextDownloadRuns) {
  set_stall_limit_for_testing(std::chrono::seconds(1));
  struct Restore {
    ~Restore() { set_stall_limit_for_testing(kStallLimit); }
  } restore;
  const std::string& body = release_.target_bytes;
  const std::size_t half = body.size() / 2;
  const struct {
    const char* name;
    std::size_t sent;  // body bytes sent before the silence; npos: not even the head
  } cases[] = {{"before the head", std::string::npos}, {"in the body", half}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_responder(
        [&](testing::HttpConnection& conn, const std::string&, const std::string& bytes) {
          if (c.sent != std::string::npos &&
              !conn.send(head_for(bytes.size()) + bytes.substr(0, c.sent))) {
            return;
          }
          stall_.wait();
        });
    const std::set<std::string> before = listing(packages());
    const Outcome outcome = download();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().to_string(),
              "Network error: Http error: transfer stalled: nothing received for 1 s");
    EXPECT_TRUE(outcome.channel_closed);
    expect_only_partial_left(before, c.sent != std::string::npos);
    expect_recovery();  // takes the packages lock again
  }
  stall_.open();
}

}  // namespace
}  // namespace quaystep
