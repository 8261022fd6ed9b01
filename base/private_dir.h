// base/private_dir.h
//
// A directory that only the current user controls, opened safely below a
// parent that other users share. The packages directory lives in
// "/var/tmp", where every local user may create names: a directory found
// there is used only when this user owns it, it is not a symbolic link and
// nobody else may write to it, since whoever can write to it decides what
// the engine reads, overwrites and hands to the updater.
//
// The chain is: a shared parent (may belong to anyone, but must not let
// others rename what we put in it), then the last two components of the
// path (the id directory and the packages directory), each private. Each
// step is opened relative to the previous one without following symbolic
// links, and checked on the open descriptor. Missing private directories
// are made with mode 0700; a missing shared parent of every user's
// packages is made with mode 01777, as /tmp, so that each user can make
// their own directory in it. A private directory of ours that is writable
// by others is tightened to 0700 (with a warning): entries planted while it
// was open are then still there, so files in it are opened without
// following links and checked for their owner.
//
// A PrivateDir owns its descriptor; use it with openat and friends. Plain
// value, move-only; one thread at a time.
#ifndef BASE_PRIVATE_DIR_H_
#define BASE_PRIVATE_DIR_H_

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace quaystep {

enum class DirCreation { OpenOnly, CreateMissing };

class PrivateDir {
 public:
  // Opens `dir` as described above. `shared_by_all` says that the shared
  // parent, when missing, is made 01777 rather than as create_directories
  // would. A directory someone else controls gives an Io error of kind
  // PermissionDenied naming the path, its owner and its mode (see
  // is_refused_directory); a system failure gives its os error (ENOENT
  // for a missing directory when `creation` is OpenOnly).
  [[nodiscard]] static Result<PrivateDir> open(const std::filesystem::path& dir,
                                               DirCreation creation, bool shared_by_all);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;  // -1 after a move
};

// True when `error` is PrivateDir::open refusing a directory someone else
// controls, as opposed to a failure of the system.
bool is_refused_directory(const Error& error);

// True when the entry `name` of `dir_fd` is a regular file (not a link)
// owned by the current user: the only files of the packages directory
// that are read or handed on.
bool is_own_regular_file(int dir_fd, const char* name);

// Removes the entry `name` of our own directory `dir_fd` unless it is a
// regular file of ours (or absent), so that a file of ours can take its
// place: a link or a file planted while the directory was open to others
// is replaced, never written through. The os error when that fails.
[[nodiscard]] IoResult<void> remove_foreign_entry(int dir_fd, const char* name);

}  // namespace quaystep

#endif  // BASE_PRIVATE_DIR_H_
