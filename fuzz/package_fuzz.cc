// Fuzz target for opening a package: any bytes as a package file, opened and
// asked for its manifest twice. The bundle module opens packages by path
// only, so each input goes into one in-memory file that is reached through
// its /proc/self/fd path (a file on disk would make truncating and
// rewriting it the slowest part of a run).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "format/bundle.h"
#include "fuzz/check.h"

namespace {

class ScratchFile {
 public:
  ScratchFile() : fd_(::memfd_create("fuzz_package", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  void write(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;  // open for the life of the process
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchFile scratch;
  scratch.write(data, size);
  auto bundle = quaystep::load_bundle_from_file(scratch.path());
  if (!bundle) {
    FUZZ_CHECK(bundle.error().kind() == quaystep::ErrorKind::Zip);
    return 0;
  }
  FUZZ_CHECK(bundle->path() == scratch.path());
  auto first = bundle->read_manifest();
  auto second = bundle->read_manifest();
  FUZZ_CHECK(first.has_value() == second.has_value());
  if (first) {
    FUZZ_CHECK(*first == *second);
  } else {
    FUZZ_CHECK(first.error().kind() == second.error().kind());
    FUZZ_CHECK(!first.error().to_string().empty());
  }
  return 0;
}
