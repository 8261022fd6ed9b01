// engine/app.h
//
// QuaystepApp: the work that runs first in every start of the application.
// It answers the short-lived hook starts made around install, update and
// uninstall ("--quaystepapp-install 1.2.3" and friends, after which the
// process ends at once), applies a package that was downloaded earlier but
// not yet applied (which ends the process and restarts the application
// through the updater), deletes packages no longer needed, and reports a
// first start after installation ($QUAYSTEP_FIRSTRUN, set only by a launcher
// that wants it: nothing in an AppImage install does) and a start after an
// update ($QUAYSTEP_RESTART) to the registered callbacks.
//
// It never applies a package again in a start that follows an apply: not
// after the updater failed ($QUAYSTEP_UPDATE_FAILED, its exit status, which
// is logged), and not when the restarted application is still below the
// pending package's version (the package did not take: its AppImage carries
// an older manifest). Such a package, and one the updater refused as
// unusable, is recorded in the packages directory and skipped by later
// starts too; a different package is applied as usual.
//
// Threads: a QuaystepApp is a plain value owned by one thread at a time.
// run() blocks its caller for the whole startup work and reads and removes
// environment variables of the whole process, so it must not overlap other
// code that reads or writes the environment. run() is meant to be called
// once per process; callbacks run on the caller's thread.
#ifndef ENGINE_APP_H_
#define ENGINE_APP_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/manifest_reader.h"
#include "engine/locator.h"
#include "format/semver.h"

namespace quaystep {

// A startup callback; receives the version named on the command line (fast
// hooks) or the installed version (first run, restarted).
using AppHook = std::function<void(const Version&)>;
// Holds at most one callback, which calling takes out (see call_hook).
using AppHookSlot = std::optional<AppHook>;

class QuaystepApp {
 public:
  // An app for the given arguments (without the program name), with no
  // callbacks, no locator configuration and automatic applying on.
  explicit QuaystepApp(std::vector<std::string> args) : args_(std::move(args)) {}

  // An app for this process's own arguments, read from /proc/self/cmdline
  // (bytes as given, not required to be UTF-8); no arguments when that
  // cannot be read.
  [[nodiscard]] static QuaystepApp build();

  // Runs the startup work. May end the process with status 0: after a fast
  // hook (unless $QUAYSTEP_DEBUG is set) or once the updater has been
  // started for a pending package. Otherwise returns; every failure is
  // logged, none is reported. Reads and removes QUAYSTEP_FIRSTRUN,
  // QUAYSTEP_RESTART and QUAYSTEP_UPDATE_FAILED.
  void run();

  // Takes the callback out of `slot` and, when there was one, calls it with
  // a copy of `version`; the callback is destroyed before returning.
  static void call_hook(AppHookSlot& slot, const Version& version);

  // Callbacks for the hook flags "--quaystepapp-install", "-updated",
  // "-obsolete" and "-uninstall", and for the first run and the restart
  // after an update. Each replaces what the slot held.
  QuaystepApp& set_install_hook(AppHook hook);
  QuaystepApp& set_updated_hook(AppHook hook);
  QuaystepApp& set_obsolete_hook(AppHook hook);
  QuaystepApp& set_uninstall_hook(AppHook hook);
  QuaystepApp& set_first_run_hook(AppHook hook);
  QuaystepApp& set_restarted_hook(AppHook hook);
  // An explicit install layout instead of locating from the executable.
  QuaystepApp& set_locator_config(QuaystepLocatorConfig config);
  // Off: a pending package is left for a later start.
  QuaystepApp& set_auto_apply(bool auto_apply);

  const std::vector<std::string>& args() const { return args_; }
  const std::optional<QuaystepLocatorConfig>& locator_config() const { return locator_config_; }
  bool auto_apply() const { return auto_apply_; }

 private:
  // The slot a fast-hook flag names (ASCII case ignored), or null.
  AppHookSlot* fast_hook_slot(const std::string& flag);
  // Calls the flag's callback and ends the process unless in debug mode.
  void run_fast_hook(AppHookSlot& slot, const std::string& version_text);

  std::vector<std::string> args_;
  std::optional<QuaystepLocatorConfig> locator_config_;
  AppHookSlot install_hook_;
  AppHookSlot updated_hook_;
  AppHookSlot obsolete_hook_;
  AppHookSlot uninstall_hook_;
  AppHookSlot first_run_hook_;
  AppHookSlot restarted_hook_;
  bool auto_apply_ = true;
};

// The arguments in diagnostic form: ["a", "b c"], each one quoted and
// escaped as debug_quote does.
std::string debug_list(const std::vector<std::string>& items);

// Index in `packages` of the package to apply at startup: of those with the
// installed id (byte for byte), the greatest version above the installed
// one, the last one listed among equals; none when no package is newer.
std::optional<std::size_t> find_pending_package(
    const std::vector<std::pair<std::filesystem::path, Manifest>>& packages,
    const Manifest& installed);

}  // namespace quaystep

#endif  // ENGINE_APP_H_
