// release/image_delta.h
//
// The patch from one AppImage to the next inside their compressed blocks
// (docs/delta-format.md, "Image patches"). A changed file changes whole
// compressed blocks of the squashfs image, so a patch of the image's bytes
// costs about what zsync fetches. This one works on the blocks' contents:
//   - a block the old image holds byte for byte is copied from it;
//   - every other block travels as its content, patched against the old
//     image's contents (zstd frames, each against the stretches of the old
//     contents the maker found it resembles), and the updater compresses it
//     again with the level the image was made with. Same zstd version, same
//     level: the same bytes, which the maker proves by rebuilding the image
//     before it offers the patch;
//   - raw bytes (the runtime, headers, blocks squashfs stored uncompressed)
//     travel in the same stream.
// The updater compresses with its own zstd, so a patch names the version
// that made it and is refused by another (the caller then falls back to the
// full package). The images' file names play no part.
//
// Memory, both ways: besides the images themselves, one segment of the new
// contents (at most 8 MiB), its reference (at most 32 MiB) and zstd's
// tables, which the maker caps.
#ifndef RELEASE_IMAGE_DELTA_H_
#define RELEASE_IMAGE_DELTA_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "release/delta.h"
#include "release/failure.h"

namespace quaystep::release {

struct ImageDeltaOptions {
  // Of the patch frames, which use long-distance matching: on a new engine
  // library (36 MiB of contents, a tenth changed) level 9 makes a patch 6 %
  // larger than level 19 in a tenth of the time. A segment that finds
  // little to reference in the old contents (new files) is made at 19.
  int level = 9;
};

// What a patch is made of, for the tool and the benchmark.
struct ImageDeltaStats {
  std::size_t copied = 0;     // blocks copied from the old image
  std::size_t rebuilt = 0;    // blocks compressed again by the updater
  std::size_t raw = 0;        // raw stretches and blocks sent as they are
  std::uint64_t stream = 0;   // bytes of new contents patched
  int block_level = 0;        // the level the blocks are compressed with
};

// The patch from `old_image` to `new_image`. Fails when `new_image` has no
// compressed blocks, or the rebuild from the patch does not give exactly
// `new_image` (then the whole image is patched instead).
Outcome<std::string> make_image_delta(std::string_view old_image, std::string_view new_image,
                                      const ImageDeltaOptions& options = {},
                                      ImageDeltaStats* stats = nullptr);

// Rebuilds the `size` bytes of the new image from `old_image` and `patch`
// into `sink`, in order, checking every declared size and reference before
// use. The result's CRC is the caller's to check.
Outcome<void> apply_image_delta(std::string_view old_image, std::string_view patch,
                                std::uint64_t size, const DeltaSink& sink);

}  // namespace quaystep::release

#endif  // RELEASE_IMAGE_DELTA_H_
