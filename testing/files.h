// testing/files.h
//
// Whole-file reads and writes for tests and test support. Plain functions;
// safe from any thread for distinct files.
#ifndef TESTING_FILES_H_
#define TESTING_FILES_H_

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace quaystep::testing {

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The KEY=VALUE lines of `path` (a test program's report), by key; lines
// without '=' are passed over.
std::map<std::string, std::string> read_key_values(const std::filesystem::path& path);

// Writes `bytes` to `path`, creating or truncating it.
[[nodiscard]] IoResult<void> write_file(const std::filesystem::path& path,
                                        std::string_view bytes);

// Makes `folder` read-only for this process: by its mode for an ordinary
// user, by a read-only bind mount in a mount namespace of its own for root,
// whom modes do not stop. Call only in a child process made for it (a death
// test): it may move that process into a mount namespace. False where
// neither way is open.
bool make_read_only(const std::filesystem::path& folder);

// Whether a folder in `parent` that make_read_only made read-only really
// refuses this process's writes: tried on a scratch folder there, in a
// child process, so this one keeps its mounts and modes. The error says why
// not (no mount namespace for root, a file system that ignores modes). A
// test asks before a death test that relies on make_read_only and skips
// when it cannot hold, so that its child never has to give up.
std::expected<void, std::string> read_only_folders_refuse_writes(
    const std::filesystem::path& parent);

}  // namespace quaystep::testing

#endif  // TESTING_FILES_H_
