// release/mapped_file.h
//
// A file mapped read-only into memory, so that packages of any size are read
// in place rather than copied. The view stays valid while the object lives;
// the file must not be truncated meanwhile (package files are only ever
// replaced by rename, which keeps the mapped file intact). One owner.
#ifndef RELEASE_MAPPED_FILE_H_
#define RELEASE_MAPPED_FILE_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "release/failure.h"

namespace quaystep::release {

class MappedFile {
 public:
  static Outcome<MappedFile> open(const std::filesystem::path& path);
  // Maps what the descriptor holds now; the descriptor stays the caller's.
  static Outcome<MappedFile> map(int fd, const std::filesystem::path& name);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;  // null for an empty file
  std::size_t size_ = 0;
};

}  // namespace quaystep::release

#endif  // RELEASE_MAPPED_FILE_H_
