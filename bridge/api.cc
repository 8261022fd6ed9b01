#include "bridge/api.h"

#include <atomic>
#include <mutex>

#include "bridge/diagnostics.h"

namespace quaystep::api {

namespace {

// QUAYSTEP_CONFIG: filled once under g_config_once, published through the
// atomic pointer, never changed or freed afterwards.
std::once_flag g_config_once;
std::atomic<const QuaystepConfig*> g_config{nullptr};

// Stands in for the manager-based work until the update manager is wired in.
ApiError not_available() { return ApiError::bridge("not available yet"); }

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
  return {};
}

ApiResult<std::string> current_version() {
  Result<const QuaystepConfig*> config = stored_config();
  if (!config) return std::unexpected(ApiError::from_engine(config.error()));
  return std::unexpected(not_available());
}

ApiResult<bool> is_update_available(std::optional<std::string>, std::optional<bool>) {
  Result<const QuaystepConfig*> config = stored_config();
  if (!config) return std::unexpected(ApiError::from_engine(config.error()));
  return std::unexpected(not_available());
}

ApiResult<std::optional<UpdateInfo>> get_latest_update_info(std::optional<std::string>,
                                                            std::optional<bool>) {
  Result<const QuaystepConfig*> config = stored_config();
  if (!config) return std::unexpected(ApiError::from_engine(config.error()));
  return std::unexpected(not_available());
}

ApiResult<std::optional<UpdateInfo>> check_and_download_updates_with_progress(
    ProgressSink progress, std::optional<std::string>, std::optional<bool>) {
  Result<const QuaystepConfig*> config = stored_config();
  progress.release();  // the stream closes before the reply goes out
  if (!config) return std::unexpected(ApiError::from_engine(config.error()));
  return std::unexpected(not_available());
}

ApiResult<void> update_and_exit(std::optional<std::string>, std::optional<bool>) {
  Result<const QuaystepConfig*> config = stored_config();
  if (!config) return std::unexpected(ApiError::from_engine(config.error()));
  return std::unexpected(not_available());
}

ApiResult<void> update_and_restart(std::optional<std::string>, std::optional<bool>) {
  Result<const QuaystepConfig*> config = stored_config();
  if (!config) return std::unexpected(ApiError::from_engine(config.error()));
  return std::unexpected(not_available());
}

ApiResult<void> wait_exit_then_update(bool, bool, std::optional<std::string>,
                                      std::optional<bool>) {
  Result<const QuaystepConfig*> config = stored_config();
  if (!config) return std::unexpected(ApiError::from_engine(config.error()));
  return std::unexpected(not_available());
}

}  // namespace quaystep::api
