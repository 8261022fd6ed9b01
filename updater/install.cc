#include "updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "format/bundle.h"
#include "base/io.h"
#include "base/log.h"
#include "base/text.h"

namespace quaystep::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quaystep::updater";
constexpr std::size_t kBufferBytes = 1 << 20;

std::string system_reason(int code) { return std::strerror(code); }

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// Opens the package as a ZIP archive: a regular file of this user, reached
// without following a link at its last component.
std::expected<ZipArchive, Failure> open_package(const fs::path& package) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(FailureKind::PackageUnreadable,
                "cannot open the package " + package.string() + ": " + system_reason(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(FailureKind::PackageUnreadable,
                "the package " + package.string() + " is not a regular file of this user");
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    ::close(fd);  // zip_fdopen keeps the descriptor only on success
    return fail(FailureKind::PackageInvalid, "the package " + package.string() +
                                                 " is not a ZIP archive: " + zip_error_text(error));
  }
  return ZipArchive(archive);
}

// The index of the one AppImage entry directly under lib/app/, in a package
// made for the application `id`.
std::expected<zip_uint64_t, Failure> find_payload(zip_t* archive, const fs::path& package,
                                                  std::string_view id) {
  Result<Manifest> manifest = read_manifest_from_archive(archive);
  if (!manifest) {
    return fail(FailureKind::PackageInvalid,
                "the package " + package.string() +
                    " has no readable manifest: " + manifest.error().to_string());
  }
  if (manifest->id != id) {
    // Quoted with escapes: the package's id is not ours to trust with the log.
    return fail(FailureKind::PackageInvalid, "the package " + package.string() + " is for " +
                                                 debug_quote(manifest->id) + ", not for " +
                                                 debug_quote(id));
  }
  std::expected<std::uint64_t, std::string> found = find_appimage_entry(archive);
  if (!found) {
    return fail(FailureKind::PackageInvalid,
                "the package " + package.string() + " " + found.error());
  }
  return *found;
}

// Removes what an earlier install that was killed left beside `root`.
void remove_stale_temporaries(const fs::path& root) {
  const std::string prefix = "." + root.filename().string() + std::string(kTemporaryInfix);
  DIR* dir = ::opendir(root.parent_path().c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    const fs::path path = root.parent_path() / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      QLOG_INFO(kTarget, "removing a temporary file an earlier run left: " + path.string());
      ::unlink(path.c_str());
    }
  }
}

// Streams entry `index` into `fd`.
std::expected<void, Failure> copy_entry(zip_t* archive, zip_uint64_t index, int fd,
                                        const fs::path& package, const fs::path& temporary) {
  // A stored AppImage (the way packs carry it) is copied without checking
  // its CRC-32 here: the engine verified the whole package's SHA256 before
  // handing it over, and the check would cost more than the copy. A
  // deflated entry is checked as it is inflated.
  zip_stat_t stat;
  zip_stat_init(&stat);
  const bool stored = zip_stat_index(archive, index, 0, &stat) == 0 &&
                      (stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                      stat.comp_method == ZIP_CM_STORE;
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(
      zip_fopen_index(archive, index, stored ? ZIP_FL_COMPRESSED : 0));
  if (!entry) {
    return fail(FailureKind::PackageInvalid,
                "cannot read the AppImage in " + package.string() + ": " + zip_strerror(archive));
  }
  std::vector<char> buffer(kBufferBytes);
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return fail(
          FailureKind::PackageInvalid,
          "the AppImage in " + package.string() + " is damaged: " + zip_file_strerror(entry.get()));
    }
    if (n == 0) return {};
    const IoResult<void> written =
        write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) {
      // A write that takes nothing can only mean the disk is full.
      const int code = written.error().raw_os_error().value_or(ENOSPC);
      return fail(FailureKind::WriteFailed,
                  "cannot write " + temporary.string() + ": " + system_reason(code));
    }
  }
}

// Writes entry `index` to a new temporary file beside `root`, flushed and
// with the mode (and, where allowed, the owner) of `old`. Nothing is left
// behind on failure.
std::expected<fs::path, Failure> write_beside(const fs::path& root, const struct stat& old,
                                              zip_t* archive, zip_uint64_t index,
                                              const fs::path& package) {
  std::string name = (root.parent_path() / ("." + root.filename().string())).string() +
                     std::string(kTemporaryInfix) + "XXXXXX";
  UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));
  const fs::path temporary = name;
  if (!out.valid()) {
    return fail(FailureKind::WriteFailed,
                "cannot create a file beside " + root.string() + ": " + system_reason(errno));
  }
  auto fail_and_remove = [&](Failure f) {
    out.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(f));
  };
  // Claiming the room first makes a full disk fail at once, before any
  // writing, and lets the file system place the file in one piece.
  zip_stat_t entry;
  zip_stat_init(&entry);
  if (zip_stat_index(archive, index, 0, &entry) == 0 && (entry.valid & ZIP_STAT_SIZE) != 0 &&
      entry.size > 0) {
    const int claimed = ::posix_fallocate(out.get(), 0, static_cast<off_t>(entry.size));
    if (claimed == ENOSPC || claimed == EDQUOT || claimed == EFBIG) {
      return fail_and_remove({FailureKind::WriteFailed, "cannot write " + temporary.string() +
                                                            ": " + system_reason(claimed)});
    }
  }
  std::expected<void, Failure> copied = copy_entry(archive, index, out.get(), package, temporary);
  if (!copied) return fail_and_remove(copied.error());
  // The owner first: changing it may clear set-id bits that the mode then restores.
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    [[maybe_unused]] const int kept = ::fchown(out.get(), old.st_uid, old.st_gid);
  }
  if (::fchmod(out.get(), old.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) {
    return fail_and_remove({FailureKind::WriteFailed,
                            "cannot flush " + temporary.string() + ": " + system_reason(errno)});
  }
  if (const IoResult<void> closed = out.close(); !closed) {
    return fail_and_remove({FailureKind::WriteFailed,
                            "cannot write " + temporary.string() + ": " +
                                system_reason(closed.error().raw_os_error().value_or(EIO))});
  }
  return temporary;
}

}  // namespace

std::expected<fs::path, Failure> resolve_root(const fs::path& root) {
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    return fail(FailureKind::RootUnusable,
                "cannot find the AppImage " + root.string() + ": " + system_reason(errno));
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(FailureKind::RootUnusable,
                "the AppImage " + root.string() + " is not a regular file");
  }
  const fs::path file = resolved;
  if (::access(file.parent_path().c_str(), W_OK | X_OK) != 0) {
    return fail(FailureKind::RootUnusable,
                "cannot replace the AppImage " + root.string() + ": its folder " +
                    file.parent_path().string() + " is not writable by this user (" +
                    system_reason(errno) + "); move the AppImage to a folder of yours");
  }
  return file;
}

std::expected<void, Failure> install_appimage(const fs::path& package, const fs::path& root,
                                              std::string_view id) {
  std::expected<ZipArchive, Failure> archive = open_package(package);
  if (!archive) return std::unexpected(archive.error());
  std::expected<zip_uint64_t, Failure> index = find_payload(archive->get(), package, id);
  if (!index) return std::unexpected(index.error());

  struct stat old {};
  if (::stat(root.c_str(), &old) != 0) {
    return fail(FailureKind::RootUnusable,
                "cannot read " + root.string() + ": " + system_reason(errno));
  }
  remove_stale_temporaries(root);
  std::expected<fs::path, Failure> temporary =
      write_beside(root, old, archive->get(), *index, package);
  if (!temporary) return std::unexpected(temporary.error());
  if (::rename(temporary->c_str(), root.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary->c_str());
    return fail(FailureKind::WriteFailed, "cannot rename " + temporary->string() + " to " +
                                              root.string() + ": " + system_reason(code));
  }
  const UniqueFd folder(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0) {
    // The new file is in place and complete; only its name may not yet be on disk.
    QLOG_WARN(kTarget, "cannot flush the folder " + root.parent_path().string() + ": " +
                           system_reason(errno));
  }
  return {};
}

}  // namespace quaystep::updater
