/*
 * Maps a regular file read-only into memory and owns that mapping. The mapping is unmapped on
 * destruction or when another is assigned over it, and a move leaves the source empty.
 */
#include "release/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "release/atomic_file.h"

namespace quaystep::release {

Outcome<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_file("open", path, errno);
  auto mapped = map(fd, path);
  ::close(fd);
  return mapped;
}

Outcome<MappedFile> MappedFile::map(int fd, const std::filesystem::path& name) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail_file("read", name, errno);
  if (!S_ISREG(status.st_mode)) return fail(ErrorKind::Io, "not a regular file: " + name.string());
  const auto size = static_cast<std::size_t>(status.st_size);
  // mmap rejects a zero length, so an empty file gives null data and size 0.
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return fail_file("map", name, errno);
  ::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Guards self-move, which would otherwise unmap the data it then keeps.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace quaystep::release
