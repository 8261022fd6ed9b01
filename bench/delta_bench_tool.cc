// Helper of bench/delta.sh (not a Google Benchmark executable):
//   delta_bench_tool tree DIR VERSION     writes the application tree of
//       VERSION (1 or 2) into DIR: about 64 MiB in 80 files, mixed
//       compressible (code, text) and incompressible (media) content, all
//       derived from fixed seeds. Version 2 changes three files in small
//       places, adds one file and removes one.
//   delta_bench_tool folder DIR MIB VERSION  writes an application folder
//       of about MIB MiB for bench/pack.sh: many small files (two fifths),
//       some of a few MiB (a quarter) and two large ones, a third of the
//       bytes incompressible. Version 2 changes four small files and one
//       of a few MiB in small places, adds one file and removes one.
//   delta_bench_tool patch OUT BASE DELTA  runs the updater's "patch" and
//       prints its wall time in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "release/patch.h"

namespace fs = std::filesystem;

namespace {

// Text-like bytes drawn from a small vocabulary (compresses about 3:1).
std::string code_bytes(std::size_t size, unsigned seed) {
  static const char* kWords[] = {"return ", "const ", "int ", "value", "(", ")", ";\n", "if ",
                                 "for ", "std::", "string", "{\n", "}\n", "  ", "0x", "data"};
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[random() % 16];
    if (random() % 7 == 0) out += std::to_string(random() % 100000);
  }
  out.resize(size);
  return out;
}

std::string media_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int make_tree(const fs::path& dir, int version) {
  for (unsigned i = 0; i < 80; ++i) {
    const bool media = i % 3 == 0;
    const std::size_t size = (media ? 1'300'000 : 600'000) + i * 4'000;
    std::string bytes = media ? media_bytes(size, i) : code_bytes(size, i);
    const std::string name = (media ? "share/media/asset" : "lib/module") + std::to_string(i) +
                             (media ? ".png" : ".so");
    if (version == 2 && i == 79) continue;  // removed in version 2
    if (version == 2 && (i == 4 || i == 20 || i == 41)) {
      for (std::size_t at = 1000; at < bytes.size(); at += bytes.size() / 5) {
        bytes.replace(at, 24, "patched in version 2 ...");
      }
    }
    write(dir / name, bytes);
  }
  if (version == 2) write(dir / "lib/new_feature.so", code_bytes(700'000, 1000));
  write(dir / "usr/bin/app", "#!/bin/sh\necho version " + std::to_string(version) + "\n");
  return 0;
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
  auto put = [&](const std::string& name, std::size_t size, bool media, unsigned seed,
                 bool changed, bool removed = false) {
    written += size;
    if (removed && version == 2) return;
    std::string bytes = media ? media_bytes(size, seed) : code_bytes(size, seed);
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
    put((media ? "share/media/clip" : "lib/libpart") + std::to_string(i) +
            (media ? ".bin" : ".so"),
        size, media, 100000 + i, i == 6);
  }
  // Two large files share the rest: the application's code and its assets.
  const std::uint64_t rest = total > written ? total - written : 0;
  put("lib/libapp.so", static_cast<std::size_t>(rest / 2), false, 7, false);
  put("data/assets.pak", static_cast<std::size_t>(rest - rest / 2), true, 8, false);
  if (version == 2) write(dir / "lib/libnew.so", code_bytes(300'000, 9));
  write(dir / "app", "#!/bin/sh\necho version " + std::to_string(version) + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tree" && argc == 4) return make_tree(argv[2], std::atoi(argv[3]));
  if (command == "folder" && argc == 5) {
    return make_folder(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if (command == "patch" && argc == 5) {
    const fs::path deltas[] = {argv[4]};
    const auto start = std::chrono::steady_clock::now();
    auto patched = quaystep::release::patch_package(argv[3], deltas, argv[2]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!patched) {
      std::fprintf(stderr, "patch: %s\n", patched.error().message.c_str());
      return 1;
    }
    std::printf("%.4f\n", took.count());
    return 0;
  }
  std::fprintf(stderr, "usage: delta_bench_tool tree DIR VERSION | folder DIR MIB VERSION |\n"
                       "       patch OUT BASE DELTA\n");
  return 2;
}
