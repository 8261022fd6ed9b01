// updater/apply.h
//
// The "apply" command once the updater runs from its private copy: wait for
// the application to end, replace its AppImage with the package's, and start
// the AppImage again. Whatever fails, the old AppImage stays intact and,
// unless --norestart, is started again with the same arguments, so the user
// is never left without the application; the exit status and the log say
// what happened. The new application is started with QUAYSTEP_RESTART=true,
// the old one after a failure with QUAYSTEP_UPDATE_FAILED=<exit status>:
// its startup hooks tell the two apart, and neither applies the same
// package again at once.
#ifndef UPDATER_APPLY_H_
#define UPDATER_APPLY_H_

#include <expected>

#include "updater/command_line.h"
#include "updater/status.h"

namespace quaystep::updater {

inline constexpr const char* kRestartVariable = "QUAYSTEP_RESTART";
inline constexpr const char* kUpdateFailedVariable = "QUAYSTEP_UPDATE_FAILED";

// Fails with the install's failure, or StartFailed when the new AppImage is
// in place but could not be started.
std::expected<void, Failure> run_apply(const ApplyOptions& options);

}  // namespace quaystep::updater

#endif  // UPDATER_APPLY_H_
