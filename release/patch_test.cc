/*
 * Tests patch_package on real ZIP packages built in a temporary directory: a version 1 full
 * package, delta d2 from 1 to 2 and delta d3 from 2 to 3. Full packages differ only in a manifest
 * line and a version string inside a 400000-byte image, so each is rebuilt from its number and
 * results are compared byte for byte. A parameterised suite feeds broken chains and broken files,
 * checking each error's message part and kind and that the output directory ends empty. Other
 * tests cover a missing base and the removal of temporaries left by dead writers.
 */
#include "release/patch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "release/atomic_file.h"
#include "release/delta.h"
#include "release/zip_writer.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::release {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Fills 400000 bytes with a repeating pattern and overwrites 9 bytes at 1000 times the version.
// For example, version 3 writes "version 3" at byte 3000, and single-digit versions keep the
// length at 400000.
std::string app_image(int version) {
  std::string bytes(400'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 251);
  return bytes.replace(1000 * static_cast<std::size_t>(version), 9, "version " + std::to_string(version));
}

// The image is stored with mode 0755, like an executable in a release package.
std::string full_package(int version) {
  return build_zip({{.name = "App.nuspec", .bytes = "manifest " + std::to_string(version)},
                    {.name = "lib/app/App.AppImage",
                     .bytes = app_image(version),
                     .compression = Compression::Stored,
                     .mode = 0755}})
      .value();
}

// The delta entry is stored because open_delta refuses a compressed one.
std::string delta_package(const std::string& base, const std::string& result) {
  return build_zip({{.name = "App.nuspec", .bytes = "manifest"},
                    {.name = std::string(kDeltaEntryName),
                     .bytes = make_delta(base, result).value(),
                     .compression = Compression::Stored}})
      .value();
}

// Names only, so a test can assert that exactly one file, or none, remains.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

class PatchPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "out");
    write(dir_ / "v1.nupkg", full_package(1));
    write(dir_ / "d2.nupkg", delta_package(full_package(1), full_package(2)));
    write(dir_ / "d3.nupkg", delta_package(full_package(2), full_package(3)));
  }
  static void write(const fs::path& path, const std::string& bytes) {
    ASSERT_TRUE(testing::write_file(path, bytes));
  }
  // Always starts from v1, so each case differs only in its delta list.
  Outcome<void> patch(std::vector<fs::path> deltas) {
    return patch_package(dir_ / "v1.nupkg", deltas, output_);
  }
  TempDir dir_{"patch-test"};
  // Kept in its own subdirectory, so any leftover temporary beside it shows up in names_in.
  fs::path output_ = dir_ / "out" / "App-3.partial";
};

// The set check proves that the first step's intermediate file and every temporary are gone.
TEST_F(PatchPackage, AppliesAChainInOrderAndLeavesOnlyTheOutput) {
  auto patched = patch({dir_ / "d2.nupkg", dir_ / "d3.nupkg"});
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ(read_file(output_), full_package(3));
  EXPECT_EQ(names_in(dir_ / "out"), (std::set<std::string>{"App-3.partial"}));
}

struct Refusal {
  const char* name;
  std::vector<std::string> deltas;
  const char* message_part;
  ErrorKind kind;
};

class PatchRefusals : public PatchPackage, public ::testing::WithParamInterface<Refusal> {};

// Nothing is left at the output, not even a stale file that was there.
TEST_P(PatchRefusals, FailWithAReasonAndLeaveNothingBehind) {
  // Most refusals happen before any file is created, so only patch_package's unlink can remove
  // this stale file.
  write(output_, "stale partial file");
  write(dir_ / "junk.nupkg", "not a package");
  write(dir_ / "nodelta.nupkg", full_package(2));
  std::vector<fs::path> deltas;
  for (const std::string& name : GetParam().deltas) deltas.push_back(dir_ / name);
  auto patched = patch(deltas);
  ASSERT_FALSE(patched);
  EXPECT_NE(patched.error().message.find(GetParam().message_part), std::string::npos)
      << patched.error().message;
  EXPECT_EQ(error_kind_name(patched.error().kind), error_kind_name(GetParam().kind));
  EXPECT_TRUE(names_in(dir_ / "out").empty());
}

// WrongOrder fails at d3 at once, since its base is v2, not v1. Repeated fails at the second d2,
// whose base is v1 while the chain by then yields v2, hence the "result of" wording.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRefusals,
    ::testing::Values(
        Refusal{"DeltaOfAnotherBase", {"d3.nupkg"}, "was not made from the base package",
                ErrorKind::ChecksumInvalid},
        Refusal{"WrongOrder", {"d3.nupkg", "d2.nupkg"}, "was not made from the base package",
                ErrorKind::ChecksumInvalid},
        Refusal{"Repeated", {"d2.nupkg", "d2.nupkg"}, "was not made from the result of",
                ErrorKind::ChecksumInvalid},
        Refusal{"Missing", {"absent.nupkg"}, "cannot open", ErrorKind::Io},
        Refusal{"NotAZip", {"junk.nupkg"}, "not a ZIP archive", ErrorKind::Zip},
        Refusal{"NoDeltaEntry", {"nodelta.nupkg"}, "no delta.qdelta entry",
                ErrorKind::InvalidPackage},
        Refusal{"NoDeltas", {}, "no delta given", ErrorKind::Other}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A missing base fails when it is mapped, before any delta is read, and the message must still
// name the file.
TEST_F(PatchPackage, AMissingBaseIsNamed) {
  const fs::path deltas[] = {dir_ / "d2.nupkg"};
  auto patched = patch_package(dir_ / "absent.nupkg", deltas, output_);
  ASSERT_FALSE(patched);
  EXPECT_NE(patched.error().message.find("absent.nupkg"), std::string::npos)
      << patched.error().message;
  EXPECT_EQ(patched.error().kind, ErrorKind::Io);
}

TEST_F(PatchPackage, RemovesTemporariesOfKilledWritersButNotOfLiveOnes) {
  // A dead process's leftover (pid 2^22 + 1 is above the kernel's limit) and
  // one of a process that runs (init).
  const fs::path dead = temp_name_for(output_, (1 << 22) + 1);
  // Shaped like a temporary that an archive writer adds beside the dead process's name, with a
  // suffix appended.
  const fs::path dead_zip = dead.string() + ".a1B2c3";
  const fs::path live = temp_name_for(output_, 1);
  write(dead, "left by a killed writer");
  write(dead_zip, "left by a killed archive writer");
  write(live, "being written");
  // The assertions below require this patch to remove both dead temporaries and keep the live one.
  ASSERT_TRUE(patch({dir_ / "d2.nupkg"}));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead_zip));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(read_file(output_), full_package(2));
}

}  // namespace
}  // namespace quaystep::release
