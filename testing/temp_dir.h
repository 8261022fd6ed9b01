// testing/temp_dir.h
//
// TempDir: a fresh directory under the system's temporary directory, made
// for one test and removed with everything in it when the object goes. The
// path is canonical, so tests can compare it with paths the system reports
// (the executable's path, a child's working directory). Removal first gives
// the owner full rights back, so a test may leave unreadable entries behind.
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string_view>

namespace quaystep::testing {

class TempDir {
 public:
  // `prefix` names the test in the directory name; throws when the
  // directory cannot be made, which fails the test that asked for it.
  explicit TempDir(std::string_view prefix = "quaystep-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quaystep::testing

#endif  // TESTING_TEMP_DIR_H_
