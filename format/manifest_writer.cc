/*
 * Builds manifest XML from a Manifest: a fixed declaration with package and metadata wrappers,
 * then one escaped element per non-empty field, in the order for_each_manifest_field visits them.
 */
#include "format/manifest_writer.h"

#include <type_traits>

#include "format/manifest_fields.h"

namespace quaystep {

std::string manifest_xml(const Manifest& manifest) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"" +
                    std::string(kManifestNamespace) + "\">\n  <metadata>\n";
  for_each_manifest_field(manifest, [&](std::string_view name, const auto& field) {
    std::string text;
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, Version>) {
      text = to_string(field);
    } else {
      text = field;
    }
    // Empty strings write no element, while a Version always prints, even a default one as 0.0.0.
    if (text.empty()) return;
    xml += "    <" + std::string(name) + ">" + xml_escape(text) + "</" + std::string(name) + ">\n";
  });
  return xml + "  </metadata>\n</package>\n";
}

}  // namespace quaystep
