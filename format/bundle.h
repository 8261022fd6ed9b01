// format/bundle.h
//
// Packages. A package ("...-full.nupkg", "...-delta.nupkg") is a ZIP archive
// holding the application's files and one manifest entry, an XML document
// whose entry name ends in ".nuspec" (read by format/manifest_reader.h).
// BundleZip is an opened package from which the manifest can be taken
// without decompressing anything else.
//
// Threads: a BundleZip belongs to one thread at a time: reading its
// manifest uses the archive exclusively.
#ifndef FORMAT_BUNDLE_H_
#define FORMAT_BUNDLE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "format/manifest_reader.h"

struct zip;  // libzip's archive handle, kept out of this header

namespace quaystep {

// An opened package. Holds the archive (shared with any entry reader taken
// from it), the path it came from and the manifest once read. Moving is
// allowed, copying is not; destruction closes the file.
class BundleZip {
 public:
  BundleZip(BundleZip&&) noexcept = default;
  BundleZip& operator=(BundleZip&&) noexcept = default;
  BundleZip(const BundleZip&) = delete;
  BundleZip& operator=(const BundleZip&) = delete;
  ~BundleZip() = default;

  // The manifest: decompresses only the first entry whose name ends with
  // ".nuspec" (byte for byte, any folder). Later calls return the cached copy
  // without touching the archive.
  [[nodiscard]] Result<Manifest> read_manifest();

  // Whether the updater can install this package (find_appimage_entry);
  // InvalidPackage naming the file and the reason when it cannot. Reads
  // only the central directory.
  [[nodiscard]] Result<void> check_appimage_payload() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<BundleZip> load_bundle_from_file(const std::filesystem::path& path);
  BundleZip(std::shared_ptr<zip> archive, std::filesystem::path path)
      : archive_(std::move(archive)), path_(std::move(path)) {}

  std::shared_ptr<zip> archive_;
  std::filesystem::path path_;
  std::optional<Manifest> manifest_;
};

// The payload convention of an AppImage install: a full package carries the
// AppImage file as exactly one entry "lib/app/NAME.AppImage", directly under
// lib/app/ (NAME not empty). The updater installs nothing else, so the engine
// hands it no other package and the updater refuses any other; both ask
// find_appimage_entry, so the two can never disagree.
inline constexpr std::string_view kPayloadDir = "lib/app/";
inline constexpr std::string_view kAppImageSuffix = ".AppImage";

// The index of the one AppImage entry of `archive`, from its central
// directory; otherwise why the package has none, worded to follow "the
// package PATH ": "holds no lib/app/*.AppImage entry" or "holds more than
// one AppImage".
std::expected<std::uint64_t, std::string> find_appimage_entry(zip* archive);

// load_bundle_from_file and BundleZip::check_appimage_payload: what the
// engine asks of a package before the updater may see it.
[[nodiscard]] Result<void> check_appimage_package(const std::filesystem::path& path);

// The manifest of an archive opened elsewhere, found and read as
// BundleZip::read_manifest does (the updater opens its package itself,
// without following a link).
[[nodiscard]] Result<Manifest> read_manifest_from_archive(zip* archive);

// libzip's text for one of its error codes (ZIP_ER_*).
std::string zip_error_text(int code);

// Opens a package: the file read-only through retry_io (Io error after four
// attempts), then its central directory (Zip error when it is not a readable
// ZIP archive). Reads no entry's content.
[[nodiscard]] Result<BundleZip> load_bundle_from_file(const std::filesystem::path& path);

}  // namespace quaystep

#endif  // FORMAT_BUNDLE_H_
