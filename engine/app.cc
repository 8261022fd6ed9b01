// Startup work: fast hooks, the pending package, clean-up of old packages,
// and the first-run and restarted callbacks.
#include "engine/app.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/exit_gate.h"
#include "base/log.h"
#include "engine/manager.h"
#include "base/misc.h"
#include "base/private_dir.h"
#include "engine/sources.h"
#include "base/text.h"
#include "engine/update_not_taken.h"

namespace quaystep {

namespace {

constexpr const char* kTarget = "quaystep::app";

// The command line as the kernel keeps it: each argument followed by NUL.
std::vector<std::string> read_own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

// Present with a UTF-8 value; an empty value counts.
bool env_is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value);
}

// Removed whatever its value, so that no later start of a child inherits it.
bool take_env(const char* name) {
  const bool set = env_is_set(name);
  ::unsetenv(name);
  return set;
}

// take_env, keeping the value.
std::optional<std::string> take_env_value(const char* name) {
  std::optional<std::string> value;
  if (env_is_set(name)) value = std::getenv(name);
  ::unsetenv(name);
  return value;
}

// Keeps the installed version and the one still waiting to be applied;
// a file that cannot be deleted now is tried again at the next start.
void remove_old_packages(const std::vector<std::pair<std::filesystem::path, Manifest>>& packages,
                         const Version& installed, const std::optional<Version>& pending) {
  for (const auto& [path, manifest] : packages) {
    if (manifest.version == installed || manifest.version == pending) continue;
    QLOG_INFO(kTarget, "Removing old package: " + debug_quote_path(path));
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::optional<std::size_t> find_pending_package(
    const std::vector<std::pair<std::filesystem::path, Manifest>>& packages,
    const Manifest& installed) {
  std::optional<std::size_t> pending;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const Version& version = packages[i].second.version;
    if (packages[i].second.id != installed.id || version <= installed.version) continue;
    if (!pending || version >= packages[*pending].second.version) pending = i;
  }
  return pending;
}

QuaystepApp QuaystepApp::build() { return QuaystepApp(read_own_arguments()); }

void QuaystepApp::call_hook(AppHookSlot& slot, const Version& version) {
  if (!slot) return;
  AppHook hook = std::move(*slot);
  slot.reset();
  const Version copy = version;
  hook(copy);
}

QuaystepApp& QuaystepApp::set_install_hook(AppHook hook) {
  install_hook_ = std::move(hook);
  return *this;
}
QuaystepApp& QuaystepApp::set_updated_hook(AppHook hook) {
  updated_hook_ = std::move(hook);
  return *this;
}
QuaystepApp& QuaystepApp::set_obsolete_hook(AppHook hook) {
  obsolete_hook_ = std::move(hook);
  return *this;
}
QuaystepApp& QuaystepApp::set_uninstall_hook(AppHook hook) {
  uninstall_hook_ = std::move(hook);
  return *this;
}
QuaystepApp& QuaystepApp::set_first_run_hook(AppHook hook) {
  first_run_hook_ = std::move(hook);
  return *this;
}
QuaystepApp& QuaystepApp::set_restarted_hook(AppHook hook) {
  restarted_hook_ = std::move(hook);
  return *this;
}
QuaystepApp& QuaystepApp::set_locator_config(QuaystepLocatorConfig config) {
  locator_config_ = std::move(config);
  return *this;
}
QuaystepApp& QuaystepApp::set_auto_apply(bool auto_apply) {
  auto_apply_ = auto_apply;
  return *this;
}

AppHookSlot* QuaystepApp::fast_hook_slot(const std::string& flag) {
  const std::string lower = ascii_lower(flag);
  if (lower == "--quaystepapp-install") return &install_hook_;
  if (lower == "--quaystepapp-updated") return &updated_hook_;
  if (lower == "--quaystepapp-obsolete") return &obsolete_hook_;
  if (lower == "--quaystepapp-uninstall") return &uninstall_hook_;
  return nullptr;
}

void QuaystepApp::run_fast_hook(AppHookSlot& slot, const std::string& version_text) {
  QLOG_INFO(kTarget, "QuaystepApp: Fast callback hook triggered.");
  if (slot) {
    AppHook hook = std::move(*slot);
    slot.reset();
    // A version that does not parse drops the callback uncalled: the
    // installer gave us nothing meaningful to pass on.
    std::expected<Version, std::string> version = parse_version(version_text);
    if (version) hook(*version);
  }
  if (!env_is_set("QUAYSTEP_DEBUG")) {
    // The installer waits for this process; nothing else of the start may
    // run, not even the install lookup.
    exit_process(0);
  }
  QLOG_WARN(kTarget, "QuaystepApp: Debug mode enabled, not quitting for fast callback hook.");
}

void QuaystepApp::run() {
  const std::vector<std::string> args = args_;
  QLOG_INFO(kTarget, "QuaystepApp: Running with args: " + debug_list(args));

  if (args.size() >= 2) {
    if (AppHookSlot* slot = fast_hook_slot(args[0])) run_fast_hook(*slot, args[1]);
  }

  Result<UpdateManager> manager =
      UpdateManager::new_boxed(std::make_unique<NoneSource>(), std::nullopt, locator_config_);
  if (!manager) {
    QLOG_ERROR(kTarget,
               "QuaystepApp: Error loading manager/locator: " + manager.error().debug_string());
    return;
  }

  const QuaystepLocator& locator = manager->locator();
  const Version installed = locator.get_manifest().version;
  const std::vector<std::pair<std::filesystem::path, Manifest>> packages =
      locator.find_own_full_packages();
  const std::optional<std::size_t> pending =
      find_pending_package(packages, locator.get_manifest());

  const bool first_run = take_env("QUAYSTEP_FIRSTRUN");
  const bool restarted = take_env("QUAYSTEP_RESTART");
  // Set by the updater instead of QUAYSTEP_RESTART when it could not install
  // and started this (old) version again; the value is its exit status.
  const std::optional<std::string> update_failed = take_env_value("QUAYSTEP_UPDATE_FAILED");
  if (update_failed) {
    QLOG_ERROR(kTarget, "QuaystepApp: The updater could not install the update (exit status " +
                            debug_quote(*update_failed) + "); version " + to_string(installed) +
                            " runs on.");
  }

  // No start that follows an apply applies again: whatever went wrong there
  // would go wrong again, restart after restart.
  bool keep_packages = false;
  if (pending) {
    const auto& [path, manifest] = packages[*pending];
    if (update_failed) {
      // Status 2: the updater found the package unusable, which it stays.
      if (*update_failed == "2") record_update_not_taken(locator, path);
    } else if (restarted) {
      QLOG_ERROR(kTarget, "QuaystepApp: The update to " + to_string(manifest.version) +
                              " did not take: the restarted application is still version " +
                              to_string(installed) + ". " + debug_quote_path(path) +
                              " is neither applied again nor deleted.");
      record_update_not_taken(locator, path);
      keep_packages = true;
    } else if (auto_apply_ && is_update_not_taken(locator, path)) {
      QLOG_ERROR(kTarget, "QuaystepApp: Not applying " + debug_quote_path(path) +
                              " again: an earlier start applied it and version " +
                              to_string(installed) + " stayed installed.");
    } else if (auto_apply_) {
      Result<void> applied =
          manager->apply_updates_and_restart_with_args(local_path_to_asset(manifest, path), args);
      if (!applied) {
        QLOG_ERROR(kTarget, "QuaystepApp: Error applying pending updates on startup: " +
                                applied.error().debug_string());
      }
    }
  }

  if (!keep_packages) {
    std::optional<Version> pending_version;
    if (pending) pending_version = packages[*pending].second.version;
    remove_old_packages(packages, installed, pending_version);
  }

  if (first_run) call_hook(first_run_hook_, installed);
  if (restarted) call_hook(restarted_hook_, installed);
}

}  // namespace quaystep
