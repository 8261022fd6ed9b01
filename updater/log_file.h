// updater/log_file.h
//
// UpdateNix's log: the engine's logging facade (base/log.h) with a sink
// that appends one line per message to "UpdateNix.log" in the packages
// directory, and copies warnings and errors to standard error unless the
// run is silent. A line reads
//   2026-12-13T06:30:00Z INFO [4242] message
// The file is bounded: when it has grown past kMaxLogBytes at the start of
// a run it becomes "UpdateNix.log.old" (replacing the older one) and a new
// file begins, so the two never hold much more than twice the bound. The
// file is opened without following a link and created readable by this
// user only. Used from the updater's one thread.
#ifndef UPDATER_LOG_FILE_H_
#define UPDATER_LOG_FILE_H_

#include <cstdint>
#include <filesystem>
#include <string>

namespace quaystep::updater {

inline constexpr const char* kLogFileName = "UpdateNix.log";
inline constexpr std::uintmax_t kMaxLogBytes = 256 * 1024;

// Installs the sink for the rest of the process. Without a usable packages
// directory the lines go only to standard error (unless silent); the reason
// is returned so it can be reported there.
std::string open_log(const std::filesystem::path& package_dir, bool silent);

}  // namespace quaystep::updater

#endif  // UPDATER_LOG_FILE_H_
