// testing/real_appimage.h
//
// Real AppImages for the end-to-end tests: "quaystep appimage" (the built
// tool and runtime) on an AppDir, and the way this process may run them:
// mounted through FUSE (root, a /dev/fuse, and a trial image that mounts),
// else extract-and-run. Test threads only.
#ifndef TESTING_REAL_APPIMAGE_H_
#define TESTING_REAL_APPIMAGE_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quaystep::testing {

// Writes `out` with "quaystep appimage --runtime <built runtime> APPDIR
// OUT"; fails the test when the tool fails or takes over two minutes.
void make_real_appimage(const std::filesystem::path& app_dir, const std::filesystem::path& out);

// Why this process cannot run an AppImage through FUSE (not root, no
// /dev/fuse, or a trial image that does not mount), found once; nullopt
// when it can.
const std::optional<std::string>& why_no_fuse_mount();

// How the tests here run AppImages: "through FUSE", or "extract-and-run
// (<why FUSE is not used>)".
std::string appimage_way();

// The variable that makes the runtime extract instead of mounting:
// "APPIMAGE_EXTRACT_AND_RUN=1" where FUSE is not used, else empty.
std::string extract_and_run_variable();

// The bytes of a real AppImage, made once per process for each set of
// arguments: its AppRun is `app_run` (by default a script that prints
// `label` and a line), and it carries `payload_bytes` bytes that do not
// compress (the same for the same label), so that writing it out spans
// many writes. For the updater's acceptance cases.
const std::string& fixture_appimage(const std::string& label, std::size_t payload_bytes,
                                    const std::string& app_run = {});

// Starts `appimage` the way appimage_way() says, with mounts and
// extractions below `tmp_dir`, and gives what it printed once it has ended
// with status 0 (nullopt otherwise, or after a minute).
std::optional<std::string> run_fixture_appimage(const std::filesystem::path& appimage,
                                                const std::filesystem::path& tmp_dir);

}  // namespace quaystep::testing

#endif  // TESTING_REAL_APPIMAGE_H_
