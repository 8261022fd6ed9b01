/*
 * Builds ZIP archives with libzip, either in memory or in a file. add_entries configures each
 * entry the same way for both: compression, a fixed modification time, and optionally a Unix mode
 * and encryption. build_zip opens an archive over a kept memory source and reads the finished
 * bytes back after closing. write_zip has libzip write to this process's temporary name, then
 * fsyncs, chmods and renames it onto the target and fsyncs the directory. An empty entry list
 * bypasses libzip in both.
 */
#include "release/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>

#include "format/bundle.h"
#include "release/atomic_file.h"

namespace quaystep::release {
namespace {

constexpr time_t kEntryTime = 1577836800;  // 2020-01-01T00:00:00Z
// zip's default: level 9 takes about twice as long for a few percent.
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr double kProgressStep = 0.001;  // callbacks per tenth of a percent at most

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// libzip removes an archive left without entries instead of writing it; an
// empty archive is its end record alone.
std::string empty_archive() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

// Adds every entry; the archive keeps pointers into `entries` until closed.
Outcome<void> add_entries(zip_t* archive, const std::vector<ZipEntry>& entries) {
  // Appends libzip's latest archive error to the given context.
  auto refused = [&](const std::string& what) {
    return fail(ErrorKind::Zip, what + ": " + zip_strerror(archive));
  };
  for (const ZipEntry& entry : entries) {
    // The buffer source is given freep 0, so the archive reads entry.bytes without owning it; the
    // file source covers the file from offset 0 to its end (-1).
    zip_source_t* data =
        entry.file.empty()
            ? zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0)
            : zip_source_file(archive, entry.file.c_str(), 0, -1);
    if (data == nullptr) return refused("zip entry " + entry.name);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // After a failed add the source is still the caller's to free; once added, the archive owns
    // it.
    if (index < 0) {
      zip_source_free(data);
      return refused("zip add " + entry.name);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const bool stored = entry.compression == Compression::Stored;
    if (zip_set_file_compression(archive, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 stored ? 0 : kDeflateLevel) != 0 ||
        zip_file_set_mtime(archive, i, kEntryTime, 0) != 0) {
      return refused("zip entry options");
    }
    if (entry.mode) {
      // The mode goes into the upper 16 bits together with S_IFREG; for example, 0755 gives
      // 0x81ED0000.
      const auto attributes = static_cast<zip_uint32_t>(S_IFREG | (*entry.mode & 07777)) << 16;
      if (zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
        return refused("zip entry mode");
      }
    }
    if (!entry.password.empty() &&
        zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, entry.password.c_str()) != 0) {
      return refused("zip encryption");
    }
  }
  return {};
}

}  // namespace

Outcome<std::string> build_zip(const std::vector<ZipEntry>& entries) {
  // libzip writes nothing for an archive without entries, so the 22-byte end record is returned
  // directly.
  if (entries.empty()) return empty_archive();
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> memory(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!memory) {
    std::string message = std::string("zip buffer: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(ErrorKind::Zip, message);
  }
  zip_source_keep(memory.get());  // read back after the archive is closed
  zip_t* archive = zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string message = std::string("zip open: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(ErrorKind::Zip, message);
  }
  zip_error_fini(&error);
  if (auto added = add_entries(archive, entries); !added) {
    // zip_discard frees the archive without writing anything.
    zip_discard(archive);
    return std::unexpected(added.error());
  }
  // zip_close writes the whole archive into the memory source; on failure the archive stays open,
  // hence the discard.
  if (zip_close(archive) != 0) {
    std::string message = std::string("zip close: ") + zip_strerror(archive);
    zip_discard(archive);
    return fail(ErrorKind::Zip, message);
  }
  std::string bytes;
  zip_stat_t stat;
  // The source must be opened before reading, and stat.size is the finished archive's length.
  if (zip_source_stat(memory.get(), &stat) != 0 || zip_source_open(memory.get()) != 0) {
    return fail(ErrorKind::Zip, "zip read back failed");
  }
  bytes.resize(static_cast<std::size_t>(stat.size));
  const zip_int64_t n = zip_source_read(memory.get(), bytes.data(), stat.size);
  zip_source_close(memory.get());
  if (n != static_cast<zip_int64_t>(stat.size)) return fail(ErrorKind::Zip, "zip read back failed");
  return bytes;
}

Outcome<void> write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
                        const ZipProgress& progress) {
  // An empty list goes through the atomic file helper, since libzip would write nothing.
  if (entries.empty()) return write_file_atomically(path, empty_archive());
  remove_stale_temps(path);
  // libzip writes the archive beside its name and renames it there; that
  // name is this process's hidden temporary, flushed and renamed in turn.
  const std::filesystem::path temp = temp_name_for(path, ::getpid());
  int code = 0;
  zip_t* archive = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    return fail(ErrorKind::Io, "cannot create " + temp.string() + ": " + zip_error_text(code));
  }
  auto added = add_entries(archive, entries);
  // Registered only after every entry was added. The state is the caller's progress object, which
  // outlives the zip_close below, and no free function is given.
  if (added && progress) {
    zip_register_progress_callback_with_state(
        archive, kProgressStep,
        [](zip_t*, double share, void* state) { (*static_cast<const ZipProgress*>(state))(share); },
        nullptr, const_cast<ZipProgress*>(&progress));
  }
  // Skipped after a failed add, so that archive is only discarded; a failed close leaves it open,
  // and it is discarded as well.
  if (added && zip_close(archive) != 0) {
    added = fail(ErrorKind::Io, "cannot write " + path.string() + ": " + zip_strerror(archive));
  }
  if (!added) {
    zip_discard(archive);
    ::unlink(temp.c_str());
    return std::unexpected(added.error());
  }
  // The temporary is reopened to fsync it, and errno is saved before close can change it.
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool flushed = fd >= 0 && ::fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!flushed || ::chmod(temp.c_str(), 0644) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    // After a failed fsync the saved errno is reported; otherwise errno comes from chmod or
    // rename.
    const int failure = flushed ? errno : error;
    ::unlink(temp.c_str());
    return fail_file("write", path, failure);
  }
  // The parent directory is synced so the rename itself is durable; a failure here is not
  // reported.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace quaystep::release
