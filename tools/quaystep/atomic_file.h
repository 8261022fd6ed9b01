// tools/quaystep/atomic_file.h
//
// Writes a file so that readers see either the old content or the whole new
// one, never a part: the bytes go to a hidden temporary file beside the
// target (".NAME.tmp-PID", which the release server never serves), are
// flushed to disk and renamed over the target. Safe from any thread for
// different targets.
#ifndef TOOLS_QUAYSTEP_ATOMIC_FILE_H_
#define TOOLS_QUAYSTEP_ATOMIC_FILE_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaystep::tool {

// On failure the temporary file is removed and the target left as it was;
// the message names the path and the system's error.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// The whole file, or a message naming the path and the system's error.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_ATOMIC_FILE_H_
