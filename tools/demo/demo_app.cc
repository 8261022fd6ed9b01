// The demo's stand-in application. It is what the AppImage starts: it loads
// libquaystep_flutter.so and talks to it only as the Dart side would, through
// the exported entry points, request buffers and reply ports.
//
// A normal start runs one update cycle: init_app, init_quaystep,
// current_version, is_update_available, get_latest_update_info (notes
// shown), check_and_download_updates_with_progress (a live bar from the
// progress stream) and update_and_restart, which ends the process once the
// updater has been handed the package. A start after an update (the updater
// sets QUAYSTEP_RESTART) checks that init_app consumed the restart marker and
// that current_version is the one expected, then ends.
//
// Environment: DEMO_URL (update server), DEMO_EXPECT_VERSION (the version an
// update should lead to), DEMO_EXPECT_WAY ("full" or "delta"), DEMO_REPORT
// (a file that gets one "ok ..." or "fail ..." line per step), DEMO_COLOR
// ("1" for coloured output), QUAYSTEP_BRIDGE_LIBRARY (the library; by
// default ../lib/libquaystep_flutter.so from the program's folder).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/dart_host.h"
#include "tools/demo/report.h"

namespace {

using quaystep::testing::DartHost;
using quaystep::testing::Reply;
using quaystep::demo::Clock;
using quaystep::demo::env;
using quaystep::demo::Report;

// Function numbers of the library's table (alphabetical order).
enum Function : std::int32_t {
  kCheckAndDownloadWithProgress = 1,
  kCurrentVersion = 2,
  kGetLatestUpdateInfo = 3,
  kInitApp = 4,
  kInitQuaystep = 5,
  kIsUpdateAvailable = 6,
  kUpdateAndRestart = 8,
};

// Reads the Success payloads of the library's encoding (little-endian,
// unpadded); every read fails softly on a short payload.
class PayloadReader {
 public:
  explicit PayloadReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::uint8_t u8() {
    if (at_ + 1 > bytes_.size()) return fail<std::uint8_t>();
    return bytes_[at_++];
  }
  std::uint64_t uint(int width) {
    if (at_ + width > bytes_.size()) return fail<std::uint64_t>();
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes_[at_ + i];
    at_ += width;
    return value;
  }
  std::string string() {
    const auto length = static_cast<std::int32_t>(uint(4));
    if (length <= 0) return {};
    if (at_ + length > bytes_.size()) return fail<std::string>();
    std::string text(bytes_.begin() + at_, bytes_.begin() + at_ + length);
    at_ += length;
    return text;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    at_ = bytes_.size();
    return T{};
  }
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

struct Asset {
  std::string id, version, type, file_name, sha1, sha256;
  std::uint64_t size = 0;
  std::string notes_markdown, notes_html;
};

Asset read_asset(PayloadReader& in) {
  Asset a;
  a.id = in.string();
  a.version = in.string();
  a.type = in.string();
  a.file_name = in.string();
  a.sha1 = in.string();
  a.sha256 = in.string();
  a.size = in.uint(8);
  a.notes_markdown = in.string();
  a.notes_html = in.string();
  return a;
}

struct UpdateInfo {
  Asset target;
  std::optional<Asset> base;
  std::vector<Asset> deltas;
  bool downgrade = false;
};

std::optional<UpdateInfo> read_optional_info(PayloadReader& in) {
  if (in.u8() == 0) return std::nullopt;
  UpdateInfo info;
  info.target = read_asset(in);
  if (in.u8() != 0) info.base = read_asset(in);
  const auto count = static_cast<std::int32_t>(in.uint(4));
  for (std::int32_t i = 0; i < count && in.ok(); ++i) info.deltas.push_back(read_asset(in));
  info.downgrade = in.u8() != 0;
  return info;
}

class DemoApp {
 public:
  DemoApp(bool restarted, const std::string& library)
      : host_(library), restarted_(restarted), report_(restarted ? "restarted app:" : "app:") {}

  int run() {
    started();
    host_.store_post_function();
    host_.init_dart_api();
    host_.create_shutdown_callback();
    if (!init_app() || !init_quaystep()) return 1;
    const std::optional<std::string> version = current_version();
    if (!version) return 1;
    if (restarted_) return report_.failed() ? 1 : 0;
    if (!is_update_available() || !latest_update_info() || !download_with_progress()) return 1;
    update_and_restart();
    return 1;  // only reached when the update was not handed over
  }

 private:
  // Calls `function` and waits for its one reply.
  std::optional<Reply> call(Function function, const std::vector<std::uint8_t>& args,
                            std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const std::int64_t port = host_.new_port();
    host_.call(function, port, args);
    return host_.wait_reply(port, timeout);
  }

  // Where the AppImage's runtime put the application folder: its FUSE
  // mount or its extraction (APPDIR), for the script to tell which ran.
  void started() {
    const std::string appdir = env("APPDIR");
    if (appdir.empty()) {
      report_.fail("started", "not from an AppImage (no APPDIR)", Clock::now());
    } else {
      report_.ok("started", "APPDIR " + appdir, Clock::now());
    }
  }

  // The reply's failure, or empty for Success.
  static std::string problem(const std::optional<Reply>& reply) {
    if (!reply) return "no reply";
    if (reply->kind == 0) return {};
    std::string text = reply->text().value_or("(unreadable text)");
    if (const auto cut = text.find("\n\n"); cut != std::string::npos) text.resize(cut);
    return (reply->kind == 1 ? "error: " : "failure: ") + text;
  }

  bool init_app() {
    const auto start = Clock::now();
    const bool marker_before = std::getenv("QUAYSTEP_RESTART") != nullptr;
    std::optional<Reply> reply = call(kInitApp, {});
    if (const std::string p = problem(reply); !p.empty()) {
      report_.fail("init_app", p, start);
      return false;
    }
    if (!restarted_) {
      report_.ok("init_app", "startup hooks ran", start);
      return true;
    }
    // The startup hooks read QUAYSTEP_RESTART and take it out of the
    // environment: its absence now shows that init_app saw the restart.
    const bool marker_after = std::getenv("QUAYSTEP_RESTART") != nullptr;
    if (marker_before && !marker_after) {
      report_.ok("init_app", "saw the restart (QUAYSTEP_RESTART consumed)", start);
      return true;
    }
    report_.fail("init_app", "restart marker not consumed", start);
    return false;
  }

  bool init_quaystep() {
    const auto start = Clock::now();
    std::vector<std::uint8_t> args;
    quaystep::testing::put_string(args, env("DEMO_URL"));
    quaystep::testing::put_opt_string(args, std::nullopt);  // the installed channel
    quaystep::testing::put_bool(args, false);
    if (const std::string p = problem(call(kInitQuaystep, args)); !p.empty()) {
      report_.fail("init_quaystep", p, start);
      return false;
    }
    report_.ok("init_quaystep", env("DEMO_URL"), start);
    return true;
  }

  std::optional<std::string> current_version() {
    const auto start = Clock::now();
    std::optional<Reply> reply = call(kCurrentVersion, {});
    if (const std::string p = problem(reply); !p.empty()) {
      report_.fail("current_version", p, start);
      return std::nullopt;
    }
    PayloadReader in(reply->payload);
    const std::string version = in.string();
    if (restarted_ && version != env("DEMO_EXPECT_VERSION")) {
      report_.fail("current_version", version + ", expected " + env("DEMO_EXPECT_VERSION"), start);
      return std::nullopt;
    }
    report_.ok("current_version", version, start);
    return version;
  }

  static std::vector<std::uint8_t> no_overrides() {
    std::vector<std::uint8_t> args;
    quaystep::testing::put_opt_string(args, std::nullopt);
    quaystep::testing::put_opt_bool(args, std::nullopt);
    return args;
  }

  bool is_update_available() {
    const auto start = Clock::now();
    std::optional<Reply> reply = call(kIsUpdateAvailable, no_overrides());
    if (const std::string p = problem(reply); !p.empty()) {
      report_.fail("is_update_available", p, start);
      return false;
    }
    PayloadReader in(reply->payload);
    if (in.u8() != 1) {
      report_.fail("is_update_available", "false, but a release is waiting", start);
      return false;
    }
    report_.ok("is_update_available", "true", start);
    return true;
  }

  bool latest_update_info() {
    const auto start = Clock::now();
    std::optional<Reply> reply = call(kGetLatestUpdateInfo, no_overrides());
    if (const std::string p = problem(reply); !p.empty()) {
      report_.fail("get_latest_update_info", p, start);
      return false;
    }
    PayloadReader in(reply->payload);
    std::optional<UpdateInfo> info = read_optional_info(in);
    if (!in.ok() || !info) {
      report_.fail("get_latest_update_info", "no update info", start);
      return false;
    }
    const std::string way = info->base && !info->deltas.empty() ? "delta" : "full";
    std::string detail = info->target.version + " (" + info->target.file_name + ", " +
                         std::to_string(info->target.size) + " bytes), way: " + way;
    if (info->base) detail += " from local " + info->base->version;
    if (!info->deltas.empty()) detail += ", " + std::to_string(info->deltas.size()) + " delta(s)";
    const bool expected = info->target.version == env("DEMO_EXPECT_VERSION") &&
                          way == env("DEMO_EXPECT_WAY");
    if (expected) {
      report_.ok("get_latest_update_info", detail, start);
    } else {
      report_.fail("get_latest_update_info",
                   detail + "; expected " + env("DEMO_EXPECT_VERSION") + " by " +
                       env("DEMO_EXPECT_WAY"),
                   start);
    }
    std::istringstream notes(info->target.notes_markdown);
    for (std::string line; std::getline(notes, line);) report_.note("notes | " + line);
    return expected;
  }

  bool download_with_progress() {
    const auto start = Clock::now();
    const std::int64_t progress_port = host_.new_port();
    const std::int64_t reply_port = host_.new_port();
    std::vector<std::uint8_t> args;
    quaystep::testing::put_string(args, std::to_string(progress_port));
    quaystep::testing::put_opt_string(args, std::nullopt);
    quaystep::testing::put_opt_bool(args, std::nullopt);
    host_.call(kCheckAndDownloadWithProgress, reply_port, args);

    // The stream's items and its closing message, drawn as they arrive.
    std::vector<int> values;
    const bool tty = ::isatty(STDOUT_FILENO) == 1 || quaystep::demo::color();
    bool closed = false;
    while (!closed) {
      std::optional<quaystep::testing::PortMessage> message =
          host_.wait_message(progress_port, std::chrono::seconds(60));
      if (!message) break;
      const Reply item = quaystep::testing::decode_reply(message->bytes);
      if (item.kind == 2) {
        closed = true;
      } else if (item.kind == 0 && item.payload.size() == 2) {
        const int value = static_cast<std::int16_t>(item.payload[0] | (item.payload[1] << 8));
        values.push_back(value);
        draw_bar(value, tty);
      }
    }
    if (tty && !values.empty()) std::printf("\n");
    std::optional<Reply> reply = host_.wait_reply(reply_port, std::chrono::seconds(60));
    if (const std::string p = problem(reply); !p.empty()) {
      report_.fail("check_and_download_updates_with_progress", p, start);
      return false;
    }
    std::string seen;
    for (const int v : values) seen += (seen.empty() ? "" : " ") + std::to_string(v);
    if (!closed || values.empty() || values.back() != 100) {
      report_.fail("check_and_download_updates_with_progress",
                   "progress [" + seen + "]" + (closed ? "" : " without its end"), start);
      return false;
    }
    report_.ok("check_and_download_updates_with_progress", "progress [" + seen + "], stream closed",
               start);
    return true;
  }

  static void draw_bar(int value, bool tty) {
    constexpr int kWidth = 30;
    const int filled = std::max(0, std::min(value, 100)) * kWidth / 100;
    const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    if (tty) {
      std::printf("\r      download [%s] %3d%%", bar.c_str(), value);
    } else {
      std::printf("      download [%s] %3d%%\n", bar.c_str(), value);
    }
    std::fflush(stdout);
  }

  void update_and_restart() {
    const auto start = Clock::now();
    report_.note("update_and_restart: the updater takes over once this process has ended");
    std::optional<Reply> reply = call(kUpdateAndRestart, no_overrides(), std::chrono::seconds(60));
    report_.fail("update_and_restart", "the process did not end: " + problem(reply), start);
  }

  DartHost host_;
  bool restarted_;
  Report report_;
};

}  // namespace

int main() {
  // Like an application bundled in an AppImage, the library sits in usr/lib
  // beside usr/bin, wherever the AppImage was unpacked. Not passed on
  // through the environment: the restarted application has a folder of its own.
  std::string library = env("QUAYSTEP_BRIDGE_LIBRARY");
  if (library.empty()) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    library = (self.parent_path().parent_path() / "lib" / "libquaystep_flutter.so").native();
  }
  const bool restarted = std::getenv("QUAYSTEP_RESTART") != nullptr;
  DemoApp app(restarted, library);
  return app.run();
}
