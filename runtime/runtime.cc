// runtime/runtime.cc: the runtime's command line and its three ways to
// run (mounted, extracted, or not at all).
#include "runtime/runtime.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/io.h"
#include "format/appimage_layout.h"
#include "project_version.h"
#include "runtime/extract.h"
#include "runtime/launch.h"
#include "runtime/mount.h"

namespace quaystep::runtime {

namespace {

namespace fs = std::filesystem;

// Only arguments with this prefix are looked up as options; every other argument goes to AppRun
// unchanged.
constexpr std::string_view kOptionPrefix = "--appimage-";
// A relative path, so extraction lands in the current working directory.
constexpr std::string_view kExtractTarget = "squashfs-root";
// How much of the AppImage's file name goes into a mount point's name.
constexpr std::size_t kNameInMountPoint = 6;

struct Option {
  std::string_view name;
  RuntimeArgs::Action action;  // Run: a modifier, not an action
};
// Extract-and-run maps to Run, but parse_runtime_args catches it by name before the action is
// used.
constexpr Option kOptions[] = {
    {"--appimage-extract", RuntimeArgs::Action::Extract},
    {"--appimage-extract-and-run", RuntimeArgs::Action::Run},
    {"--appimage-offset", RuntimeArgs::Action::Offset},
    {"--appimage-help", RuntimeArgs::Action::Help},
    {"--appimage-version", RuntimeArgs::Action::Version},
};

// Matching is exact, so "--appimage-extract=x" is not an option.
const Option* find_option(std::string_view arg) {
  for (const Option& option : kOptions) {
    if (option.name == arg) return &option;
  }
  return nullptr;
}

std::string os_error(int error) { return std::strerror(error); }

void say(const std::string& who, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", who.c_str(), what.c_str());
}

// $TMPDIR when it names a directory by an absolute path, else /tmp.
std::string temporary_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  // A relative TMPDIR is not used, so the private directory always has an absolute path, which
  // becomes APPDIR.
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    struct stat st;
    if (::stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode)) return tmpdir;
  }
  return "/tmp";
}

// A new directory `<base>/<prefix><first letters of name><6 random>`,
// mode 0700.
std::expected<std::string, std::string> make_private_dir(const std::string& prefix,
                                                         const std::string& name) {
  const std::string base = temporary_base();
  // With prefix ".mount_" and name "Firefox.AppImage" this gives "/tmp/.mount_FirefoXXXXXX". A
  // shorter name is taken whole. mkdtemp fills in the Xs and makes the directory with mode 0700.
  std::string pattern = base + "/" + prefix + name.substr(0, kNameInMountPoint) + "XXXXXX";
  // mkdtemp rewrites pattern in place, so pattern then holds the path it made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot make a directory in " + base + ": " + os_error(errno));
  }
  return pattern;
}

int extract_here(int image_fd, std::uint64_t offset, const std::optional<std::string>& pattern,
                 const std::string& who) {
  const std::string target(kExtractTarget);
  // EEXIST is accepted so that a second extraction merges into the existing tree.
  if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
    say(who, "cannot make " + target + ": " + os_error(errno));
    return 1;
  }
  // If squashfs-root is a symbolic link, the open fails rather than extracting wherever the link
  // points.
  UniqueFd dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    say(who, "cannot open " + target + " (a link is not followed): " + os_error(errno));
    return 1;
  }
  auto counts = extract_image(image_fd, offset, dir.get(), pattern);
  if (!counts) {
    say(who, "cannot extract into " + target + ": " + counts.error());
    return 1;
  }
  // Skipped entries and the byte count are not printed.
  std::printf("%s: %llu files, %llu links, %llu directories\n", target.c_str(),
              static_cast<unsigned long long>(counts->files),
              static_cast<unsigned long long>(counts->links),
              static_cast<unsigned long long>(counts->directories));
  return 0;
}

int run_mounted(int image_fd, std::uint64_t offset, AppImageVariables vars,
                const std::vector<std::string>& args, const std::string& who) {
  auto dir = make_private_dir(".mount_", fs::path(vars.appimage).filename().string());
  if (!dir) {
    say(who, dir.error());
    return kExitCannotRun;
  }
  auto mount = ImageMount::start(image_fd, offset, *dir);
  if (!mount) {
    ::rmdir(dir->c_str());
    // A FUSE problem gets the message that suggests extract-and-run; an unreadable image gets a
    // plain one.
    say(who, mount.error().fuse_unavailable
                 ? fuse_unavailable_message(vars.appimage, mount.error().cause)
                 : "cannot mount " + vars.appimage + ": " + mount.error().cause);
    return kExitCannotRun;
  }
  vars.appdir = *dir;
  auto status = run_app_run(vars, args);
  (*mount)->stop();
  if (!status) {
    say(who, status.error());
    return kExitCannotRun;
  }
  return *status;
}

int run_extracted(int image_fd, std::uint64_t offset, AppImageVariables vars,
                  const std::vector<std::string>& args, const std::string& who) {
  auto dir = make_private_dir(".extract_", fs::path(vars.appimage).filename().string());
  if (!dir) {
    say(who, dir.error());
    return kExitCannotRun;
  }
  const fs::path path = *dir;
  // The parent is kept open so the tree can be removed by name afterwards. The target is opened
  // with O_NOFOLLOW.
  UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd target(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The status stays this error unless both descriptors opened.
  std::expected<int, std::string> status = std::unexpected("cannot open " + *dir);
  if (parent.valid() && target.valid()) {
    auto extracted = extract_image(image_fd, offset, target.get(), std::nullopt);
    if (!extracted) {
      status = std::unexpected("cannot extract " + vars.appimage + ": " + extracted.error());
    } else {
      vars.appdir = *dir;
      status = run_app_run(vars, args);
    }
  }
  // The tree is removed even after a failed extraction, so no partial copy stays behind. If the
  // parent cannot be opened, the directory is left in place.
  if (parent.valid()) {
    if (auto removed = remove_tree(parent.get(), path.filename().string()); !removed) {
      say(who, "cannot remove " + *dir + ": " + removed.error());
    }
  }
  if (!status) {
    say(who, status.error());
    return kExitCannotRun;
  }
  return *status;
}

}  // namespace

RuntimeArgs parse_runtime_args(const std::vector<std::string>& args) {
  RuntimeArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Option* option = args[i].starts_with(kOptionPrefix) ? find_option(args[i]) : nullptr;
    if (option == nullptr) {
      parsed.app_args.push_back(args[i]);
      continue;
    }
    // A flag that does not take the action slot, so it can appear anywhere and in any number.
    if (option->name == "--appimage-extract-and-run") {
      parsed.extract_and_run = true;
      continue;
    }
    // Run means no action has been chosen yet, so only the first action counts. For example,
    // "--appimage-version --appimage-help" gives Version.
    const bool first = parsed.action == RuntimeArgs::Action::Run;
    if (first) parsed.action = option->action;
    if (option->action == RuntimeArgs::Action::Extract && i + 1 < args.size() &&
        find_option(args[i + 1]) == nullptr) {
      if (first) parsed.pattern = args[i + 1];
      ++i;
    }
  }
  return parsed;
}

std::string fuse_unavailable_message(std::string_view appimage, std::string_view cause) {
  return "cannot mount " + std::string(appimage) + " through FUSE: " + std::string(cause) +
         ". To run it from an extracted copy instead, run it with --appimage-extract-and-run, "
         "or set APPIMAGE_EXTRACT_AND_RUN=1";
}

std::string help_text(std::string_view program) {
  return "usage: " + std::string(program) +
         " [--appimage-OPTION] [ARGUMENTS...]\n"
         "\n"
         "Runs the application in this AppImage: its image is mounted read-only\n"
         "through FUSE and its AppRun started with ARGUMENTS and the variables\n"
         "APPIMAGE, APPDIR, ARGV0 and OWD.\n"
         "\n"
         "  --appimage-extract [PATTERN]  extract the image into ./squashfs-root; with\n"
         "                                PATTERN only the paths matching it (fnmatch)\n"
         "  --appimage-extract-and-run    run from a private extracted copy, removed\n"
         "                                after (or set APPIMAGE_EXTRACT_AND_RUN=1)\n"
         "  --appimage-offset             print where the image starts in this file\n"
         "  --appimage-help               print this help\n"
         "  --appimage-version            print the runtime's version\n";
}

int run_runtime(int argc, char** argv) {
  // With argc 0 or a null argv[0], argv0 is empty and messages use "quaystep-runtime".
  const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const RuntimeArgs parsed =
      parse_runtime_args(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  const std::string program = argv0.empty() ? "quaystep-runtime" : fs::path(argv0).filename().string();
  // Help and version are handled before the image is opened, so they work even when reading it
  // fails.
  if (parsed.action == RuntimeArgs::Action::Help) {
    std::fputs(help_text(program).c_str(), stdout);
    return 0;
  }
  if (parsed.action == RuntimeArgs::Action::Version) {
    std::printf("quaystep-runtime %s\n", LUMIVALE_PROJECT_VERSION);
    return 0;
  }

  // The file this process runs from, read through the one descriptor, so
  // that a file replaced meanwhile (an update) changes nothing under us.
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  char real[PATH_MAX];
  // errno comes from whichever of the two calls failed.
  if (!self.valid() || ::realpath("/proc/self/exe", real) == nullptr) {
    say(program, "cannot open the file this program runs from: " + os_error(errno));
    return kExitCannotRun;
  }
  AppImageVariables vars;
  vars.appimage = real;
  vars.argv0 = argv0;
  auto offset = squashfs_offset_of(self.get(), vars.appimage);
  if (!offset) {
    say(program, offset.error());
    return kExitCannotRun;
  }
  if (parsed.action == RuntimeArgs::Action::Offset) {
    std::printf("%llu\n", static_cast<unsigned long long>(*offset));
    return 0;
  }
  // Extraction needs neither the working directory variable nor blocked signals, so it returns
  // before they are set up.
  if (parsed.action == RuntimeArgs::Action::Extract) {
    return extract_here(self.get(), *offset, parsed.pattern, program);
  }

  char cwd[PATH_MAX];
  // When getcwd fails, OWD stays empty rather than stopping the launch.
  if (::getcwd(cwd, sizeof cwd) != nullptr) vars.owd = cwd;
  const char* extract_env = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
  // Only the exact value "1" enables it.
  const bool extract_and_run =
      parsed.extract_and_run || (extract_env != nullptr && std::string_view(extract_env) == "1");
  // Must come before run_mounted starts the serving thread and before the spawn, as launch.h
  // requires.
  block_runtime_signals();
  return extract_and_run ? run_extracted(self.get(), *offset, vars, parsed.app_args, program)
                         : run_mounted(self.get(), *offset, vars, parsed.app_args, program);
}

}  // namespace quaystep::runtime
