/*
 * Checks package deltas end to end: two ZIP packages are built in memory with build_zip,
 * make_delta turns them into a delta, and apply_delta streams pieces that must rebuild the new
 * package byte for byte. Table-driven cases also check the per-entry stats and the delta header
 * against each package's hash and size. Fixture tests damage a made delta by truncating it or
 * overwriting size fields, and expect apply_delta to fail with a named error before it allocates
 * or emits anything. Further tests refuse foreign inputs and check that write_delta_file, working
 * from files, writes the same delta as make_delta, with progress rising to its total.
 */
#include "release/delta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "release/zip_writer.h"
#include "testing/bytes.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::release {
namespace {

using testing::program_bytes;

// Overwrites text.size() bytes starting at at, so the length stays the same while at + text.size()
// fits in bytes; for example, "new code" at 1000 replaces bytes 1000 to 1007.
std::string with_change(std::string bytes, std::size_t at, std::string_view text) {
  bytes.replace(at, text.size(), text);
  return bytes;
}

// A build failure is recorded as a non-fatal expectation and yields an empty string, so the
// calling test runs on and fails on its own checks.
std::string package(const std::vector<ZipEntry>& entries) {
  auto bytes = build_zip(entries);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? *bytes : std::string();
}

// The sink appends every piece in order and returns true for each one; on failure the expectation
// fails and whatever was gathered so far is returned.
std::string rebuild(std::string_view base, std::string_view delta) {
  std::string out;
  auto applied = apply_delta(base, delta, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  EXPECT_TRUE(applied) << applied.error().message;
  return out;
}

// Built once for the whole binary; the size of kLib matters later, where the patch-cap cases sit
// exactly at kLib.size() and one byte below it.
const std::string kLib = program_bytes(300'000, 1);
const std::string kData = program_bytes(200'000, 2);
constexpr auto kStored = Compression::Stored;
constexpr auto kDeflate = Compression::Deflate;

// Expected outcome of one delta: how many result entries are copied, patched or sent whole, and
// the removed names, compared as a vector, so their order counts too.
struct DeltaCase {
  const char* name;
  std::vector<ZipEntry> base;
  std::vector<ZipEntry> result;
  std::size_t copied, patched, whole;
  std::vector<std::string> removed;
};

// Makes gtest print only the case name for a failing parameter, not the entry bytes.
void PrintTo(const DeltaCase& c, std::ostream* out) { *out << c.name; }

class DeltaCases : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DeltaCases, RebuildsTheNewPackageByteForByteFromSmallParts) {
  const DeltaCase& c = GetParam();
  const std::string base = package(c.base), result = package(c.result);
  DeltaStats stats;
  // Empty options take the defaults; stats is filled alongside the delta.
  auto delta = make_delta(base, result, {}, &stats);
  ASSERT_TRUE(delta) << delta.error().message;
  EXPECT_EQ(rebuild(base, *delta), result);
  EXPECT_EQ(stats.copied, c.copied);
  EXPECT_EQ(stats.patched, c.patched);
  EXPECT_EQ(stats.whole, c.whole);
  EXPECT_EQ(stats.removed, c.removed);
  // The header must repeat both package hashes, the result size and the same removed list that
  // stats reports.
  auto header = read_delta_header(*delta);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->base_sha256, sha256_of(base));
  EXPECT_EQ(header->result_sha256, sha256_of(result));
  EXPECT_EQ(header->result_size, result.size());
  EXPECT_EQ(header->removed, c.removed);
  // A patched entry costs far less than the entry itself.
  if (c.patched > 0 && c.whole == 0) {
    // 20,000 bytes against a 300,000-byte kLib, so a patch must carry only the change.
    EXPECT_LT(delta->size(), 20'000u);
  }
}

// Each instance is named after its case's name field, so names must be unique and valid test
// identifiers. An unchanged entry counts as copied even when its position moves, a changed one as
// patched even when its method or mode changes, and a tiny or new entry as whole.
INSTANTIATE_TEST_SUITE_P(
    Packages, DeltaCases,
    ::testing::Values(
        DeltaCase{"Unchanged",
                  {{.name = "a.nuspec", .bytes = "m1"}, {.name = "lib/app/lib.so", .bytes = kLib}},
                  {{.name = "a.nuspec", .bytes = "m1"}, {.name = "lib/app/lib.so", .bytes = kLib}},
                  2, 0, 0, {}},
        DeltaCase{"StoredEntryChanged",
                  {{.name = "lib/app/App.AppImage", .bytes = kLib, .compression = kStored}},
                  {{.name = "lib/app/App.AppImage", .bytes = with_change(kLib, 1000, "new code"),
                    .compression = kStored}},
                  0, 1, 0, {}},
        DeltaCase{"DeflatedEntryChangedAndMoved",
                  {{.name = "m", .bytes = "1"}, {.name = "lib/app/lib.so", .bytes = kLib}},
                  {{.name = "m", .bytes = "12"},
                   {.name = "lib/app/lib.so", .bytes = with_change(kLib, 150'000, "fix"),
                    .compression = kDeflate, .mode = 0755}},
                  0, 1, 1, {}},  // the two-byte manifest is cheaper whole
        DeltaCase{"NewAndRemovedEntries",
                  {{.name = "lib/app/old.txt", .bytes = kData}, {.name = "lib/app/lib.so", .bytes = kLib}},
                  {{.name = "lib/app/lib.so", .bytes = kLib}, {.name = "lib/app/new.txt", .bytes = kData}},
                  1, 0, 1, {"lib/app/old.txt"}},
        DeltaCase{"EntryChangesMethod",
                  {{.name = "lib/app/lib.so", .bytes = kLib, .compression = kStored}},
                  {{.name = "lib/app/lib.so", .bytes = kLib, .compression = kDeflate}},
                  0, 1, 0, {}},
        DeltaCase{"EmptyEntries",
                  {{.name = "e", .bytes = ""}},
                  {{.name = "e", .bytes = ""}, {.name = "f", .bytes = ""}},
                  1, 0, 1, {}},
        // An AppImage's file name carries its version: the one AppImage of
        // each package pairs with the other's whatever their names.
        DeltaCase{"VersionedAppImageChanged",
                  {{.name = "lib/app/App-1.0.0-x86_64.AppImage", .bytes = kLib,
                    .compression = kStored}},
                  {{.name = "lib/app/App-1.1.0-x86_64.AppImage",
                    .bytes = with_change(kLib, 1000, "new code"), .compression = kStored}},
                  0, 1, 0, {"lib/app/App-1.0.0-x86_64.AppImage"}},
        DeltaCase{"VersionedAppImageUnchanged",
                  {{.name = "m", .bytes = "1"},
                   {.name = "lib/app/App-1.0.0.AppImage", .bytes = kLib, .compression = kStored}},
                  {{.name = "m", .bytes = "1"},
                   {.name = "lib/app/App-1.0.1.AppImage", .bytes = kLib, .compression = kStored}},
                  2, 0, 0, {"lib/app/App-1.0.0.AppImage"}},
        // Where the pairing would be a guess, renamed entries go whole.
        DeltaCase{"TwoAppImagesInTheBase",
                  {{.name = "lib/app/A-1.AppImage", .bytes = kLib, .compression = kStored},
                   {.name = "lib/app/B-1.AppImage", .bytes = kData, .compression = kStored}},
                  {{.name = "lib/app/A-2.AppImage", .bytes = kLib, .compression = kStored}},
                  0, 0, 1, {"lib/app/A-1.AppImage", "lib/app/B-1.AppImage"}},
        DeltaCase{"AppImageBelowTheFolder",
                  {{.name = "lib/app/x/App-1.AppImage", .bytes = kLib, .compression = kStored}},
                  {{.name = "lib/app/x/App-2.AppImage", .bytes = kLib, .compression = kStored}},
                  0, 0, 1, {"lib/app/x/App-1.AppImage"}},
        DeltaCase{"RenamedFileThatIsNoAppImage",
                  {{.name = "lib/app/libapp-1.so", .bytes = kLib}},
                  {{.name = "lib/app/libapp-2.so", .bytes = kLib}},
                  0, 0, 1, {"lib/app/libapp-1.so"}}),
    [](const ::testing::TestParamInfo<DeltaCase>& info) { return std::string(info.param.name); });

// What a versioned AppImage name costs a delta: the new name in two headers
// and the old one in the removed list, next to nothing beside the patch.
TEST(DeltaAppImage, VersionedNamesCostAboutWhatOneNameCosts) {
  // A 1,000,000-byte image stands for the AppImage that changes between releases.
  const std::string old_image = program_bytes(1'000'000, 3);
  std::string new_image = old_image;
  // Writes five 16-byte edits at offsets 5,000, 205,000, 405,000, 605,000 and 805,000; "changed in
  // 1.1.0" is exactly 16 bytes, so the length is kept.
  for (std::size_t at = 5'000; at < new_image.size(); at += 200'000) {
    new_image.replace(at, 16, "changed in 1.1.0");
  }
  // Each package holds a manifest that carries the version and one stored AppImage under lib/app/.
  auto package_of = [](std::string_view version, const std::string& appimage_name,
                       const std::string& image) {
    return package({{.name = "App.nuspec",
                     .bytes = "<version>" + std::string(version) + "</version>"},
                    {.name = "lib/app/" + appimage_name, .bytes = image, .compression = kStored}});
  };
  // Set in the first pass, the one with a single name, and read in the second, so the loop order
  // false then true is required.
  std::size_t fixed_size = 0;
  for (const bool versioned : {false, true}) {
    SCOPED_TRACE(versioned ? "versioned names" : "one name");
    const std::string base = package_of(
        "1.0.0", versioned ? "App-1.0.0-x86_64.AppImage" : "App-x86_64.AppImage", old_image);
    const std::string result = package_of(
        "1.1.0", versioned ? "App-1.1.0-x86_64.AppImage" : "App-x86_64.AppImage", new_image);
    DeltaStats stats;
    // Sets the patch cap to the entry limit for the 1,000,000-byte image, so both passes expect it
    // patched.
    auto delta = make_delta(base, result, {.max_patch_bytes = kMaxEntryBytes}, &stats);
    ASSERT_TRUE(delta) << delta.error().message;
    EXPECT_EQ(rebuild(base, *delta), result);
    EXPECT_EQ(stats.patched, 1u);
    if (!versioned) {
      fixed_size = delta->size();
      // Under 1% of the image, that is under 10,000 bytes.
      EXPECT_LT(fixed_size, old_image.size() / 100);
    } else {
      // Renaming the versioned AppImage may add at most 100 bytes over the delta with a fixed
      // name.
      EXPECT_LE(delta->size(), fixed_size + 100);
    }
  }
}

class DeltaDamage : public ::testing::Test {
 protected:
  // The delta holds a changed manifest, a patched stored library and a new file, so it contains
  // both patch and whole-entry data to damage.
  void SetUp() override {
    base_ = package({{.name = "m", .bytes = "1"},
                     {.name = "lib/app/lib.so", .bytes = kLib, .compression = kStored}});
    result_ = package({{.name = "m", .bytes = "2"},
                       {.name = "lib/app/lib.so", .bytes = with_change(kLib, 10, "x"),
                        .compression = kStored},
                       {.name = "lib/app/new", .bytes = "new file"}});
    delta_ = make_delta(base_, result_).value();
  }
  // Pieces are discarded; only the outcome is checked.
  Outcome<void> apply(std::string_view delta) {
    return apply_delta(base_, delta, [](std::string_view) { return true; });
  }
  std::string base_, result_, delta_;
};

TEST_F(DeltaDamage, EveryTruncationFailsCleanly) {
  // Every proper prefix, from empty to one byte short, must fail; the full delta is never applied
  // here.
  for (std::size_t length = 0; length < delta_.size(); ++length) {
    EXPECT_FALSE(apply(std::string_view(delta_).substr(0, length))) << "length " << length;
  }
}

// Sizes read from a hostile delta are checked before anything is allocated:
// each field in turn set to a huge value must not make the rebuild allocate
// (the sanitizer build aborts on such an allocation) and declared sizes that
// disagree with the base or with the operations fail.
TEST_F(DeltaDamage, HugeDeclaredSizesAreRefusedBeforeUse) {
  // Offsets in the delta at which an overwrite must fail; 48 is 8 + 8 + 32.
  constexpr std::size_t kBaseSize = 8, kResultSize = 8 + 8 + 32;
  // Slides an 8-byte window from offset 8 through the first 400 bytes, or the whole delta if
  // shorter; at the other offsets the only requirement is that the rebuild makes no huge
  // allocation.
  for (std::size_t at = 8; at + 8 <= std::min<std::size_t>(delta_.size(), 400); ++at) {
    std::string damaged = delta_;
    // 2^50 bytes, written in host byte order over whatever field starts at at.
    const std::uint64_t huge = std::uint64_t{1} << 50;
    std::memcpy(damaged.data() + at, &huge, sizeof huge);
    auto applied = apply(damaged);
    if (at == kBaseSize || at == kResultSize) {
      EXPECT_FALSE(applied) << "offset " << at;
    }
  }
}

// 2 GiB passes the entry limit, but a frame of a few hundred bytes cannot
// yield it: the rebuild says so before it reserves the memory. Each field
// that holds the changed entry's size gets 2 GiB in turn.
TEST(DeltaSizes, SizesTheFrameCannotYieldAreRefusedBeforeReservingThem) {
  const std::string base = package({{.name = "lib.so", .bytes = kLib, .compression = kStored}});
  const std::string result = package(
      {{.name = "lib.so", .bytes = with_change(kLib, 10, "x"), .compression = kDeflate}});
  const std::string delta = make_delta(base, result).value();
  // The library's 300,000-byte size as 8 host-order bytes; every place these bytes appear in the
  // delta is treated as a size field.
  const std::uint64_t entry_size = kLib.size();
  const std::string_view size_field(reinterpret_cast<const char*>(&entry_size), 8);
  std::set<std::string> errors;
  // Searching again from at + 1 also finds overlapping matches; if none is found, the loop never
  // runs and the check for the expected message below fails.
  for (std::size_t at = delta.find(size_field); at != std::string::npos;
       at = delta.find(size_field, at + 1)) {
    std::string damaged = delta;
    std::memcpy(damaged.data() + at, &kMaxEntryBytes, sizeof kMaxEntryBytes);
    auto applied = apply_delta(base, damaged, [](std::string_view) { return true; });
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, ErrorKind::InvalidPackage) << applied.error().message;
    errors.insert(applied.error().message);
  }
  // At least one damaged field must reach the frame-yield check, and no damaged copy may report
  // the wrong-size message.
  EXPECT_TRUE(errors.contains("patch frame cannot yield its declared size"));
  EXPECT_FALSE(errors.contains("patch frame has the wrong size"));
}

// A base of another size is refused before any operation runs, as a
// delta applied to a package it was not made from.
TEST_F(DeltaDamage, ABaseOfAnotherSizeIsRefused) {
  std::size_t pieces = 0;
  // The sink counts pieces and always returns true; pieces must stay 0, which shows that the
  // refusal comes before any output.
  auto applied = apply_delta(base_ + "x", delta_, [&](std::string_view) { return ++pieces > 0; });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ErrorKind::ChecksumInvalid);
  EXPECT_EQ(applied.error().message, "delta is for a base of " + std::to_string(base_.size()) +
                                         " bytes, not " + std::to_string(base_.size() + 1));
  EXPECT_EQ(pieces, 0u);
}

TEST_F(DeltaDamage, ForeignBytesAreNotADelta) {
  // These bytes begin with the ZIP local header signature, so a package passed as a delta fails
  // the magic check.
  auto applied = apply("PK\x03\x04 not a delta at all");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "not a delta (bad magic)");
  EXPECT_EQ(applied.error().kind, ErrorKind::InvalidPackage);
}

// Deltas made from package files, read in pieces, are the deltas made in
// memory, whatever the cap; an entry over the cap goes whole and the
// rebuild is still exact. Progress rises to its total.
TEST(DeltaFromFiles, MatchesTheDeltaMadeInMemoryAndHonoursThePatchCap) {
  const testing::TempDir dir;
  const std::string base = package({{.name = "m", .bytes = "1"},
                                     {.name = "lib/app/lib.so", .bytes = kLib},
                                     {.name = "lib/app/data", .bytes = kData, .compression = kStored}});
  const std::string result = package({{.name = "m", .bytes = "2"},
                                       {.name = "lib/app/lib.so", .bytes = with_change(kLib, 500, "fix")},
                                       {.name = "lib/app/data", .bytes = kData, .compression = kStored},
                                       {.name = "lib/app/new", .bytes = "new file"}});
  ASSERT_TRUE(testing::write_file(dir.path() / "base", base));
  ASSERT_TRUE(testing::write_file(dir.path() / "result", result));
  struct CapCase {
    std::uint64_t cap;
    std::size_t patched, whole;
  };
  // With the default cap, lib.so is patched while m and new go whole. A cap one byte below the
  // 300,000-byte lib.so sends it whole, making three whole entries. A cap equal to its size still
  // patches it, so the cap is inclusive. The unchanged data entry is copied in each case.
  for (const CapCase c : {CapCase{kDefaultMaxPatchBytes, 1, 2}, CapCase{kLib.size() - 1, 0, 3},
                          CapCase{kLib.size(), 1, 2}}) {
    SCOPED_TRACE(c.cap);
    std::uint64_t last_done = 0, last_total = 0;
    bool rising = true;
    DeltaOptions options{.max_patch_bytes = c.cap,
                         .progress = [&](std::uint64_t done, std::uint64_t total) {
                           // Once any report goes backwards or exceeds its total, rising stays
                           // false.
                           rising = rising && done >= last_done && done <= total;
                           last_done = done;
                           last_total = total;
                         }};
    DeltaStats stats;
    ASSERT_TRUE(write_delta_file(dir.path() / "base", dir.path() / "result", dir.path() / "delta",
                                 options, &stats));
    EXPECT_TRUE(rising);
    EXPECT_EQ(last_done, last_total);
    // The reported work counts the base once and the result twice.
    EXPECT_EQ(last_total, base.size() + 2 * result.size());
    const std::string delta = testing::read_file(dir.path() / "delta");
    // The file path must write exactly the bytes that make_delta returns for the same cap.
    EXPECT_EQ(delta, make_delta(base, result, {.max_patch_bytes = c.cap}).value());
    EXPECT_EQ(rebuild(base, delta), result);
    EXPECT_EQ(stats.copied, 1u);
    EXPECT_EQ(stats.patched, c.patched);
    EXPECT_EQ(stats.whole, c.whole);
  }
  // A missing base file gives an Io error whose message names the path.
  auto missing = write_delta_file(dir.path() / "nothing", dir.path() / "result", dir.path() / "delta");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find((dir.path() / "nothing").string()), std::string::npos);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

TEST(DeltaInputs, ArchivesThatAreNotZipAreRefused) {
  // The 9-byte string is too short for a ZIP, and the message prefix names which input failed.
  auto delta = make_delta("not a zip", package({{.name = "a", .bytes = "b"}}));
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().message, "base package: not a ZIP archive (too short)");
  EXPECT_EQ(delta.error().kind, ErrorKind::Zip);
}

}  // namespace
}  // namespace quaystep::release
