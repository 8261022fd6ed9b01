// tools/quaystep/test_util.h
//
// Helpers for the tool's tests: file writing that creates folders, and one
// raw HTTP exchange with a loopback server (so that request paths reach the
// server exactly as written). Test threads only.
#ifndef TOOLS_QUAYSTEP_TEST_UTIL_H_
#define TOOLS_QUAYSTEP_TEST_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::tool::test {

using testing::read_file;
using testing::TempDir;

// Creates parent folders as needed; aborts the test on failure.
void write_text(const std::filesystem::path& path, std::string_view bytes);

// `size` bytes that do not compress, the same for the same `seed`: payload
// that makes a delta much smaller than its full package.
std::string incompressible_bytes(std::size_t size, unsigned seed);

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

#endif  // TOOLS_QUAYSTEP_TEST_UTIL_H_
