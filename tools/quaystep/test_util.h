// tools/quaystep/test_util.h
//
// Helpers for the tool's tests: a temporary folder removed on destruction,
// file writing, and one raw HTTP exchange with a loopback server (so that
// request paths reach the server exactly as written). Test threads only.
#ifndef TOOLS_QUAYSTEP_TEST_UTIL_H_
#define TOOLS_QUAYSTEP_TEST_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaystep::tool::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates parent folders as needed; aborts the test on failure.
void write_text(const std::filesystem::path& path, std::string_view bytes);
std::string read_text(const std::filesystem::path& path);

// Sends `request` to 127.0.0.1:`port` and reads until the server closes,
// waiting at most ten seconds in all. Empty on failure.
std::string http_exchange(std::uint16_t port, std::string_view request);

// A GET or HEAD request for `target` that asks the server to close after.
std::string http_request(std::string_view method, std::string_view target,
                         std::string_view extra_headers = {});

}  // namespace quaystep::tool::test

#endif  // TOOLS_QUAYSTEP_TEST_UTIL_H_
