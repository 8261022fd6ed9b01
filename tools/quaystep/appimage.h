// tools/quaystep/appimage.h
//
// "quaystep appimage APPDIR OUT": makes an AppImage of an AppDir, our
// runtime (quaystep-runtime) followed by the squashfs image mksquashfs
// (squashfs-tools) makes with the parameters of format/appimage_layout.h,
// so that the same AppDir always gives the same bytes. OUT is written
// whole or not at all (a temporary file in its folder, flushed and
// renamed), mode 0755. For the main thread: it runs mksquashfs and waits.
#ifndef TOOLS_QUAYSTEP_APPIMAGE_H_
#define TOOLS_QUAYSTEP_APPIMAGE_H_

#include <cstdint>
#include <expected>
#include <filesystem>

#include "tools/quaystep/cli.h"

namespace quaystep::tool {

struct AppImageMaking {
  std::filesystem::path app_dir;
  std::filesystem::path out;
  std::filesystem::path runtime;  // quaystep-runtime
  std::filesystem::path mksquashfs = "mksquashfs";  // looked up in PATH without a slash
};

struct AppImageMade {
  std::uint64_t runtime_bytes = 0;  // where the image starts
  std::uint64_t image_bytes = 0;
};

// The runtime beside the running quaystep: "quaystep-runtime" in the same
// folder.
std::filesystem::path runtime_beside_this_program();

// Makes the AppImage. Refuses an AppDir without AppRun (a file or a link)
// or without usr/bin/sq.version, and a runtime that is not an ELF program
// (input); mksquashfs failing or a write failing is `failed`.
std::expected<AppImageMade, ToolError> make_appimage(const AppImageMaking& making);

// The "quaystep appimage" command's row in the tool's table.
extern const Command kAppImageCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_APPIMAGE_H_
