// updater/install.h
//
// Puts the AppImage carried by a full package in place of the installed one.
//
// Payload convention (docs/updater.md, format/bundle.h): a full package for
// an AppImage install carries the AppImage file as the one entry
// "lib/app/NAME.AppImage" (directly under lib/app/), and its manifest names
// the application it is for. "--root" names the installed AppImage file; it
// keeps its own name, whatever NAME is.
//
// The replacement is atomic: the new file is written beside the old one
// (same folder, so the rename cannot cross file systems) under a temporary
// name, flushed to disk, given the old file's mode (and owner, where this
// user may), renamed over the old file, and the folder is flushed. Until
// the rename the old file is untouched; after it the new one is complete.
// A process killed at any moment therefore leaves one of the two at "root",
// at worst with a temporary file beside it, which the next install removes.
// Memory use is one 1 MiB buffer, whatever the AppImage's size.
#ifndef UPDATER_INSTALL_H_
#define UPDATER_INSTALL_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/status.h"

namespace quaystep::updater {

// Temporary files are named "." + the AppImage's name + this + 6 characters.
inline constexpr std::string_view kTemporaryInfix = ".updatenix-";

// Failures are PackageUnreadable, PackageInvalid, RootUnusable or
// WriteFailed (updater/status.h).

// The file a link at `root` finally names (root itself when it is none):
// that file is replaced, the link is kept.
std::expected<std::filesystem::path, Failure> resolve_root(const std::filesystem::path& root);

// Installs the AppImage of `package` at `root` (already resolved). The
// package must be a regular file owned by this user (a link is not
// followed) whose manifest id is `id`: a package of another application
// would replace this one's AppImage with that application.
std::expected<void, Failure> install_appimage(const std::filesystem::path& package,
                                              const std::filesystem::path& root,
                                              std::string_view id);

}  // namespace quaystep::updater

#endif  // UPDATER_INSTALL_H_
