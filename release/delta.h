// release/delta.h
//
// The binary delta between two full packages (docs/delta-format.md). A delta
// rebuilds the exact bytes of the newer package from the older one, so the
// result verifies against the feed's digests:
//   - an entry whose compressed data is unchanged is copied from the base;
//   - a changed entry is a zstd "patch-from" frame of its new content against
//     the content of the base's entry of the same name (long-distance
//     matching, a window covering both), recompressed exactly as the package
//     writer did (the writer proves that it can before choosing this). A
//     package's one AppImage (lib/app/NAME.AppImage) whose name the base
//     lacks is diffed against the base's one AppImage instead, since its
//     file name often carries the version. The operation names its base
//     entry by offset, so this pairing is the maker's alone;
//   - a changed AppImage stored in both packages is, where that proves out,
//     an IMAGE operation: a patch inside its squashfs image
//     (release/image_delta.h), the new image rebuilt block by block;
//   - everything else (headers, the central directory, new entries whole) is
//     one zstd-compressed literal stream;
//   - entries of the base that the result no longer has are listed by name.
//
// Layout, little-endian, unpadded:
//   magic         8 bytes  "QDELTA2\0"
//   base_size     u64, base_sha256   32 bytes   the package it applies to
//   result_size   u64, result_sha256 32 bytes   the package it yields
//   removed       u32 count, then per name: u16 length, bytes
//   ops           u32 count, then per op a one-byte code:
//     0x01 COPY     u64 base_offset, u64 length
//     0x02 LITERAL  u64 length                   next bytes of the literal stream
//     0x03 PATCH    u64 base_offset, u64 base_compressed_size, u8 base_method,
//                   u64 base_size, u8 method, u8 level, u8 mem_level,
//                   u64 size, u64 compressed_size, u32 crc32,
//                   u64 frame_size, frame bytes
//     0x04 IMAGE    u64 base_offset, u64 base_size, u64 size, u32 crc32,
//                   u64 patch_size, patch bytes (both entries stored)
//   literal       u64 raw_size, u64 frame_size, frame bytes (one zstd frame)
// Methods are ZIP's: 0 stored, 8 deflate (raw, with the zlib level and
// memory level given).
//
// Memory bound when applying: every size is checked before anything is
// allocated, against the limits and against what the bytes at hand can
// yield. One changed entry at a time is held: its base content (none for
// a stored base entry, which is read in place from the mapped file), its new
// content, and for a deflated entry its compressed form; so about twice the
// largest changed file. Entries over kMaxEntryBytes (2 GiB, zstd's largest
// window) are refused on both sides; such a file is sent whole.
//
// Memory bound when making: packages are read in pieces, never whole;
// unchanged entries are compared a chunk at a time; operations and the
// literal stream go to temporary files. A changed entry is patched with
// both its contents and the frame in memory, so only while both contents
// are within DeltaOptions::max_patch_bytes; a larger one is sent whole
// through the literal stream.
//
// Safe from any thread. Temporary files are unnamed: in the output's folder
// for write_delta_file, from tmpfile(3) otherwise.
#ifndef RELEASE_DELTA_H_
#define RELEASE_DELTA_H_

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "release/failure.h"

namespace quaystep::release {

inline constexpr std::string_view kDeltaEntryName = "delta.qdelta";
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 31;
// The default patch cap: two 8 MiB contents, the frame and zstd's tables
// stay within about 40 MiB.
inline constexpr std::uint64_t kDefaultMaxPatchBytes = std::uint64_t{8} << 20;

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256_of(std::string_view bytes);

struct DeltaOptions {
  int level = 19;  // zstd level of the patch frames
  // Changed entries whose old or new content is larger are sent whole
  // rather than patched. At most kMaxEntryBytes.
  std::uint64_t max_patch_bytes = kDefaultMaxPatchBytes;
  // A changed AppImage whose image is squashfs with zstd blocks is patched
  // inside its image (release/image_delta.h) where that proves out.
  bool image_patch = true;
  // Called as work is done: both packages hashed, then the result diffed.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress = {};
};

struct DeltaStats {
  std::size_t copied = 0;    // entries copied unchanged
  std::size_t patched = 0;   // changed entries sent as patches
  std::size_t whole = 0;     // new or unreproducible entries sent whole
  std::size_t image_patched = 0;  // AppImages patched inside their image
  // Why a changed AppImage was patched as bytes instead, when it was.
  std::string image_note;
  std::vector<std::string> removed;
};

// The delta from package `base` to package `result`. Fails when either is
// not a ZIP archive this format can describe.
Outcome<std::string> make_delta(std::string_view base, std::string_view result,
                                const DeltaOptions& options = {}, DeltaStats* stats = nullptr);

// The same from package file `base` to package file `result`, written to
// the file `out` (created or truncated; the caller removes it on failure).
// Messages name the file that failed.
Outcome<void> write_delta_file(const std::filesystem::path& base,
                               const std::filesystem::path& result,
                               const std::filesystem::path& out, const DeltaOptions& options = {},
                               DeltaStats* stats = nullptr);

// What a delta says about itself, read from its header alone.
struct DeltaHeader {
  std::uint64_t base_size = 0;
  Sha256 base_sha256{};
  std::uint64_t result_size = 0;
  Sha256 result_sha256{};
  std::vector<std::string> removed;
};
Outcome<DeltaHeader> read_delta_header(std::string_view delta);

// Receives the rebuilt package in order, in pieces; false stops the rebuild
// (the sink keeps its own reason).
using DeltaSink = std::function<bool(std::string_view piece)>;

// Rebuilds the result from `base` (whose SHA256 the caller has checked
// against the header) into `sink`, checking every declared size before use
// and each rebuilt entry's CRC. The result's own size and SHA256 are the
// caller's to check. Messages are short and lowercase.
Outcome<void> apply_delta(std::string_view base, std::string_view delta, const DeltaSink& sink);

}  // namespace quaystep::release

#endif  // RELEASE_DELTA_H_
