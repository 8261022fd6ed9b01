/*
 * Starts a program with posix_spawn or posix_spawnp and waits for it. run_process first rejects
 * NUL bytes in every string handed to the C interface, and malformed environment names. It then
 * builds null-terminated argv and, when overrides are given, envp arrays whose pointers point into
 * string vectors that must outlive the spawn call. File actions carry an optional change of
 * directory and an optional descriptor duplicated to kPassedFd in the child. ChildHandle::wait
 * reaps the child and folds its status into one exit code.
 */
#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/io.h"

extern char** environ;

namespace quaystep {
namespace {

// A std::string may contain NUL bytes, which would silently cut short the C strings passed to
// posix_spawn.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

IoError invalid_input(const char* message) {
  return IoError::custom(IoKind::InvalidInput, message);
}

// The inherited environment with `overrides` replacing or adding entries.
std::vector<std::string> merged_environment(const EnvironmentMap& overrides) {
  // An inherited entry is dropped when its name, the text before the first '=', is overridden, and
  // overrides go after the kept entries: inherited PATH=/bin with override PATH=/usr/bin leaves
  // only PATH=/usr/bin, at the end.
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (overrides.contains(name)) continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  // The pointers refer into `texts`, which must stay alive and unchanged until the spawn; the
  // trailing nullptr ends the array as exec requires.
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the posix_spawn file actions for one start.
class FileActions {
 public:
  // An init failure is remembered so the destructor destroys only what was initialised;
  // run_process reports it as ENOMEM.
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

}  // namespace

IoResult<int> ChildHandle::wait() const {
  int status = 0;
  pid_t rc;
  // EINTR restarts the wait. A normal exit gives its status, and a death by signal gives 128 plus
  // the signal number, so SIGKILL (9) gives 137.
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(IoError::last_os_error());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

IoResult<ChildHandle> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const std::optional<std::filesystem::path>& working_dir,
                                  const std::optional<EnvironmentMap>& env,
                                  std::optional<int> passed_fd) {
  if (has_nul(program.native())) return std::unexpected(invalid_input("nul byte in program path"));
  for (const std::string& arg : args) {
    if (has_nul(arg)) return std::unexpected(invalid_input("nul byte in argument"));
  }
  if (working_dir && has_nul(working_dir->native())) {
    return std::unexpected(invalid_input("nul byte in working directory"));
  }
  if (env) {
    for (const auto& [name, value] : *env) {
      // Empty names, or names containing '=', could not be read back from the "name=value" form.
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
        return std::unexpected(invalid_input("invalid environment variable"));
      }
    }
  }

  // The child changes directory before exec, so a relative program path
  // would otherwise be resolved against the new directory.
  const bool search_path = program.native().find('/') == std::string::npos;
  std::filesystem::path resolved = program;
  // A bare name is left for posix_spawnp to search in PATH, and absolute paths are used as given.
  if (!search_path && program.is_relative()) {
    std::error_code ec;
    resolved = std::filesystem::absolute(program, ec);
    if (ec) return std::unexpected(IoError::from_os(ec.value()));
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  // argv[0] is the program as given, not the resolved path.
  argv_texts.push_back(program.native());
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers_to(argv_texts);

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  // Without overrides envp stays empty, and the child receives `environ` unchanged.
  if (env) {
    env_texts = merged_environment(*env);
    envp = pointers_to(env_texts);
  }

  FileActions actions;
  if (!actions.ok()) return std::unexpected(IoError::from_os(ENOMEM));
  if (working_dir) {
    // Spawn functions return their error number rather than setting errno.
    const int rc = posix_spawn_file_actions_addchdir_np(actions.get(), working_dir->c_str());
    if (rc != 0) return std::unexpected(IoError::from_os(rc));
  }

  // dup2 onto itself would leave close-on-exec set: a descriptor that
  // already has the child's number is moved out of the way first.
  UniqueFd moved;
  if (passed_fd && *passed_fd == kPassedFd) {
    // F_DUPFD_CLOEXEC takes the lowest free number above kPassedFd; `moved` closes this copy in
    // the parent after the spawn, while the child's dup2 result has no close-on-exec.
    moved = UniqueFd(::fcntl(*passed_fd, F_DUPFD_CLOEXEC, kPassedFd + 1));
    if (!moved.valid()) return std::unexpected(IoError::last_os_error());
    passed_fd = moved.get();
  }
  if (passed_fd) {
    const int rc = posix_spawn_file_actions_adddup2(actions.get(), *passed_fd, kPassedFd);
    if (rc != 0) return std::unexpected(IoError::from_os(rc));
  }

  // glibc reports a failed chdir or exec in the child as this call's error
  // number, so a child that never started is not mistaken for one that ran.
  pid_t pid = -1;
  // envp is used only when it was built; env_texts still holds the strings it points into.
  char** child_env = env ? envp.data() : environ;
  const int rc = search_path
                     ? posix_spawnp(&pid, resolved.c_str(), actions.get(), nullptr, argv.data(), child_env)
                     : posix_spawn(&pid, resolved.c_str(), actions.get(), nullptr, argv.data(), child_env);
  // A failed spawn gives no pid, so no child is left to wait for.
  if (rc != 0) return std::unexpected(IoError::from_os(rc));
  return ChildHandle(pid);
}

}  // namespace quaystep
