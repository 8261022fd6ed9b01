// The demo's Dart side of lumivale: starts the executable with its peer
// socket, waits for the window's first frame, calls "attach" on the window
// channel and shows the zone it returns, saves a screenshot of the display
// and closes the window through the channel.
//
//   quaystep-demo-shell LUMIVALE SCREENSHOT_PNG
//
// Needs DISPLAY (the script starts Xvfb when there is none) and ImageMagick's
// "import" for the screenshot. Report lines as in report.h.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/dart_peer.h"
#include "tools/demo/report.h"

extern char** environ;

namespace {

using quaystep::demo::Clock;
using quaystep::demo::Report;
using quaystep::testing::DartPeer;
using quaystep::testing::FlValuePtr;
using quaystep::testing::PeerReply;

constexpr const char* kWindowChannel = "app.lumivale/window";

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

// Waits for `pid` up to `timeout`; true with its status when it ended.
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string describe(FlValue* value) {
  gchar* text = fl_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

int run(const std::string& lumivale, const std::string& screenshot) {
  Report report("lumivale:");
  const std::string socket_path =
      (std::filesystem::path(screenshot).parent_path() / "dart-peer.sock").string();
  DartPeer peer(socket_path);
  auto start = Clock::now();
  if (!peer.ok()) {
    report.fail("peer socket", peer.error(), start);
    return 1;
  }
  const pid_t pid = spawn({lumivale}, {"LUMIVALE_DART_PEER=" + socket_path});
  if (pid < 0) {
    report.fail("start", "cannot start " + lumivale, start);
    return 1;
  }
  int status = 0;
  bool ok = peer.accept(std::chrono::seconds(20)) && peer.wait_hello().has_value();
  if (ok) ok = peer.wait_first_frame(std::chrono::seconds(20));
  if (!ok) {
    report.fail("window", "no first frame from the view", start);
  } else {
    report.ok("window", "opened, first frame drawn (peer on " + socket_path + ")", start);
  }

  if (ok) {
    start = Clock::now();
    FlValue* args = fl_value_new_map();
    fl_value_set_string_take(args, "minWidth", fl_value_new_float(800.0));
    fl_value_set_string_take(args, "minHeight", fl_value_new_float(600.0));
    std::optional<PeerReply> reply = peer.call(kWindowChannel, "attach", args);
    fl_value_unref(args);
    ok = reply && reply->kind == PeerReply::Kind::Success && reply->result &&
         fl_value_get_type(reply->result.get()) == FL_VALUE_TYPE_MAP;
    if (ok) {
      report.ok("attach", "zone " + describe(reply->result.get()), start);
    } else {
      report.fail("attach", "no zone map in the reply", start);
    }
  }

  if (ok) {
    start = Clock::now();
    std::error_code ec;
    std::filesystem::remove(screenshot, ec);
    const pid_t shot = spawn({"import", "-window", "root", screenshot}, {});
    ok = shot > 0 && wait_exit(shot, std::chrono::seconds(20), status) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && std::filesystem::file_size(screenshot, ec) > 0;
    if (ok) {
      report.ok("screenshot", screenshot, start);
    } else {
      report.fail("screenshot", "import -window root failed", start);
    }
  }

  // Close through the channel; a window that ignores it is ended by signal.
  start = Clock::now();
  peer.call(kWindowChannel, "close", nullptr, std::chrono::seconds(5));
  if (!wait_exit(pid, std::chrono::seconds(10), status)) {
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::seconds(5), status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    report.fail("close", "the window did not close when asked", start);
    return 1;
  }
  report.ok("close", "window closed, exit status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1),
            start);
  return ok && !report.failed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quaystep-demo-shell LUMIVALE SCREENSHOT_PNG\n");
    return 2;
  }
  return run(argv[1], argv[2]);
}
