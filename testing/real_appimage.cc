// Real AppImages made by the built tool and runtime.
#include "testing/real_appimage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::testing {
namespace fs = std::filesystem;

void make_real_appimage(const fs::path& app_dir, const fs::path& out) {
  const pid_t tool = start_child(QUAYSTEP_TOOL_PATH, {"appimage", "--runtime", QUAYSTEP_RUNTIME_PATH,
                                                      app_dir.string(), out.string()});
  ASSERT_EQ(wait_child(tool, std::chrono::minutes(2)), 0) << "quaystep appimage " << app_dir;
}

const std::optional<std::string>& why_no_fuse_mount() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "mounting needs root here (fusermount3 is not tried by the tests)";
    if (!fs::exists("/dev/fuse")) return "there is no /dev/fuse";
    const TempDir dir("appimage-trial");
    const fs::path app = dir / "app";
    fs::create_directories(app / "usr" / "bin");
    if (!write_file(app / "AppRun", "#!/bin/sh\nexit 0\n") ||
        !write_file(app / "usr" / "bin" / "sq.version",
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package><metadata><id>Trial</id>"
                    "<version>1.0.0</version><channel>stable</channel></metadata></package>\n")) {
      return "the trial AppDir could not be written";
    }
    fs::permissions(app / "AppRun", fs::perms(0755));
    make_real_appimage(app, dir / "trial.AppImage");
    const pid_t trial = start_child((dir / "trial.AppImage").string(), {});
    if (wait_child(trial, std::chrono::seconds(30)) != 0) return "a trial image did not mount";
    return std::nullopt;
  }();
  return why;
}

std::string appimage_way() {
  const auto& why = why_no_fuse_mount();
  return why ? "extract-and-run (" + *why + ")" : "through FUSE";
}

std::string extract_and_run_variable() {
  return why_no_fuse_mount() ? "APPIMAGE_EXTRACT_AND_RUN=1" : "";
}

}  // namespace quaystep::testing
