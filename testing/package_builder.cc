#include "testing/package_builder.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quaystep::testing {
namespace {

// Every entry gets this modification time (2020-01-01T00:00:00Z), so the
// same entries always give the same bytes and the same digests.
constexpr time_t kEntryTime = 1577836800;

struct FieldRef {
  const char* element;
  std::string ManifestFields::*field;
};
constexpr FieldRef kFields[] = {
    {"id", &ManifestFields::id},
    {"version", &ManifestFields::version},
    {"title", &ManifestFields::title},
    {"authors", &ManifestFields::authors},
    {"description", &ManifestFields::description},
    {"machineArchitecture", &ManifestFields::machineArchitecture},
    {"runtimeDependencies", &ManifestFields::runtimeDependencies},
    {"mainExe", &ManifestFields::mainExe},
    {"os", &ManifestFields::os},
    {"osMinVersion", &ManifestFields::osMinVersion},
    {"channel", &ManifestFields::channel},
    {"shortcutLocations", &ManifestFields::shortcutLocations},
    {"shortcutAmuid", &ManifestFields::shortcutAmuid},
    {"releaseNotes", &ManifestFields::releaseNotes},
    {"releaseNotesHtml", &ManifestFields::releaseNotesHtml},
    {"splashProgressColor", &ManifestFields::splashProgressColor},
};

[[noreturn]] void die(const char* what, zip_error_t* error) {
  std::fprintf(stderr, "package_builder: %s: %s\n", what,
               error != nullptr ? zip_error_strerror(error) : "failed");
  std::abort();
}

// The value as one CDATA section, so that it reads back as one piece. Text
// holding "]]>" cannot be one section (it would read back as two pieces, of
// which only the last counts), so it is escaped instead.
std::string cdata_or_text(std::string_view text) {
  if (text.find("]]>") != std::string_view::npos) return xml_escape(text);
  return "<![CDATA[" + std::string(text) + "]]>";
}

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

std::string dependencies_xml(const std::vector<std::string>& ids) {
  std::string xml = "    <dependencies>\n";
  for (const std::string& id : ids) {
    xml += "      <dependency><id>" + xml_escape(id) + "</id></dependency>\n";
  }
  return xml + "    </dependencies>\n";
}

std::string truncate_after(std::string_view xml, std::string_view marker) {
  const std::size_t at = xml.find(marker);
  if (at == std::string_view::npos) return std::string(xml);
  return std::string(xml.substr(0, at + marker.size()));
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string manifest_xml(const ManifestFields& fields, const ManifestXmlStyle& style) {
  const std::string ns = "urn:lumivale:package-manifest";
  const std::string prefix = style.prefix.empty() ? "" : style.prefix + ":";
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  xml += "<" + prefix + "package xmlns" + (style.prefix.empty() ? "" : ":" + style.prefix) +
         "=\"" + ns + "\">\n  <" + prefix + "metadata>\n";
  for (const FieldRef& ref : kFields) {
    const std::string& value = fields.*ref.field;
    if (value.empty()) continue;
    const std::string name = prefix + ref.element;
    xml += "    <" + name + ">" + (style.cdata ? cdata_or_text(value) : xml_escape(value)) + "</" +
           name + ">\n";
  }
  xml += style.extra_metadata;
  xml += "  </" + prefix + "metadata>\n</" + prefix + "package>\n";
  return xml;
}

PackageBuilder& PackageBuilder::add_manifest(const ManifestFields& fields,
                                             std::string entry_name,
                                             const ManifestXmlStyle& style) {
  if (entry_name.empty()) entry_name = fields.id + ".nuspec";
  return add_entry(std::move(entry_name), manifest_xml(fields, style));
}

PackageBuilder& PackageBuilder::add_entry(std::string name, std::string bytes,
                                          Compression compression) {
  return add_entry({std::move(name), std::move(bytes), compression, {}});
}

PackageBuilder& PackageBuilder::add_entry(PackageEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

std::string PackageBuilder::build() const {
  // libzip removes an archive left without entries instead of writing it;
  // an empty archive is its end record alone.
  if (entries_.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (memory == nullptr) die("buffer", &error);
  zip_source_keep(memory);  // read back after the archive is closed
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  if (archive == nullptr) die("open", &error);

  for (const PackageEntry& entry : entries_) {
    // The entry's bytes stay alive in entries_ until zip_close below.
    zip_source_t* data =
        zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (data == nullptr) die("entry", zip_get_error(archive));
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      die("add", zip_get_error(archive));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const zip_int32_t method =
        entry.compression == Compression::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(archive, i, method, 0) != 0 ||
        zip_file_set_mtime(archive, i, kEntryTime, 0) != 0) {
      die("entry options", zip_get_error(archive));
    }
    if (!entry.password.empty() &&
        zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, entry.password.c_str()) != 0) {
      die("encryption", zip_get_error(archive));
    }
  }
  if (zip_close(archive) != 0) die("close", zip_get_error(archive));

  std::string bytes;
  zip_stat_t stat;
  if (zip_source_stat(memory, &stat) != 0 || zip_source_open(memory) != 0) {
    die("read back", zip_source_error(memory));
  }
  bytes.resize(static_cast<std::size_t>(stat.size));
  if (zip_source_read(memory, bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
    die("read back", zip_source_error(memory));
  }
  zip_source_close(memory);
  zip_source_free(memory);
  zip_error_fini(&error);
  return bytes;
}

IoResult<void> PackageBuilder::write(const std::filesystem::path& path) const {
  return write_file(path, build());
}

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
  if (archive.size() < kEndSize) return false;
  std::size_t end = archive.size() - kEndSize + 1;
  do {
    --end;
  } while (end > 0 && le32(archive, end) != 0x06054b50);
  if (le32(archive, end) != 0x06054b50) return false;
  const std::uint16_t count = le16(archive, end + 10);
  std::size_t at = le32(archive, end + 16);
  for (std::uint16_t i = 0; i < count && at + kCentralSize <= archive.size(); ++i) {
    if (le32(archive, at) != 0x02014b50) return false;
    const std::uint32_t compressed = le32(archive, at + 20);
    const std::uint16_t name_length = le16(archive, at + 28);
    const std::size_t next =
        at + kCentralSize + name_length + le16(archive, at + 30) + le16(archive, at + 32);
    if (std::string_view(archive).substr(at + kCentralSize, name_length) == name) {
      const std::size_t local = le32(archive, at + 42);
      if (compressed == 0 || local + kLocalSize > archive.size()) return false;
      const std::size_t data =
          local + kLocalSize + le16(archive, local + 26) + le16(archive, local + 28);
      if (data + compressed > archive.size()) return false;
      archive[data + compressed / 2] = static_cast<char>(archive[data + compressed / 2] ^ 0x5A);
      return true;
    }
    at = next;
  }
  return false;
}

}  // namespace quaystep::testing
