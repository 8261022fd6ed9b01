// updater/status.h
//
// The exit statuses of UpdateNix, documented in docs/updater.md. Values are
// only appended: callers and scripts test for them.
#ifndef UPDATER_STATUS_H_
#define UPDATER_STATUS_H_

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

}  // namespace quaystep::updater

#endif  // UPDATER_STATUS_H_
