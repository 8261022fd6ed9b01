// format/manifest_reader.h
//
// Package manifests: the XML document a package carries in its ".nuspec"
// entry, which the installed version keeps in its sq.version file, and
// Manifest, the record read from it. The writer (format/manifest_writer.h)
// makes the same XML from the same record.
//
// Threads: Manifest is a plain value; read_manifest_from_string has no
// shared state.
#ifndef FORMAT_MANIFEST_READER_H_
#define FORMAT_MANIFEST_READER_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "format/semver.h"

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

}  // namespace quaystep

#endif  // FORMAT_MANIFEST_READER_H_
