/*
 * Rebuilds a newer package from a base and a delta, streaming it to a sink in order. apply_delta
 * reads the header, then parses every operation and totals the bytes they produce before writing
 * anything, so a delta whose sizes disagree with its header is refused early. It then runs the
 * operations in order. COPY slices the base. LITERAL takes the next bytes of one zstd frame, which
 * a single LiteralStream decompresses across all LITERAL ops. PATCH decompresses a frame against
 * the base entry's content and recompresses it. IMAGE hands the base image to apply_image_delta.
 * Each declared size is checked against the base, the limits and the bytes at hand before memory
 * is allocated for it.
 */
#include "release/delta.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "release/delta_format.h"
#include "release/image_delta.h"
#include "release/zip_layout.h"

namespace quaystep::release {
namespace {

using namespace delta_format;

// Largest piece one LITERAL op hands to the sink at a time, so the buffer stays bounded whatever
// the op's length.
constexpr std::size_t kLiteralChunk = std::size_t{1} << 20;

// The delta's bytes say something impossible or inconsistent.
std::unexpected<Failure> damaged(std::string message) {
  // Every format error is InvalidPackage; running out of memory and sink failures use
  // ErrorKind::Other instead.
  return fail(ErrorKind::InvalidPackage, std::move(message));
}

// ---------------------------------------------------------------------------
// Decompression

// The most raw deflate data can expand: a 258-byte match per two bits.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Decompresses one patch frame into exactly `out.size()` bytes.
Outcome<void> zstd_patch(std::string_view frame, std::string_view reference, std::span<char> out) {
  // ZSTD_getFrameContentSize returns a huge sentinel for an unknown or unreadable size, and no
  // size within kMaxEntryBytes equals it, so such a frame is refused here too.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != out.size()) return damaged("patch frame has the wrong size");
  DCtx dctx(ZSTD_createDCtx());
  if (!dctx) return fail(ErrorKind::Other, "out of memory");
  // The reference is the prefix the frame was made against; any other bytes give wrong output or a
  // zstd error.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size());
  const std::size_t n =
      ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return damaged(std::string("zstd: ") + ZSTD_getErrorName(n));
  if (n != out.size()) return damaged("patch frame is short");
  return {};
}

// zlib's crc32 takes a uInt length, so large views are fed in 1 GiB pieces; the result equals one
// pass over the whole.
std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = crc32(0, nullptr, 0);
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Recompresses content with the level and memory level a PATCH op records, so as to reproduce the
// package's own bytes. Settings that zlib refuses mean the op is damaged.
Outcome<std::string> deflate_raw(std::string_view content, DeflateSettings s) {
  z_stream z{};
  if (deflateInit2(&z, s.level, Z_DEFLATED, -MAX_WBITS, s.mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    return damaged("deflate settings refused");
  }
  // deflateBound sizes the output so that finishing cannot run out of room; the loop only splits
  // the work into uInt-sized pieces.
  std::string out(deflateBound(&z, content.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  std::size_t in_left = content.size(), out_left = out.size();
  int status = Z_OK;
  while (status == Z_OK || status == Z_BUF_ERROR) {
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(out_left, 1u << 30));
    z.avail_in = in_chunk;
    z.avail_out = out_chunk;
    // Z_FINISH is passed only once the remaining input fits in this call; earlier pieces use
    // Z_NO_FLUSH.
    status = deflate(&z, in_left == in_chunk ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_chunk - z.avail_in;
    out_left -= out_chunk - z.avail_out;
    // Z_BUF_ERROR means no progress was possible; with the output full the loop stops, and the
    // status check below turns that into a failure.
    if (status == Z_BUF_ERROR && out_left == 0) break;
  }
  deflateEnd(&z);
  if (status != Z_STREAM_END) return damaged("deflate failed");
  // Trims the unused tail of the bound-sized buffer.
  out.resize(out.size() - out_left);
  return out;
}

// ---------------------------------------------------------------------------
// Reading

struct PatchOp {
  std::uint64_t base_offset = 0, base_compressed_size = 0, base_size = 0;
  std::uint8_t base_method = 0, method = 0, level = 0, mem_level = 0;
  std::uint64_t size = 0, compressed_size = 0;
  std::uint32_t crc32 = 0;
  // A view into the delta's bytes, valid only as long as they are.
  std::string_view frame;
};

struct ImageOp {
  std::uint64_t base_offset = 0, base_size = 0;
  std::uint32_t crc32 = 0;
  std::string_view patch;
};

// One parsed operation: only the part matching code is filled. For every code, length is the
// number of bytes the op adds to the result.
struct Op {
  std::uint8_t code = 0;
  std::uint64_t offset = 0, length = 0;  // COPY; LITERAL, PATCH and IMAGE use length
  PatchOp patch;
  ImageOp image;
};

// Every field read fails rather than run past the end, and read_bytes checks a frame or patch
// length against the bytes left before taking a view of them.
Outcome<Op> read_op(Reader& in) {
  Op op;
  if (!in.read(op.code)) return damaged("delta is truncated");
  bool ok = true;
  switch (op.code) {
    case kOpCopy: ok = in.read(op.offset) && in.read(op.length); break;
    case kOpLiteral: ok = in.read(op.length); break;
    case kOpPatch: {
      PatchOp& p = op.patch;
      std::uint64_t frame_size = 0;
      ok = in.read(p.base_offset) && in.read(p.base_compressed_size) && in.read(p.base_method) &&
           in.read(p.base_size) && in.read(p.method) && in.read(p.level) &&
           in.read(p.mem_level) && in.read(p.size) && in.read(p.compressed_size) &&
           in.read(p.crc32) && in.read(frame_size) && in.read_bytes(frame_size, p.frame);
      // A PATCH emits the entry's compressed bytes, so compressed_size is its contribution to the
      // result.
      op.length = p.compressed_size;
      break;
    }
    case kOpImage: {
      ImageOp& m = op.image;
      std::uint64_t patch_size = 0;
      // The third IMAGE field, the new image's size, becomes the op's length.
      ok = in.read(m.base_offset) && in.read(m.base_size) && in.read(op.length) &&
           in.read(m.crc32) && in.read(patch_size) && in.read_bytes(patch_size, m.patch);
      break;
    }
    default:
      return damaged("unknown delta operation " + std::to_string(op.code));
  }
  if (!ok) return damaged("delta is truncated");
  return op;
}

// Streams the literal frame out in order.
class LiteralStream {
 public:
  // A failed context creation is reported by the first copy_to rather than here.
  LiteralStream(std::string_view frame, std::uint64_t raw_size)
      : dctx_(ZSTD_createDCtx()), frame_(frame), left_(raw_size) {
    if (dctx_) ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  }
  // Calls must follow the order of the LITERAL ops, because each call resumes the frame at
  // consumed_. left_ refuses uses that together exceed the declared raw size before anything is
  // decompressed.
  Outcome<void> copy_to(std::uint64_t length, const DeltaSink& sink) {
    if (!dctx_) return fail(ErrorKind::Other, "out of memory");
    if (length > left_) return damaged("literal stream is shorter than its uses");
    left_ -= length;
    std::string buffer;
    while (length > 0) {
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kLiteralChunk)));
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      while (out.pos < out.size) {
        ZSTD_inBuffer in{frame_.data(), frame_.size(), consumed_};
        const std::size_t filled = out.pos;
        const std::size_t status = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(status)) {
          return damaged(std::string("literal stream: ") + ZSTD_getErrorName(status));
        }
        // When no input was taken and no output was made, the frame ended before this piece was
        // full; without this check the loop would spin forever.
        if (in.pos == consumed_ && out.pos == filled) {
          return damaged("literal stream is truncated");
        }
        consumed_ = in.pos;
      }
      // Each piece goes out as soon as it is full, so at most kLiteralChunk bytes are held.
      if (!sink(buffer)) return fail(ErrorKind::Other, "output failed");
      length -= buffer.size();
    }
    return {};
  }

 private:
  DCtx dctx_;
  std::string_view frame_;
  std::size_t consumed_ = 0;
  std::uint64_t left_;
};

// The checks come first so that nothing is allocated until the base range, the 2 GiB limits and
// the yield of both base data and frame have passed. At most the inflated base, the new content
// and its recompressed form are held.
Outcome<void> apply_patch(std::string_view base, const PatchOp& p, const DeltaSink& sink) {
  if (p.base_offset > base.size() || base.size() - p.base_offset < p.base_compressed_size) {
    return damaged("patch refers outside the base");
  }
  if (p.base_size > kMaxEntryBytes || p.size > kMaxEntryBytes ||
      p.compressed_size > kMaxEntryBytes + (kMaxEntryBytes >> 8)) {
    // The compressed limit is 2^31 plus 2^31 >> 8, that is 2 GiB and 8 MiB, which admits deflate
    // data a little larger than the 2 GiB content limit.
    return damaged("patched entry is larger than " + std::to_string(kMaxEntryBytes) + " bytes");
  }
  // Sizes the bytes at hand cannot yield are refused before memory is
  // reserved for them.
  if (p.base_method == kMethodDeflate && p.base_size / kMaxDeflateRatio > p.base_compressed_size) {
    // For example, 10 compressed bytes can inflate to at most 10320; a declared size of 20000
    // gives 20000 / 1032 = 19 > 10 and is refused.
    return damaged("base entry cannot inflate to its declared size");
  }
  // For example, a 30-byte frame passes for sizes up to 1441791 bytes, since 1441791 / 131072 = 10
  // <= 30 / 3.
  if (!frame_can_yield(p.frame.size(), p.size)) {
    return damaged("patch frame cannot yield its declared size");
  }
  const std::string_view base_data = base.substr(p.base_offset, p.base_compressed_size);
  // Buffers are left uninitialised: every byte is written before use.
  std::unique_ptr<char[]> base_buffer;
  std::string_view reference;
  // A stored base entry serves as the reference in place, without a copy. A stored entry whose two
  // sizes differ falls to the last branch and is refused.
  if (p.base_method == kMethodStored && p.base_size == p.base_compressed_size) {
    reference = base_data;
  } else if (p.base_method == kMethodDeflate) {
    base_buffer = std::make_unique_for_overwrite<char[]>(p.base_size);
    const std::span<char> inflated(base_buffer.get(), p.base_size);
    // inflate_raw fails unless the data inflates to exactly base_size bytes.
    if (!inflate_raw(base_data, inflated)) return damaged("base entry does not inflate");
    reference = std::string_view(inflated.data(), inflated.size());
  } else {
    return damaged("unsupported base entry method");
  }
  if (p.method == kMethodStored && p.size != p.compressed_size) {
    return damaged("stored entry sizes differ");
  }
  if (p.method != kMethodStored && p.method != kMethodDeflate) {
    return damaged("unsupported entry method");
  }
  const auto content_buffer = std::make_unique_for_overwrite<char[]>(p.size);
  const std::string_view content(content_buffer.get(), p.size);
  if (auto patched = zstd_patch(p.frame, reference, {content_buffer.get(), p.size}); !patched) {
    return patched;
  }
  // Frees the inflated base before recompressing, so it is never held together with the deflate
  // output.
  base_buffer.reset();  // the reference is no longer needed
  // The CRC is of the uncompressed content, as the ZIP entry records it, and is checked before any
  // byte of the entry reaches the sink.
  if (crc32_of(content) != p.crc32) return damaged("patched entry fails its CRC");
  if (p.method == kMethodStored) {
    if (!sink(content)) return fail(ErrorKind::Other, "output failed");
    return {};
  }
  auto compressed = deflate_raw(content, {p.level, p.mem_level});
  if (!compressed) return std::unexpected(compressed.error());
  // Only the length is compared here; the bytes themselves are covered by the result's SHA256,
  // which the header leaves to the caller.
  if (compressed->size() != p.compressed_size) {
    return fail(ErrorKind::Other, "entry recompresses differently here (another zlib?)");
  }
  if (!sink(*compressed)) return fail(ErrorKind::Other, "output failed");
  return {};
}

// Rebuilds an AppImage from the base's and its patch, checking its CRC.
Outcome<void> apply_image(std::string_view base, const Op& op, const DeltaSink& sink) {
  const ImageOp& m = op.image;
  if (m.base_offset > base.size() || base.size() - m.base_offset < m.base_size) {
    return damaged("image patch refers outside the base");
  }
  // The CRC accumulates as pieces pass to the sink, so a mismatch is found only after the whole
  // image has been written out.
  uLong crc = crc32(0, nullptr, 0);
  // op.length is the size of the new image that apply_image_delta must produce.
  auto rebuilt = apply_image_delta(base.substr(m.base_offset, m.base_size), m.patch, op.length,
                                   [&](std::string_view piece) {
                                     crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()),
                                                   piece.size());
                                     return sink(piece);
                                   });
  if (!rebuilt) return rebuilt;
  if (static_cast<std::uint32_t>(crc) != m.crc32) return damaged("patched image fails its CRC");
  return {};
}

}  // namespace

// Reads only the fixed fields and the removed names, leaving the operations to apply_delta. A
// removed count larger than the names present fails as truncation.
Outcome<DeltaHeader> read_delta_header(std::string_view delta) {
  if (delta.size() < kMagic.size() || delta.substr(0, kMagic.size()) != kMagic) {
    return damaged("not a delta (bad magic)");
  }
  Reader in(delta.substr(kMagic.size()));
  DeltaHeader header;
  std::string_view base_sha, result_sha;
  std::uint32_t removed = 0;
  if (!in.read(header.base_size) || !in.read_bytes(32, base_sha) || !in.read(header.result_size) ||
      !in.read_bytes(32, result_sha) || !in.read(removed)) {
    return damaged("delta is truncated");
  }
  // read_bytes has already shown that 32 bytes are there.
  std::memcpy(header.base_sha256.data(), base_sha.data(), 32);
  std::memcpy(header.result_sha256.data(), result_sha.data(), 32);
  for (std::uint32_t i = 0; i < removed; ++i) {
    std::uint16_t length = 0;
    std::string_view name;
    if (!in.read(length) || !in.read_bytes(length, name)) return damaged("delta is truncated");
    header.removed.emplace_back(name);
  }
  return header;
}

// Only the base's size is compared with the header here; checking its SHA256 beforehand is the
// caller's job.
Outcome<void> apply_delta(std::string_view base, std::string_view delta, const DeltaSink& sink) {
  auto header = read_delta_header(delta);
  if (!header) return std::unexpected(header.error());
  if (header->base_size != base.size()) {
    return fail(ErrorKind::ChecksumInvalid, "delta is for a base of " +
                                                std::to_string(header->base_size) + " bytes, not " +
                                                std::to_string(base.size()));
  }
  // Skip the fixed header and the removed names to reach the operations.
  std::size_t skip = kMagic.size() + 8 + 32 + 8 + 32 + 4;
  // The fixed part is 8 magic + 8 + 32 + 8 + 32 + 4 = 92 bytes, and each removed name adds its
  // 2-byte length. With one removed 5-byte name, the operations start at byte 99.
  for (const std::string& name : header->removed) skip += 2 + name.size();
  Reader in(delta.substr(skip));
  std::uint32_t op_count = 0;
  if (!in.read(op_count)) return damaged("delta is truncated");
  std::vector<Op> ops;
  std::uint64_t produced = 0;
  // All ops are parsed before any runs, so an inconsistent delta fails before the sink sees a
  // byte.
  for (std::uint32_t i = 0; i < op_count; ++i) {
    auto op = read_op(in);
    if (!op) return std::unexpected(op.error());
    // Comparing against what is left, rather than adding first, keeps produced from overflowing;
    // produced never exceeds result_size, so the subtraction cannot wrap.
    if (op->length > header->result_size - produced) {
      return damaged("delta produces more than its declared size");
    }
    produced += op->length;
    ops.push_back(*op);
  }
  if (produced != header->result_size) return damaged("delta produces less than its declared size");
  std::uint64_t literal_size = 0, frame_size = 0;
  std::string_view literal_frame;
  if (!in.read(literal_size) || !in.read(frame_size) || !in.read_bytes(frame_size, literal_frame)) {
    return damaged("delta is truncated");
  }
  // One stream serves all LITERAL ops, each reading the next stretch of the single frame.
  LiteralStream literal(literal_frame, literal_size);
  for (const Op& op : ops) {
    if (op.code == kOpCopy) {
      if (op.offset > base.size() || base.size() - op.offset < op.length) {
        return damaged("copy refers outside the base");
      }
      if (!sink(base.substr(op.offset, op.length))) return fail(ErrorKind::Other, "output failed");
    } else if (op.code == kOpLiteral) {
      if (auto copied = literal.copy_to(op.length, sink); !copied) return copied;
    } else if (op.code == kOpImage) {
      if (auto rebuilt = apply_image(base, op, sink); !rebuilt) return rebuilt;
    } else if (auto patched = apply_patch(base, op.patch, sink); !patched) {
      return patched;
    }
  }
  return {};
}

}  // namespace quaystep::release
