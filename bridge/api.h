// bridge/api.h
//
// The update API the Dart side calls by number (see function_table.h): nine
// blocking functions run on worker threads, each returning its value or an
// ApiError; the caller encodes and posts the answer. The only state is
// QUAYSTEP_CONFIG, written once by the first init_quaystep and read-only
// afterwards, so any number of calls may run at once.
#ifndef BRIDGE_API_H_
#define BRIDGE_API_H_

#include <optional>
#include <string>

#include "bridge/api_error.h"
#include "bridge/progress_sink.h"
#include "bridge/wire.h"
#include "base/error.h"
#include "format/records.h"

namespace quaystep::api {

inline constexpr const char kNotInitialized[] =
    "Quaystep not initialized. Call initializeQuaystep() first.";
inline constexpr const char kDifferentUrl[] =
    "Quaystep is already initialized with a different URL";

// 1: checks and downloads, forwarding the download's percentages to
// `progress` as they come; the stream is closed before this returns.
ApiResult<std::optional<UpdateInfo>> check_and_download_updates_with_progress(
    ProgressSink progress, std::optional<std::string> channel,
    std::optional<bool> allow_downgrade);
// 2: the installed version.
ApiResult<std::string> current_version();
// 3: the update that a check finds, if any.
ApiResult<std::optional<UpdateInfo>> get_latest_update_info(std::optional<std::string> channel,
                                                            std::optional<bool> allow_downgrade);
// 4: diagnostics set-up and the startup hooks (which may end the process).
ApiResult<void> init_app();
// 5: stores the configuration once; later calls must name the same URL.
ApiResult<void> init_quaystep(QuaystepConfig config);
// 6: whether a check finds an update.
ApiResult<bool> is_update_available(std::optional<std::string> channel,
                                    std::optional<bool> allow_downgrade);
// 7 and 8: download, hand to the updater, end the process (8 restarts).
ApiResult<void> update_and_exit(std::optional<std::string> channel,
                                std::optional<bool> allow_downgrade);
ApiResult<void> update_and_restart(std::optional<std::string> channel,
                                   std::optional<bool> allow_downgrade);
// 9: download and hand to the updater, which applies once the process ends.
ApiResult<void> wait_exit_then_update(bool silent, bool restart,
                                      std::optional<std::string> channel,
                                      std::optional<bool> allow_downgrade);

// The stored configuration, or the engine error kNotInitialized (kind Other).
Result<const QuaystepConfig*> stored_config();

}  // namespace quaystep::api

#endif  // BRIDGE_API_H_
