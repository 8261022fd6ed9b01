// bench/flutter_appdir.h
//
// The AppDir of a Flutter desktop application of about 64 MiB (a 30 MiB
// AppImage), laid out as the Flutter Linux bundle puts it, and the releases
// that follow it in bench/delta.sh's scenarios. Everything comes from the
// seed, so a scenario's two trees differ only where the scenario says.
#ifndef BENCH_FLUTTER_APPDIR_H_
#define BENCH_FLUTTER_APPDIR_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaystep::bench {

// "base" is the first release. The others are the base with one change:
//   small-fix  six in-place edits of 4 to 32 bytes in libapp.so and one line
//              of a JSON asset changed;
//   engine     a tenth of the engine library's 4 KiB pages replaced;
//   assets     5 MiB of new assets: 3.5 MiB of images, 1.5 MiB of JSON.
inline constexpr std::string_view kFlutterScenarios[] = {"base", "small-fix", "engine", "assets"};

// Writes the tree of `scenario` into `dir` (created; existing files are
// overwritten). Fails on an unknown scenario or a file that cannot be written.
std::expected<void, std::string> write_flutter_appdir(const std::filesystem::path& dir,
                                                      std::string_view scenario, unsigned seed);

}  // namespace quaystep::bench

#endif  // BENCH_FLUTTER_APPDIR_H_
