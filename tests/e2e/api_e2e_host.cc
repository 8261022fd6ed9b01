// A stand-in Dart application for the update API's end-to-end tests
// (api_e2e_test.cc). It must run from inside an install tree (its own path
// holds "/usr/bin/"), so the test copies it there and starts it as a child.
// It serves the files of SITE on a loopback HTTP server, drives
// libquaystep_flutter.so through its exports only, and prints one line per
// observation for the test to compare.
//
//   api_e2e_host SCENARIO SITE
//
// Server behaviour: "/NAME?query" answers SITE/NAME (404 when missing). A
// feed of channel "slow" is held, after the request was read, until the
// scenario lets it go (404) or the process ends (or 20 s): a stalled
// transfer. While the gate is shut,
// a "*.nupkg" body stops half-way until the gate opens (20 s at most).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/dart_host.h"
#include "testing/http_server.h"

namespace {

namespace fs = std::filesystem;
using quaystep::testing::DartHost;
using quaystep::testing::HttpConnection;
using quaystep::testing::LocalHttpServer;
using quaystep::testing::PortMessage;
using quaystep::testing::Reply;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kWithProgress = 1;
constexpr std::int32_t kCurrentVersion = 2;
constexpr std::int32_t kLatestInfo = 3;
constexpr std::int32_t kInitApp = 4;
constexpr std::int32_t kInitQuaystep = 5;
constexpr std::int32_t kIsUpdateAvailable = 6;
constexpr std::int32_t kUpdateAndExit = 7;
constexpr std::int32_t kUpdateAndRestart = 8;
constexpr std::int32_t kWaitExitThenUpdate = 9;
constexpr auto kHold = std::chrono::seconds(20);

// Shut: package bodies stop half-way. Opened by the scenario.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;

  void shut() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    opened.notify_all();
    opened.wait_for(lock, kHold, [&] { return open; });
  }
  // Whether `count` requests have come to the gate while it was shut.
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return opened.wait_for(lock, kHold, [&] { return waiting >= count; });
  }
  int waiting_now() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  int waiting = 0;
};

// Never destroyed: the library may end the process while handlers wait.
Gate& g_gate = *new Gate;
Gate& g_slow = *new Gate;  // never opened: holds "slow" feeds until the process ends

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void serve(const fs::path& site, HttpConnection& c) {
  std::string name = c.target().substr(1);
  name = name.substr(0, name.find('?'));
  if (name == "releases.slow.json") {
    g_slow.wait();
    c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const fs::path file = site / name;
  if (name.empty() || name.find('/') != std::string::npos || !fs::is_regular_file(file)) {
    c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string body = read_file(file);
  c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n");
  if (!name.ends_with(".nupkg")) {
    c.send(body);
    return;
  }
  const std::size_t half = body.size() / 2;
  c.send(std::string_view(body).substr(0, half));
  g_gate.wait();
  c.send(std::string_view(body).substr(half));
}

class Scenario {
 public:
  explicit Scenario(const std::string& url) : url_(url) { host_.store_post_function(); }

  Bytes config(const std::string& url, std::optional<std::string> channel, bool downgrade) {
    Bytes args;
    quaystep::testing::put_string(args, url);
    quaystep::testing::put_opt_string(args, channel);
    quaystep::testing::put_bool(args, downgrade);
    return args;
  }
  static Bytes overrides(std::optional<std::string> channel, std::optional<bool> downgrade) {
    Bytes args;
    quaystep::testing::put_opt_string(args, channel);
    quaystep::testing::put_opt_bool(args, downgrade);
    return args;
  }

  std::int64_t start(std::int32_t function, const Bytes& args) {
    const std::int64_t port = host_.new_port();
    host_.call(function, port, args);
    return port;
  }

  // The reply as one line: "ok", "ok <value>", "error <text>", "failure <text>",
  // or "no reply" when none came within `timeout`.
  std::string finish(std::int32_t function, std::int64_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<Reply> reply = host_.wait_reply(port, timeout);
    if (!reply) return "no reply";
    if (reply->kind == 1) return "error " + reply->text().value_or("?");
    if (reply->kind == 3) return "failure " + reply->text().value_or("?");
    if (reply->kind != 0) return "kind " + std::to_string(reply->kind);
    return "ok" + value_of(function, reply->payload);
  }
  std::string call(std::int32_t function, const Bytes& args) {
    return finish(function, start(function, args));
  }

  // What already sits on a stream port, without waiting: "5 10 ... closed".
  std::string drain(std::int64_t port) {
    std::string out;
    while (std::optional<PortMessage> m = host_.wait_message(port, std::chrono::milliseconds(0))) {
      out += out.empty() ? "" : " ";
      out += describe_stream_message(m->bytes);
    }
    return out.empty() ? "nothing" : out;
  }

  static std::string describe_stream_message(const Bytes& bytes) {
    if (bytes.size() == 1 && bytes[0] == 2) return "closed";
    if (bytes.size() == 3 && bytes[0] == 0) {
      return std::to_string(static_cast<std::int16_t>(bytes[1] | (bytes[2] << 8)));
    }
    return "bad";
  }

  DartHost& host() { return host_; }
  const std::string& url() const { return url_; }

 private:
  static std::string value_of(std::int32_t function, const Bytes& payload) {
    if (payload.empty()) return "";
    if (function == kIsUpdateAvailable) return payload[0] ? " true" : " false";
    if (function == kCurrentVersion) return " " + std::string(payload.begin() + 4, payload.end());
    if (payload[0] == 0) return " none";
    // Names the update by the first version text it carries.
    const std::string text(payload.begin(), payload.end());
    for (const char* version : {"1.1.0", "1.0.0", "0.9.0"}) {
      if (text.find(version) != std::string::npos) return std::string(" some ") + version;
    }
    return " some";
  }

  std::string url_;
  DartHost host_;
};

void print(const std::string& key, const std::string& value) {
  std::cout << key << ": " << value << "\n" << std::flush;
}

std::string with_progress(Scenario& s, std::optional<std::string> channel) {
  const std::int64_t stream = s.host().new_port();
  Bytes args;
  quaystep::testing::put_string(args, std::to_string(stream));
  const Bytes rest = Scenario::overrides(channel, std::nullopt);
  args.insert(args.end(), rest.begin(), rest.end());
  const std::string reply = s.call(kWithProgress, args);
  return reply + " | " + s.drain(stream);
}

// Every function before init_quaystep, then init_app.
void run_uninitialised(Scenario& s) {
  const Bytes none = Scenario::overrides(std::nullopt, std::nullopt);
  print("current_version", s.call(kCurrentVersion, {}));
  print("is_update_available", s.call(kIsUpdateAvailable, none));
  print("get_latest_update_info", s.call(kLatestInfo, none));
  print("with_progress", with_progress(s, std::nullopt));
  print("update_and_exit", s.call(kUpdateAndExit, none));
  print("update_and_restart", s.call(kUpdateAndRestart, none));
  Bytes wait = {1, 0};
  wait.insert(wait.end(), none.begin(), none.end());
  print("wait_exit_then_update", s.call(kWaitExitThenUpdate, wait));
  print("init_app", s.call(kInitApp, {}));
}

// Channels served: "stable" (1.1.0 above the installed 1.0.0), "current"
// (only 1.0.0), "older" (only 0.9.0).
void run_queries(Scenario& s) {
  print("init", s.call(kInitQuaystep, s.config(s.url(), "stable", false)));
  print("init same url", s.call(kInitQuaystep, s.config(s.url(), "missing", true)));
  print("init other url", s.call(kInitQuaystep, s.config(s.url() + "/", "stable", false)));
  print("current_version", s.call(kCurrentVersion, {}));
  print("available", s.call(kIsUpdateAvailable, Scenario::overrides(std::nullopt, std::nullopt)));
  print("available current",
        s.call(kIsUpdateAvailable, Scenario::overrides("current", std::nullopt)));
  print("available missing",
        s.call(kIsUpdateAvailable, Scenario::overrides("missing", std::nullopt)).substr(0, 13));
  print("available older", s.call(kIsUpdateAvailable, Scenario::overrides("older", std::nullopt)));
  print("available older downgrade",
        s.call(kIsUpdateAvailable, Scenario::overrides("older", true)));
  print("info", s.call(kLatestInfo, Scenario::overrides(std::nullopt, std::nullopt)));
  print("info current", s.call(kLatestInfo, Scenario::overrides("current", std::nullopt)));
  print("update_and_exit current",
        s.call(kUpdateAndExit, Scenario::overrides("current", std::nullopt)));
  print("still running", s.call(kCurrentVersion, {}));
}

// Downloads with progress; channel "broken" names a wrong digest. The last
// download's progress must be seen while the body is still held.
void run_progress(Scenario& s) {
  print("init", s.call(kInitQuaystep, s.config(s.url(), "stable", false)));
  print("up to date", with_progress(s, "current"));
  print("failed download", with_progress(s, "broken"));

  g_gate.shut();
  const std::int64_t stream = s.host().new_port();
  Bytes args;
  quaystep::testing::put_string(args, std::to_string(stream));
  const Bytes rest = Scenario::overrides(std::nullopt, std::nullopt);
  args.insert(args.end(), rest.begin(), rest.end());
  const std::int64_t port = s.start(kWithProgress, args);
  std::optional<PortMessage> first = s.host().wait_message(stream, kHold / 2);
  print("during download",
        first ? Scenario::describe_stream_message(first->bytes) : std::string("nothing"));
  g_gate.release();
  const std::string reply = s.finish(kWithProgress, port);
  print("download", reply + " | " + s.drain(stream));
}

// Hands the update to the updater and goes on running.
void run_wait_exit(Scenario& s) {
  print("init", s.call(kInitQuaystep, s.config(s.url(), "stable", false)));
  Bytes args = {1, 0};  // silent, no restart
  const Bytes rest = Scenario::overrides(std::nullopt, std::nullopt);
  args.insert(args.end(), rest.begin(), rest.end());
  print("wait_exit_then_update", s.call(kWaitExitThenUpdate, args));
  print("current_version", s.call(kCurrentVersion, {}));
}

// Ends the process from update_and_restart while other calls are running.
void run_restart(Scenario& s) {
  print("init", s.call(kInitQuaystep, s.config(s.url(), "stable", false)));
  // One call occupies a worker until the process ends; the pool starts
  // another for update_and_restart if it has to.
  g_slow.shut();
  s.start(kIsUpdateAvailable, Scenario::overrides("slow", std::nullopt));
  print("call held", g_slow.wait_for_waiting(1) ? "yes" : "no");
  const std::int64_t port =
      s.start(kUpdateAndRestart, Scenario::overrides(std::nullopt, std::nullopt));
  print("update_and_restart answered", s.finish(kUpdateAndRestart, port));
  std::exit(3);
}

// The most workers the library's pool grows to.
constexpr int kPoolBound = 16;

// Checks whose feeds never come hold every worker the pool may have, and
// one more queues behind them; the calls that need no network must answer
// all the same. Then the feeds are let go and every check answers.
void run_blocked(Scenario& s) {
  print("init", s.call(kInitQuaystep, s.config(s.url(), "stable", false)));
  g_slow.shut();
  std::vector<std::int64_t> checks;
  for (int i = 0; i < kPoolBound + 1; ++i) {
    checks.push_back(s.start(kIsUpdateAvailable, Scenario::overrides("slow", std::nullopt)));
  }
  print("calls held", g_slow.wait_for_waiting(kPoolBound) ? "yes" : "no");
  print("current_version", s.call(kCurrentVersion, {}));
  print("init again", s.call(kInitQuaystep, s.config(s.url(), "stable", false)));
  print("init_app", s.call(kInitApp, {}));
  print("held at the server", std::to_string(g_slow.waiting_now()));
  g_slow.release();
  print("first check", s.finish(kIsUpdateAvailable, checks.front()));
  for (std::size_t i = 1; i + 1 < checks.size(); ++i) s.finish(kIsUpdateAvailable, checks[i]);
  print("last check", s.finish(kIsUpdateAvailable, checks.back()));
}

// Four checks whose feeds never come hold four workers, more than the pool
// keeps on one processor; a check of a healthy feed on the same server must
// answer all the same, within a second. Then the feeds are let go.
void run_stalled(Scenario& s) {
  print("init", s.call(kInitQuaystep, s.config(s.url(), "stable", false)));
  g_slow.shut();
  std::vector<std::int64_t> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(s.start(kIsUpdateAvailable, Scenario::overrides("slow", std::nullopt)));
  }
  print("checks held", g_slow.wait_for_waiting(4) ? "yes" : "no");
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t healthy =
      s.start(kIsUpdateAvailable, Scenario::overrides(std::nullopt, std::nullopt));
  print("healthy check", s.finish(kIsUpdateAvailable, healthy, std::chrono::seconds(1)));
  const auto took = std::chrono::steady_clock::now() - started;
  print("healthy check us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  g_slow.release();
  std::string answers;
  for (const std::int64_t port : stalled) {
    const std::string answer = s.finish(kIsUpdateAvailable, port);
    answers += answers.empty() ? "" : " | ";
    answers += answer.substr(0, answer.find(" for "));
  }
  print("stalled checks", answers);
}

// Scenarios named "NAME@1" run pinned to the first usable processor, so the
// library sizes its pool for one.
bool pin_to_one_processor() {
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &usable)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: api_e2e_host SCENARIO SITE\n";
    return 2;
  }
  std::string scenario = argv[1];
  const fs::path site = argv[2];
  if (scenario.ends_with("@1")) {
    scenario.resize(scenario.size() - 2);
    if (!pin_to_one_processor()) return 4;
  }
  LocalHttpServer server([site](HttpConnection& c) { serve(site, c); });
  Scenario s(server.origin());
  print("pid", std::to_string(::getpid()));
  const std::map<std::string, std::function<void(Scenario&)>> scenarios = {
      {"uninitialised", run_uninitialised}, {"queries", run_queries},
      {"progress", run_progress},           {"wait_exit", run_wait_exit},
      {"restart", run_restart},           {"blocked", run_blocked},
      {"stalled", run_stalled},
  };
  auto it = scenarios.find(scenario);
  if (it == scenarios.end()) return 2;
  it->second(s);
  // The server and host are left to the process's end: a held request
  // thread must not be joined.
  std::cout << std::flush;
  std::_Exit(0);
}
