// The demo's stand-in for an AppImage: one executable file, this program
// followed by an archive of an application folder (an AppDir). Started, it
// unpacks the folder into a private directory (made with mkdtemp under
// $XDG_RUNTIME_DIR, else /tmp; mode 0700), starts the folder's entry point
// (for example usr/bin/quaystep-demo-app) with APPIMAGE set to its own path
// and its own arguments, waits for it, removes the directory and exits with
// its status. Like a real AppImage's mount, the folder is gone once the
// application has ended, so an updater started from it must not need it.
//
//   quaystep-demo-runner make OUT APPDIR ENTRY    writes OUT (mode 0755)
//
// Archive layout, integers little-endian, after the program's own bytes:
//   entry*:  u32 name length, name (relative, "/" separated), u32 mode,
//            u64 size, the file's bytes
//   trailer: u64 offset of the first entry, 8 bytes "QSAPPDR1"
// The entry named ".entry" holds the entry point's relative path.
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'Q', 'S', 'A', 'P', 'P', 'D', 'R', '1'};
constexpr std::size_t kTrailerBytes = 8 + sizeof kMagic;
constexpr const char* kEntryPointName = ".entry";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "quaystep-demo-runner: %s\n", message.c_str());
  std::exit(127);
}

void put_uint(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_uint(const std::string& in, std::size_t& at, int bytes) {
  if (at + bytes > in.size()) die("archive cut short");
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  at += bytes;
  return value;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void add_entry(std::string& out, const std::string& name, std::uint32_t mode,
               const std::string& bytes) {
  put_uint(out, name.size(), 4);
  out += name;
  put_uint(out, mode, 4);
  put_uint(out, bytes.size(), 8);
  out += bytes;
}

int make(const fs::path& out, const fs::path& app_dir, const std::string& entry_point) {
  std::string file = read_all("/proc/self/exe");
  const std::uint64_t offset = file.size();
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(app_dir)) {
    if (entry.is_symlink() || (!entry.is_regular_file() && !entry.is_directory())) {
      die("only files and folders can be packed: " + entry.path().string());
    }
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  for (const fs::path& path : files) {
    const auto mode = static_cast<std::uint32_t>(fs::status(path).permissions()) & 0777;
    add_entry(file, fs::relative(path, app_dir).generic_string(), mode, read_all(path));
  }
  add_entry(file, kEntryPointName, 0644, entry_point);
  put_uint(file, offset, 8);
  file.append(kMagic, sizeof kMagic);
  const fs::path temporary = out.string() + ".tmp";
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!stream.flush()) die("cannot write " + temporary.string());
  }
  fs::permissions(temporary, fs::perms(0755));
  fs::rename(temporary, out);
  return 0;
}

// Unpacks the archive at the end of `self` into `dir`; gives the entry point.
std::string unpack(const std::string& self, const fs::path& dir) {
  if (self.size() < kTrailerBytes ||
      std::memcmp(self.data() + self.size() - sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    die("no application folder attached (make one with: make OUT APPDIR ENTRY)");
  }
  std::size_t at = self.size() - kTrailerBytes;
  const std::size_t end = at;
  at = get_uint(self, at, 8);
  std::optional<std::string> entry_point;
  while (at < end) {
    const auto name_length = get_uint(self, at, 4);
    if (at + name_length > end) die("archive cut short");
    const std::string name = self.substr(at, name_length);
    at += name_length;
    const auto mode = static_cast<mode_t>(get_uint(self, at, 4) & 0777);
    const auto size = get_uint(self, at, 8);
    if (at + size > end) die("archive cut short");
    if (name == kEntryPointName) {
      entry_point = self.substr(at, size);
    } else {
      if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) {
        die("unsafe name in the archive: " + name);
      }
      const fs::path path = dir / name;
      fs::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      out.write(self.data() + at, static_cast<std::streamsize>(size));
      if (!out.flush()) die("cannot unpack " + path.string());
      fs::permissions(path, static_cast<fs::perms>(mode));
    }
    at += size;
  }
  if (!entry_point) die("the archive names no entry point");
  return *entry_point;
}

int remove_one(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "make") return make(argv[2], argv[3], argv[4]);

  char self_path[PATH_MAX];
  if (::realpath("/proc/self/exe", self_path) == nullptr) die("cannot find myself");
  const std::string self = read_all(self_path);

  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && *runtime == '/' ? runtime : "/tmp";
  std::string pattern = base + "/.mount_" + fs::path(self_path).stem().string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a private directory in " + base);
  const fs::path dir = pattern;
  const fs::path program = dir / unpack(self, dir);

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
