/*
 * Finds the zstd frames of an AppImage by reading frame headers only, and tiles the image into
 * frames and the raw gaps between them. scan_image produces those regions, and StreamReader reads
 * byte ranges of the decompressed stream they describe. Each time a read moves to another frame,
 * the reader decompresses that frame into a scratch buffer it keeps. thread_count and share_work
 * run one shared queue of work on up to kMaxThreads threads.
 */
#include "release/image_frames.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace quaystep::release::image_frames {
namespace {

constexpr std::string_view kFrameMagic{"\x28\xB5\x2F\xFD", 4};

// The length of the frame at the start of `bytes` and its content size,
// or {0, 0} when the rule does not accept one there. Only headers are read:
// the whole image is tiled without decompressing it.
std::pair<std::size_t, std::size_t> frame_at(std::string_view bytes) {
  // Walks the frame's block headers to its end; this fails when the frame runs past the image.
  const std::size_t length = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(length)) return {0, 0};
  const unsigned long long content = ZSTD_getFrameContentSize(bytes.data(), length);
  // A frame must declare a size from 1 byte to 1 MiB, so every accepted frame fits StreamReader's
  // scratch buffer.
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content == 0 ||
      content > kMaxFrameContent) {
    return {0, 0};
  }
  return {length, static_cast<std::size_t>(content)};
}

}  // namespace

// hardware_concurrency may report 0; the clamp turns that into 1 and caps the count at
// kMaxThreads.
unsigned thread_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads); }

void share_work(unsigned threads, const std::function<void(unsigned thread)>& work) {
  // std::jthread joins on destruction, so leaving the function waits for every helper after
  // work(0) returns.
  std::vector<std::jthread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  } catch (const std::system_error&) {
    // Fewer threads: the queue is drained by those there are.
  }
  work(0);
}

bool decompress_exact(ZSTD_DCtx* dctx, std::string_view frame, std::span<char> out) {
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  // A frame yielding more bytes than out holds gives a zstd error; one yielding fewer fails the
  // size check.
  return !ZSTD_isError(n) && n == out.size();
}

// Each region's stream offset is the sum of the stream lengths before it; raw regions have the
// same length in the image and the stream. For 10 raw bytes then a 50-byte frame holding 100
// bytes, the regions are (0,10 | 0,10) and (10,50 | 10,100), and the stream size is 110.
std::vector<Region> scan_image(std::string_view image) {
  std::vector<Region> regions;
  std::uint64_t stream = 0, raw_start = 0, at = 0;
  auto add = [&](std::uint64_t offset, std::uint64_t length, std::uint64_t content, bool frame) {
    regions.push_back({offset, length, stream, content, frame});
    stream += content;
  };
  while (at < image.size()) {
    const std::size_t found = image.find(kFrameMagic, at);
    if (found == std::string_view::npos) break;
    const auto [length, content] = frame_at(image.substr(found));
    if (length == 0) {
      // A rejected magic moves the search one byte on, while an accepted frame skips past its end,
      // so a magic inside an accepted frame is never tried.
      at = found + 1;
      continue;
    }
    // The raw gap before an accepted frame, when there is one.
    if (found > raw_start) add(raw_start, found - raw_start, found - raw_start, false);
    add(found, length, content, true);
    at = raw_start = found + length;
  }
  if (image.size() > raw_start) add(raw_start, image.size() - raw_start, image.size() - raw_start, false);
  return regions;
}

// regions is held by reference and must outlive the reader; scratch holds one frame's content and
// stays uninitialized until something is decompressed into it.
StreamReader::StreamReader(std::string_view image, const std::vector<Region>& regions)
    : image_(image),
      regions_(regions),
      dctx_(ZSTD_createDCtx()),
      scratch_(std::make_unique_for_overwrite<char[]>(kMaxFrameContent)) {}

std::uint64_t StreamReader::size() const {
  return regions_.empty() ? 0 : regions_.back().stream_offset + regions_.back().stream_length;
}

bool StreamReader::read(std::uint64_t stream_offset, std::span<char> out) {
  // Written as a subtraction so that offset plus length cannot overflow; a reader whose context
  // failed to allocate refuses every read.
  if (!dctx_ || stream_offset > size() || size() - stream_offset < out.size()) return false;
  // The first region that ends after the offset.
  auto it = std::ranges::upper_bound(regions_, stream_offset, {}, [](const Region& r) {
    return r.stream_offset + r.stream_length - 1;
  });
  std::size_t filled = 0;
  for (; filled < out.size(); ++it) {
    const Region& r = *it;
    const std::uint64_t from = stream_offset + filled - r.stream_offset;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(r.stream_length - from, out.size() - filled));
    if (!r.frame) {
      std::memcpy(out.data() + filled, image_.data() + r.offset + from, n);
    } else {
      const auto index = static_cast<std::size_t>(it - regions_.begin());
      // Reads that fall in the frame decompressed last reuse scratch instead of decompressing it
      // again.
      if (cached_ != index) {
        // Cleared first because a failed decompression can leave scratch half-written, and no
        // later read may trust it.
        cached_ = SIZE_MAX;
        if (!decompress_exact(dctx_.get(), image_.substr(r.offset, r.length),
                              {scratch_.get(), static_cast<std::size_t>(r.stream_length)})) {
          return false;
        }
        cached_ = index;
      }
      std::memcpy(out.data() + filled, scratch_.get() + from, n);
    }
    filled += n;
  }
  return true;
}

}  // namespace quaystep::release::image_frames
