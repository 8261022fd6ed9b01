// release/atomic_file.h
//
// Files that readers see either as they were or whole in their new form,
// never in part. AtomicFile writes into an unnamed temporary file in the
// target's directory (O_TMPFILE; where the file system lacks it, a hidden
// ".NAME.tmp-PID" file) and commit() flushes it, gives it a name and renames
// it over the target, then flushes the directory. A process killed before
// commit leaves nothing behind on file systems with O_TMPFILE, and at most a
// hidden temporary file that the next writer of the same target removes.
// One object per thread; distinct targets may be written from many threads.
#ifndef RELEASE_ATOMIC_FILE_H_
#define RELEASE_ATOMIC_FILE_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "release/failure.h"

namespace quaystep::release {

class AtomicFile {
 public:
  // Opens the temporary file for `target`, whose directory must exist.
  static Outcome<AtomicFile> create(const std::filesystem::path& target, mode_t mode = 0644);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();  // discards the temporary file unless committed

  int fd() const { return fd_; }
  Outcome<void> write(std::string_view bytes);
  // Flushes, names and renames; afterwards the object holds nothing. The
  // message names the path and the system's error; the target is then as
  // it was before.
  Outcome<void> commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path named_temp, int fd, mode_t mode)
      : target_(std::move(target)), named_temp_(std::move(named_temp)), fd_(fd), mode_(mode) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path named_temp_;  // empty while the file is unnamed
  int fd_ = -1;
  mode_t mode_ = 0644;
};

// The hidden name a temporary for `target` takes in process `pid`.
std::filesystem::path temp_name_for(const std::filesystem::path& target, pid_t pid);

// Removes hidden temporaries of `target` left by processes that no longer
// run (a writer killed between naming and renaming its file).
void remove_stale_temps(const std::filesystem::path& target);

// Writes `bytes` as `path` through AtomicFile.
Outcome<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or a message naming the path and the system's error.
Outcome<std::string> read_whole_file(const std::filesystem::path& path);

// "cannot WHAT PATH: strerror(error)", the shape of every file error here.
std::string file_error(std::string_view what, const std::filesystem::path& path, int error);
// The same message as an Io failure.
std::unexpected<Failure> fail_file(std::string_view what, const std::filesystem::path& path,
                                   int error);

}  // namespace quaystep::release

#endif  // RELEASE_ATOMIC_FILE_H_
