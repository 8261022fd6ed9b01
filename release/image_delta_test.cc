/*
 * Tests the image patch by building miniature squashfs-like images from a raw head and zstd or
 * stored blocks. It diffs an old and a new image with make_image_delta, rebuilds through
 * apply_image_delta, and compares the bytes, the stats and the patch size. A damage fixture
 * truncates and bit-flips one patch to check that rebuilds fail or keep the declared size, and
 * checks the text of the two refusals. When mksquashfs is on PATH, real images built with
 * kImageBuildParameters are diffed directly and also inside a zip handed to make_delta.
 */
#include "release/image_delta.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "format/appimage_layout.h"
#include "release/zip_writer.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::release {
namespace {

namespace fs = std::filesystem;

using testing::incompressible_bytes;
using testing::program_bytes;

// An image as squashfs lays one out, in miniature: a raw header, then
// blocks, each a zstd frame of its own (or stored, when given as noise),
// some behind a two-byte header as metadata blocks are.
struct Block {
  std::string content;
  int level = 15;          // 0: stored raw
  bool checksum = false;   // a frame the updater's plain compression cannot remake
  // When set, image_of writes two fixed bytes before the block, so its frame starts two bytes
  // after the previous block ends.
  bool header = false;
};

// Compresses one block as a single zstd frame at its level, with a checksum only when asked. The
// one-shot ZSTD_compress2 call knows the input size, so the frame header declares its content
// size, which the image scan needs before it accepts a frame. The buffer is sized by
// ZSTD_compressBound and trimmed to the written length.
std::string frame_of(const Block& b) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, b.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, b.checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(b.content.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), b.content.data(), b.content.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Appends each block after head in order: stored blocks (level 0) verbatim, the others as their
// frame, with the optional two-byte header first.
std::string image_of(const std::string& head, const std::vector<Block>& blocks) {
  std::string image = head;
  for (const Block& b : blocks) {
    if (b.header) image += "\x10\x20";
    image += b.level == 0 ? b.content : frame_of(b);
  }
  return image;
}

// Makes count blocks of 128 KiB of program-like bytes, each seeded one higher than the last, so
// program_blocks(12, 10) uses seeds 10 through 21.
std::vector<Block> program_blocks(std::size_t count, unsigned seed, int level = 15) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    blocks.push_back({program_bytes(128 * 1024, seed + static_cast<unsigned>(i)), level});
  }
  return blocks;
}

// Concatenates every piece apply_image_delta hands over; the sink always returns true, so no piece
// is refused. On failure the test is marked failed and whatever arrived is returned.
std::string rebuild(std::string_view old_image, std::string_view patch, std::uint64_t size) {
  std::string out;
  auto applied = apply_image_delta(old_image, patch, size, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  EXPECT_TRUE(applied) << applied.error().message;
  return out;
}

// Raw bytes every synthetic image starts with, shared by old and new images so the cases differ
// only where they choose to.
const std::string kRuntime = program_bytes(40'000, 99);

struct ImageCase {
  const char* name;
  std::string old_image, new_image;
  // Expected stats.copied and stats.rebuilt after diffing old_image against new_image.
  std::size_t copied, rebuilt;
  // Expected stats.block_level, compared only when rebuilt is above zero.
  int level;
  std::size_t max_patch;  // bytes
};
// Lets googletest name a failing parameter by its case name instead of printing both images.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

std::vector<ImageCase> image_cases() {
  const std::vector<Block> base = program_blocks(12, 10);
  std::vector<ImageCase> cases;
  // Copies the twelve base blocks, lets change edit them, and returns the image they make behind
  // kRuntime.
  auto with = [&](auto change) {
    std::vector<Block> blocks = base;
    change(blocks);
    return image_of(kRuntime, blocks);
  };
  const std::string old_image = image_of(kRuntime, base);
  // Two small edits to block 5 leave 11 blocks matching the old image; the one changed block must
  // be remade at level 15 within 2,000 bytes.
  cases.push_back({"one block edited in a few places", old_image, with([](auto& b) {
                     b[5].content.replace(100, 8, "EDITED!!");
                     b[5].content.replace(90'000, 5, "fixed");
                   }),
                   11, 1, 15, 2'000});
  // All twelve old blocks still match after the insert at index 3, though their image offsets
  // move; only the new 128 KiB block is rebuilt, and its content must travel, hence the
  // 80,000-byte bound.
  cases.push_back({"a block inserted shifts every later one", old_image, with([](auto& b) {
                     b.insert(b.begin() + 3, Block{program_bytes(128 * 1024, 500), 15});
                   }),
                   12, 1, 15, 80'000});
  // The stored noise block is raw bytes rather than a frame, so only the headed metadata block
  // counts as rebuilt; the 50,000 noise bytes dominate the 60,000 bound.
  cases.push_back({"a stored block and a metadata block added", old_image, with([](auto& b) {
                     b.push_back({incompressible_bytes(50'000, 3), 0});
                     b.push_back({program_bytes(8'000, 7), 15, false, true});
                   }),
                   12, 1, 15, 60'000});
  // Two more runtime bytes shift every frame by two; all twelve still copy and nothing is rebuilt,
  // so the level of 0 is never compared.
  std::string new_runtime = image_of(kRuntime + "v2", base);
  cases.push_back({"a longer runtime moves the whole image", old_image, new_runtime, 12, 0, 0, 2'000});
  // Six level-3 blocks; the delta has to find level 3 for the one rebuilt block.
  const std::vector<Block> fast = program_blocks(6, 30, 3);
  std::vector<Block> fast_changed = fast;
  fast_changed[2].content.replace(4'000, 3, "new");
  cases.push_back({"blocks made at another level", image_of(kRuntime, fast),
                   image_of(kRuntime, fast_changed), 5, 1, 3, 2'000});
  // A tiny block comes out the same at many levels; the level is found on
  // the largest changed one.
  std::vector<Block> slow = program_blocks(4, 50, 19);
  // The 40-byte headed block goes first, so slow_changed[2] is the second 128 KiB block; both
  // changed blocks are rebuilt at level 19 and the other three copy.
  slow.insert(slow.begin(), Block{program_bytes(40, 51), 19, false, true});
  std::vector<Block> slow_changed = slow;
  slow_changed[0].content.replace(3, 3, "new");
  slow_changed[2].content.replace(9'000, 3, "new");
  cases.push_back({"a tiny block changed before a large one", image_of(kRuntime, slow),
                   image_of(kRuntime, slow_changed), 3, 2, 19, 3'000});
  std::vector<Block> odd = program_blocks(4, 40);
  // Frames with the checksum flag set; the edited one is carried compressed rather than rebuilt,
  // so rebuilt is 0 and the bound allows a whole frame.
  for (Block& b : odd) b.checksum = true;
  std::vector<Block> odd_changed = odd;
  odd_changed[1].content.replace(10, 3, "odd");
  cases.push_back({"frames the updater cannot remake travel compressed", image_of(kRuntime, odd),
                   image_of(kRuntime, odd_changed), 3, 0, 0, 80'000});
  return cases;
}

class ImageDeltaCases : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageDeltaCases, RebuildsTheNewImageFromChangedContentsOnly) {
  const ImageCase& c = GetParam();
  ImageDeltaStats stats;
  // Default options; stats receives the counts checked below.
  auto patch = make_image_delta(c.old_image, c.new_image, {}, &stats);
  ASSERT_TRUE(patch) << patch.error().message;
  EXPECT_EQ(rebuild(c.old_image, *patch, c.new_image.size()), c.new_image);
  EXPECT_EQ(stats.copied, c.copied);
  EXPECT_EQ(stats.rebuilt, c.rebuilt);
  // When nothing is rebuilt there is no level to find, and such cases give 0, so the level is not
  // compared.
  if (c.rebuilt > 0) {
    EXPECT_EQ(stats.block_level, c.level);
  }
  EXPECT_LE(patch->size(), c.max_patch);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageDeltaCases, ::testing::ValuesIn(image_cases()));

TEST(ImageDelta, RefusesAnImageWithoutZstdBlocks) {
  // Two noise images with no blocks to tile; the maker refuses instead of writing a patch.
  auto patch = make_image_delta(incompressible_bytes(10'000, 1), incompressible_bytes(10'000, 2));
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().message, "the new image has no zstd blocks");
}

class ImageDeltaDamage : public ::testing::Test {
 protected:
  // Six blocks, one edited in block 2, plus a stored 20,000-byte noise tail, so the patch holds
  // copies, a rebuilt frame and raw bytes.
  void SetUp() override {
    std::vector<Block> blocks = program_blocks(6, 60);
    old_image_ = image_of(kRuntime, blocks);
    blocks[2].content.replace(1'000, 6, "change");
    blocks.push_back({incompressible_bytes(20'000, 9), 0});
    new_image_ = image_of(kRuntime, blocks);
    auto patch = make_image_delta(old_image_, new_image_);
    ASSERT_TRUE(patch) << patch.error().message;
    patch_ = *patch;
  }
  // The rebuild's result: its bytes, or the failure's message.
  std::expected<std::string, std::string> apply(std::string_view old_image, std::string_view patch) {
    std::string out;
    auto applied = apply_image_delta(old_image, patch, new_image_.size(), [&](std::string_view p) {
      out += p;
      // The sink answers false once the output has grown past the new image's size, which a
      // correct rebuild never reaches.
      return out.size() <= new_image_.size();
    });
    if (!applied) return std::unexpected(applied.error().message);
    return out;
  }
  std::string old_image_, new_image_, patch_;
};

// A damaged patch never reads or allocates beyond what it declares (the
// sanitizer build watches); a truncated one always fails.
TEST_F(ImageDeltaDamage, TruncatedPatchesFailAndAlteredOnesKeepTheDeclaredSize) {
  // Steps grow with the length: every prefix up to 8 bytes, then 10, 12 and so on, so the patch's
  // first bytes are tried one by one and long patches stay quick.
  for (std::size_t length = 0; length < patch_.size(); length += 1 + length / 8) {
    EXPECT_FALSE(apply(old_image_, patch_.substr(0, length))) << "truncated to " << length;
  }
  for (std::size_t at = 0; at < patch_.size(); at += 1 + at / 12) {
    // Each chosen byte is flipped at its lowest and then its highest bit, each time on a fresh
    // copy of the patch.
    for (const unsigned char flip : {0x01, 0x80}) {
      std::string damaged = patch_;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      // What the rebuild yields is the CRC's to judge (a level one off
      // may well give the same blocks); never more or fewer bytes.
      auto result = apply(old_image_, damaged);
      if (result) {
        EXPECT_EQ(result->size(), new_image_.size()) << "byte " << at << " flipped by " << int{flip};
      }
    }
  }
}

TEST_F(ImageDeltaDamage, NamesTheCauseWhenTheOldImageOrZstdDiffers) {
  // One extra byte on the old image is enough for the updater to refuse it with this message.
  auto other = apply(old_image_ + "x", patch_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "image patch: made from another image");

  // The refusal names the patch's zstd version and this library's ZSTD_versionString, so the
  // message starts and ends as checked below.
  std::string from_other_zstd = patch_;
  from_other_zstd[8] = static_cast<char>(from_other_zstd[8] + 1);  // the version's low byte
  auto refused = apply(old_image_, from_other_zstd);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("image patch: made with zstd ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(", this updater has " + std::string(ZSTD_versionString())))
      << refused.error();
}

// ---------------------------------------------------------------------------
// Real squashfs images, made as "quaystep appimage" makes them.

std::optional<fs::path> on_path(const std::string& name) {
  // Looks for an executable named name in each PATH entry in order, falling back to /usr/bin:/bin
  // when PATH is unset; the first entry that access() reports executable wins.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    // find returns npos on the last entry; the min turns that into the end of the string.
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // After the last entry colon equals the size, so the min empties dirs and ends the loop.
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return std::nullopt;
}

std::optional<std::string> squashfs_of(const fs::path& tree, const fs::path& out) {
  // mksquashfs takes the tree and the output path first, then these options with a single
  // processor, then the shared kImageBuildParameters.
  std::vector<std::string> args{tree.string(), out.string(), "-quiet", "-no-progress", "-processors", "1"};
  args.insert(args.end(), std::begin(kImageBuildParameters), std::end(kImageBuildParameters));
  // on_path must find mksquashfs here; RealImages::SetUp skips the test before calling this when
  // it is absent.
  const pid_t pid = testing::start_child(*on_path("mksquashfs"), args);
  const auto status = testing::wait_child(pid, std::chrono::minutes(1));
  // A child that does not exit within a minute, or exits non-zero, yields no image.
  if (!status || *status != 0) return std::nullopt;
  // The squashfs bytes behind kRuntime, laid out as an AppImage is.
  return kRuntime + testing::read_file(out);
}

void write(const fs::path& path, const std::string& bytes) {
  // Creates missing parent directories so nested asset paths can be written directly.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class RealImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("mksquashfs")) {
      GTEST_SKIP() << "mksquashfs is not installed";
    }
    // v2 differs only by 16 bytes changed in libapp.so and an added new.json.
    make_tree(dir_.path() / "v1", 1);
    make_tree(dir_.path() / "v2", 2);
    auto old_image = squashfs_of(dir_.path() / "v1", dir_.path() / "v1.sqfs");
    auto new_image = squashfs_of(dir_.path() / "v2", dir_.path() / "v2.sqfs");
    ASSERT_TRUE(old_image && new_image) << "mksquashfs failed";
    old_image_ = std::move(*old_image);
    new_image_ = std::move(*new_image);
  }
  // A small application tree: libraries that compress, assets that do not,
  // many small files (squashfs packs their tails into shared blocks).
  void make_tree(const fs::path& root, unsigned variant) {
    write(root / "usr/lib/libengine.so", program_bytes(1'500'000, 1));
    std::string app = program_bytes(600'000, 2);
    if (variant >= 2) app.replace(300'000, 16, "a small fix here");
    write(root / "usr/lib/libapp.so", app);
    write(root / "usr/share/assets/photo.png", incompressible_bytes(300'000, 3));
    // Forty JSON files of 900 to 2,343 bytes, each 37 bytes longer than the last, with distinct
    // seeds.
    for (int i = 0; i < 40; ++i) {
      write(root / "usr/share/assets/text" / (std::to_string(i) + ".json"),
            program_bytes(900 + static_cast<std::size_t>(i) * 37, 100 + static_cast<unsigned>(i)));
    }
    if (variant >= 2) write(root / "usr/share/assets/new.json", program_bytes(5'000, 77));
    write(root / "AppRun", "#!/bin/sh\n");
  }
  testing::TempDir dir_;
  std::string old_image_, new_image_;
};

TEST_F(RealImages, ASmallFixCostsLittleMoreThanTheFix) {
  ImageDeltaStats stats;
  auto patch = make_image_delta(old_image_, new_image_, {}, &stats);
  ASSERT_TRUE(patch) << patch.error().message;
  EXPECT_EQ(rebuild(old_image_, *patch, new_image_.size()), new_image_);
  EXPECT_EQ(stats.block_level, 15);
  // More than ten unchanged blocks must be copied from the old image rather than sent.
  EXPECT_GT(stats.copied, 10u);
  // The new file is 5,000 bytes that compress to about 2,800; the fix, the
  // metadata and the table add a little.
  EXPECT_LT(patch->size(), 6'000u) << "copied " << stats.copied << ", rebuilt " << stats.rebuilt;
}

TEST_F(RealImages, ThePackageDeltaPatchesAVersionedAppImageInsideItsImage) {
  // Builds a package zip: a deflated nuspec and the AppImage stored uncompressed under lib/app,
  // named with its version.
  auto zip = [](const std::string& name, const std::string& image) {
    auto bytes = build_zip({{"App.nuspec", "<package/>", {}, Compression::Deflate},
                            {"lib/app/" + name, image, {}, Compression::Stored}});
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  };
  const std::string base = zip("App-1.0.0-x86_64.AppImage", old_image_);
  const std::string result = zip("App-2.0.0-x86_64.AppImage", new_image_);
  DeltaStats stats;
  // make_delta is expected to pair the renamed AppImage entries and patch them as images;
  // image_note says why when it does not.
  auto delta = make_delta(base, result, {}, &stats);
  ASSERT_TRUE(delta) << delta.error().message;
  EXPECT_EQ(stats.image_patched, 1u) << stats.image_note;
  std::string rebuilt;
  auto applied = apply_delta(base, *delta, [&](std::string_view piece) {
    rebuilt += piece;
    return true;
  });
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(rebuilt, result);

  DeltaStats bytes_stats;
  // The same pair with image patching turned off; the image-aware delta must be under a third of
  // this byte-level one.
  auto byte_delta = make_delta(base, result, {.image_patch = false}, &bytes_stats);
  ASSERT_TRUE(byte_delta);
  EXPECT_EQ(bytes_stats.image_patched, 0u);
  EXPECT_LT(delta->size() * 3, byte_delta->size());
}

}  // namespace
}  // namespace quaystep::release
