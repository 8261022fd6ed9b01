// base/record_file.h
//
// The small private record files kept beside the packages (the accepted
// feed serials, the update that did not take): read only when they are a
// regular file of this user, never through a link, up to a bound; written
// whole under a temporary name, flushed and renamed over the record, for
// this user alone, so that a reader sees the old record or the new one.
// What a record holds and how it is checked stays with its owner. Each call
// blocks; safe from any thread for distinct records.
#ifndef BASE_RECORD_FILE_H_
#define BASE_RECORD_FILE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace quaystep {

// The bytes of the entry `name` of the directory `dir_fd` (AT_FDCWD for a
// path of its own). Opened without following a link at `name` and without
// waiting on a FIFO. The os error when it cannot be opened or read;
// InvalidData when it is not a regular file of this user or holds more
// than `max_bytes`.
[[nodiscard]] IoResult<std::string> read_private_record(int dir_fd, const char* name,
                                                        std::size_t max_bytes);

// Replaces the entry `name` of `dir_fd` with a file holding `bytes`, mode
// 0600. The bytes go first to the new file `temporary` in the same
// directory (whatever had that name is removed first: a link there is
// removed, not followed), are flushed to disk, and the file is renamed over
// `name` (a link at `name` is replaced, not written through). On failure
// the temporary is removed and the os error given.
[[nodiscard]] IoResult<void> write_private_record(int dir_fd, const char* name,
                                                  const char* temporary, std::string_view bytes);

// The same for the record at `path`, through a temporary beside it named
// for this process and thread ("PATH.tmp-PID-THREAD"), for records that
// several threads or processes may write at once with no lock held.
[[nodiscard]] IoResult<void> write_private_record(const std::filesystem::path& path,
                                                  std::string_view bytes);

}  // namespace quaystep

#endif  // BASE_RECORD_FILE_H_
