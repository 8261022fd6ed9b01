// tools/quaystep/releases_lock.h
//
// ReleasesLock keeps two quaystep processes from rewriting the feeds of one
// releases folder at once: "pack" holds it from reading a feed until the
// feed and its signature are written, "sign" while it signs again. Without
// it, the second writer of a feed would drop the first one's release.
//
// It is an flock on the file ".quaystep.lock" in the folder (created empty,
// mode 0644, when missing; left in place afterwards). flock belongs to the
// open file description, so a second ReleasesLock of the same process waits
// as well; the kernel drops the lock when its holder ends, however it ends,
// so a lock is never left stale. Destroying the object releases it. An
// object may move between threads; it is not shared between them.
#ifndef TOOLS_QUAYSTEP_RELEASES_LOCK_H_
#define TOOLS_QUAYSTEP_RELEASES_LOCK_H_

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaystep::tool {

inline constexpr std::string_view kReleasesLockName = ".quaystep.lock";

class ReleasesLock {
 public:
  // Locks `releases_dir`, waiting for as long as another holder keeps it;
  // before waiting, writes one line to `notice` (when not null):
  // "COMMAND: waiting for another quaystep pack or sign on FOLDER". Refuses
  // a lock file that is a link or not a regular file.
  static std::expected<ReleasesLock, std::string> acquire(
      const std::filesystem::path& releases_dir, std::string_view command,
      std::FILE* notice = stderr);

  ReleasesLock(ReleasesLock&& other) noexcept;  // "other" no longer holds the lock
  ReleasesLock& operator=(ReleasesLock&&) = delete;
  ReleasesLock(const ReleasesLock&) = delete;
  ~ReleasesLock();

 private:
  explicit ReleasesLock(int fd) : fd_(fd) {}
  int fd_ = -1;  // -1 after a move
};

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_RELEASES_LOCK_H_
