/*
 * Builds and applies binary deltas between two zip packages. make_delta() walks the new package's
 * entries in data order and emits a COPY of identical base bytes or a PATCH for each entry, or
 * passes the raw bytes as literal. A PATCH is a zstd frame using the old entry's content as
 * prefix, plus deflate settings that rebuild the exact compressed bytes. Bytes between entries
 * also become literal. DeltaBuilder merges literals into LITERAL ops whose bytes sit in one zstd
 * frame after the op list. apply_delta() checks the header and every op length before output, then
 * replays ops in order to the sink.
 */
#include "release/delta.h"

#include <openssl/sha.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "release/zip_layout.h"

namespace quaystep::release {
namespace {

// The explicit length keeps the trailing NUL, which a view built from the literal alone would
// drop.
constexpr std::string_view kMagic{"QDELTA2\0", 8};
constexpr std::uint8_t kOpCopy = 0x01, kOpLiteral = 0x02, kOpPatch = 0x03;
// Literal bytes reach the sink at most 1 MiB at a time.
constexpr std::size_t kLiteralChunk = std::size_t{1} << 20;
// The literal stream is headers, the central directory and new entries; a
// big one is mostly compressed data already, where a high level only costs.
constexpr std::size_t kSmallLiteral = std::size_t{16} << 20;
constexpr int kSmallLiteralLevel = 19, kLargeLiteralLevel = 6;
constexpr int kWindowLogMax = 31;  // zstd's largest window: kMaxEntryBytes

// Deflate settings tried when a changed entry has to be recompressed
// exactly as the package writer did: libzip's default (best compression,
// largest memory level) first.
struct DeflateSettings {
  int level;
  int mem_level;
};
// Tried in this order; the first whose output matches byte for byte goes into the PATCH op. If
// none match, the entry is sent whole. Each try costs a full deflate of the entry.
constexpr DeflateSettings kDeflateCandidates[] = {{9, 9}, {9, 8}, {6, 8}, {6, 9}};

// ---------------------------------------------------------------------------
// Byte layout

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// Little-endian, low byte first: put_le(out, 0x0102, 2) appends 0x02 then 0x01.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) { put_le(out, v, 2); }
void put_u32(std::string& out, std::uint32_t v) { put_le(out, v, 4); }
void put_u64(std::string& out, std::uint64_t v) { put_le(out, v, 8); }

// Cursor over the delta; a short read fails and consumes nothing.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  template <class T>
  bool read(T& v) {
    if (data_.size() < sizeof(T)) return false;
    std::uint64_t value = 0;
    // Walks from the highest byte down, shifting left, so the bytes 0x02 0x01 give 0x0102, the
    // inverse of put_le.
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<std::uint8_t>(data_[static_cast<std::size_t>(i)]);
    }
    v = static_cast<T>(value);
    data_.remove_prefix(sizeof(T));
    return true;
  }
  // n is compared as 64 bits before the cast, so a huge length from a damaged delta fails instead
  // of wrapping.
  bool read_bytes(std::uint64_t n, std::string_view& out) {
    if (data_.size() < n) return false;
    out = data_.substr(0, static_cast<std::size_t>(n));
    data_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// ---------------------------------------------------------------------------
// Compression

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Smallest power of two covering bytes, clamped to 2^10..2^31. Example: 3000 → 11 gives 2048 <
// 3000 → 12 gives 4096, so 12.
int window_log_for(std::uint64_t bytes) {
  int log = 10;
  while (log < kWindowLogMax && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

std::expected<std::string, std::string> zstd_compress(std::string_view content,
                                                      std::string_view reference, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return std::unexpected("out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (!reference.empty()) {
    // The window spans reference plus content, so matches anywhere in the prefix stay reachable;
    // the decoder must be given the same prefix.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                           window_log_for(reference.size() + content.size()));
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
    // One worker thread: zstd's job-based mode finds markedly smaller
    // patches against a large reference than its single-threaded one
    // (about a tenth on a 50 MiB image). A library without threads ignores it.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 1);
    ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size());
  }
  // compressBound guarantees room, so a single ZSTD_compress2 call suffices.
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n =
      ZSTD_compress2(cctx.get(), frame.data(), frame.size(), content.data(), content.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

// Decompresses one patch frame into exactly `out.size()` bytes.
std::expected<void, std::string> zstd_patch(std::string_view frame, std::string_view reference,
                                            std::span<char> out) {
  // zstd's unknown and error sentinels are huge values that never equal a size of at most
  // kMaxEntryBytes, so they also fail this test.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != out.size()) return std::unexpected("patch frame has the wrong size");
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected("out of memory");
  // Raised so frames made with windows up to 2^31 still decode.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size());
  const std::size_t n =
      ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
  if (n != out.size()) return std::unexpected("patch frame is short");
  return {};
}

std::uint32_t crc32_of(std::string_view bytes) {
  // crc32() takes a uInt length, so input is fed in 1 GiB pieces.
  uLong crc = crc32(0, nullptr, 0);
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Raw deflate data (no zlib header) inflated to exactly `out.size()` bytes.
bool inflate_raw(std::string_view data, std::span<char> out) {
  z_stream z{};
  // Negative window bits select raw deflate with no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  std::size_t in_left = data.size(), out_left = out.size();
  int status = Z_OK;
  while (status == Z_OK) {
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(out_left, 1u << 30));
    z.avail_in = in_chunk;
    z.avail_out = out_chunk;
    status = inflate(&z, Z_NO_FLUSH);
    in_left -= in_chunk - z.avail_in;
    out_left -= out_chunk - z.avail_out;
    // Stops when no further progress is possible, so output that needs more room than out leaves
    // the loop with a status other than Z_STREAM_END.
    if (status == Z_BUF_ERROR || (status == Z_OK && in_chunk == z.avail_in && out_chunk == z.avail_out)) break;
  }
  inflateEnd(&z);
  // The stream must end and fill out exactly: an entry declared as 100 bytes that inflates to 90
  // leaves out_left at 10 and fails.
  return status == Z_STREAM_END && out_left == 0;
}

std::expected<std::string, std::string> deflate_raw(std::string_view content, DeflateSettings s) {
  z_stream z{};
  if (deflateInit2(&z, s.level, Z_DEFLATED, -MAX_WBITS, s.mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("deflate settings refused");
  }
  // deflateBound sizes the buffer so that the whole stream fits in one pass.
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
    // Z_FINISH is asked for only once the remaining input fits in this call.
    status = deflate(&z, in_left == in_chunk ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_chunk - z.avail_in;
    out_left -= out_chunk - z.avail_out;
    if (status == Z_BUF_ERROR && out_left == 0) break;
  }
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::unexpected("deflate failed");
  out.resize(out.size() - out_left);
  return out;
}

// The uncompressed content of an entry: in place when stored, otherwise
// inflated into `buffer`. Empty optional when it cannot be had.
std::optional<std::string_view> content_of(std::string_view archive, const EntryLayout& entry,
                                           std::string& buffer) {
  const std::string_view data = archive.substr(entry.data_offset, entry.compressed_size);
  // Only stored and deflate entries yield content; any other case makes the caller send the entry
  // whole.
  if (entry.size > kMaxEntryBytes) return std::nullopt;
  if (entry.method == kMethodStored) {
    if (entry.size != entry.compressed_size) return std::nullopt;
    return data;
  }
  if (entry.method != kMethodDeflate) return std::nullopt;
  // Sized to the declared uncompressed size, which inflate_raw must fill exactly.
  buffer.assign(entry.size, '\0');
  if (!inflate_raw(data, buffer)) return std::nullopt;
  return std::string_view(buffer);
}

// ---------------------------------------------------------------------------
// Writing

class DeltaBuilder {
 public:
  // Consecutive literals merge: literal(10 bytes), literal(5 bytes), copy(...) gives LITERAL 15
  // then COPY.
  void literal(std::string_view bytes) {
    if (bytes.empty()) return;
    literal_ += bytes;
    pending_literal_ += bytes.size();
  }
  void copy(std::uint64_t offset, std::uint64_t length) {
    flush_literal();
    put_u8(ops_, kOpCopy);
    put_u64(ops_, offset);
    put_u64(ops_, length);
    ++op_count_;
  }
  // Returns the op buffer so the caller appends the patch fields right after the code byte; that
  // must finish before the next builder call.
  std::string& patch_op() {
    flush_literal();
    put_u8(ops_, kOpPatch);
    ++op_count_;
    return ops_;
  }
  // Appends the op count, the ops, then the raw literal size, the frame size and a frame
  // compressed with no reference.
  std::expected<std::string, std::string> finish(std::string header) {
    flush_literal();
    put_u32(header, op_count_);
    header += ops_;
    // A 10 MiB literal stream gets level 19; a 20 MiB one gets level 6.
    const int level = literal_.size() <= kSmallLiteral ? kSmallLiteralLevel : kLargeLiteralLevel;
    auto frame = zstd_compress(literal_, {}, level);
    if (!frame) return std::unexpected(frame.error());
    put_u64(header, literal_.size());
    put_u64(header, frame->size());
    return header + *frame;
  }

 private:
  void flush_literal() {
    if (pending_literal_ == 0) return;
    put_u8(ops_, kOpLiteral);
    put_u64(ops_, pending_literal_);
    ++op_count_;
    pending_literal_ = 0;
  }
  std::string ops_;
  std::string literal_;
  std::uint64_t pending_literal_ = 0;
  std::uint32_t op_count_ = 0;
};

// The settings that recompress `content` into exactly `compressed`, if any.
std::optional<DeflateSettings> reproducing_settings(std::string_view content,
                                                    std::string_view compressed) {
  for (const DeflateSettings s : kDeflateCandidates) {
    auto again = deflate_raw(content, s);
    if (again && *again == compressed) return s;
  }
  return std::nullopt;
}

// Appends a PATCH op for `entry` when a patch against `old_entry` is
// possible and smaller than the entry itself.
bool try_patch(std::string_view base, const EntryLayout& old_entry, std::string_view result,
               const EntryLayout& entry, const DeltaOptions& options, DeltaBuilder& builder) {
  // The content views may point into these buffers, so the buffers must outlive the compression
  // below.
  std::string old_buffer, new_buffer;
  const auto old_content = content_of(base, old_entry, old_buffer);
  const auto new_content = content_of(result, entry, new_buffer);
  if (!old_content || !new_content) return false;
  const std::string_view compressed = result.substr(entry.data_offset, entry.compressed_size);
  DeflateSettings settings{0, 0};
  // Stored entries need no settings; the {0, 0} written for them is not used when applying.
  if (entry.method == kMethodDeflate) {
    auto found = reproducing_settings(*new_content, compressed);
    if (!found) return false;
    settings = *found;
  }
  auto frame = zstd_compress(*new_content, *old_content, options.level);
  // The patch must be strictly smaller than the entry's compressed bytes: a 1000-byte entry with a
  // 1000-byte frame goes whole.
  if (!frame || frame->size() >= entry.compressed_size) return false;
  // The field order here must match read_op.
  std::string& op = builder.patch_op();
  put_u64(op, old_entry.data_offset);
  put_u64(op, old_entry.compressed_size);
  put_u8(op, static_cast<std::uint8_t>(old_entry.method));
  put_u64(op, old_entry.size);
  put_u8(op, static_cast<std::uint8_t>(entry.method));
  put_u8(op, static_cast<std::uint8_t>(settings.level));
  put_u8(op, static_cast<std::uint8_t>(settings.mem_level));
  put_u64(op, entry.size);
  put_u64(op, entry.compressed_size);
  put_u32(op, entry.crc32);
  put_u64(op, frame->size());
  op += *frame;
  return true;
}

// Compares metadata, then the raw compressed bytes; local headers lie between entries and travel
// in the literal stream.
bool same_data(std::string_view base, const EntryLayout& a, std::string_view result,
               const EntryLayout& b) {
  return a.method == b.method && a.crc32 == b.crc32 && a.size == b.size &&
         a.compressed_size == b.compressed_size &&
         base.substr(a.data_offset, a.compressed_size) ==
             result.substr(b.data_offset, b.compressed_size);
}

// Layout: magic, base size, base SHA-256, result size, result SHA-256, removed count, then a
// 16-bit length and the bytes of each removed name.
std::string header_of(std::string_view base, std::string_view result,
                      const std::vector<std::string>& removed) {
  std::string header(kMagic);
  put_u64(header, base.size());
  const Sha256 base_sha = sha256_of(base);
  header.append(reinterpret_cast<const char*>(base_sha.data()), base_sha.size());
  put_u64(header, result.size());
  const Sha256 result_sha = sha256_of(result);
  header.append(reinterpret_cast<const char*>(result_sha.data()), result_sha.size());
  put_u32(header, static_cast<std::uint32_t>(removed.size()));
  for (const std::string& name : removed) {
    put_u16(header, static_cast<std::uint16_t>(name.size()));
    header += name;
  }
  return header;
}

// ---------------------------------------------------------------------------
// Reading

struct PatchOp {
  // Field meanings follow the order in which try_patch writes them.
  std::uint64_t base_offset = 0, base_compressed_size = 0, base_size = 0;
  std::uint8_t base_method = 0, method = 0, level = 0, mem_level = 0;
  std::uint64_t size = 0, compressed_size = 0;
  std::uint32_t crc32 = 0;
  std::string_view frame;
};

// length is the number of output bytes the op produces; for PATCH it is the recompressed size that
// apply_patch writes.
struct Op {
  std::uint8_t code = 0;
  std::uint64_t offset = 0, length = 0;  // COPY; LITERAL uses length
  PatchOp patch;
};

std::expected<Op, std::string> read_op(Reader& in) {
  Op op;
  if (!in.read(op.code)) return std::unexpected("delta is truncated");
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
      op.length = p.compressed_size;
      break;
    }
    default: return std::unexpected("unknown delta operation " + std::to_string(op.code));
  }
  if (!ok) return std::unexpected("delta is truncated");
  return op;
}

// Streams the literal frame out in order.
class LiteralStream {
 public:
  // One context decodes the whole frame, and consumed_ keeps the input position between calls, so
  // LITERAL ops must be replayed in the order they were written.
  LiteralStream(std::string_view frame, std::uint64_t raw_size)
      : dctx_(ZSTD_createDCtx()), frame_(frame), left_(raw_size) {
    if (dctx_) ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  }
  std::expected<void, std::string> copy_to(std::uint64_t length, const DeltaSink& sink) {
    if (!dctx_) return std::unexpected("out of memory");
    // Checked against the declared raw size before any decoding.
    if (length > left_) return std::unexpected("literal stream is shorter than its uses");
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
          return std::unexpected(std::string("literal stream: ") + ZSTD_getErrorName(status));
        }
        // A call that neither consumes input nor produces output means the frame ran out before
        // the requested length.
        if (in.pos == consumed_ && out.pos == filled) {
          return std::unexpected("literal stream is truncated");
        }
        consumed_ = in.pos;
      }
      if (!sink(buffer)) return std::unexpected("output failed");
      length -= buffer.size();
    }
    return {};
  }

 private:
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  std::string_view frame_;
  std::size_t consumed_ = 0;
  std::uint64_t left_;
};

std::expected<void, std::string> apply_patch(std::string_view base, const PatchOp& p,
                                             const DeltaSink& sink) {
  // Compares the difference instead of offset plus size, so a huge offset cannot wrap past the
  // check.
  if (p.base_offset > base.size() || base.size() - p.base_offset < p.base_compressed_size) {
    return std::unexpected("patch refers outside the base");
  }
  // The 1/256 allowance lets deflate output grow slightly past the content size on incompressible
  // data.
  if (p.base_size > kMaxEntryBytes || p.size > kMaxEntryBytes ||
      p.compressed_size > kMaxEntryBytes + (kMaxEntryBytes >> 8)) {
    return std::unexpected("patched entry is larger than " + std::to_string(kMaxEntryBytes) +
                           " bytes");
  }
  const std::string_view base_data = base.substr(p.base_offset, p.base_compressed_size);
  // Buffers are left uninitialised: every byte is written before use.
  std::unique_ptr<char[]> base_buffer;
  std::string_view reference;
  // A stored base is used in place; a deflated one is inflated into base_buffer first.
  if (p.base_method == kMethodStored && p.base_size == p.base_compressed_size) {
    reference = base_data;
  } else if (p.base_method == kMethodDeflate) {
    base_buffer = std::make_unique_for_overwrite<char[]>(p.base_size);
    const std::span<char> inflated(base_buffer.get(), p.base_size);
    if (!inflate_raw(base_data, inflated)) return std::unexpected("base entry does not inflate");
    reference = std::string_view(inflated.data(), inflated.size());
  } else {
    return std::unexpected("unsupported base entry method");
  }
  if (p.method == kMethodStored && p.size != p.compressed_size) {
    return std::unexpected("stored entry sizes differ");
  }
  if (p.method != kMethodStored && p.method != kMethodDeflate) {
    return std::unexpected("unsupported entry method");
  }
  const auto content_buffer = std::make_unique_for_overwrite<char[]>(p.size);
  const std::string_view content(content_buffer.get(), p.size);
  if (auto patched = zstd_patch(p.frame, reference, {content_buffer.get(), p.size}); !patched) {
    return patched;
  }
  // Frees the inflated base before recompressing, which lowers peak memory.
  base_buffer.reset();  // the reference is no longer needed
  if (crc32_of(content) != p.crc32) return std::unexpected("patched entry fails its CRC");
  if (p.method == kMethodStored) {
    if (!sink(content)) return std::unexpected("output failed");
    return {};
  }
  auto compressed = deflate_raw(content, {p.level, p.mem_level});
  if (!compressed) return std::unexpected(compressed.error());
  // Only the size is compared here.
  if (compressed->size() != p.compressed_size) {
    return std::unexpected("entry recompresses differently here (another zlib?)");
  }
  if (!sink(*compressed)) return std::unexpected("output failed");
  return {};
}

}  // namespace

Sha256 sha256_of(std::string_view bytes) {
  Sha256 digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::expected<std::string, std::string> make_delta(std::string_view base, std::string_view result,
                                                   const DeltaOptions& options,
                                                   DeltaStats* stats) {
  // Both layouts must parse before any op is built.
  auto base_entries = read_zip_layout(base);
  if (!base_entries) return std::unexpected("base package: " + base_entries.error());
  auto result_entries = read_zip_layout(result);
  if (!result_entries) return std::unexpected("new package: " + result_entries.error());

  std::unordered_map<std::string_view, const EntryLayout*> base_by_name;
  for (const EntryLayout& e : *base_entries) base_by_name.emplace(e.name, &e);
  std::vector<const EntryLayout*> order;
  for (const EntryLayout& e : *result_entries) order.push_back(&e);
  // Sorting by data offset lets cursor walk the new package front to back; gaps between entries,
  // such as local headers and the central directory, become literals.
  std::ranges::sort(order, {}, &EntryLayout::data_offset);

  DeltaStats local;
  DeltaStats& s = stats != nullptr ? *stats : local;
  DeltaBuilder builder;
  std::uint64_t cursor = 0;
  for (const EntryLayout* entry : order) {
    if (entry->data_offset < cursor) return std::unexpected("new package: entries overlap");
    builder.literal(result.substr(cursor, entry->data_offset - cursor));
    cursor = entry->data_offset + entry->compressed_size;
    const auto old = base_by_name.find(entry->name);
    // COPY is tried before PATCH, and the entry goes whole when neither applies.
    if (old != base_by_name.end() && same_data(base, *old->second, result, *entry)) {
      builder.copy(old->second->data_offset, entry->compressed_size);
      ++s.copied;
    } else if (old != base_by_name.end() &&
               try_patch(base, *old->second, result, *entry, options, builder)) {
      ++s.patched;
    } else {
      builder.literal(result.substr(entry->data_offset, entry->compressed_size));
      ++s.whole;
    }
  }
  // The bytes after the last entry, such as the central directory, go as literal.
  builder.literal(result.substr(cursor));

  // Removed names are base entries absent from the result, listed in base order.
  std::unordered_map<std::string_view, bool> kept;
  for (const EntryLayout& e : *result_entries) kept.emplace(e.name, true);
  for (const EntryLayout& e : *base_entries) {
    if (!kept.contains(e.name)) s.removed.push_back(e.name);
  }
  return builder.finish(header_of(base, result, s.removed));
}

std::expected<DeltaHeader, std::string> read_delta_header(std::string_view delta) {
  if (delta.size() < kMagic.size() || delta.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected("not a delta (bad magic)");
  }
  Reader in(delta.substr(kMagic.size()));
  DeltaHeader header;
  std::string_view base_sha, result_sha;
  std::uint32_t removed = 0;
  if (!in.read(header.base_size) || !in.read_bytes(32, base_sha) || !in.read(header.result_size) ||
      !in.read_bytes(32, result_sha) || !in.read(removed)) {
    return std::unexpected("delta is truncated");
  }
  std::memcpy(header.base_sha256.data(), base_sha.data(), 32);
  std::memcpy(header.result_sha256.data(), result_sha.data(), 32);
  // A damaged count stops at the first short read, since each name needs at least its two length
  // bytes.
  for (std::uint32_t i = 0; i < removed; ++i) {
    std::uint16_t length = 0;
    std::string_view name;
    if (!in.read(length) || !in.read_bytes(length, name)) return std::unexpected("delta is truncated");
    header.removed.emplace_back(name);
  }
  return header;
}

std::expected<void, std::string> apply_delta(std::string_view base, std::string_view delta,
                                             const DeltaSink& sink) {
  auto header = read_delta_header(delta);
  if (!header) return std::unexpected(header.error());
  if (header->base_size != base.size()) {
    return std::unexpected("delta is for a base of " + std::to_string(header->base_size) +
                           " bytes, not " + std::to_string(base.size()));
  }
  // Skip the fixed header and the removed names to reach the operations.
  std::size_t skip = kMagic.size() + 8 + 32 + 8 + 32 + 4;
  // Each removed name takes two length bytes plus its bytes, mirroring header_of.
  for (const std::string& name : header->removed) skip += 2 + name.size();
  Reader in(delta.substr(skip));
  std::uint32_t op_count = 0;
  if (!in.read(op_count)) return std::unexpected("delta is truncated");
  std::vector<Op> ops;
  std::uint64_t produced = 0;
  // Op lengths are checked before any output; corrupt literal or patch data can still stop after
  // part of the result has reached the sink.
  for (std::uint32_t i = 0; i < op_count; ++i) {
    auto op = read_op(in);
    if (!op) return std::unexpected(op.error());
    // Subtracting keeps the check free of overflow, since produced never exceeds result_size here.
    if (op->length > header->result_size - produced) {
      return std::unexpected("delta produces more than its declared size");
    }
    produced += op->length;
    ops.push_back(*op);
  }
  if (produced != header->result_size) return std::unexpected("delta produces less than its declared size");
  std::uint64_t literal_size = 0, frame_size = 0;
  std::string_view literal_frame;
  if (!in.read(literal_size) || !in.read(frame_size) || !in.read_bytes(frame_size, literal_frame)) {
    return std::unexpected("delta is truncated");
  }
  LiteralStream literal(literal_frame, literal_size);
  for (const Op& op : ops) {
    if (op.code == kOpCopy) {
      // The same wrap-free bounds check as in apply_patch.
      if (op.offset > base.size() || base.size() - op.offset < op.length) {
        return std::unexpected("copy refers outside the base");
      }
      if (!sink(base.substr(op.offset, op.length))) return std::unexpected("output failed");
    } else if (op.code == kOpLiteral) {
      if (auto copied = literal.copy_to(op.length, sink); !copied) return copied;
    } else if (auto patched = apply_patch(base, op.patch, sink); !patched) {
      return patched;
    }
  }
  return {};
}

}  // namespace quaystep::release
