// Helper of bench/delta.sh and bench/pack.sh (not a Google Benchmark
// executable):
//   delta_bench_tool flutter DIR SCENARIO SEED  writes the AppDir of a
//       Flutter application (bench/flutter_appdir.h) for release "base" or
//       one of the scenarios that change it, from the seed alone.
//   delta_bench_tool folder DIR MIB VERSION  writes an application folder
//       of about MIB MiB for bench/pack.sh: many small files (two fifths),
//       some of a few MiB (a quarter) and two large ones, a third of the
//       bytes incompressible. Version 2 changes four small files and one
//       of a few MiB in small places, adds one file and removes one.
//   delta_bench_tool delta BASE RESULT OUT [--image-level]  makes the delta package
//       between two full packages as quaystep pack does, or with the
//       AppImage patched as bytes rather than inside its image, and prints
//       what it did.
//   delta_bench_tool patch OUT BASE DELTA  runs the updater's "patch" and
//       prints its wall time in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "bench/flutter_appdir.h"
#include "bench/synthetic_bytes.h"
#include "release/delta.h"
#include "release/patch.h"
#include "release/zip_writer.h"

namespace fs = std::filesystem;
namespace release = quaystep::release;
using quaystep::bench::noise_bytes;
using quaystep::bench::source_text_bytes;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `bytes` with a few short runs replaced, as a rebuilt file differs.
void touch(std::string& bytes, int version) {
  const std::string mark = "changed in version " + std::to_string(version);
  for (std::size_t at = 100; at + mark.size() < bytes.size(); at += bytes.size() / 4 + 1) {
    bytes.replace(at, mark.size(), mark);
  }
}

int make_folder(const fs::path& dir, std::uint64_t mib, int version) {
  const std::uint64_t total = mib << 20;
  std::uint64_t written = 0;
  // Files are counted whether written or not, so both versions lay out the
  // same files with the same sizes.
  auto put = [&](const std::string& name, std::size_t size, bool media, unsigned seed, bool changed,
                 bool removed = false) {
    written += size;
    if (removed && version == 2) return;
    std::string bytes = media ? noise_bytes(size, seed) : source_text_bytes(size, seed);
    if (changed && version == 2) touch(bytes, version);
    write(dir / name, bytes);
  };
  // Many small files, 4 to 68 KiB, one in four incompressible.
  for (unsigned i = 0; written < total * 2 / 5; ++i) {
    const bool media = i % 4 == 0;
    const std::size_t size = 4096 + (i * 2654435761u) % (64 << 10);
    put("share/res" + std::to_string(i / 256) + "/item" + std::to_string(i) +
            (media ? ".png" : ".json"),
        size, media, 10 + i, i == 5 || i == 77 || i == 500 || i == 1500, i == 3);
  }
  // Files of 1 to 8 MiB, alternately code and media.
  for (unsigned i = 0; written < total * 13 / 20; ++i) {
    const bool media = i % 2 == 1;
    const std::size_t size = (std::size_t{1} << 20) * (1 + i % 8);
    put((media ? "share/media/clip" : "lib/libpart") + std::to_string(i) + (media ? ".bin" : ".so"),
        size, media, 100000 + i, i == 6);
  }
  // Two large files share the rest: the application's code and its assets.
  const std::uint64_t rest = total > written ? total - written : 0;
  put("lib/libapp.so", static_cast<std::size_t>(rest / 2), false, 7, false);
  put("data/assets.pak", static_cast<std::size_t>(rest - rest / 2), true, 8, false);
  if (version == 2) write(dir / "lib/libnew.so", source_text_bytes(300'000, 9));
  write(dir / "app", "#!/bin/sh\necho version " + std::to_string(version) + "\n");
  return 0;
}

int make_flutter(const fs::path& dir, const std::string& scenario, const char* seed) {
  auto written = quaystep::bench::write_flutter_appdir(
      dir, scenario, static_cast<unsigned>(std::strtoul(seed, nullptr, 10)));
  if (!written) {
    std::fprintf(stderr, "flutter: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

// A delta package (its one stored delta entry) that "patch" takes.
int make_delta(const fs::path& base, const fs::path& result, const fs::path& out,
               bool image_level) {
  release::DeltaStats stats;
  const fs::path stream = out.string() + ".qdelta";
  auto made =
      release::write_delta_file(base, result, stream,
                                release::DeltaOptions{.max_patch_bytes = release::kMaxEntryBytes,
                                                      .image_patch = !image_level},
                                &stats);
  if (made) {
    made = release::write_zip(out, {{.name = std::string(release::kDeltaEntryName),
                                     .bytes = {},
                                     .file = stream,
                                     .compression = release::Compression::Stored}});
  }
  std::error_code ignored;
  fs::remove(stream, ignored);
  if (!made) {
    std::fprintf(stderr, "delta: %s\n", made.error().message.c_str());
    return 1;
  }
  std::printf("copied=%zu patched=%zu whole=%zu image_patched=%zu image_note=%s\n", stats.copied,
              stats.patched, stats.whole, stats.image_patched,
              stats.image_note.empty() ? "-" : stats.image_note.c_str());
  return 0;
}

int run_patch(const fs::path& out, const fs::path& base, const fs::path& delta) {
  const fs::path deltas[] = {delta};
  const auto start = std::chrono::steady_clock::now();
  auto patched = release::patch_package(base, deltas, out);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!patched) {
    std::fprintf(stderr, "patch: %s\n", patched.error().message.c_str());
    return 1;
  }
  std::printf("%.4f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "flutter" && argc == 5) return make_flutter(argv[2], argv[3], argv[4]);
  if (command == "folder" && argc == 5) {
    return make_folder(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if (command == "delta" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "--image-level"))) {
    return make_delta(argv[2], argv[3], argv[4], argc == 6);
  }
  if (command == "patch" && argc == 5) return run_patch(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: delta_bench_tool flutter DIR SCENARIO SEED | folder DIR MIB VERSION |\n"
               "       delta BASE RESULT OUT [--image-level] | patch OUT BASE DELTA\n");
  return 2;
}
