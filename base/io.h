// base/io.h
//
// Descriptor-level I/O shared by the engine, the updater and the tools:
// UniqueFd, which closes a descriptor on every path out of a scope;
// read_all and write_all, which carry on through interrupted and partial
// transfers; and glob, the expansion of a file-name pattern into the paths
// that exist. Each blocks the calling thread and keeps no state; safe from
// any thread.
#ifndef BASE_IO_H_
#define BASE_IO_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace quaystep {

// Owns one descriptor (or none: -1) and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the descriptor now, ignoring how the close went.
  void reset();
  // Closes the descriptor now; the os error of a close that fails (a
  // delayed write error, say). Closing no descriptor succeeds.
  IoResult<void> close();

 private:
  int fd_ = -1;
};

// Everything `fd` yields until end of file, read on after EINTR. The os
// error of the first read that fails.
[[nodiscard]] IoResult<std::string> read_all(int fd);

// Writes all of `bytes` to `fd`, carrying on after EINTR and short writes.
// The os error of the first write that fails; a write that takes nothing
// is WriteZero.
[[nodiscard]] IoResult<void> write_all(int fd, std::string_view bytes);

// Every existing path matching `pattern`: "*" matches any run of characters
// but "/", a leading dot included; "?" one character; "[...]" a set ("[!...]"
// its complement), closed within its path component (a "]" straight after
// "[" or "[!" is a member). No escapes: a backslash is an ordinary
// character. Case-sensitive. The paths come directory by directory, each
// directory's names in ascending byte order; "." and ".." are never
// matched, and a directory that cannot be read contributes nothing.
// InvalidInput, naming what is wrong, for a pattern holding a NUL byte or a
// set left open.
[[nodiscard]] IoResult<std::vector<std::string>> glob(std::string_view pattern);

}  // namespace quaystep

#endif  // BASE_IO_H_
