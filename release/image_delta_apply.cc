/*
 * Rebuilds a new image from an old one and a patch, feeding the bytes to a sink in image order.
 * The patch header is read first and is refused on a zstd version mismatch or an old image whose
 * frame count or content size differs. The record table is then decompressed and walked: COPY
 * records take old image bytes, RAW records take patched contents, and FRAME records take patched
 * contents that are compressed again in threaded batches. NewContents decodes the contents stream
 * lazily, one segment at a time, from the patch bytes after the header, so RAW and FRAME records
 * must consume it in the order the maker wrote it. At the end the table, the contents and the
 * patch must all be used up exactly.
 */
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "release/delta_format.h"
#include "release/image_delta.h"
#include "release/image_frames.h"

namespace quaystep::release {
namespace {

using namespace image_frames;
using delta_format::Reader;

// A table of a few thousand records describes an image of gigabytes.
constexpr std::uint64_t kMaxTable = std::uint64_t{16} << 20;

// Every fault in the patch's shape is reported as InvalidPackage, prefixed so that the message
// names the image patch.
std::unexpected<Failure> damaged(const std::string& message) {
  return fail(ErrorKind::InvalidPackage, "image patch: " + message);
}

// zstd encodes its version as major*10000 + minor*100 + release, so 10506 becomes "1.5.6".
std::string version_text(unsigned v) {
  return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
         std::to_string(v % 100);
}

// Fields in the order read_header reads them; table_frame views the patch's own bytes, so the
// patch must outlive it.
struct Header {
  unsigned zstd_version = 0;
  std::uint8_t level = 0;
  std::uint32_t old_frames = 0;
  std::uint64_t old_stream = 0, table_size = 0, new_stream = 0;
  std::string_view table_frame;
  std::uint32_t segments = 0;
};

// The field order must match what make_image_delta writes. The table frame's bytes sit between its
// size and new_stream, and any short read yields "truncated". The level is checked later, per
// frame record.
Outcome<Header> read_header(Reader& in) {
  std::string_view magic;
  if (!in.read_bytes(kPatchMagic.size(), magic) || magic != kPatchMagic) {
    return damaged("bad magic");
  }
  Header h;
  std::uint32_t version = 0;
  std::uint64_t table_frame_size = 0;
  if (!in.read(version) || !in.read(h.level) || !in.read(h.old_frames) || !in.read(h.old_stream) ||
      !in.read(h.table_size) || !in.read(table_frame_size) ||
      !in.read_bytes(table_frame_size, h.table_frame) || !in.read(h.new_stream) ||
      !in.read(h.segments)) {
    return damaged("truncated");
  }
  h.zstd_version = version;
  return h;
}

// The new image's contents, segment by segment, each rebuilt from its
// patch frame and the stretches of the old contents it names.
class NewContents {
 public:
  // Allocations that fail leave null pointers, which next_segment reports before any use. The
  // segment buffer is allocated once at kMaxSegment and reused.
  NewContents(Reader& in, const Header& header, StreamReader& old)
      : in_(in),
        segments_left_(header.segments),
        bytes_left_(header.new_stream),
        old_(old),
        dctx_(ZSTD_createDCtx()),
        segment_(std::make_unique_for_overwrite<char[]>(kMaxSegment)) {}

  // Gives the next `n` bytes to `use`, in pieces.
  Outcome<void> take(std::uint64_t n, const std::function<bool(std::string_view)>& use) {
    // A piece never crosses a segment boundary; the next segment is decoded only once the current
    // one is used up.
    while (n > 0) {
      if (position_ == size_) {
        if (auto next = next_segment(); !next) return next;
      }
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - position_));
      if (!use({segment_.get() + position_, piece})) return fail(ErrorKind::Other, "output failed");
      position_ += piece;
      n -= piece;
    }
    return {};
  }
  // True once the last segment is consumed, every declared segment has been read and their lengths
  // add up to new_stream.
  bool finished() const { return position_ == size_ && segments_left_ == 0 && bytes_left_ == 0; }

 private:
  Outcome<void> next_segment() {
    if (!dctx_ || !segment_) return fail(ErrorKind::Other, "out of memory");
    if (segments_left_ == 0) return damaged("contents end early");
    --segments_left_;
    std::uint64_t length = 0, ranges = 0, frame_size = 0;
    if (!in_.read_varint(length) || !in_.read_varint(ranges)) return damaged("truncated");
    // Example: with 100 bytes left, a segment declaring 150 is refused, so bytes_left_ cannot
    // underflow later.
    if (length == 0 || length > kMaxSegment || length > bytes_left_) {
      return damaged("segment of " + std::to_string(length) + " bytes");
    }
    if (ranges > kMaxReferenceRanges) return damaged("too many references");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> from;
    std::uint64_t end = 0, total = 0;
    // Each range is a gap after the previous range's end plus a size. The checks subtract rather
    // than add so they cannot overflow. Example: in a 1000-byte old stream, (gap 10, size 20) then
    // (gap 5, size 30) gives offsets 10 and 35, end 65 and total 50.
    for (std::uint64_t i = 0; i < ranges; ++i) {
      std::uint64_t gap = 0, size = 0;
      if (!in_.read_varint(gap) || !in_.read_varint(size)) return damaged("truncated");
      if (size == 0 || gap > old_.size() - end || size > old_.size() - end - gap ||
          size > kMaxReference - total) {
        return damaged("reference outside the old image");
      }
      from.emplace_back(end + gap, size);
      end += gap + size;
      total += size;
    }
    std::string_view frame;
    if (!in_.read_varint(frame_size) || !in_.read_bytes(frame_size, frame)) {
      return damaged("truncated");
    }
    // The frame must declare exactly `length` bytes of content before anything is allocated or
    // decompressed.
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != length ||
        !delta_format::frame_can_yield(frame.size(), length)) {
      return damaged("segment frame has the wrong size");
    }
    // The reference buffer only grows and is reused by later segments.
    if (total > reference_capacity_) {
      reference_ = std::make_unique_for_overwrite<char[]>(total);
      reference_capacity_ = total;
    }
    std::uint64_t at = 0;
    for (const auto& [offset, size] : from) {
      if (!old_.read(offset, {reference_.get() + at, static_cast<std::size_t>(size)})) {
        return damaged("old image does not decompress");
      }
      at += size;
    }
    // A zstd prefix applies to one frame only and is cleared by the reset, so the window limit and
    // the prefix are set again for each segment.
    ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
    ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, delta_format::kWindowLogMax);
    ZSTD_DCtx_refPrefix(dctx_.get(), reference_.get(), static_cast<std::size_t>(total));
    if (!decompress_exact(dctx_.get(), frame, {segment_.get(), static_cast<std::size_t>(length)})) {
      return damaged("segment does not decompress");
    }
    bytes_left_ -= length;
    size_ = static_cast<std::size_t>(length);
    position_ = 0;
    return {};
  }

  Reader& in_;
  std::uint32_t segments_left_;
  std::uint64_t bytes_left_;
  StreamReader& old_;
  DCtx dctx_;
  std::unique_ptr<char[]> segment_, reference_;
  std::uint64_t reference_capacity_ = 0;
  std::size_t size_ = 0, position_ = 0;
};

// Writes the new image record by record. Consecutive FRAME records are
// gathered (up to kBatchBytes of content) and compressed on a few threads,
// then written in order: compressing is most of a rebuild's work.
class Rebuild {
 public:
  // Holds references to the header, the contents and the sink, so all of them must outlive the
  // Rebuild.
  Rebuild(std::string_view old_image, const Header& header, NewContents& contents,
          const DeltaSink& sink)
      : old_(old_image), header_(header), contents_(contents), sink_(sink) {}

  // Reads one record and sets `length` to the bytes of the new image it covers. Any record other
  // than a frame flushes the gathered frames first, so the output stays in image order.
  Outcome<void> record(Reader& table, std::uint64_t offset, std::uint64_t left,
                       std::uint64_t& length) {
    std::uint64_t kind = 0;
    if (!table.read_varint(kind)) return damaged("table is truncated");
    if (kind == kRecordFrame) return frame(table, left, length);
    if (auto flushed = flush(); !flushed) return flushed;
    if (kind == kRecordCopy) {
      std::uint64_t delta = 0;
      if (!table.read_varint(delta) || !table.read_varint(length)) return damaged("table is truncated");
      // The copy source is relative to the current offset: at offset 4096, a delta decoding to
      // -512 reads from old offset 3584.
      const std::uint64_t from = offset + static_cast<std::uint64_t>(unzigzag(delta));
      if (length > left || from > old_.size() || length > old_.size() - from) {
        return damaged("copy outside the images");
      }
      if (!sink_(old_.substr(from, length))) return fail(ErrorKind::Other, "output failed");
      return {};
    }
    if (kind == kRecordRaw) {
      if (!table.read_varint(length)) return damaged("table is truncated");
      if (length > left) return damaged("table describes more than the image");
      return contents_.take(length, sink_);
    }
    return damaged("unknown record " + std::to_string(kind));
  }

  // Writes what is still gathered.
  Outcome<void> flush() {
    // The compression contexts are created once, thread_count() of them. Threads claim block
    // indices from the atomic counter, and the blocks are written in batch order only after all
    // threads finish.
    if (batch_.empty()) return {};
    if (contexts_.empty()) {
      for (unsigned t = 0; t < thread_count(); ++t) contexts_.emplace_back(ZSTD_createCCtx());
    }
    std::atomic<std::size_t> next{0};
    share_work(static_cast<unsigned>(std::min<std::size_t>(contexts_.size(), batch_.size())),
               [&](unsigned thread) {
                 for (std::size_t i; (i = next++) < batch_.size();) {
                   compress(contexts_[thread].get(), batch_[i]);
                 }
               });
    for (const Block& block : batch_) {
      // A mismatch is reported as Other rather than InvalidPackage: the patch may be sound while
      // this zstd build compresses differently.
      if (!block.matches) return fail(ErrorKind::Other, "image patch: a block compresses differently here");
      if (!sink_(block.compressed)) return fail(ErrorKind::Other, "output failed");
    }
    batch_.clear();
    batch_bytes_ = 0;
    return {};
  }

 private:
  struct Block {
    std::string content, compressed;
    std::uint64_t length = 0;  // what compressing must give
    bool matches = false;
  };
  // Up to 8 MiB of gathered content per batch.
  static constexpr std::uint64_t kBatchBytes = std::uint64_t{8} << 20;

  // `content` is the block's decompressed size and `length` is its compressed size in the new
  // image, which cannot exceed compressBound(content).
  Outcome<void> frame(Reader& table, std::uint64_t left, std::uint64_t& length) {
    std::uint64_t content = 0;
    if (!table.read_varint(content) || !table.read_varint(length)) return damaged("table is truncated");
    if (length > left || content == 0 || content > kMaxFrameContent ||
        length > ZSTD_compressBound(content)) {
      return damaged("block sizes out of range");
    }
    if (header_.level < 1 || header_.level > ZSTD_maxCLevel()) return damaged("bad level");
    // Flushing before adding keeps a batch within kBatchBytes, unless a single block is larger on
    // its own.
    if (batch_bytes_ + content > kBatchBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    Block& block = batch_.emplace_back();
    block.length = length;
    block.content.reserve(static_cast<std::size_t>(content));
    batch_bytes_ += content;
    // The `block` reference stays valid because nothing else is added to batch_ until take
    // returns.
    return contents_.take(content, [&](std::string_view piece) {
      block.content += piece;
      return true;
    });
  }

  // As the image was made: one frame a block, at one level, nothing else set.
  void compress(ZSTD_CCtx* cctx, Block& block) const {
    // A missing context leaves `matches` false, which flush reports.
    if (cctx == nullptr) return;
    block.compressed.resize(ZSTD_compressBound(block.content.size()));
    const std::size_t n = ZSTD_compressCCtx(cctx, block.compressed.data(), block.compressed.size(),
                                            block.content.data(), block.content.size(), header_.level);
    // Only the compressed size is compared with the record here.
    block.matches = !ZSTD_isError(n) && n == block.length;
    block.compressed.resize(block.matches ? n : 0);
  }

  std::string_view old_;
  const Header& header_;
  NewContents& contents_;
  const DeltaSink& sink_;
  std::vector<Block> batch_;
  std::uint64_t batch_bytes_ = 0;
  std::vector<CCtx> contexts_;  // one per thread
};

// The table's size is bounded by kMaxTable (16 MiB) and must match the frame's declared content
// size before it is allocated.
Outcome<std::string> read_table(const Header& h) {
  if (h.table_size > kMaxTable || !delta_format::frame_can_yield(h.table_frame.size(), h.table_size) ||
      ZSTD_getFrameContentSize(h.table_frame.data(), h.table_frame.size()) != h.table_size) {
    return damaged("table of " + std::to_string(h.table_size) + " bytes");
  }
  std::string table(static_cast<std::size_t>(h.table_size), '\0');
  DCtx dctx(ZSTD_createDCtx());
  if (!dctx) return fail(ErrorKind::Other, "out of memory");
  if (!decompress_exact(dctx.get(), h.table_frame, table)) return damaged("table does not decompress");
  return table;
}

}  // namespace

Outcome<void> apply_image_delta(std::string_view old_image, std::string_view patch,
                                std::uint64_t size, const DeltaSink& sink) {
  Reader in(patch);
  auto header = read_header(in);
  if (!header) return std::unexpected(header.error());
  // A version mismatch is Other, so the caller can fall back to the full package.
  if (header->zstd_version != ZSTD_versionNumber()) {
    return fail(ErrorKind::Other, "image patch: made with zstd " + version_text(header->zstd_version) +
                                      ", this updater has " + version_text(ZSTD_versionNumber()));
  }
  const std::vector<Region> old_regions = scan_image(old_image);
  StreamReader old(old_image, old_regions);
  const auto frames = std::ranges::count_if(old_regions, &Region::frame);
  // The old image is identified only by its frame count and its content size.
  if (static_cast<std::uint64_t>(frames) != header->old_frames || old.size() != header->old_stream) {
    return fail(ErrorKind::ChecksumInvalid, "image patch: made from another image");
  }
  auto table_bytes = read_table(*header);
  if (!table_bytes) return std::unexpected(table_bytes.error());
  Reader table(*table_bytes);
  NewContents contents(in, *header, old);
  Rebuild rebuild(old_image, *header, contents, sink);
  std::uint64_t offset = 0;
  // Each record must cover at least one byte, or this loop would never end; `size - offset` bounds
  // every record.
  while (offset < size) {
    std::uint64_t length = 0;
    if (auto written = rebuild.record(table, offset, size - offset, length); !written) return written;
    if (length == 0) return damaged("empty record");
    offset += length;
  }
  // The last records may be frames still gathered in the batch.
  if (auto flushed = rebuild.flush(); !flushed) return flushed;
  if (!table.empty()) return damaged("table describes more than the image");
  if (!contents.finished() || !in.empty()) return damaged("contents left over");
  return {};
}

}  // namespace quaystep::release
