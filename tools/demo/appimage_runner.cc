// The demo's stand-in for an AppImage: one executable file, this program
// followed by a squashfs image of an application folder (an AppDir), laid
// out as a type-2 AppImage is: the image starts where this program's ELF
// file ends, so that "quaystep pack --appimage" reads it as it reads a real
// one. Started, it unpacks the image with unsquashfs into a private
// directory (made with mkdtemp under $XDG_RUNTIME_DIR, else /tmp; mode
// 0700), starts the image's AppRun (a link to the entry point, for example
// usr/bin/quaystep-demo-app) with APPIMAGE set to its own path and its own
// arguments, waits for it, removes the directory and exits with its
// status. Like a real AppImage's mount, the folder is gone once the
// application has ended, so an updater started from it must not need it.
//
//   quaystep-demo-runner make OUT APPDIR ENTRY    writes OUT (mode 0755)
//
// "make" runs mksquashfs on APPDIR (zstd, files owned by root and dated 0,
// so the same folder gives the same image) with the link AppRun -> ENTRY
// added; a folder with an AppRun of its own is refused.
#include <ftw.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/quaystep/appimage_contents.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quaystep::elf_file_end;
using quaystep::squashfs_offset;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "quaystep-demo-runner: %s\n", message.c_str());
  std::exit(127);
}

// Runs `program` (looked up in PATH) with `args`, its output on ours; true
// when it exits with status 0.
bool run(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + program + " (squashfs-tools)");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Appends the bytes of `from` to `out`.
void append(std::ofstream& out, const fs::path& from, std::uint64_t length) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (length > 0 && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(length, chunk.size())));
    out.write(chunk.data(), in.gcount());
    length -= static_cast<std::uint64_t>(in.gcount());
  }
  if (length > 0) die("cannot read " + from.string());
}

int make(const fs::path& out, const fs::path& app_dir, const std::string& entry_point) {
  std::error_code ec;
  if (fs::symlink_status(app_dir / "AppRun", ec).type() != fs::file_type::not_found) {
    die(app_dir.string() + " has an AppRun of its own; give the folder without it");
  }
  const fs::path self = "/proc/self/exe";
  auto runtime_end = elf_file_end(self);
  if (!runtime_end) die(runtime_end.error());
  const fs::path image = out.string() + ".squashfs";
  const fs::path temporary = out.string() + ".tmp";
  fs::remove(image, ec);
  if (!run("mksquashfs", {app_dir.string(), image.string(), "-comp", "zstd", "-noappend",
                          "-all-root", "-mkfs-time", "0", "-all-time", "0", "-no-xattrs",
                          "-no-progress", "-quiet", "-p", "AppRun s 777 0 0 " + entry_point})) {
    fs::remove(image, ec);
    die("mksquashfs could not make the image of " + app_dir.string());
  }
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    append(stream, self, *runtime_end);
    append(stream, image, fs::file_size(image));
    if (!stream.flush()) die("cannot write " + temporary.string());
  }
  fs::remove(image, ec);
  fs::permissions(temporary, fs::perms(0755));
  fs::rename(temporary, out);
  return 0;
}

int remove_one(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "make") return make(argv[2], argv[3], argv[4]);

  char self_path[PATH_MAX];
  if (::realpath("/proc/self/exe", self_path) == nullptr) die("cannot find myself");
  auto offset = squashfs_offset(self_path);
  if (!offset) die(offset.error() + " (make one with: make OUT APPDIR ENTRY)");

  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && *runtime == '/' ? runtime : "/tmp";
  std::string pattern = base + "/.mount_" + fs::path(self_path).stem().string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a private directory in " + base);
  const fs::path dir = pattern;
  // A folder below it: unsquashfs gives its destination the image root's
  // mode, which must not open the private directory to others.
  const fs::path root = dir / "root";
  if (!run("unsquashfs", {"-no-progress", "-quiet", "-no-xattrs", "-offset", std::to_string(*offset),
                          "-dest", root.string(), self_path})) {
    ::nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    die("cannot unpack the application folder of " + std::string(self_path));
  }

  // The entry point itself, not its link: the application finds its
  // install from its own path.
  std::error_code ec;
  fs::path program = fs::canonical(root / "AppRun", ec);
  if (ec) program = root / "AppRun";

  ::setenv("APPIMAGE", self_path, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    argv[0] = const_cast<char*>(program.c_str());
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "quaystep-demo-runner: cannot start %s: %s\n", program.c_str(),
                 std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  if (child < 0) die("cannot start " + program.string());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
