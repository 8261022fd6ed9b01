/*
 * Writes a synthetic Flutter AppDir (launcher, programs, libraries, ICU data and Flutter assets)
 * whose every byte follows from the seed, so two runs with the same seed give the same tree. The
 * scenario alters that tree: "engine" replaces pages of the engine library, "small-fix" makes
 * small edits to libapp.so and to one JSON text, and "assets" adds new images and texts.
 * write_flutter_appdir checks the scenario, then AppDirWriter::write runs its steps in a fixed
 * order and stops at the first failed write. The asset names gathered along the way feed the
 * manifest written last.
 */
#include "bench/flutter_appdir.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include "bench/synthetic_bytes.h"

namespace quaystep::bench {
namespace {

namespace fs = std::filesystem;
using Written = std::expected<void, std::string>;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// replace_pages steps in whole pages of this size, so a trailing partial page is never replaced;
// 36 MiB divides evenly.
constexpr std::size_t kPageSize = 4 * kKiB;
constexpr unsigned kImages = 40;
constexpr unsigned kTexts = 50;

const fs::path kLibDir = "usr/lib";
const fs::path kDataDir = "usr/share/lumivale/data";
const fs::path kAssetsDir = kDataDir / "flutter_assets";

// Each file's bytes get a seed of their own, the same in every scenario.
unsigned file_seed(unsigned seed, unsigned file) { return seed * 1009u + file; }

// The error from creating directories is kept and checked only after close, together with the
// stream state, so that a failed flush also counts as a failure.
Written write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (ec || !out) return std::unexpected("cannot write " + path.string());
  return {};
}

std::string image_name(unsigned i) { return "assets/images/image_" + std::to_string(i) + ".png"; }
std::string text_name(unsigned i) { return "assets/text/strings_" + std::to_string(i) + ".json"; }

// A JSON file of about `size` bytes (a line is about 60).
std::string json_of_size(std::size_t size, unsigned seed) {
  // For example, 100 KiB asks for 102400 / 60 + 1 = 1707 lines.
  return json_lines(size / 60 + 1, seed);
}

// An in-place edit: the same length, so nothing after it moves.
void edit_in_place(std::string& bytes, std::mt19937& random) {
  // Length is 4 to 32 bytes and at is below size - length, so the edit ends inside the file. The
  // three draws come in a fixed order, so the same generator state gives the same edits.
  const std::size_t length = 4 + random() % 29;
  const std::size_t at = random() % (bytes.size() - length);
  const std::string fresh = noise_bytes(length, static_cast<unsigned>(random()));
  bytes.replace(at, length, fresh);
}

// One member's line of a JSON asset replaced, as a corrected string.
void edit_line(std::string& json, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line; ++i) start = json.find('\n', start) + 1;
  const std::size_t end = json.find('\n', start);
  // A member without a trailing comma is the last one, so the replacement adds a comma only where
  // one was, keeping the JSON valid.
  const bool last = json[end - 1] != ',';
  json.replace(start, end - start,
               "  \"corrected_" + std::to_string(line) +
                   "\": \"the corrected wording of this string\"" + (last ? "" : ","));
}

void replace_pages(std::string& bytes, unsigned seed) {
  std::mt19937 random(seed);
  for (std::size_t page = 0; page + kPageSize <= bytes.size(); page += kPageSize) {
    // About one page in ten is picked. A picked page gets a second draw as its seed, and a
    // replacement of the same length leaves every other page at its offset.
    if (random() % 10 != 0) continue;
    bytes.replace(page, kPageSize, machine_code_bytes(kPageSize, static_cast<unsigned>(random())));
  }
}

std::string asset_manifest(const std::vector<std::string>& assets) {
  std::string out = "{";
  for (const auto& name : assets) {
    // Only the first entry has no leading comma, since out is just "{" until then; two assets give
    // {"a":["a"],"b":["b"]}.
    out += (out.size() > 1 ? ",\"" : "\"") + name + "\":[\"" + name + "\"]";
  }
  return out + "}\n";
}

class AppDirWriter {
 public:
  // scenario_ is only a view, so the caller's string must outlive the writer.
  AppDirWriter(fs::path dir, std::string_view scenario, unsigned seed)
      : dir_(std::move(dir)), scenario_(scenario), seed_(seed) {}

  // New assets and the manifest come last because the manifest lists every name pushed into
  // assets_ by the earlier steps.
  Written write() {
    if (auto w = write_launcher(); !w) return w;
    if (auto w = write_programs(); !w) return w;
    if (auto w = write_libraries(); !w) return w;
    if (auto w = write_assets(); !w) return w;
    return write_new_assets();
  }

 private:
  Written put(const fs::path& relative, std::string_view bytes) {
    return write_file(dir_ / relative, bytes);
  }

  Written write_launcher() {
    if (auto w = put("AppRun",
                     "#!/bin/sh\nHERE=\"$(dirname \"$(readlink -f \"$0\")\")\"\n"
                     "export LD_LIBRARY_PATH=\"$HERE/usr/lib:$LD_LIBRARY_PATH\"\n"
                     "exec \"$HERE/usr/bin/lumivale\" \"$@\"\n");
        !w) {
      return w;
    }
    std::error_code ec;
    // The error_code overload lets a failure come back as a message rather than an exception.
    fs::permissions(dir_ / "AppRun",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (ec) return std::unexpected("cannot make AppRun executable: " + ec.message());
    if (auto w = put("lumivale.desktop",
                     "[Desktop Entry]\nType=Application\nName=Lumivale\nExec=lumivale %U\n"
                     "Icon=lumivale\nCategories=Utility;\n");
        !w) {
      return w;
    }
    return put("lumivale.png", noise_bytes(20 * kKiB, file_seed(seed_, 1)));
  }

  Written write_programs() {
    if (auto w = put("usr/bin/lumivale", machine_code_bytes(300 * kKiB, file_seed(seed_, 2))); !w) {
      return w;
    }
    return put("usr/bin/UpdateNix", machine_code_bytes(1536 * kKiB, file_seed(seed_, 3)));
  }

  Written write_libraries() {
    std::string engine = machine_code_bytes(36 * kMiB, file_seed(seed_, 4));
    // Edit seeds start at 100, apart from the file seeds 1 to 11 and 200 onwards, so the edits
    // never repeat a file's own bytes.
    if (scenario_ == "engine") replace_pages(engine, file_seed(seed_, 100));
    if (auto w = put(kLibDir / "libflutter_linux_gtk.so", engine); !w) return w;
    std::string app = machine_code_bytes(9 * kMiB, file_seed(seed_, 5));
    if (scenario_ == "small-fix") {
      std::mt19937 random(file_seed(seed_, 101));
      for (int i = 0; i < 6; ++i) edit_in_place(app, random);
    }
    if (auto w = put(kLibDir / "libapp.so", app); !w) return w;
    if (auto w = put(kLibDir / "liblumivale_plugins.so",
                     machine_code_bytes(200 * kKiB, file_seed(seed_, 6)));
        !w) {
      return w;
    }
    return put(kDataDir / "icudtl.dat", table_bytes(10 * kMiB, file_seed(seed_, 7)));
  }

  Written write_assets() {
    if (auto w = put(kAssetsDir / "FontManifest.json",
                     "[{\"family\":\"MaterialIcons\",\"fonts\":[{\"asset\":"
                     "\"fonts/MaterialIcons-Regular.otf\"}]}]\n");
        !w) {
      return w;
    }
    if (auto w = put(kAssetsDir / "NOTICES.Z", noise_bytes(100 * kKiB, file_seed(seed_, 8))); !w) {
      return w;
    }
    if (auto w = put(kAssetsDir / "fonts/MaterialIcons-Regular.otf",
                     font_bytes(1600 * kKiB, file_seed(seed_, 9)));
        !w) {
      return w;
    }
    if (auto w = put(kAssetsDir / "shaders/ink_sparkle.frag",
                     source_text_bytes(20 * kKiB, file_seed(seed_, 10)));
        !w) {
      return w;
    }
    // One generator supplies image sizes (20 to 200 KiB), then text line counts (10 to 49). It is
    // drawn the same way in every scenario, so sizes match across releases.
    std::mt19937 sizes(file_seed(seed_, 11));
    for (unsigned i = 0; i < kImages; ++i) {
      const std::size_t size = (20 + sizes() % 181) * kKiB;
      if (auto w = put(kAssetsDir / image_name(i), noise_bytes(size, file_seed(seed_, 200 + i)));
          !w) {
        return w;
      }
      assets_.push_back(image_name(i));
    }
    for (unsigned i = 0; i < kTexts; ++i) {
      std::string json = json_lines(10 + sizes() % 40, file_seed(seed_, 300 + i));
      // edit_line draws nothing from sizes, so every later text keeps its length in all scenarios.
      if (scenario_ == "small-fix" && i == 17) edit_line(json, 5);
      if (auto w = put(kAssetsDir / text_name(i), json); !w) return w;
      assets_.push_back(text_name(i));
    }
    return {};
  }

  // Only the "assets" scenario adds files; the manifest lists them all.
  Written write_new_assets() {
    if (scenario_ == "assets") {
      // Seven images of 512 KiB and fifteen JSON texts of about 100 KiB, with seeds 400 and 500
      // onwards.
      for (unsigned i = 0; i < 7; ++i) {
        const std::string name = "assets/images/feature_" + std::to_string(i) + ".png";
        if (auto w = put(kAssetsDir / name, noise_bytes(512 * kKiB, file_seed(seed_, 400 + i)));
            !w) {
          return w;
        }
        assets_.push_back(name);
      }
      for (unsigned i = 0; i < 15; ++i) {
        const std::string name = "assets/text/feature_" + std::to_string(i) + ".json";
        if (auto w = put(kAssetsDir / name, json_of_size(100 * kKiB, file_seed(seed_, 500 + i)));
            !w) {
          return w;
        }
        assets_.push_back(name);
      }
    }
    // Sorting makes the manifest's order independent of the order of writing.
    std::sort(assets_.begin(), assets_.end());
    return put(kAssetsDir / "AssetManifest.json", asset_manifest(assets_));
  }

  fs::path dir_;
  std::string_view scenario_;
  unsigned seed_;
  std::vector<std::string> assets_;
};

}  // namespace

Written write_flutter_appdir(const fs::path& dir, std::string_view scenario, unsigned seed) {
  // An unknown scenario is turned away before anything is written.
  if (std::find(std::begin(kFlutterScenarios), std::end(kFlutterScenarios), scenario) ==
      std::end(kFlutterScenarios)) {
    return std::unexpected("unknown scenario " + std::string(scenario));
  }
  return AppDirWriter(dir, scenario, seed).write();
}

}  // namespace quaystep::bench
