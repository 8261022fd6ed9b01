#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "release/delta_format.h"
#include "release/image_delta.h"
#include "release/image_frames.h"

namespace quaystep::release {
namespace {

using namespace image_frames;
using namespace delta_format;

// New contents are patched this much at a time, each segment against at
// most kReferenceBudget of the old contents, chosen in kPage pieces.
constexpr std::uint64_t kSegment = std::uint64_t{4} << 20;
constexpr std::uint64_t kReferenceBudget = std::uint64_t{16} << 20;
constexpr std::uint64_t kPage = std::uint64_t{64} << 10;
// Raw stretches are compared with the old image's bytes at the same place
// in pieces of this size; equal pieces are copied.
constexpr std::uint64_t kRawPiece = std::uint64_t{64} << 10;
// The patch frames' match tables: 12 MiB rather than the 80 MiB level 19
// would take; a segment and its reference are small enough for them.
constexpr int kHashLog = 20, kChainLog = 21;
// The patch level of segments that are mostly new content.
constexpr int kNewContentLevel = 19;
// mksquashfs's zstd level unless told otherwise: tried first.
constexpr int kSquashfsLevel = 15;

// ---------------------------------------------------------------------------
// Where the new contents resemble the old: content-defined anchors, points
// where a rolling hash of the last 64 bytes has its top bits clear (about
// one in 512 bytes, at least 64 apart), keyed by that hash. An anchor of
// the new contents found among the old ones marks the old stretch around
// it as worth referencing.

constexpr int kAnchorBits = 9;
constexpr std::size_t kAnchorGap = 64;

constexpr std::array<std::uint64_t, 256> kGear = [] {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t x = 0;
  for (std::uint64_t& v : table) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return table;
}();

class AnchorFinder {
 public:
  // Calls found(key, position) for each anchor in `bytes`, which continue
  // the contents at `offset`.
  template <class Found>
  void feed(std::string_view bytes, std::uint64_t offset, Found&& found) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      hash_ = (hash_ << 1) + kGear[static_cast<std::uint8_t>(bytes[i])];
      if (++since_ >= kAnchorGap && (hash_ >> (64 - kAnchorBits)) == 0) {
        found(hash_, offset + i + 1);
        since_ = 0;
      }
    }
  }

 private:
  std::uint64_t hash_ = 0;
  std::size_t since_ = 0;
};

// The old contents' anchors, sorted by key, the first of each key kept.
using AnchorIndex = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Outcome<AnchorIndex> index_anchors(StreamReader& old) {
  AnchorIndex index;
  AnchorFinder finder;
  std::string chunk(kPage, '\0');
  for (std::uint64_t at = 0; at < old.size(); at += chunk.size()) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPage, old.size() - at)));
    if (!old.read(at, chunk)) return fail(ErrorKind::Other, "old image does not decompress");
    finder.feed(chunk, at, [&](std::uint64_t key, std::uint64_t position) {
      index.emplace_back(key, position);
    });
  }
  std::ranges::sort(index);
  const auto dup = std::ranges::unique(index, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
  index.erase(dup.begin(), dup.end());
  return index;
}

// The stretches of the old contents to patch `segment` against, in order,
// at most kReferenceBudget in all: the pages its anchors point into, most
// pointed-to first, then their neighbours while room is left.
std::vector<std::pair<std::uint64_t, std::uint64_t>> reference_for(std::string_view segment,
                                                                    const AnchorIndex& index,
                                                                    std::uint64_t old_size) {
  std::unordered_map<std::uint64_t, std::uint32_t> votes;
  AnchorFinder finder;
  finder.feed(segment, 0, [&](std::uint64_t key, std::uint64_t) {
    const auto it = std::ranges::lower_bound(index, key, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
    if (it != index.end() && it->first == key) ++votes[(it->second - 1) / kPage];
  });
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ranked(votes.begin(), votes.end());
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  const std::size_t budget = kReferenceBudget / kPage;
  const std::uint64_t pages = (old_size + kPage - 1) / kPage;
  std::vector<std::uint64_t> chosen;
  for (const auto& [page, count] : ranked) {
    if (chosen.size() == budget) break;
    chosen.push_back(page);
  }
  for (std::size_t i = 0, n = chosen.size(); i < n; ++i) {
    // page - 1 of page 0 wraps past the last page and is left out.
    for (const std::uint64_t near : {chosen[i] - 1, chosen[i] + 1}) {
      if (chosen.size() < budget && near < pages && votes.try_emplace(near, 0).second) {
        chosen.push_back(near);
      }
    }
  }
  std::ranges::sort(chosen);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const std::uint64_t page : chosen) {
    const std::uint64_t from = page * kPage, to = std::min(from + kPage, old_size);
    if (!ranges.empty() && ranges.back().first + ranges.back().second == from) {
      ranges.back().second += to - from;
    } else {
      ranges.emplace_back(from, to - from);
    }
  }
  return ranges;
}

// ---------------------------------------------------------------------------
// The plan: how each stretch of the new image is had.

struct Piece {
  std::uint64_t kind = kRecordRaw;
  std::uint64_t offset = 0, length = 0;  // in the new image
  std::uint64_t old_offset = 0;          // a copy's source
  std::uint64_t content = 0;             // a frame's content size
};

// Checks whether the updater's compression of a frame's content gives the
// frame back exactly; one per thread.
class Recompressor {
 public:
  Recompressor()
      : dctx_(ZSTD_createDCtx()),
        cctx_(ZSTD_createCCtx()),
        content_(kMaxFrameContent, '\0'),
        compressed_(ZSTD_compressBound(kMaxFrameContent), '\0') {}
  bool reproduces(std::string_view frame, std::uint64_t content, int level) {
    const std::span<char> out(content_.data(), static_cast<std::size_t>(content));
    if (!dctx_ || !cctx_ || !decompress_exact(dctx_.get(), frame, out)) return false;
    const std::size_t n = ZSTD_compressCCtx(cctx_.get(), compressed_.data(), compressed_.size(),
                                            out.data(), out.size(), level);
    return !ZSTD_isError(n) && std::string_view(compressed_.data(), n) == frame;
  }

 private:
  DCtx dctx_;
  CCtx cctx_;
  std::string content_, compressed_;
};

// The levels tried on the first changed frame, mksquashfs's first.
std::vector<int> levels_to_try() {
  std::vector<int> levels{kSquashfsLevel};
  for (int level = 1; level <= ZSTD_maxCLevel(); ++level) {
    if (level != kSquashfsLevel) levels.push_back(level);
  }
  return levels;
}

class Planner {
 public:
  Planner(std::string_view old_image, std::string_view new_image, ImageDeltaStats& stats)
      : old_(old_image), new_(new_image), stats_(stats) {}

  std::vector<Piece> plan(const std::vector<Region>& old_regions,
                          const std::vector<Region>& new_regions) {
    std::unordered_map<std::string_view, std::uint64_t> old_frames;
    for (const Region& r : old_regions) {
      if (r.frame) old_frames.try_emplace(old_.substr(r.offset, r.length), r.offset);
    }
    std::vector<const Region*> changed;
    for (const Region& r : new_regions) {
      if (r.frame && !old_frames.contains(bytes_of(r))) changed.push_back(&r);
    }
    const std::vector<char> rebuilds = check_rebuilds(changed);
    std::size_t next_changed = 0;
    for (const Region& r : new_regions) {
      if (!r.frame) {
        raw_stretch(r);
      } else if (const auto found = old_frames.find(bytes_of(r)); found != old_frames.end()) {
        copy(r.offset, found->second, r.length);
        ++stats_.copied;
      } else if (rebuilds[next_changed++] != 0) {
        pieces_.push_back({kRecordFrame, r.offset, r.length, 0, r.stream_length});
        ++stats_.rebuilt;
      } else {
        raw(r.offset, r.length);
        ++stats_.raw;
      }
    }
    return std::move(pieces_);
  }
  int level() const { return level_ > 0 ? level_ : 0; }

 private:
  std::string_view bytes_of(const Region& r) const { return new_.substr(r.offset, r.length); }

  // Which changed frames the updater can compress back: the level is found
  // on the largest (a small block may come out the same at several levels),
  // the rest are checked at it on a few threads (this is most of the
  // making's work).
  std::vector<char> check_rebuilds(const std::vector<const Region*>& changed) {
    std::vector<char> rebuilds(changed.size(), 0);
    if (changed.empty()) return rebuilds;
    const auto largest = static_cast<std::size_t>(
        std::ranges::max_element(changed, {}, &Region::stream_length) - changed.begin());
    Recompressor first;
    for (int level : levels_to_try()) {
      if (first.reproduces(bytes_of(*changed[largest]), changed[largest]->stream_length, level)) {
        level_ = level;
        break;
      }
    }
    if (level_ == 0) {
      level_ = -1;
      return rebuilds;
    }
    rebuilds[largest] = 1;
    std::atomic<std::size_t> next{0};
    share_work(thread_count(), [&](unsigned) {
      Recompressor recompressor;
      for (std::size_t i; (i = next++) < changed.size();) {
        if (i == largest) continue;
        rebuilds[i] = recompressor.reproduces(bytes_of(*changed[i]), changed[i]->stream_length, level_);
      }
    });
    return rebuilds;
  }

  // Copied where the old image holds the same bytes at the same place.
  void raw_stretch(const Region& r) {
    ++stats_.raw;
    for (std::uint64_t at = r.offset, end = r.offset + r.length; at < end;) {
      const std::uint64_t n = std::min(kRawPiece, end - at);
      if (at + n <= old_.size() && old_.substr(at, n) == new_.substr(at, n)) {
        copy(at, at, n);
      } else {
        raw(at, n);
      }
      at += n;
    }
  }
  void copy(std::uint64_t offset, std::uint64_t old_offset, std::uint64_t length) {
    if (!pieces_.empty()) {
      Piece& last = pieces_.back();
      if (last.kind == kRecordCopy && last.offset + last.length == offset &&
          last.old_offset + last.length == old_offset) {
        last.length += length;
        return;
      }
    }
    pieces_.push_back({kRecordCopy, offset, length, old_offset, 0});
  }
  void raw(std::uint64_t offset, std::uint64_t length) {
    if (!pieces_.empty() && pieces_.back().kind == kRecordRaw &&
        pieces_.back().offset + pieces_.back().length == offset) {
      pieces_.back().length += length;
      return;
    }
    pieces_.push_back({kRecordRaw, offset, length, 0, 0});
  }

  std::string_view old_, new_;
  ImageDeltaStats& stats_;
  std::vector<Piece> pieces_;
  int level_ = 0;  // 0: not yet known; -1: none reproduces
};

// Gives the new contents (the plan's raw and frame pieces, decompressed)
// in order, a segment at a time.
class ContentCursor {
 public:
  ContentCursor(std::string_view new_image, const std::vector<Piece>& pieces)
      : new_(new_image), pieces_(pieces), dctx_(ZSTD_createDCtx()), frame_(kMaxFrameContent, '\0') {}

  // Fills up to `out.size()` bytes; fewer only at the end.
  Outcome<std::size_t> fill(std::span<char> out) {
    std::size_t filled = 0;
    while (filled < out.size() && next_ < pieces_.size()) {
      const Piece& p = pieces_[next_];
      if (p.kind == kRecordCopy) {
        ++next_;
        continue;
      }
      const std::uint64_t size = p.kind == kRecordFrame ? p.content : p.length;
      if (at_ == 0 && p.kind == kRecordFrame &&
          !decompress_exact(dctx_.get(), new_.substr(p.offset, p.length),
                            {frame_.data(), static_cast<std::size_t>(p.content)})) {
        return fail(ErrorKind::Other, "new image does not decompress");
      }
      const char* from = p.kind == kRecordFrame ? frame_.data() : new_.data() + p.offset;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at_, out.size() - filled));
      std::memcpy(out.data() + filled, from + at_, n);
      filled += n;
      at_ += n;
      if (at_ == size) {
        at_ = 0;
        ++next_;
      }
    }
    return filled;
  }

 private:
  std::string_view new_;
  const std::vector<Piece>& pieces_;
  DCtx dctx_;
  std::string frame_;
  std::size_t next_ = 0;
  std::uint64_t at_ = 0;
};

std::string table_of(const std::vector<Piece>& pieces) {
  std::string table;
  for (const Piece& p : pieces) {
    put_varint(table, p.kind);
    if (p.kind == kRecordCopy) {
      put_varint(table, zigzag(static_cast<std::int64_t>(p.old_offset - p.offset)));
      put_varint(table, p.length);
    } else if (p.kind == kRecordRaw) {
      put_varint(table, p.length);
    } else {
      put_varint(table, p.content);
      put_varint(table, p.length);
    }
  }
  return table;
}

Outcome<std::string> compress(std::string_view content, std::string_view reference, int level) {
  CCtx cctx(ZSTD_createCCtx());
  if (!cctx) return fail(ErrorKind::Other, "out of memory");
  const int window_log = window_log_for(reference.size() + content.size());
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
  limit_tables(cctx.get(), window_log, kHashLog, kChainLog);
  // Long matches (code that did not change between edits) are found by
  // long-distance matching at a fraction of what level 19's search costs.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
  if (!reference.empty()) ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size());
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n =
      ZSTD_compress2(cctx.get(), frame.data(), frame.size(), content.data(), content.size());
  if (ZSTD_isError(n)) return fail(ErrorKind::Other, std::string("zstd: ") + ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

// Appends every segment of the new contents, each patched against its
// reference, to `out`; returns how many.
Outcome<std::uint32_t> write_segments(std::string_view new_image, const std::vector<Piece>& pieces,
                                      StreamReader& old, int level, std::string& out) {
  auto index = index_anchors(old);
  if (!index) return std::unexpected(index.error());
  ContentCursor cursor(new_image, pieces);
  std::string segment(kSegment, '\0'), reference;
  std::uint32_t count = 0;
  for (;;) {
    auto filled = cursor.fill(segment);
    if (!filled) return std::unexpected(filled.error());
    if (*filled == 0) return count;
    const std::string_view content(segment.data(), *filled);
    const auto ranges = reference_for(content, *index, old.size());
    put_varint(out, content.size());
    put_varint(out, ranges.size());
    std::uint64_t end = 0, total = 0;
    for (const auto& [offset, size] : ranges) {
      put_varint(out, offset - end);
      put_varint(out, size);
      end = offset + size;
      total += size;
    }
    reference.resize(static_cast<std::size_t>(total));
    std::uint64_t at = 0;
    for (const auto& [offset, size] : ranges) {
      if (!old.read(offset, {reference.data() + at, static_cast<std::size_t>(size)})) {
        return fail(ErrorKind::Other, "old image does not decompress");
      }
      at += size;
    }
    // Content with little to match in the old (new files) is worth level
    // 19's slower search; the rest is mostly matches, which long-distance
    // matching finds at any level.
    const int segment_level = reference.size() * 4 < content.size() ? kNewContentLevel : level;
    auto frame = compress(content, reference, segment_level);
    if (!frame) return std::unexpected(frame.error());
    put_varint(out, frame->size());
    out += *frame;
    ++count;
  }
}

}  // namespace

Outcome<std::string> make_image_delta(std::string_view old_image, std::string_view new_image,
                                      const ImageDeltaOptions& options, ImageDeltaStats* stats) {
  ImageDeltaStats local;
  ImageDeltaStats& s = stats != nullptr ? *stats : local;
  s = {};
  const std::vector<Region> old_regions = scan_image(old_image);
  const std::vector<Region> new_regions = scan_image(new_image);
  if (std::ranges::none_of(new_regions, &Region::frame)) {
    return fail(ErrorKind::Other, "the new image has no zstd blocks");
  }
  Planner planner(old_image, new_image, s);
  const std::vector<Piece> pieces = planner.plan(old_regions, new_regions);
  s.block_level = planner.level();
  for (const Piece& p : pieces) s.stream += p.kind == kRecordFrame ? p.content : p.kind == kRecordRaw ? p.length : 0;

  StreamReader old(old_image, old_regions);
  const std::string table = table_of(pieces);
  auto table_frame = compress(table, {}, 19);
  if (!table_frame) return std::unexpected(table_frame.error());
  std::string patch(kPatchMagic);
  put_u32(patch, ZSTD_versionNumber());
  put_u8(patch, static_cast<std::uint8_t>(s.block_level));
  put_u32(patch, static_cast<std::uint32_t>(std::ranges::count_if(old_regions, &Region::frame)));
  put_u64(patch, old.size());
  put_u64(patch, table.size());
  put_u64(patch, table_frame->size());
  patch += *table_frame;
  put_u64(patch, s.stream);
  std::string segments;
  auto count = write_segments(new_image, pieces, old, options.level, segments);
  if (!count) return std::unexpected(count.error());
  put_u32(patch, *count);
  patch += segments;

  // The proof: the updater's rebuild, compared as it comes.
  std::uint64_t at = 0;
  auto rebuilt = apply_image_delta(old_image, patch, new_image.size(), [&](std::string_view piece) {
    if (piece != new_image.substr(at, piece.size())) return false;
    at += piece.size();
    return true;
  });
  if (!rebuilt || at != new_image.size()) {
    return fail(ErrorKind::Other, "the image does not rebuild from its patch" +
                                      (rebuilt ? std::string() : ": " + rebuilt.error().message));
  }
  return patch;
}

}  // namespace quaystep::release
