// updater/status.h
//
// The exit statuses of UpdateNix, documented in docs/updater.md. Values are
// only appended: callers and scripts test for them. A failure says what
// went wrong as a kind; which status that ends the program with is decided
// in one table (exit_status_for), never where the failure happens.
#ifndef UPDATER_STATUS_H_
#define UPDATER_STATUS_H_

#include <cstdint>
#include <expected>
#include <string>

namespace quaystep::updater {

enum ExitStatus : int {
  kApplied = 0,            // done; for "apply" the new AppImage started unless --norestart
  kUsage = 1,              // command line not understood; nothing was done
  kPackageUnusable = 2,    // package missing, not ours, damaged or without one AppImage
  kRootNotReplaceable = 3, // --root not a regular file or its folder not writable
  kInstallFailed = 4,      // writing the new AppImage failed (a full disk, say)
  kRestartFailed = 5,      // the new AppImage is in place but could not be started
  kPatchFailed = 6,        // "patch" could not rebuild the package
};

enum class FailureKind : std::uint8_t {
  CommandLine,        // the command line is not understood
  PackageUnreadable,  // the package is missing or not a regular file of this user
  PackageInvalid,     // not a ZIP archive, damaged, for another application, not one AppImage
  RootUnusable,       // --root is missing, not a regular file, or its folder not writable
  WriteFailed,        // the new AppImage could not be written, flushed or renamed into place
  StartFailed,        // the installed AppImage could not be started
  RebuildFailed,      // a package could not be rebuilt from its deltas
};

struct Failure {
  FailureKind kind;
  std::string message;  // names the file and the reason
};

inline std::unexpected<Failure> fail(FailureKind kind, std::string message) {
  return std::unexpected(Failure{kind, std::move(message)});
}

// The status a run that failed this way ends with.
ExitStatus exit_status_for(FailureKind kind);

// kApplied, or the status of the failure.
ExitStatus exit_status_of(const std::expected<void, Failure>& outcome);

}  // namespace quaystep::updater

#endif  // UPDATER_STATUS_H_
