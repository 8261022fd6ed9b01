// The stand-in updater for the tests that drive the engine against an
// updater they can make misbehave. The shipped updater is updater/.
//
//   UpdateNix patch --old BASE --output OUT [--delta DELTA]...
//     Rebuilds the full package OUT from BASE and the delta packages, applied
//     in the order given (release::patch_package). Exit 0 on success, 1 with
//     a message on standard error otherwise.
//   UpdateNix apply --package PKG --waitPid PID [--silent] [--norestart]
//                   --root APPIMAGE --packageDir DIR --id ID [-- ARGS...]
//     Refuses (exit 1) a line without --id, or a package whose manifest
//     names another id, as the shipped updater does. Otherwise waits for PID
//     to end, installs PKG into the install tree this updater lives in
//     (root/usr/bin: the manifest becomes sq.version, entries under
//     "lib/app/" become files of usr/bin), then, unless --norestart, starts
//     APPIMAGE again with ARGS and QUAYSTEP_RESTART set.
//
// Test hooks (environment): UPDATENIX_RECORD=FILE appends each command line
// as one tab-separated line; UPDATENIX_PATCH_EXIT=N makes "patch" write
// "patch failed on purpose" to standard error and exit N;
// UPDATENIX_PATCH_CORRUPT=1 makes "patch" append a byte to its result.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "release/patch.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "UpdateNix: %s\n", message.c_str());
  std::exit(1);
}

void write_file_atomically(const fs::path& path, const std::string& bytes, mode_t mode) {
  const fs::path tmp = path.string() + ".updatenix-tmp";
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();  // the last bytes may only fail here, on a full disk
    if (!out) {
      fs::remove(tmp, ec);  // a half-written file would only take up room
      die("cannot write " + tmp.string());
    }
  }
  ::chmod(tmp.c_str(), mode);
  fs::rename(tmp, path, ec);
  if (ec) die("cannot rename to " + path.string() + ": " + ec.message());
}

void record_command_line(int argc, char** argv) {
  const char* record = std::getenv("UPDATENIX_RECORD");
  if (record == nullptr || *record == '\0') return;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\t';
    for (const char* p = argv[i]; *p; ++p) {
      switch (*p) {
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        case '\\': line += "\\\\"; break;
        default: line += *p;
      }
    }
  }
  line += '\n';
  const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Every entry of a ZIP archive, read whole: name, bytes and unix mode (0
// when the archive does not record one).
struct Entry {
  std::string name;
  std::string bytes;
  mode_t mode;
};

std::vector<Entry> read_zip(const fs::path& path) {
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (archive == nullptr) die("cannot open archive " + path.string());
  std::vector<Entry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, i, 0, &st) != 0) die("cannot read archive " + path.string());
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) die("cannot read entry " + std::string(st.name));
    std::string bytes(st.size, '\0');
    const zip_int64_t n = zip_fread(file, bytes.data(), st.size);
    zip_fclose(file);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) die("short entry " + std::string(st.name));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, i, 0, &system, &attributes);
    const mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>((attributes >> 16) & 07777) : 0;
    entries.push_back({st.name, std::move(bytes), mode});
  }
  zip_discard(archive);
  return entries;
}

std::vector<std::string> args_after(int argc, char** argv, int first) {
  return std::vector<std::string>(argv + first, argv + argc);
}

int run_patch(const std::vector<std::string>& args) {
  std::optional<fs::path> old_path, output;
  std::vector<fs::path> deltas;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--old") old_path = args[i + 1];
    else if (args[i] == "--output") output = args[i + 1];
    else if (args[i] == "--delta") deltas.emplace_back(args[i + 1]);
    else die("unknown patch option " + args[i]);
  }
  if (args.size() % 2 != 0 || !old_path || !output) die("usage: patch --old BASE --output OUT [--delta D]...");
  if (const char* code = std::getenv("UPDATENIX_PATCH_EXIT")) {
    std::fprintf(stderr, "patch failed on purpose\n");
    return std::atoi(code);
  }
  auto patched = quaystep::release::patch_package(*old_path, deltas, *output);
  if (!patched) die(patched.error().message);
  if (std::getenv("UPDATENIX_PATCH_CORRUPT") != nullptr) {
    std::ofstream(*output, std::ios::binary | std::ios::app) << '!';
  }
  return 0;
}

// Waits until `pid` has ended: a pidfd when the kernel offers one, else
// polling, bounded so a stuck caller never leaves the updater behind forever.
void wait_for_pid(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 120'000) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path own_bin_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot read /proc/self/exe");
  return self.parent_path();
}

bool safe_relative(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// The text of the first plain <id> element, or "" when there is none (a
// prefixed one is not looked for): enough for the manifests the tests write;
// the engine's reader is tested elsewhere.
std::string manifest_id(const std::string& xml) {
  const std::size_t open = xml.find("<id>");
  const std::size_t close = xml.find("</id>");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return xml.substr(open + 4, close - open - 4);
}

void install(const fs::path& package, const fs::path& bin_dir, const std::string& id) {
  constexpr std::string_view kPayloadPrefix = "lib/app/";
  const std::vector<Entry> entries = read_zip(package);
  for (const Entry& entry : entries) {
    const std::string named = entry.name.ends_with(".nuspec") ? manifest_id(entry.bytes) : "";
    if (!named.empty() && named != id) {
      die("the package " + package.string() + " is not for \"" + id + "\"");
    }
  }
  for (const Entry& entry : entries) {
    if (entry.name.size() > 7 && entry.name.find('/') == std::string::npos &&
        entry.name.ends_with(".nuspec")) {
      write_file_atomically(bin_dir / "sq.version", entry.bytes, 0644);
    } else if (entry.name.starts_with(kPayloadPrefix) && !entry.name.ends_with("/")) {
      const std::string relative = entry.name.substr(kPayloadPrefix.size());
      if (!safe_relative(relative)) die("unsafe entry name " + entry.name);
      const fs::path target = bin_dir / relative;
      fs::create_directories(target.parent_path());
      write_file_atomically(target, entry.bytes, entry.mode != 0 ? entry.mode : 0755);
    }
  }
}

int run_apply(const std::vector<std::string>& args) {
  std::optional<fs::path> package, root;
  std::optional<std::string> id;
  std::optional<pid_t> wait_pid;
  bool restart = true;
  std::vector<std::string> restart_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--") {
      restart_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a == "--silent") {
    } else if (a == "--norestart") {
      restart = false;
    } else if (a == "--package" && has_value) {
      package = args[++i];
    } else if (a == "--waitPid" && has_value) {
      wait_pid = static_cast<pid_t>(std::atol(args[++i].c_str()));
    } else if (a == "--root" && has_value) {
      root = args[++i];
    } else if (a == "--packageDir" && has_value) {
      ++i;
    } else if (a == "--id" && has_value) {
      id = args[++i];
    } else {
      die("unknown apply option " + a);
    }
  }
  if (!package || !wait_pid || !root || !id || id->empty()) {
    die("usage: apply --package PKG --waitPid PID --root APPIMAGE --id ID ...");
  }
  wait_for_pid(*wait_pid);
  install(*package, own_bin_dir(), *id);
  if (!restart) return 0;
  std::vector<char*> argv;
  std::string program = root->string();
  argv.push_back(program.data());
  for (std::string& a : restart_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("QUAYSTEP_RESTART", "true", 1);
  ::execv(program.c_str(), argv.data());
  die("cannot restart " + program + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  // Like the real updater once it runs from its private copy: the
  // application waits for this descriptor to close before it ends.
  if (const char* ready = std::getenv("UPDATENIX_READY_FD"); ready != nullptr) {
    if (const int fd = std::atoi(ready); fd > 2) ::close(fd);
    ::unsetenv("UPDATENIX_READY_FD");
  }
  record_command_line(argc, argv);
  if (argc < 2) die("usage: UpdateNix patch|apply ...");
  const std::string command = argv[1];
  const std::vector<std::string> args = args_after(argc, argv, 2);
  if (command == "patch") return run_patch(args);
  if (command == "apply") return run_apply(args);
  die("unknown command " + command);
}
