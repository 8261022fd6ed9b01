// testing/files.h
//
// Whole-file reads and writes for tests and test support. Plain functions;
// safe from any thread for distinct files.
#ifndef TESTING_FILES_H_
#define TESTING_FILES_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace quaystep::testing {

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` to `path`, creating or truncating it.
[[nodiscard]] IoResult<void> write_file(const std::filesystem::path& path,
                                        std::string_view bytes);

// Makes `folder` read-only for this process: by its mode for an ordinary
// user, by a read-only bind mount in a mount namespace of its own for root,
// whom modes do not stop. Call only in a child process made for it (a death
// test): it may move that process into a mount namespace. False where
// neither way is open.
bool make_read_only(const std::filesystem::path& folder);

}  // namespace quaystep::testing

#endif  // TESTING_FILES_H_
