// updater/apply.h
//
// The "apply" command once the updater runs from its private copy: wait for
// the application to end, replace its AppImage with the package's, and start
// the AppImage again. Whatever fails, the old AppImage stays intact and,
// unless --norestart, is started again with the same arguments, so the user
// is never left without the application; the exit status and the log say
// what happened. Both starts carry QUAYSTEP_RESTART, which also keeps an
// old application from applying the same package again at once.
#ifndef UPDATER_APPLY_H_
#define UPDATER_APPLY_H_

#include "updater/command_line.h"
#include "updater/status.h"

namespace quaystep::updater {

ExitStatus run_apply(const ApplyOptions& options);

}  // namespace quaystep::updater

#endif  // UPDATER_APPLY_H_
