// testing/tool_test_util.h
//
// Helpers for the tool's tests: file writing that creates folders, real
// AppImages made of a folder, and one raw HTTP exchange with a loopback
// server (so that request paths reach the server exactly as written). Test
// threads only.
#ifndef TESTING_TOOL_TEST_UTIL_H_
#define TESTING_TOOL_TEST_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/bytes.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::tool::test {

using testing::read_file;
using testing::TempDir;

// Creates parent folders as needed; aborts the test on failure.
void write_text(const std::filesystem::path& path, std::string_view bytes);

using testing::incompressible_bytes;

// The runtime make_appimage puts before the image by default: a small ELF
// program of ours (the stand-in updater, stripped), never run.
const std::string& appimage_runtime();

// The smallest runtime the layout allows: a 64-bit ELF header whose
// (empty) section header table ends right after it.
std::string bare_elf_header();

// Writes `out` (mode 0755): `runtime` followed by the squashfs image that
// mksquashfs makes of `folder` with the parameters of every image we make
// (format/appimage_layout.h: the same folder always gives the same bytes;
// `mksquashfs_options` added). Fails the test when mksquashfs fails or takes over a minute.
void make_appimage(const std::filesystem::path& folder, const std::filesystem::path& out,
                   const std::string& runtime = appimage_runtime(),
                   const std::vector<std::string>& mksquashfs_options = {});

// Writes folder/usr/bin/sq.version, the installed manifest of `id`
// `version` on `channel`, as "quaystep manifest" does.
void write_sq_version(const std::filesystem::path& folder, const std::string& id,
                      const std::string& version, const std::string& channel);

// Sends `request` to 127.0.0.1:`port` and reads until the server closes,
// waiting at most ten seconds in all. Empty on failure.
std::string http_exchange(std::uint16_t port, std::string_view request);

// Runs the built quaystep with `args` (a shell command line's words, the
// command name first), giving its exit status and its standard output and
// standard error together.
std::pair<int, std::string> run_tool(const std::string& args);

// A GET or HEAD request for `target` that asks the server to close after.
std::string http_request(std::string_view method, std::string_view target,
                         std::string_view extra_headers = {});

}  // namespace quaystep::tool::test

#endif  // TESTING_TOOL_TEST_UTIL_H_
