// format/manifest_writer.h
//
// Writes package manifests, the XML that format/manifest_reader.h reads
// back into the same Manifest: one element per non-empty field, in
// the order of the shared field list (format/manifest_fields.h). Pure
// functions; safe from any thread.
#ifndef FORMAT_MANIFEST_WRITER_H_
#define FORMAT_MANIFEST_WRITER_H_

#include <string>
#include <string_view>

#include "base/text.h"  // xml_escape
#include "format/manifest_reader.h"

namespace quaystep {

// The namespace the <package> root element declares.
inline constexpr std::string_view kManifestNamespace = "urn:lumivale:package-manifest";

// XML declaration, <package> root, one <metadata> element holding the
// fields; texts escaped.
std::string manifest_xml(const Manifest& manifest);

}  // namespace quaystep

#endif  // FORMAT_MANIFEST_WRITER_H_
