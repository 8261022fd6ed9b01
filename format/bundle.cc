#include "format/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/misc.h"
#include "base/text.h"

namespace quaystep {
namespace {

constexpr const char* kTarget = "quaystep::bundle";

// A manifest is a few kilobytes; anything far past that is a damaged or
// hostile entry, and reading it whole would only exhaust memory.
constexpr zip_uint64_t kMaxManifestBytes = zip_uint64_t{16} << 20;
constexpr std::string_view kManifestSuffix = ".nuspec";

bool is_manifest_name(std::string_view name) {
  return name.size() >= kManifestSuffix.size() && name.ends_with(kManifestSuffix);
}

// An I/O error for a failed read of an entry: the system error when the
// file itself failed, otherwise the archive reader's reason (bad CRC, bad
// compressed data) as invalid data.
IoError entry_read_error(zip_file_t* file) {
  zip_error_t* error = zip_file_get_error(file);
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return IoError::from_os(zip_error_code_system(error));
  }
  return IoError::custom(IoKind::InvalidData, zip_error_strerror(error));
}

IoResult<std::string> read_entry_text(zip_file_t* file) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) return std::unexpected(entry_read_error(file));
    if (n == 0) break;
    if (content.size() + static_cast<zip_uint64_t>(n) > kMaxManifestBytes) {
      return std::unexpected(IoError::custom(
          IoKind::InvalidData,
          "manifest entry is larger than " + std::to_string(kMaxManifestBytes) + " bytes"));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(content)) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "manifest entry is not valid UTF-8"));
  }
  return content;
}

IoResult<int> open_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

}  // namespace

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Result<BundleZip> load_bundle_from_file(const std::filesystem::path& path) {
  QLOG_DEBUG(kTarget, "Loading bundle from file '" + debug_quote_path(path) + "'...");
  IoResult<int> fd = retry_io([&] { return open_read_only(path); });
  if (!fd) return fail(Error::io(std::move(fd.error())));

  // The descriptor is handed to a stdio stream rather than zip_fdopen, which
  // would dup() it and lose close-on-exec: the updater started later must
  // not inherit open packages.
  FILE* stream = ::fdopen(*fd, "rb");
  if (stream == nullptr) {
    IoError error = IoError::last_os_error();
    ::close(*fd);
    return fail(Error::io(std::move(error)));
  }
  // libzip opens an empty file as an empty archive; it is no ZIP archive
  // (the smallest one still has its 22-byte end record).
  struct stat status {};
  if (::fstat(*fd, &status) == 0 && status.st_size == 0) {
    std::fclose(stream);
    return fail(Error::zip(zip_error_text(ZIP_ER_NOZIP)));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(Error::zip(std::move(text)));
  }
  // Only the central directory is read here. ZIP_CHECKCONS stays off: it
  // would also read every entry's local header.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);  // closes the stream
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(Error::zip(std::move(text)));
  }
  zip_error_fini(&error);
  // Read-only, so nothing is written back on closing.
  return BundleZip(std::shared_ptr<zip>(archive, &zip_discard), path);
}

std::expected<std::uint64_t, std::string> find_appimage_entry(zip_t* archive) {
  std::optional<std::uint64_t> found;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto i = static_cast<zip_uint64_t>(index);
    const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string_view name = raw;
    if (!name.starts_with(kPayloadDir)) continue;
    const std::string_view file = name.substr(kPayloadDir.size());
    if (file.size() <= kAppImageSuffix.size() || !file.ends_with(kAppImageSuffix) ||
        file.find('/') != std::string_view::npos) {
      continue;
    }
    if (found) return std::unexpected(std::string("holds more than one AppImage"));
    found = i;
  }
  if (!found) {
    return std::unexpected("holds no " + std::string(kPayloadDir) + "*" +
                           std::string(kAppImageSuffix) + " entry");
  }
  return *found;
}

Result<Manifest> read_manifest_from_archive(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto i = static_cast<zip_uint64_t>(index);
    // Names come from the central directory; only a candidate is opened, so
    // an entry that cannot be opened is passed over as the walk requires,
    // without reading the local header of every other entry.
    const char* name = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (name == nullptr || !is_manifest_name(name)) continue;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, i, 0),
                                                             &zip_fclose);
    if (!entry) continue;
    IoResult<std::string> text = read_entry_text(entry.get());
    if (!text) return fail(Error::io(std::move(text.error())));
    return read_manifest_from_string(*text);
  }
  return fail(Error::invalid_package("No .nuspec manifest found"));
}

Result<Manifest> BundleZip::read_manifest() {
  if (manifest_) return *manifest_;
  Result<Manifest> manifest = read_manifest_from_archive(archive_.get());
  if (manifest) manifest_ = *manifest;
  return manifest;
}

Result<void> BundleZip::check_appimage_payload() const {
  std::expected<std::uint64_t, std::string> entry = find_appimage_entry(archive_.get());
  if (entry) return {};
  return fail(Error::invalid_package("the package " + display_path(path_) + " " + entry.error() +
                                     ", so the updater cannot install it"));
}

Result<void> check_appimage_package(const std::filesystem::path& path) {
  Result<BundleZip> bundle = load_bundle_from_file(path);
  if (!bundle) return fail(std::move(bundle.error()));
  return bundle->check_appimage_payload();
}

}  // namespace quaystep
