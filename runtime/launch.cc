// runtime/launch.cc: AppRun started with posix_spawn, waited for with
// sigwaitinfo.
#include "runtime/launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string_view>

// run_app_run passes this to app_environment, so AppRun starts from the runtime's environment as
// it stands at launch time.
extern char** environ;

namespace quaystep::runtime {

namespace {

// Passed on to AppRun, which decides what they mean.
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The four forwarded signals plus SIGCHLD. block_runtime_signals blocks this set, the spawn resets
// it to defaults in the child, and the wait loop waits on it, so all three work from the same set.
sigset_t waited_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : kForwarded) ::sigaddset(&set, signal);
  ::sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

std::vector<std::string> app_environment(char** environment, const AppImageVariables& vars) {
  const std::pair<std::string_view, const std::string*> ours[] = {
      {"APPIMAGE", &vars.appimage}, {"APPDIR", &vars.appdir}, {"ARGV0", &vars.argv0}, {"OWD", &vars.owd}};
  std::vector<std::string> entries;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // A name is the text before the first '='. An entry with no '=' gets find's npos, so its whole
    // text becomes its name.
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // Every entry with one of our four names is dropped, duplicates included, and ours are
    // appended after, so each appears once. For example, "APPDIR=/old" and "PATH=/bin" give
    // "PATH=/bin" followed by the four new entries.
    for (const auto& [our_name, value] : ours) replaced = replaced || name == our_name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : ours) entries.push_back(std::string(name) + "=" + *value);
  return entries;
}

void block_runtime_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  // An ignored SIGCHLD would let the kernel reap AppRun itself, and waitpid would then have no
  // status to give.
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &action, nullptr);
  // Blocked so that sigwaitinfo takes these signals synchronously. Threads started later inherit
  // this mask, so it must be set first.
  const sigset_t set = waited_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<int, std::string> run_app_run(const AppImageVariables& vars,
                                            const std::vector<std::string>& args) {
  const std::string program = vars.appdir + "/AppRun";
  std::vector<std::string> env = app_environment(environ, vars);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envp points into env's strings, so env must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  ::sigemptyset(&none);
  // Without an empty mask the child would inherit the blocked set. SETSIGDEF also undoes any
  // handlers for these signals.
  const sigset_t defaults = waited_signals();
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno, so the message uses spawned.
  if (spawned != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(spawned));

  const sigset_t waited = waited_signals();
  for (;;) {
    siginfo_t info;
    const int signal = ::sigwaitinfo(&waited, &info);
    if (signal < 0) continue;  // EINTR: a stop and continue of the runtime
    // The runtime survives a forwarded signal because it is blocked and only received here.
    // AppRun's own default action decides its fate.
    if (signal != SIGCHLD) {
      ::kill(pid, signal);
      continue;
    }
    int status = 0;
    // SIGCHLD also comes when AppRun is stopped or continued. waitpid with WNOHANG then returns 0,
    // and the loop waits on.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // Exit 3 gives 3, and death by SIGTERM (15) gives 143.
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return std::unexpected("lost AppRun: " + std::string(std::strerror(errno)));
  }
}

}  // namespace quaystep::runtime
