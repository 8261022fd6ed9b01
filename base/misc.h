// base/misc.h
//
// Small facilities shared by the engine: retry_io, which repeats a failing
// file operation with fixed pauses; to_hex; and calculate_sha1_sha256. None
// keeps state or starts a thread; each blocks the calling thread and may be
// called from several threads at once (the retry sleeper is the one
// process-wide setting, and only tests change it).
#ifndef BASE_MISC_H_
#define BASE_MISC_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/io_error.h"
#include "base/log.h"

namespace quaystep {

// Sleeps between retry_io attempts. Tests swap it to avoid real pauses;
// nullptr restores the real sleep. Not for use while retries are running.
using RetrySleeper = void (*)(std::chrono::milliseconds pause);
void set_retry_sleeper(RetrySleeper sleeper);
void retry_sleep(std::chrono::milliseconds pause);

// Initialises the crypto library once, without its exit-time clean-up: the
// process may end (std::exit from a worker) while another thread still
// hashes or downloads, and that clean-up would pull the state from under it.
// Call before any other use of the crypto library; repeated calls are cheap.
void init_crypto_once();

// Four attempts, three pauses: a short-lived conflict (a lock being
// released, a file being replaced) gets about two seconds to clear.
inline constexpr std::array<std::chrono::milliseconds, 3> kRetryPauses = {
    std::chrono::milliseconds(333), std::chrono::milliseconds(666),
    std::chrono::milliseconds(1000)};

// Runs `operation` (returning IoResult<T>) up to four times. Every error is
// retried whatever its kind; each failed attempt but the last is logged at
// warning level and discarded. Gives the first success or the last error.
template <class Operation>
auto retry_io(Operation&& operation) -> decltype(operation()) {
  for (const std::chrono::milliseconds pause : kRetryPauses) {
    auto result = operation();
    if (result) return result;
    QLOG_WARN("quaystep::misc", "Retrying operation in " + std::to_string(pause.count()) +
                                    "ms... (error was: " + result.error().debug_string() + ")");
    retry_sleep(pause);
  }
  return operation();
}

// Two uppercase hexadecimal digits per byte, no separators: {0x0A, 0xFF}
// gives "0AFF".
std::string to_hex(std::span<const std::uint8_t> bytes);

// The file's SHA-1 and SHA-256 digests, in that order, as uppercase hex.
// One sequential read in fixed 64 KiB chunks, so memory use does not grow
// with the file. A file that cannot be opened or read gives ErrorKind::Io;
// there is no retry. `on_read`, when given, is told each chunk's size as it
// is digested (for a progress display).
[[nodiscard]] Result<std::pair<std::string, std::string>> calculate_sha1_sha256(
    const std::filesystem::path& path,
    const std::function<void(std::uint64_t bytes)>& on_read = {});

}  // namespace quaystep

#endif  // BASE_MISC_H_
