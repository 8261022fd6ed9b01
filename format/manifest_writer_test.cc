#include "format/manifest_writer.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "format/manifest_fields.h"

namespace quaystep {
namespace {

// Every field of the shared list gets a distinct value, markup included; the
// engine's reader must give back exactly the record that was written.
TEST(ManifestWriter, EveryFieldReadsBackThroughTheEngine) {
  Manifest written;
  int n = 0;
  for_each_manifest_field(written, [&](std::string_view name, auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, Version>) {
      field = parse_version("1.2.3-beta.1+build.5").value();
    } else {
      field = std::string(name) + " <&> \"'" + std::to_string(++n);
    }
  });
  auto read = read_manifest_from_string(manifest_xml(written));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, written);
}

TEST(ManifestWriter, EmptyFieldsAreLeftOut) {
  Manifest m;
  m.id = "App";
  m.version = parse_version("1.0.0").value();
  const std::string xml = manifest_xml(m);
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<package xmlns=\"urn:lumivale:package-manifest\">\n  <metadata>\n"
            "    <id>App</id>\n    <version>1.0.0</version>\n"
            "  </metadata>\n</package>\n");
}

}  // namespace
}  // namespace quaystep
