/*
 * Builds update-package archives in memory for tests. manifest_xml turns ManifestFields into a
 * manifest document, PackageBuilder collects named entries in the order added and hands them to
 * release::build_zip, and full_package combines the two. corrupt_entry_data works on finished
 * archive bytes: it finds the ZIP end-of-central-directory record, walks the central directory to
 * the named entry, follows it to the entry's local header and flips bits in the middle of the
 * stored data. Every function works only on the strings passed in, and a builder holds nothing but
 * its own entry list.
 */
#include "testing/package_builder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "format/manifest_fields.h"

namespace quaystep::testing {
namespace {

// The value as one CDATA section, so that it reads back as one piece. Text
// holding "]]>" cannot be one section (it would read back as two pieces, of
// which only the last counts), so it is escaped instead.
std::string cdata_or_text(std::string_view text) {
  // Escaped text is used whenever the section terminator occurs; for example "a]]>b" is written
  // escaped, while "a<b" becomes <![CDATA[a<b]]>.
  if (text.find("]]>") != std::string_view::npos) return xml_escape(text);
  return "<![CDATA[" + std::string(text) + "]]>";
}

// Little-endian reads, as ZIP stores its numbers; bytes 01 02 03 04 give 0x04030201. The caller
// must keep at+3 (le16: at+1) inside `bytes`.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}
std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

}  // namespace

// Copies the fields one to one; only the version changes form, rendered as text by to_string.
ManifestFields fields_of(const Manifest& manifest) {
  ManifestFields fields;
  fields.id = manifest.id;
  fields.version = to_string(manifest.version);
  fields.title = manifest.title;
  fields.authors = manifest.authors;
  fields.description = manifest.description;
  fields.machineArchitecture = manifest.machineArchitecture;
  fields.runtimeDependencies = manifest.runtimeDependencies;
  fields.mainExe = manifest.mainExe;
  fields.os = manifest.os;
  fields.osMinVersion = manifest.osMinVersion;
  fields.channel = manifest.channel;
  fields.shortcutLocations = manifest.shortcutLocations;
  fields.shortcutAmuid = manifest.shortcutAmuid;
  fields.releaseNotes = manifest.releaseNotes;
  fields.releaseNotesHtml = manifest.releaseNotesHtml;
  fields.splashProgressColor = manifest.splashProgressColor;
  return fields;
}

// Each id is escaped and gets its own nested <id>; an empty list still yields an empty
// <dependencies> element.
std::string dependencies_xml(const std::vector<std::string>& ids) {
  std::string xml = "    <dependencies>\n";
  for (const std::string& id : ids) {
    xml += "      <dependency><id>" + xml_escape(id) + "</id></dependency>\n";
  }
  return xml + "    </dependencies>\n";
}

// The marker itself is kept: "<a><b>" cut after "<a>" gives "<a>".
std::string truncate_after(std::string_view xml, std::string_view marker) {
  const std::size_t at = xml.find(marker);
  if (at == std::string_view::npos) return std::string(xml);
  return std::string(xml.substr(0, at + marker.size()));
}

// With prefix "nu" the root is <nu:package xmlns:nu="..."> and fields become <nu:id> and so on;
// with an empty prefix the namespace is declared as the default (xmlns="...").
std::string manifest_xml(const ManifestFields& fields, const ManifestXmlStyle& style) {
  const std::string ns(kManifestNamespace);
  const std::string prefix = style.prefix.empty() ? "" : style.prefix + ":";
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  xml += "<" + prefix + "package xmlns" + (style.prefix.empty() ? "" : ":" + style.prefix) +
         "=\"" + ns + "\">\n  <" + prefix + "metadata>\n";
  for_each_manifest_field(fields, [&](std::string_view element, const std::string& value) {
    // Empty values produce no element at all, so an empty field cannot appear as an empty element.
    if (value.empty()) return;
    const std::string name = prefix + std::string(element);
    xml += "    <" + name + ">" + (style.cdata ? cdata_or_text(value) : xml_escape(value)) + "</" +
           name + ">\n";
  });
  // Inserted raw, without escaping, after the last field.
  xml += style.extra_metadata;
  xml += "  </" + prefix + "metadata>\n</" + prefix + "package>\n";
  return xml;
}

PackageBuilder& PackageBuilder::add_manifest(const ManifestFields& fields,
                                             std::string entry_name,
                                             const ManifestXmlStyle& style) {
  // The default name comes from fields.id, so an empty id gives ".nuspec".
  if (entry_name.empty()) entry_name = fields.id + ".nuspec";
  return add_entry(std::move(entry_name), manifest_xml(fields, style));
}

PackageBuilder& PackageBuilder::add_entry(std::string name, std::string bytes,
                                          Compression compression) {
  // An empty password leaves the entry unencrypted.
  return add_entry({std::move(name), std::move(bytes), compression, {}});
}

PackageBuilder& PackageBuilder::add_entry(PackageEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

// Each call converts the stored entries afresh; a build failure ends the process, because callers
// rely on getting bytes back.
std::string PackageBuilder::build() const {
  std::vector<release::ZipEntry> entries;
  for (const PackageEntry& entry : entries_) {
    entries.push_back({.name = entry.name,
                       .bytes = entry.bytes,
                       .compression = entry.compression,
                       .password = entry.password});
  }
  auto bytes = release::build_zip(entries);
  if (!bytes) {
    std::fprintf(stderr, "package_builder: %s\n", bytes.error().message.c_str());
    std::abort();
  }
  return std::move(*bytes);
}

IoResult<void> PackageBuilder::write(const std::filesystem::path& path) const {
  return write_file(path, build());
}

// The manifest comes first, under its default name and style; payload entries follow in the given
// order.
std::string full_package(const ManifestFields& fields, const std::vector<PackageEntry>& payload) {
  PackageBuilder builder;
  builder.add_manifest(fields);
  for (const PackageEntry& entry : payload) builder.add_entry(entry);
  return builder.build();
}


bool corrupt_entry_data(std::string& archive, std::string_view name) {
  // End of central directory record: signature, then the directory's entry
  // count at +10 and its offset at +16. Searched from the end because an
  // archive comment may follow it.
  constexpr std::size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;
  // Anything shorter than one end record cannot be an archive.
  if (archive.size() < kEndSize) return false;
  // Starts one byte past the last possible record start because the loop decrements first; for a
  // 100-byte archive the first position checked is 78.
  std::size_t end = archive.size() - kEndSize + 1;
  do {
    --end;
  } while (end > 0 && le32(archive, end) != 0x06054b50);
  // The loop also stops at offset 0, so the signature is checked again to tell a real match from
  // running out of archive.
  if (le32(archive, end) != 0x06054b50) return false;
  const std::uint16_t count = le16(archive, end + 10);
  std::size_t at = le32(archive, end + 16);
  // Visits at most `count` records and stops once a fixed header would run past the end of the
  // archive.
  for (std::uint16_t i = 0; i < count && at + kCentralSize <= archive.size(); ++i) {
    if (le32(archive, at) != 0x02014b50) return false;
    const std::uint32_t compressed = le32(archive, at + 20);
    const std::uint16_t name_length = le16(archive, at + 28);
    // The next record follows this header, its name, its extra field and its comment, whose
    // lengths sit at +28, +30 and +32.
    const std::size_t next =
        at + kCentralSize + name_length + le16(archive, at + 30) + le16(archive, at + 32);
    if (std::string_view(archive).substr(at + kCentralSize, name_length) == name) {
      // The local header has its own name and extra lengths (+26, +28), which may differ from the
      // central ones, so the data offset is computed from the local header.
      const std::size_t local = le32(archive, at + 42);
      // Zero stored size means there is no data to damage, so the result is false.
      if (compressed == 0 || local + kLocalSize > archive.size()) return false;
      const std::size_t data =
          local + kLocalSize + le16(archive, local + 26) + le16(archive, local + 28);
      if (data + compressed > archive.size()) return false;
      // Flips bits in the middle byte with a fixed mask; a compressed size of 100 damages the byte
      // at data+50.
      archive[data + compressed / 2] = static_cast<char>(archive[data + compressed / 2] ^ 0x5A);
      return true;
    }
    at = next;
  }
  return false;
}

}  // namespace quaystep::testing
