#include "bridge/api.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "bridge/diagnostics.h"
#include "engine/app.h"
#include "base/exit_gate.h"
#include "engine/manager.h"
#include "base/progress.h"
#include "engine/sources.h"

namespace quaystep::api {

namespace {

// QUAYSTEP_CONFIG: filled once under g_config_once, published through the
// atomic pointer, never changed or freed afterwards (so a process ending
// from a worker thread never races a destructor).
std::once_flag g_config_once;
std::atomic<const QuaystepConfig*> g_config{nullptr};

ApiError api_error(const Error& error) { return ApiError::from_engine(error); }

// A manager for the stored configuration, with the caller's overrides.
Result<UpdateManager> get_update_manager(std::optional<std::string> channel,
                                         std::optional<bool> allow_downgrade) {
  Result<const QuaystepConfig*> config = stored_config();
  if (!config) return std::unexpected(config.error());
  ManagerOptions options;
  options.explicit_channel = channel ? std::move(channel) : (*config)->channel;
  options.allow_downgrade = allow_downgrade.value_or((*config)->allow_downgrade);
  return UpdateManager::create(HttpSource((*config)->url), std::move(options));
}

// The update a check finds, or nothing when there is none.
Result<std::optional<UpdateInfo>> check(const UpdateManager& manager) {
  Result<CheckOutcome> outcome = manager.check_for_updates();
  if (!outcome) return std::unexpected(outcome.error());
  if (auto* found = std::get_if<UpdateFound>(&*outcome)) return std::optional(found->info);
  return std::optional<UpdateInfo>();
}

Result<std::optional<UpdateInfo>> check_and_download_updates(std::optional<std::string> channel,
                                                             std::optional<bool> allow_downgrade) {
  Result<UpdateManager> manager = get_update_manager(std::move(channel), allow_downgrade);
  if (!manager) return std::unexpected(manager.error());
  Result<std::optional<UpdateInfo>> update = check(*manager);
  if (!update || !*update) return update;
  Result<void> downloaded = manager->download_updates(**update);
  if (!downloaded) return std::unexpected(downloaded.error());
  return update;
}

// Runs the download while a thread forwards its percentages to `progress`
// as they come, so a progress bar moves with the download. The thread is
// joined before returning, so every value and the closing message are
// posted before the reply, whatever the outcome.
Result<void> download_with_progress(const UpdateManager& manager, const UpdateInfo& update,
                                    ProgressSink& progress) {
  auto [sender, receiver] = make_progress_channel();
  std::jthread forwarder;
  try {
    forwarder = std::jthread([&receiver, &progress] {
      while (std::optional<std::int16_t> value = receiver.recv()) progress.add(*value);
      progress.release();
    });
  } catch (const std::system_error& error) {
    progress.release();
    raise_failure(std::string("failed to spawn thread: ") + error.what());
  }
  // download_updates releases the sender on every path, which ends the
  // forwarder's loop; the jthread also joins when an exception unwinds.
  Result<void> downloaded = manager.download_updates(update, std::move(sender));
  forwarder.join();
  return downloaded;
}

// Downloads and hands the package to the updater; true when the updater
// was started, false when there was nothing to apply.
Result<bool> download_and_apply(bool silent, bool restart, std::optional<std::string> channel,
                                std::optional<bool> allow_downgrade) {
  Result<std::optional<UpdateInfo>> update = check_and_download_updates(channel, allow_downgrade);
  if (!update) return std::unexpected(update.error());
  if (!*update) return false;
  // The install layout is located afresh: it may have changed meanwhile.
  Result<UpdateManager> manager = get_update_manager(std::move(channel), allow_downgrade);
  if (!manager) return std::unexpected(manager.error());
  Result<void> applied = manager->unsafe_apply_updates((*update)->TargetAsset, silent, restart, {});
  if (!applied) return std::unexpected(applied.error());
  return true;
}

// Ends the process for the updater, which waits for it. Other workers may
// still be inside calls: the exit waits until none is inside a library the
// exit tears down, and their replies are never sent.
[[noreturn]] void exit_for_updater() { exit_process(0); }

ApiResult<void> apply_and_exit(bool restart, std::optional<std::string> channel,
                               std::optional<bool> allow_downgrade) {
  Result<bool> started = download_and_apply(false, restart, std::move(channel), allow_downgrade);
  if (!started) return std::unexpected(api_error(started.error()));
  if (*started) exit_for_updater();
  return {};
}

}  // namespace

Result<const QuaystepConfig*> stored_config() {
  const QuaystepConfig* config = g_config.load(std::memory_order_acquire);
  if (config == nullptr) return fail(Error::other(kNotInitialized));
  return config;
}

ApiResult<void> init_quaystep(QuaystepConfig config) {
  bool stored = false;
  std::call_once(g_config_once, [&] {
    g_config.store(new QuaystepConfig(std::move(config)), std::memory_order_release);
    stored = true;
  });
  if (stored) return {};
  // The first configuration stays in force; only its URL is checked.
  if (g_config.load(std::memory_order_acquire)->url != config.url) {
    return std::unexpected(ApiError::bridge(kDifferentUrl));
  }
  return {};
}

ApiResult<void> init_app() {
  setup_diagnostics();
  QuaystepApp app = QuaystepApp::build();
  app.run();
  return {};
}

ApiResult<std::string> current_version() {
  Result<UpdateManager> manager = get_update_manager(std::nullopt, std::nullopt);
  if (!manager) return std::unexpected(api_error(manager.error()));
  return manager->get_current_version_as_string();
}

ApiResult<bool> is_update_available(std::optional<std::string> channel,
                                    std::optional<bool> allow_downgrade) {
  Result<UpdateManager> manager = get_update_manager(std::move(channel), allow_downgrade);
  if (!manager) return std::unexpected(api_error(manager.error()));
  Result<std::optional<UpdateInfo>> update = check(*manager);
  if (!update) return std::unexpected(api_error(update.error()));
  return update->has_value();
}

ApiResult<std::optional<UpdateInfo>> get_latest_update_info(std::optional<std::string> channel,
                                                            std::optional<bool> allow_downgrade) {
  Result<UpdateManager> manager = get_update_manager(std::move(channel), allow_downgrade);
  if (!manager) return std::unexpected(api_error(manager.error()));
  Result<std::optional<UpdateInfo>> update = check(*manager);
  if (!update) return std::unexpected(api_error(update.error()));
  return std::move(*update);
}

ApiResult<std::optional<UpdateInfo>> check_and_download_updates_with_progress(
    ProgressSink progress, std::optional<std::string> channel,
    std::optional<bool> allow_downgrade) {
  Result<UpdateManager> manager = get_update_manager(std::move(channel), allow_downgrade);
  Result<std::optional<UpdateInfo>> update = manager ? check(*manager) : fail(manager.error());
  if (!update || !*update) {
    progress.release();  // the stream closes before the reply goes out
    if (!update) return std::unexpected(api_error(update.error()));
    return std::optional<UpdateInfo>();
  }
  Result<void> downloaded = download_with_progress(*manager, **update, progress);
  if (!downloaded) return std::unexpected(api_error(downloaded.error()));
  return std::move(*update);
}

ApiResult<void> update_and_exit(std::optional<std::string> channel,
                                std::optional<bool> allow_downgrade) {
  return apply_and_exit(false, std::move(channel), allow_downgrade);
}

ApiResult<void> update_and_restart(std::optional<std::string> channel,
                                   std::optional<bool> allow_downgrade) {
  return apply_and_exit(true, std::move(channel), allow_downgrade);
}

ApiResult<void> wait_exit_then_update(bool silent, bool restart,
                                      std::optional<std::string> channel,
                                      std::optional<bool> allow_downgrade) {
  Result<bool> started = download_and_apply(silent, restart, std::move(channel), allow_downgrade);
  if (!started) return std::unexpected(api_error(started.error()));
  return {};
}

}  // namespace quaystep::api
