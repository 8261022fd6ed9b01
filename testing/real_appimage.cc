// Real AppImages made by the built tool and runtime.
#include "testing/real_appimage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::testing {
namespace fs = std::filesystem;

// Runs the built tool with the built runtime; wait_child gives nullopt after two minutes, which
// also fails the check. A failed ASSERT returns from this function only, so callers keep running.
void make_real_appimage(const fs::path& app_dir, const fs::path& out) {
  const pid_t tool = start_child(QUAYSTEP_TOOL_PATH, {"appimage", "--runtime", QUAYSTEP_RUNTIME_PATH,
                                                      app_dir.string(), out.string()});
  ASSERT_EQ(wait_child(tool, std::chrono::minutes(2)), 0) << "quaystep appimage " << app_dir;
}

const std::optional<std::string>& why_no_fuse_mount() {
  // The function-local static runs the trial once per process; later calls return the cached
  // answer.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "mounting needs root here (fusermount3 is not tried by the tests)";
    if (!fs::exists("/dev/fuse")) return "there is no /dev/fuse";
    // The trial directory and image are removed when the lambda returns.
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
    // Started without the extract variable, so a zero status shows that mounting through FUSE
    // works.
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
  // Empty means the image is started directly and mounted.
  return why_no_fuse_mount() ? "APPIMAGE_EXTRACT_AND_RUN=1" : "";
}

const std::string& fixture_appimage(const std::string& label, std::size_t payload_bytes,
                                    const std::string& app_run) {
  // Cache keyed by all three arguments; returned references stay valid because std::map never
  // moves its nodes.
  static std::map<std::string, std::string> made;
  const std::string key = label + "/" + std::to_string(payload_bytes) + "/" + app_run;
  if (const auto it = made.find(key); it != made.end()) return it->second;
  const TempDir dir("fixture-appimage");
  const fs::path app = dir / "app";
  fs::create_directories(app / "usr" / "bin");
  std::string payload(payload_bytes, '\0');
  // Seeded from the label's hash, so within a process the same label always gets the same payload
  // bytes.
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(label)));
  // Raw generator output cut to bytes is effectively random, so the payload does not compress.
  for (char& c : payload) c = static_cast<char>(random());
  const bool written =
      write_file(app / "AppRun", app_run.empty() ? "#!/bin/sh\necho '" + label + "'\n" : app_run) &&
      write_file(app / "usr" / "bin" / "payload", payload) &&
      write_file(app / "usr" / "bin" / "sq.version",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package><metadata><id>App</id>"
                 "<version>1.0.0</version><channel>stable</channel></metadata></package>\n");
  // A non-fatal check: the image is still built and cached, and the failure is recorded.
  EXPECT_TRUE(written) << app;
  fs::permissions(app / "AppRun", fs::perms(0755));
  make_real_appimage(app, dir / "fixture.AppImage");
  return made[key] = read_file(dir / "fixture.AppImage");
}

std::optional<std::string> run_fixture_appimage(const fs::path& appimage, const fs::path& tmp_dir) {
  const fs::path out = tmp_dir / ".fixture-output";
  // In the sh -c script $0 is the output file and "$@" is env TMPDIR=... [extract variable] image;
  // exec replaces the shell, so the status is the image's own, and both output streams go to the
  // file.
  std::vector<std::string> args{"-c", R"(out=$0; exec "$@" >"$out" 2>&1)", out.string(),
                                "env", "TMPDIR=" + tmp_dir.string()};
  if (const std::string extract = extract_and_run_variable(); !extract.empty()) args.push_back(extract);
  args.push_back(appimage.string());
  const std::optional<int> status =
      wait_child(start_child("/bin/sh", args), std::chrono::minutes(1));
  std::string printed = read_file(out);
  // Removed so a later run in the same tmp_dir starts with a fresh file.
  fs::remove(out);
  // A timeout yields nullopt, which also differs from 0 and fails the test.
  if (status != 0) {
    ADD_FAILURE() << appimage << " did not run " << appimage_way() << ": " << printed;
    return std::nullopt;
  }
  return printed;
}

}  // namespace quaystep::testing
