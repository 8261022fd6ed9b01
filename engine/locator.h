// engine/locator.h
//
// The install locator: where and which version of the application is
// installed, and where the engine keeps downloaded packages. The running
// AppImage mounts its content somewhere and runs root/usr/bin/<exe>; from
// that path and $APPIMAGE the locator derives
//   bin dir        root/usr/bin
//   updater        root/usr/bin/UpdateNix
//   manifest       root/usr/bin/sq.version
//   packages dir   /var/tmp/quaystep/<manifest id>/packages
// The packages dir also holds the lock file ".quaystep_lock" and the
// staged-rollout id ".betaId".
//
// "/var/tmp" is shared by every local user, so the packages dir and its id
// directory are used only while they are this user's own (PrivateDir): a
// directory someone else controls is never read, written or handed to the
// updater. When another user of the machine already owns
// "/var/tmp/quaystep/<id>", this user's packages go to
// "/var/tmp/quaystep/<id>-<uid>/packages" instead, so that both can update.
//
// A QuaystepLocator is an immutable value built once per update manager:
// read it from any number of threads, copy it freely. Its services
// (staged id, lock, package listing) block the calling thread and touch
// only the file system.
#ifndef ENGINE_LOCATOR_H_
#define ENGINE_LOCATOR_H_

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/manifest_reader.h"
#include "base/error.h"
#include "base/lockfile.h"
#include "base/private_dir.h"

namespace quaystep {

// The directory under which every user's applications keep their packages.
inline constexpr const char* kPackagesRoot = "/var/tmp/quaystep";

// An explicit install layout, used instead of auto-location.
struct QuaystepLocatorConfig {
  std::filesystem::path appimage_path;  // the AppImage file
  std::filesystem::path update_path;    // the updater executable
  std::filesystem::path packages_dir;   // packages, lock file, staged id
  std::filesystem::path manifest_file;  // the installed version's manifest
  std::filesystem::path bin_dir;        // the application's executables
};

class QuaystepLocator {
 public:
  // Builds a locator from an explicit layout: the updater and the manifest
  // must exist (NotInstalled otherwise) and the manifest must parse. The
  // AppImage path and packages dir are taken as given.
  [[nodiscard]] static Result<QuaystepLocator> create(const QuaystepLocatorConfig& config);

  std::filesystem::path get_packages_dir() const { return config_.packages_dir; }
  std::filesystem::path get_appimage_path() const { return config_.appimage_path; }
  std::filesystem::path get_update_path() const { return config_.update_path; }
  std::filesystem::path get_manifest_file() const { return config_.manifest_file; }
  std::filesystem::path get_bin_dir() const { return config_.bin_dir; }
  Manifest get_manifest() const { return manifest_; }

  // The staged-rollout id kept in packages_dir/.betaId, made (a random UUID
  // v4, persisted when possible) on first use. Never fails: when the id
  // cannot be written, or the directory is someone else's (a warning), the
  // caller still gets a fresh one. Only a regular file of ours is read.
  std::string get_staged_user_id() const;

  // Creates the packages dir if needed and takes its lock (through the
  // retries of LockFile::try_acquire_lock). Io error on failure, also when
  // the directory is someone else's. The lock lasts until the returned
  // LockFile is destroyed.
  [[nodiscard]] Result<LockFile> try_get_exclusive_lock() const;

  // The packages dir opened as a PrivateDir (see private_dir.h).
  [[nodiscard]] Result<PrivateDir> open_packages_dir(DirCreation creation) const;

  // find_local_full_packages on the packages dir, keeping only regular
  // files of this user; nothing (and a warning) when the directory is
  // someone else's.
  std::vector<std::pair<std::filesystem::path, Manifest>> find_own_full_packages() const;

 private:
  friend Result<QuaystepLocator> locate_from_executable(const std::filesystem::path&,
                                                        const char*);
  QuaystepLocator(QuaystepLocatorConfig config, Manifest manifest)
      : config_(std::move(config)), manifest_(std::move(manifest)) {}

  QuaystepLocatorConfig config_;
  Manifest manifest_;
};

// The packages dir of the application `id` for this user: the shared
// layout, unless another user owns "/var/tmp/quaystep/<id>" already.
std::filesystem::path packages_dir_for(const std::string& id);

// Locates the running application from /proc/self/exe and $APPIMAGE.
[[nodiscard]] Result<QuaystepLocator> auto_locate_app_manifest();

// The work of auto_locate_app_manifest for a given executable path and
// $APPIMAGE value (nullptr when unset); split out so tests can reach the
// layouts a test binary cannot run from, such as an empty root.
[[nodiscard]] Result<QuaystepLocator> locate_from_executable(const std::filesystem::path& exe,
                                                             const char* appimage);

// Reads and parses the installed manifest. A missing file fails at once, an
// unreadable one (not UTF-8 included) after the four tries of retry_io,
// both as NotInstalled; parse errors come back unchanged.
[[nodiscard]] Result<Manifest> read_current_manifest(const std::filesystem::path& path);

// Full packages ("*-full.nupkg") in `directory` that open and carry a
// readable manifest, in ascending byte order of their paths. Wildcards in
// the directory text act as wildcards. Never fails: anything unreadable is
// skipped, and a missing directory gives an empty list.
std::vector<std::pair<std::filesystem::path, Manifest>> find_local_full_packages(
    const std::filesystem::path& directory);

}  // namespace quaystep

#endif  // ENGINE_LOCATOR_H_
