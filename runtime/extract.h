// runtime/extract.h
//
// Copies the files of an AppImage's squashfs image into a directory, read
// with libsquashfuse. The image may be hostile: it is somebody's download.
// So every name is one path component (no "/", not "." or ".."), every
// entry is made inside a directory opened by descriptor, files are created
// with O_EXCL|O_NOFOLLOW, directories are entered with O_NOFOLLOW, and a
// symbolic link is made as a link and never followed when writing: nothing
// lands outside the target, whatever the image's links point to. Modes
// keep their permission bits only (no setuid, setgid or sticky bit) and
// directories stay writable by their owner, so that the tree can be
// removed again; devices, pipes and sockets are skipped. The depth, the
// number of entries, a link's length and the bytes written are bounded.
//
// An entry already in the target is replaced (a directory is entered and
// merged), so that extracting twice into ./squashfs-root works.
//
// Plain functions; one extraction per thread at a time (libsquashfuse's
// state is per call).
#ifndef RUNTIME_EXTRACT_H_
#define RUNTIME_EXTRACT_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quaystep::runtime {

struct ExtractLimits {
  int max_depth = 256;  // directories below the root
  std::uint64_t max_entries = 4'000'000;
  std::uint64_t max_bytes = std::uint64_t{256} << 30;  // all files together
  std::size_t max_link_bytes = 4095;                   // PATH_MAX less the NUL
};

struct ExtractCounts {
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  std::uint64_t links = 0;
  std::uint64_t skipped = 0;  // devices, pipes, sockets
  std::uint64_t bytes = 0;
};

// Extracts the image at `offset` in the open file `image_fd` into the open
// directory `target_fd`. With a `pattern`, only the entries whose path in
// the image ("usr/bin/app", no leading "/") matches it (fnmatch, without
// FNM_PATHNAME: "*" matches "/" too) are made, with the directories that
// lead to them. A message when the image is unreadable or damaged, a limit
// is passed or the target refuses a write; what was made by then stays.
std::expected<ExtractCounts, std::string> extract_image(int image_fd, std::uint64_t offset,
                                                        int target_fd,
                                                        const std::optional<std::string>& pattern,
                                                        const ExtractLimits& limits = {});

// Removes the directory `name` in `parent_fd` with everything in it,
// never following a link and giving directories owner rights first (an
// app may leave read-only ones). A message naming what could not go.
std::expected<void, std::string> remove_tree(int parent_fd, const std::string& name);

}  // namespace quaystep::runtime

#endif  // RUNTIME_EXTRACT_H_
