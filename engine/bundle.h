// engine/bundle.h
//
// Packages and their manifests. A package ("...-full.nupkg", "...-delta.nupkg")
// is a ZIP archive holding the application's files and one manifest entry, an
// XML document whose entry name ends in ".nuspec"; the installed version keeps
// the same XML in its sq.version file. Manifest is the record read from that
// XML; BundleZip is an opened package from which the manifest can be taken
// without decompressing anything else.
//
// Threads: Manifest is a plain value. read_manifest_from_string has no shared
// state. A BundleZip belongs to one thread at a time: reading its manifest
// uses the archive exclusively.
#ifndef ENGINE_BUNDLE_H_
#define ENGINE_BUNDLE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/semver.h"

struct zip;  // libzip's archive handle, kept out of this header

namespace quaystep {

// A package manifest. Each field is named after the XML element that sets
// it; only `id` and `version` are required, the rest is carried as read.
// The "= {}" lets designated initializers leave fields out under -Wextra.
struct Manifest {
  std::string id = {};
  Version version = {};    // 0.0.0 with no pre-release or build counts as missing
  std::string title = {};  // the id when the manifest gives none
  std::string authors = {};
  std::string description = {};
  std::string machineArchitecture = {};
  std::string runtimeDependencies = {};
  std::string mainExe = {};
  std::string os = {};
  std::string osMinVersion = {};
  std::string channel = {};  // release channel the installed version came from
  std::string shortcutLocations = {};
  std::string shortcutAmuid = {};  // also set by the element "shortcutAumid"
  std::string releaseNotes = {};   // Markdown
  std::string releaseNotesHtml = {};
  std::string splashProgressColor = {};
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads a manifest from its XML text. Stops at once with a Semver error when
// the version text does not parse; malformed XML is logged and the fields
// read before the fault are validated; a missing id or version is an
// InvalidPackage error. No DTD, external entity or declared entity is ever
// loaded or expanded: a document declaring entities counts as malformed.
[[nodiscard]] Result<Manifest> read_manifest_from_string(std::string_view text);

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

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<BundleZip> load_bundle_from_file(const std::filesystem::path& path);
  BundleZip(std::shared_ptr<zip> archive, std::filesystem::path path)
      : archive_(std::move(archive)), path_(std::move(path)) {}

  std::shared_ptr<zip> archive_;
  std::filesystem::path path_;
  std::optional<Manifest> manifest_;
};

// libzip's text for one of its error codes (ZIP_ER_*).
std::string zip_error_text(int code);

// Opens a package: the file read-only through retry_io (Io error after four
// attempts), then its central directory (Zip error when it is not a readable
// ZIP archive). Reads no entry's content.
[[nodiscard]] Result<BundleZip> load_bundle_from_file(const std::filesystem::path& path);

}  // namespace quaystep

#endif  // ENGINE_BUNDLE_H_
