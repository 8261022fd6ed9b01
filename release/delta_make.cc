#include "release/delta.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "release/atomic_file.h"
#include "release/delta_format.h"
#include "release/image_delta.h"
#include "release/zip_layout.h"

namespace quaystep::release {
namespace {

using namespace delta_format;

constexpr std::size_t kReadChunk = std::size_t{1} << 20;  // packages are read in these
constexpr std::size_t kDeflateChunk = std::size_t{64} << 10;
// The literal stream is headers, the central directory and new entries; a
// big one is mostly compressed data already, where a high level only costs.
constexpr std::size_t kSmallLiteral = std::size_t{16} << 20;
constexpr int kSmallLiteralLevel = 19, kLargeLiteralLevel = 6;
// The literal frame's window and tables: headers and whole entries (mostly
// compressed already) gain little from larger ones, and the rebuild holds
// the window. The tables take 3 MiB beside a patch's.
constexpr int kLiteralWindowLog = 21, kLiteralHashLog = 18, kLiteralChainLog = 19;
// zstd's match tables at level 19 take 80 MiB for large inputs; these
// limits keep them at 6 MiB (4 bytes an entry). Long-distance matching,
// which finds what a patch needs in its reference, has its own table.
constexpr int kMaxHashLog = 19, kMaxChainLog = 20;

// Deflate settings tried when a changed entry has to be recompressed
// exactly as the package writer did: the package writer's (zip's usual
// level, libzip's largest memory level) first, then libzip's default.
constexpr DeflateSettings kDeflateCandidates[] = {{6, 9}, {9, 9}, {9, 8}, {6, 8}};

// ---------------------------------------------------------------------------
// Compression

// A patch frame of `content` against `reference`, or an error when it would
// take `limit` bytes or more (the entry itself would be smaller).
Outcome<std::string> zstd_compress(std::string_view content, std::string_view reference, int level,
                                   std::uint64_t limit) {
  CCtx cctx(ZSTD_createCCtx());
  if (!cctx) return fail(ErrorKind::Other, "out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  const int window_log = window_log_for(reference.size() + content.size());
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
  if (std::max(content.size(), reference.size()) <= kDefaultMaxPatchBytes) {
    // Within the folder's patch cap, memory is what counts.
    limit_tables(cctx.get(), window_log, kMaxHashLog, kMaxChainLog);
  } else {
    // Beyond it (an AppImage), the patch's size: zstd's own tables, which
    // give patches half the size on a 50 MiB image, and one worker thread,
    // whose job-based mode finds markedly smaller patches against a large
    // reference than the single-threaded one (about a tenth). The job
    // mode buffers whole jobs; a library without threads ignores it.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 1);
  }
  ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size());
  const std::size_t capacity = static_cast<std::size_t>(
      std::min<std::uint64_t>(ZSTD_compressBound(content.size()), limit > 0 ? limit - 1 : 0));
  // Left uninitialised, so that only the pages the frame fills are used.
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  const std::size_t n =
      ZSTD_compress2(cctx.get(), buffer.get(), capacity, content.data(), content.size());
  if (ZSTD_isError(n)) return fail(ErrorKind::Other, std::string("zstd: ") + ZSTD_getErrorName(n));
  return std::string(buffer.get(), n);
}

// ---------------------------------------------------------------------------
// Writing

// A package being diffed, read in pieces. `read_at` only asks for ranges
// inside `size`.
struct Package {
  std::uint64_t size = 0;
  ReadAt read_at;
};

// Gives `length` bytes of `package` from `offset` to `use`, a chunk at a
// time, so that a large range never sits in memory whole.
Outcome<void> for_each_chunk(const Package& package, std::uint64_t offset, std::uint64_t length,
                             const std::function<Outcome<void>(std::string_view)>& use) {
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunk));
    auto chunk = package.read_at(offset, n);
    if (!chunk) return std::unexpected(chunk.error());
    if (auto used = use(*chunk); !used) return used;
    offset += n;
    length -= n;
  }
  return {};
}

Outcome<Sha256> sha256_of_package(const Package& package,
                                  const std::function<void(std::uint64_t)>& done) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(ErrorKind::Other, "sha256 unavailable");
  }
  auto hashed =
      for_each_chunk(package, 0, package.size, [&](std::string_view chunk) -> Outcome<void> {
        EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
        done(chunk.size());
        return {};
      });
  if (!hashed) return std::unexpected(hashed.error());
  Sha256 digest;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
    return fail(ErrorKind::Other, "sha256 failed");
  }
  return digest;
}

// An entry's uncompressed content, read and inflated whole. Empty optional
// when it cannot be had.
std::optional<std::string> read_content(const Package& package, const EntryLayout& entry) {
  if (entry.size > kMaxEntryBytes) return std::nullopt;
  if (entry.method == kMethodStored && entry.size != entry.compressed_size) return std::nullopt;
  if (entry.method != kMethodStored && entry.method != kMethodDeflate) return std::nullopt;
  auto data = package.read_at(entry.data_offset, static_cast<std::size_t>(entry.compressed_size));
  if (!data) return std::nullopt;
  if (entry.method == kMethodStored) return std::move(*data);
  std::string content(static_cast<std::size_t>(entry.size), '\0');
  if (!inflate_raw(*data, content)) return std::nullopt;
  return content;
}

// Whether raw deflate of `content` with `s` gives exactly `compressed`,
// compared as it is produced rather than held whole.
bool deflates_to(std::string_view content, DeflateSettings s, std::string_view compressed) {
  z_stream z{};
  if (deflateInit2(&z, s.level, Z_DEFLATED, -MAX_WBITS, s.mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  std::string out(kDeflateChunk, '\0');
  std::size_t in_left = content.size(), matched = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  int status = Z_OK;
  bool same = true;
  while (same && status != Z_STREAM_END) {
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    z.avail_in = in_chunk;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    status = deflate(&z, in_left == in_chunk ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_chunk - z.avail_in;
    const std::size_t produced = out.size() - z.avail_out;
    same = status != Z_STREAM_ERROR && compressed.size() - matched >= produced &&
           std::string_view(out.data(), produced) == compressed.substr(matched, produced);
    matched += produced;
  }
  deflateEnd(&z);
  return same && matched == compressed.size();
}

// The settings that recompress `content` into exactly `compressed`, if any.
std::optional<DeflateSettings> reproducing_settings(std::string_view content,
                                                    std::string_view compressed) {
  for (const DeflateSettings s : kDeflateCandidates) {
    if (deflates_to(content, s, compressed)) return s;
  }
  return std::nullopt;
}

// A temporary file written in order and copied out at the end: operations
// and the literal frame are spooled there so that neither is held whole.
class Spool {
 public:
  // An unnamed file in `dir` (on the output's disk rather than a /tmp that
  // may live in memory); tmpfile(3) when `dir` is empty or lacks O_TMPFILE.
  explicit Spool(const std::filesystem::path& dir) : file_(open_unnamed(dir)) {}
  ~Spool() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }
  std::uint64_t size() const { return size_; }
  void write(std::string_view bytes) {
    if (file_ == nullptr || bytes.empty()) return;
    failed_ = failed_ || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size();
    size_ += bytes.size();
  }
  // Appends everything written so far to `out`.
  Outcome<void> copy_to(std::FILE* out) {
    if (!ok() || std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
      return fail(ErrorKind::Io, spool_error());
    }
    std::string buffer(kReadChunk, '\0');
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file_)) > 0;) {
      if (std::fwrite(buffer.data(), 1, n, out) != n) {
        return fail(ErrorKind::Io, "delta write failed");
      }
    }
    if (std::ferror(file_)) return fail(ErrorKind::Io, spool_error());
    return {};
  }

 private:
  static std::FILE* open_unnamed(const std::filesystem::path& dir) {
    if (!dir.empty()) {
      const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (std::FILE* file = ::fdopen(fd, "w+b")) return file;
        ::close(fd);
      }
    }
    return std::tmpfile();
  }
  static std::string spool_error() { return "temporary file failed: " + std::string(std::strerror(errno)); }
  std::FILE* file_;
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

// The operations and the literal stream, both spooled. Literal bytes are
// compressed as they come, into one zstd frame; consecutive ones make one
// LITERAL op.
class DeltaBuilder {
 public:
  DeltaBuilder(int literal_level, const std::filesystem::path& spool_dir)
      : cctx_(ZSTD_createCCtx()), ops_(spool_dir), literal_frame_(spool_dir) {
    if (!cctx_) return;
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, literal_level);
    limit_tables(cctx_.get(), kLiteralWindowLog, kLiteralHashLog, kLiteralChainLog);
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_windowLog, kLiteralWindowLog);
  }
  Outcome<void> literal(std::string_view bytes, ZSTD_EndDirective mode = ZSTD_e_continue) {
    if (!cctx_) return fail(ErrorKind::Other, "out of memory");
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    std::string out(ZSTD_CStreamOutSize(), '\0');
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx_.get(), &o, &in, mode);
      if (ZSTD_isError(left)) {
        return fail(ErrorKind::Other, std::string("zstd: ") + ZSTD_getErrorName(left));
      }
      literal_frame_.write(std::string_view(out.data(), o.pos));
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) break;
    }
    literal_size_ += bytes.size();
    pending_literal_ += bytes.size();
    return {};
  }
  void copy(std::uint64_t offset, std::uint64_t length) {
    std::string op;
    put_u8(op, kOpCopy);
    put_u64(op, offset);
    put_u64(op, length);
    add_op(op);
  }
  void patch(const std::string& fields, std::string_view frame) {
    add_op(fields);
    ops_.write(frame);
  }
  // Writes the whole delta stream, `header` first, to `out`.
  Outcome<void> finish(std::string header, std::FILE* out) {
    if (auto ended = literal({}, ZSTD_e_end); !ended) return ended;
    flush_literal();
    if (!ops_.ok() || !literal_frame_.ok()) return fail(ErrorKind::Io, "temporary file failed");
    put_u32(header, op_count_);
    if (std::fwrite(header.data(), 1, header.size(), out) != header.size()) {
      return fail(ErrorKind::Io, "delta write failed");
    }
    if (auto copied = ops_.copy_to(out); !copied) return copied;
    std::string sizes;
    put_u64(sizes, literal_size_);
    put_u64(sizes, literal_frame_.size());
    if (std::fwrite(sizes.data(), 1, sizes.size(), out) != sizes.size()) {
      return fail(ErrorKind::Io, "delta write failed");
    }
    return literal_frame_.copy_to(out);
  }

 private:
  void add_op(const std::string& op) {
    flush_literal();
    ops_.write(op);
    ++op_count_;
  }
  void flush_literal() {
    if (pending_literal_ == 0) return;
    std::string op;
    put_u8(op, kOpLiteral);
    put_u64(op, pending_literal_);
    ops_.write(op);
    ++op_count_;
    pending_literal_ = 0;
  }
  CCtx cctx_;
  Spool ops_, literal_frame_;
  std::uint64_t literal_size_ = 0, pending_literal_ = 0;
  std::uint32_t op_count_ = 0;
};

// Adds a PATCH op for `entry` when a patch against `old_entry` is possible,
// within the options' size cap, and smaller than the entry itself. Holds
// both contents and the frame, one entry at a time.
bool try_patch(const Package& base, const EntryLayout& old_entry, const Package& result,
               const EntryLayout& entry, const DeltaOptions& options, DeltaBuilder& builder) {
  if (old_entry.size > options.max_patch_bytes || entry.size > options.max_patch_bytes) return false;
  const auto old_content = read_content(base, old_entry);
  if (!old_content) return false;
  std::string new_content;
  DeflateSettings settings{0, 0};
  {
    auto compressed = result.read_at(entry.data_offset, static_cast<std::size_t>(entry.compressed_size));
    if (!compressed) return false;
    if (entry.method == kMethodStored && entry.size == entry.compressed_size) {
      new_content = std::move(*compressed);
    } else if (entry.method == kMethodDeflate && entry.size <= kMaxEntryBytes) {
      new_content.assign(static_cast<std::size_t>(entry.size), '\0');
      if (!inflate_raw(*compressed, new_content)) return false;
      auto found = reproducing_settings(new_content, *compressed);
      if (!found) return false;
      settings = *found;
    } else {
      return false;
    }
  }
  auto frame = zstd_compress(new_content, *old_content, options.level, entry.compressed_size);
  if (!frame) return false;
  std::string op;
  put_u8(op, kOpPatch);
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
  builder.patch(op, *frame);
  return true;
}

// Whether the result's entry holds the very bytes of the base's: the central
// directories first, then the data itself, compared a chunk at a time (equal
// sizes and CRC do not prove equal compressed bytes).
Outcome<bool> same_data(const Package& base, const EntryLayout& a, const Package& result,
                        const EntryLayout& b) {
  if (a.method != b.method || a.crc32 != b.crc32 || a.size != b.size ||
      a.compressed_size != b.compressed_size) {
    return false;
  }
  std::uint64_t at = 0;
  bool same = true;
  auto compared = for_each_chunk(result, b.data_offset, b.compressed_size,
                                 [&](std::string_view chunk) -> Outcome<void> {
                                   if (!same) return {};
                                   auto old = base.read_at(a.data_offset + at, chunk.size());
                                   if (!old) return std::unexpected(old.error());
                                   same = *old == chunk;
                                   at += chunk.size();
                                   return {};
                                 });
  if (!compared) return std::unexpected(compared.error());
  return same;
}

std::string header_of(std::uint64_t base_size, const Sha256& base_sha, std::uint64_t result_size,
                      const Sha256& result_sha, const std::vector<std::string>& removed) {
  std::string header(kMagic);
  put_u64(header, base_size);
  header.append(reinterpret_cast<const char*>(base_sha.data()), base_sha.size());
  put_u64(header, result_size);
  header.append(reinterpret_cast<const char*>(result_sha.data()), result_sha.size());
  put_u32(header, static_cast<std::uint32_t>(removed.size()));
  for (const std::string& name : removed) {
    put_u16(header, static_cast<std::uint16_t>(name.size()));
    header += name;
  }
  return header;
}

// Whether `name` is an AppImage entry as the updater finds one: a file
// directly under lib/app/ whose name ends in ".AppImage" after at least one
// character of its own.
bool is_appimage_entry(std::string_view name) {
  constexpr std::string_view kDir = "lib/app/", kSuffix = ".AppImage";
  if (!name.starts_with(kDir)) return false;
  const std::string_view file = name.substr(kDir.size());
  return file.size() > kSuffix.size() && file.ends_with(kSuffix) &&
         file.find('/') == std::string_view::npos;
}

// The base entry each result entry is diffed against: the one of the same
// name, else, for a package's one AppImage, the base's one AppImage, since
// its file name often carries the version and so differs in every release.
// Only the maker pairs entries (a PATCH names its base by offset), so older
// updaters apply such deltas as they are.
class BasePairing {
 public:
  BasePairing(const std::vector<EntryLayout>& base, const std::vector<EntryLayout>& result) {
    for (const EntryLayout& e : base) by_name_.emplace(e.name, &e);
    const EntryLayout* base_appimage = only_appimage(base);
    const EntryLayout* result_appimage = only_appimage(result);
    if (base_appimage != nullptr && result_appimage != nullptr &&
        !by_name_.contains(result_appimage->name)) {
      renamed_appimage_ = result_appimage;
      renamed_base_ = base_appimage;
    }
  }
  // Null when `entry` is new.
  const EntryLayout* base_of(const EntryLayout& entry) const {
    if (&entry == renamed_appimage_) return renamed_base_;
    const auto found = by_name_.find(entry.name);
    return found != by_name_.end() ? found->second : nullptr;
  }

 private:
  // Null unless `entries` hold exactly one AppImage entry: with several,
  // which pairs with which is a guess, and they go by name.
  static const EntryLayout* only_appimage(const std::vector<EntryLayout>& entries) {
    const EntryLayout* found = nullptr;
    for (const EntryLayout& e : entries) {
      if (!is_appimage_entry(e.name)) continue;
      if (found != nullptr) return nullptr;
      found = &e;
    }
    return found;
  }
  std::unordered_map<std::string_view, const EntryLayout*> by_name_;
  const EntryLayout* renamed_appimage_ = nullptr;
  const EntryLayout* renamed_base_ = nullptr;
};

// Adds an IMAGE op for a changed AppImage stored on both sides when its
// patch inside the image proves out and is smaller than the image;
// otherwise says why in `note`. Holds both images and the patch.
bool try_image_patch(const Package& base, const EntryLayout& old_entry, const Package& result,
                     const EntryLayout& entry, const DeltaOptions& options, DeltaBuilder& builder,
                     std::string& note) {
  if (!options.image_patch || !is_appimage_entry(entry.name)) return false;
  if (old_entry.method != kMethodStored || entry.method != kMethodStored) {
    note = "the AppImage is compressed in the package";
    return false;
  }
  const auto old_image = read_content(base, old_entry);
  const auto new_image = read_content(result, entry);
  if (!old_image || !new_image) {
    note = "the AppImage cannot be read whole";
    return false;
  }
  auto patch = make_image_delta(*old_image, *new_image);
  if (!patch) {
    note = patch.error().message;
    return false;
  }
  if (patch->size() >= entry.size) {
    note = "its patch is no smaller than the image";
    return false;
  }
  std::string op;
  put_u8(op, kOpImage);
  put_u64(op, old_entry.data_offset);
  put_u64(op, old_entry.size);
  put_u64(op, entry.size);
  put_u32(op, entry.crc32);
  put_u64(op, patch->size());
  builder.patch(op, *patch);
  return true;
}

// The delta from `base` to `result`, written to `out`. Progress counts both
// packages hashed, then the result diffed.
Outcome<void> write_delta_stream(const Package& base, const Package& result, std::FILE* out,
                                 const std::filesystem::path& spool_dir,
                                 const DeltaOptions& options, DeltaStats& s) {
  auto base_entries = read_zip_layout(base.size, base.read_at);
  if (!base_entries) return fail_in("base package: ", base_entries.error());
  auto result_entries = read_zip_layout(result.size, result.read_at);
  if (!result_entries) return fail_in("new package: ", result_entries.error());

  const std::uint64_t total = base.size + 2 * result.size;
  std::uint64_t done = 0;
  auto advance = [&](std::uint64_t bytes) {
    done += bytes;
    if (options.progress) options.progress(done, total);
  };
  auto base_sha = sha256_of_package(base, advance);
  if (!base_sha) return std::unexpected(base_sha.error());
  auto result_sha = sha256_of_package(result, advance);
  if (!result_sha) return std::unexpected(result_sha.error());

  const BasePairing pairing(*base_entries, *result_entries);
  std::unordered_map<std::string_view, const EntryLayout*> result_by_name;
  for (const EntryLayout& e : *result_entries) result_by_name.emplace(e.name, &e);
  for (const EntryLayout& e : *base_entries) {
    if (!result_by_name.contains(e.name)) s.removed.push_back(e.name);
  }
  std::vector<const EntryLayout*> order;
  for (const EntryLayout& e : *result_entries) order.push_back(&e);
  std::ranges::sort(order, {}, &EntryLayout::data_offset);

  // The literal stream is headers, the central directory and new or changed
  // entries; a big one is mostly compressed data already, where a high level
  // only costs. Its size is bounded here by all that is not plainly unchanged.
  std::uint64_t literal_bound = result.size;
  for (const EntryLayout* entry : order) {
    const EntryLayout* old = pairing.base_of(*entry);
    if (old != nullptr && old->compressed_size == entry->compressed_size &&
        old->crc32 == entry->crc32) {
      literal_bound -= entry->compressed_size;
    }
  }
  DeltaBuilder builder(literal_bound <= kSmallLiteral ? kSmallLiteralLevel : kLargeLiteralLevel,
                       spool_dir);
  auto literal = [&](std::uint64_t offset, std::uint64_t length) {
    return for_each_chunk(result, offset, length, [&](std::string_view chunk) {
      return builder.literal(chunk);
    });
  };
  std::uint64_t cursor = 0;
  for (const EntryLayout* entry : order) {
    if (entry->data_offset < cursor) return fail(ErrorKind::Zip, "new package: entries overlap");
    if (auto sent = literal(cursor, entry->data_offset - cursor); !sent) return sent;
    const EntryLayout* old = pairing.base_of(*entry);
    Outcome<bool> unchanged = false;
    if (old != nullptr) unchanged = same_data(base, *old, result, *entry);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (*unchanged) {
      builder.copy(old->data_offset, entry->compressed_size);
      ++s.copied;
    } else if (old != nullptr &&
               try_image_patch(base, *old, result, *entry, options, builder, s.image_note)) {
      ++s.image_patched;
    } else if (old != nullptr && try_patch(base, *old, result, *entry, options, builder)) {
      ++s.patched;
    } else {
      if (auto sent = literal(entry->data_offset, entry->compressed_size); !sent) return sent;
      ++s.whole;
    }
    advance(entry->data_offset + entry->compressed_size - cursor);
    cursor = entry->data_offset + entry->compressed_size;
  }
  if (auto sent = literal(cursor, result.size - cursor); !sent) return sent;
  advance(result.size - cursor);
  return builder.finish(header_of(base.size, *base_sha, result.size, *result_sha, s.removed), out);
}

// A package file opened for reading in pieces.
class PackageFile {
 public:
  static Outcome<PackageFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return fail_file("read", path, error);
    }
    return PackageFile(path, fd, static_cast<std::uint64_t>(st.st_size));
  }
  PackageFile(PackageFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  PackageFile(const PackageFile&) = delete;
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A view for the maker; valid while this object lives.
  Package package() const {
    return {size_, [this](std::uint64_t offset, std::size_t length) -> Outcome<std::string> {
              std::string bytes(length, '\0');
              std::size_t got = 0;
              while (got < length) {
                const ssize_t n = ::pread(fd_, bytes.data() + got, length - got,
                                          static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail_file("read", path_, n < 0 ? errno : EIO);
                got += static_cast<std::size_t>(n);
              }
              return bytes;
            }};
  }

 private:
  PackageFile(std::filesystem::path path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  std::filesystem::path path_;
  int fd_;
  std::uint64_t size_;
};

}  // namespace

Outcome<std::string> make_delta(std::string_view base, std::string_view result,
                                const DeltaOptions& options, DeltaStats* stats) {
  auto in_memory = [](std::string_view bytes) {
    return Package{bytes.size(), [bytes](std::uint64_t offset, std::size_t length) {
                     return Outcome<std::string>(bytes.substr(offset, length));
                   }};
  };
  struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileClose> out(std::tmpfile());
  if (!out) {
    return fail(ErrorKind::Io, "temporary file failed: " + std::string(std::strerror(errno)));
  }
  DeltaStats local;
  auto written = write_delta_stream(in_memory(base), in_memory(result), out.get(), {}, options,
                                    stats != nullptr ? *stats : local);
  if (!written) return std::unexpected(written.error());
  std::string delta;
  const long size = std::ftell(out.get());
  if (size < 0 || std::fseek(out.get(), 0, SEEK_SET) != 0) {
    return fail(ErrorKind::Io, "delta read back failed");
  }
  delta.resize(static_cast<std::size_t>(size));
  if (std::fread(delta.data(), 1, delta.size(), out.get()) != delta.size()) {
    return fail(ErrorKind::Io, "delta read back failed");
  }
  return delta;
}

Outcome<void> write_delta_file(const std::filesystem::path& base,
                               const std::filesystem::path& result,
                               const std::filesystem::path& out, const DeltaOptions& options,
                               DeltaStats* stats) {
  auto base_file = PackageFile::open(base);
  if (!base_file) return std::unexpected(base_file.error());
  auto result_file = PackageFile::open(result);
  if (!result_file) return std::unexpected(result_file.error());
  struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(out.c_str(), "wbe"));
  if (!file) return fail_file("write", out, errno);
  DeltaStats local;
  const std::filesystem::path dir = out.has_parent_path() ? out.parent_path() : ".";
  auto written = write_delta_stream(base_file->package(), result_file->package(), file.get(), dir,
                                    options, stats != nullptr ? *stats : local);
  if (!written) return written;
  if (std::fflush(file.get()) != 0) return fail_file("write", out, errno);
  return {};
}

}  // namespace quaystep::release
