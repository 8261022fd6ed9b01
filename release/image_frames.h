// release/image_frames.h
//
// An AppImage as the image patch (release/image_delta.h) sees it: a tiling
// into zstd frames (the compressed blocks of its squashfs image) and the raw
// bytes between them (the runtime, the superblock, block headers, blocks
// stored uncompressed). Maker and updater find the frames the same way, so
// the tiling never travels in a delta; the rule is part of the format
// (docs/delta-format.md):
//   from the start, each occurrence of zstd's frame magic is tried in turn;
//   it starts a frame when zstd finds a whole frame there (its headers
//   chain to an end inside the image) that declares its content size, 1 to
//   kMaxFrameContent bytes. The search goes on after an accepted frame,
//   else one byte on. Only headers are read; a frame that then does not
//   decompress to its size fails whoever reads it.
// The image's "stream" is the tiling with every frame replaced by its
// content: what the patch's references name.
#ifndef RELEASE_IMAGE_FRAMES_H_
#define RELEASE_IMAGE_FRAMES_H_

#include <zstd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "release/delta_format.h"
#include "release/failure.h"

namespace quaystep::release::image_frames {

using delta_format::CCtx;
using delta_format::DCtx;

// A squashfs block is at most 1 MiB.
inline constexpr std::uint64_t kMaxFrameContent = std::uint64_t{1} << 20;

// The patch's layout (docs/delta-format.md): its magic, the kinds of its
// table's records, and what a segment may hold.
inline constexpr std::string_view kPatchMagic{"QIMAGE1\0", 8};
inline constexpr std::uint64_t kRecordCopy = 0, kRecordRaw = 1, kRecordFrame = 2;
inline constexpr std::uint64_t kMaxSegment = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kMaxReference = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kMaxReferenceRanges = 4096;

// Signed offsets in the table: small either way.
inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

struct Region {
  std::uint64_t offset = 0, length = 0;                // in the image
  std::uint64_t stream_offset = 0, stream_length = 0;  // in the stream
  bool frame = false;                                  // else raw bytes
};

// Blocks are compressed on up to this many threads, each holding about
// 5 MiB (a context and a block's buffers).
inline constexpr unsigned kMaxThreads = 4;
unsigned thread_count();

// Runs work(0) here and work(1) .. work(threads - 1) on threads of their
// own, and returns when all have. The work shares one queue, so a thread
// that cannot be started leaves its part to the others.
void share_work(unsigned threads, const std::function<void(unsigned thread)>& work);

// Whether the zstd frame `frame` decompresses to exactly `out.size()` bytes.
bool decompress_exact(ZSTD_DCtx* dctx, std::string_view frame, std::span<char> out);

// The tiling of `image`, in order, covering it whole.
std::vector<Region> scan_image(std::string_view image);

// Fills `out` from the stream of `image` (tiled as `regions`) at
// `stream_offset`; false when that range is not inside the stream or a
// frame no longer decompresses.
class StreamReader {
 public:
  StreamReader(std::string_view image, const std::vector<Region>& regions);
  bool read(std::uint64_t stream_offset, std::span<char> out);
  std::uint64_t size() const;

 private:
  std::string_view image_;
  const std::vector<Region>& regions_;
  DCtx dctx_;
  std::unique_ptr<char[]> scratch_;
  std::size_t cached_ = SIZE_MAX;  // the region whose content is in scratch_
};

}  // namespace quaystep::release::image_frames

#endif  // RELEASE_IMAGE_FRAMES_H_
