// A stand-in application for the startup tests. The tests copy it into a
// temporary install tree (below a "usr/bin" directory, as an AppImage mount
// has it) and start it with the arguments under test; its own arguments
// are the application's, so everything else comes from the environment:
//
//   APP_HOST_REPORT=FILE   required; one line appended per event:
//                          "log <level> <target> <message>", "hook <name>
//                          <version>", then after run() returns "returned"
//                          and "env <name> present|absent" for
//                          QUAYSTEP_FIRSTRUN, QUAYSTEP_RESTART and
//                          QUAYSTEP_UPDATE_FAILED
//   APP_HOST_HOOKS=none    register no callback (default: all six)
//   APP_HOST_AUTO_APPLY=0  leave a pending package alone
//
// Exit status 3 when run() returns, so that a status 0 tells the test that
// run() ended the process itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/app.h"
#include "base/log.h"
#include "format/semver.h"

namespace {

int g_report_fd = -1;

// Written at once, in one call: the process may end through exit() at any
// moment, and nothing buffered may be lost.
void report(std::string line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\n') line.replace(i, 1, "\\n");
  }
  line += '\n';
  [[maybe_unused]] ssize_t n = ::write(g_report_fd, line.data(), line.size());
}

void log_sink(void*, quaystep::log::Level level, std::string_view target,
              std::string_view message) {
  report("log " + std::string(quaystep::log::level_name(level)) + " " + std::string(target) +
         " " + std::string(message));
}

quaystep::AppHook recorder(std::string name) {
  return [name](const quaystep::Version& version) {
    report("hook " + name + " " + quaystep::to_string(version));
  };
}

void report_env(const char* name) {
  report(std::string("env ") + name + (std::getenv(name) ? " present" : " absent"));
}

}  // namespace

int main() {
  const char* report_path = std::getenv("APP_HOST_REPORT");
  if (report_path == nullptr) return 2;
  g_report_fd = ::open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_report_fd < 0) return 2;
  quaystep::log::set_sink(log_sink, nullptr);
  quaystep::log::set_max_level(quaystep::log::Level::Trace);

  quaystep::QuaystepApp app = quaystep::QuaystepApp::build();
  const char* hooks = std::getenv("APP_HOST_HOOKS");
  if (hooks == nullptr || std::string_view(hooks) != "none") {
    app.set_install_hook(recorder("install"))
        .set_updated_hook(recorder("updated"))
        .set_obsolete_hook(recorder("obsolete"))
        .set_uninstall_hook(recorder("uninstall"))
        .set_first_run_hook(recorder("first_run"))
        .set_restarted_hook(recorder("restarted"));
  }
  const char* auto_apply = std::getenv("APP_HOST_AUTO_APPLY");
  if (auto_apply != nullptr && std::string_view(auto_apply) == "0") app.set_auto_apply(false);

  app.run();
  report("returned");
  report_env("QUAYSTEP_FIRSTRUN");
  report_env("QUAYSTEP_RESTART");
  report_env("QUAYSTEP_UPDATE_FAILED");
  return 3;
}
