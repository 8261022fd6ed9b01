// testing/package_builder.h
//
// Builds update packages for tests, the demo and the developer tool: a ZIP
// archive holding a ".nuspec" manifest and payload files, each entry stored
// or deflated, written in the order added. Also writes manifest XML from
// field values (as text, so an invalid version can be written on purpose)
// and damages finished archives (truncation, a corrupted entry).
//
// Everything works on byte strings in memory; nothing is shared, so builders
// may be used from several threads, one builder per thread.
#ifndef TESTING_PACKAGE_BUILDER_H_
#define TESTING_PACKAGE_BUILDER_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "format/bundle.h"
#include "base/io_error.h"
#include "format/manifest_writer.h"
#include "release/zip_writer.h"
#include "testing/files.h"

namespace quaystep::testing {

// The sixteen manifest fields as they are written, all as text. Empty
// fields are left out of the document.
struct ManifestFields {
  std::string id = {};
  std::string version = {};
  std::string title = {};
  std::string authors = {};
  std::string description = {};
  std::string machineArchitecture = {};
  std::string runtimeDependencies = {};
  std::string mainExe = {};
  std::string os = {};
  std::string osMinVersion = {};
  std::string channel = {};
  std::string shortcutLocations = {};
  std::string shortcutAmuid = {};
  std::string releaseNotes = {};
  std::string releaseNotesHtml = {};
  std::string splashProgressColor = {};
  friend bool operator==(const ManifestFields&, const ManifestFields&) = default;
};

// The fields of a parsed manifest, version rendered as text.
ManifestFields fields_of(const Manifest& manifest);

// How manifest_xml shapes the document around the fields.
struct ManifestXmlStyle {
  // Written before each field element's name, as in "nu:id"; the prefix is
  // declared on the root element. Empty: the default namespace is used.
  std::string prefix;
  // Field texts as one CDATA section each instead of escaped text (but a
  // text holding "]]>", which no single section can carry).
  bool cdata = false;
  // Raw XML placed inside <metadata> after the fields, e.g. a dependency
  // list holding nested <id> elements.
  std::string extra_metadata;
};

// A complete manifest document: XML declaration, <package> root, one
// <metadata> element holding one element per non-empty field, in the order
// of ManifestFields. Texts are escaped (&, <, >, quotes).
std::string manifest_xml(const ManifestFields& fields, const ManifestXmlStyle& style = {});

// A dependency list for ManifestXmlStyle::extra_metadata: one <dependency>
// per id, each holding its own <id> element.
std::string dependencies_xml(const std::vector<std::string>& ids);

// `xml` cut right after the first occurrence of `marker` (whole when the
// marker is absent): a document that breaks off.
std::string truncate_after(std::string_view xml, std::string_view marker);

using release::Compression;
using quaystep::xml_escape;

struct PackageEntry {
  std::string name;  // path inside the archive, "/" separated
  std::string bytes;
  Compression compression = Compression::Deflate;
  // Not empty: the entry is encrypted (traditional PKWARE) with this
  // password, so that a reader without it cannot open the entry.
  std::string password = {};
};

class PackageBuilder {
 public:
  // Adds the manifest written by manifest_xml; the entry is named
  // "<id>.nuspec" unless `entry_name` is given.
  PackageBuilder& add_manifest(const ManifestFields& fields, std::string entry_name = {},
                               const ManifestXmlStyle& style = {});
  // Adds any entry, manifest text included (e.g. "App.NUSPEC").
  PackageBuilder& add_entry(std::string name, std::string bytes,
                            Compression compression = Compression::Deflate);
  PackageBuilder& add_entry(PackageEntry entry);

  const std::vector<PackageEntry>& entries() const { return entries_; }

  // The archive's bytes (release::build_zip); entries appear in the central
  // directory in the order they were added. Aborts on a libzip failure,
  // which writing to memory only meets when out of memory.
  std::string build() const;
  // build() written to `path` (created or truncated).
  [[nodiscard]] IoResult<void> write(const std::filesystem::path& path) const;

 private:
  std::vector<PackageEntry> entries_;
};

// A full package: the manifest (deflated) followed by the payload files.
std::string full_package(const ManifestFields& fields,
                         const std::vector<PackageEntry>& payload = {});

// Damages the stored data of the entry named `name` in finished archive
// bytes by flipping bits in the middle of its data, so that reading it
// fails (bad CRC, or a broken deflate stream) while the directory stays
// intact. False when there is no such entry or it has no data.
bool corrupt_entry_data(std::string& archive, std::string_view name);

}  // namespace quaystep::testing

#endif  // TESTING_PACKAGE_BUILDER_H_
