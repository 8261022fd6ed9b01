#include "engine/locator.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "base/io.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/record_file.h"
#include "base/text.h"
#include "format/bundle.h"

namespace quaystep {
namespace {

constexpr const char* kTarget = "quaystep::locator";
constexpr std::string_view kBinMarker = "/usr/bin/";
// Far above a UUID: an id file larger than this is taken for damage and replaced.
constexpr std::size_t kMaxIdBytes = 4096;

bool status_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

IoResult<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const UniqueFd file(fd);
  if (!file.valid()) return std::unexpected(IoError::last_os_error());
  return read_all(file.get());
}

IoResult<std::string> read_utf8_file(const std::filesystem::path& path) {
  IoResult<std::string> bytes = read_whole_file(path);
  if (bytes && !is_valid_utf8(*bytes)) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

int open_at(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The id file's text, when it is a regular file of ours: a link or a file
// of someone else's would let them choose what we send as our id (or send
// the content of a file they cannot read themselves).
std::optional<std::string> read_id_file(int dir_fd, const char* name) {
  IoResult<std::string> bytes = read_private_record(dir_fd, name, kMaxIdBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Writes `bytes` as the file `name` of our own directory `dir_fd`.
IoResult<void> write_id_file(int dir_fd, const char* name, std::string_view bytes) {
  IoResult<void> cleared = remove_foreign_entry(dir_fd, name);
  if (!cleared) return cleared;
  UniqueFd fd(open_at(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  IoResult<void> written = write_all(fd.get(), bytes);
  IoResult<void> closed = fd.close();
  return written ? closed : written;
}

// A random (version 4) UUID in canonical lower-case form. The bytes come
// from the kernel's cryptographic generator: the id decides who sees a
// staged release, so it must not be guessable or repeat across installs.
std::string new_uuid_v4() {
  std::uint8_t bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) std::abort();  // no entropy source at all: nothing sound to fall back to
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = ascii_lower(to_hex(bytes));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// find_local_full_packages, opening only the matches `keep` accepts.
std::vector<std::pair<std::filesystem::path, Manifest>> find_full_packages_where(
    const std::filesystem::path& directory, const std::function<bool(const std::string&)>& keep) {
  const std::string dir_text = display_path(directory);
  QLOG_INFO(kTarget, "Searching for local packages in: " + debug_quote(dir_text));
  std::vector<std::pair<std::filesystem::path, Manifest>> found;
  const IoResult<std::vector<std::string>> matches = glob(dir_text + "/*-full.nupkg");
  if (!matches) return found;
  for (const std::string& match : *matches) {
    if (!keep(match)) continue;
    const std::filesystem::path path = match;
    QLOG_TRACE(kTarget, "Checking package: '" + debug_quote(match) + "'");
    Result<BundleZip> bundle = load_bundle_from_file(path);
    if (!bundle) continue;
    Result<Manifest> manifest = bundle->read_manifest();
    if (!manifest) continue;
    QLOG_INFO(kTarget, "Found " + to_string(manifest->version) + ": '" + debug_quote(match) + "'");
    found.emplace_back(path, std::move(*manifest));
  }
  return found;
}

}  // namespace

Result<Manifest> read_current_manifest(const std::filesystem::path& path) {
  const auto unreadable = [&] {
    return fail(Error::not_installed("Manifest file does not exist or is not readable: " +
                                     debug_quote_path(path)));
  };
  if (!status_readable(path)) return unreadable();
  IoResult<std::string> text = retry_io([&] { return read_utf8_file(path); });
  if (!text) return unreadable();
  return read_manifest_from_string(*text);
}

Result<QuaystepLocator> QuaystepLocator::create(const QuaystepLocatorConfig& config) {
  if (!status_readable(config.update_path)) {
    return fail(Error::not_installed("Update.exe does not exist in the expected path (" +
                                     display_path(config.update_path) + ")"));
  }
  if (!status_readable(config.manifest_file)) {
    return fail(Error::not_installed("Manifest file does not exist in the expected path (" +
                                     display_path(config.manifest_file) + ")"));
  }
  Result<Manifest> manifest = read_current_manifest(config.manifest_file);
  if (!manifest) return fail(std::move(manifest.error()));
  return QuaystepLocator(config, std::move(*manifest));
}

Result<QuaystepLocator> auto_locate_app_manifest() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::io(IoError::from_os(ec.value())));
  return locate_from_executable(exe, std::getenv("APPIMAGE"));
}

Result<QuaystepLocator> locate_from_executable(const std::filesystem::path& exe,
                                               const char* appimage) {
  const std::string exe_text = display_path(exe);
  const std::size_t marker = exe_text.find(kBinMarker);
  if (marker == std::string::npos) {
    return fail(Error::not_installed("Could not locate '/usr/bin/' in executable path " + exe_text));
  }
  // An empty root leaves relative paths, resolved against the current
  // directory when used.
  const std::filesystem::path root = exe_text.substr(0, marker);
  QuaystepLocatorConfig config;
  config.bin_dir = root / "usr" / "bin";
  config.update_path = config.bin_dir / "UpdateNix";
  config.manifest_file = config.bin_dir / "sq.version";
  if (!status_readable(config.update_path)) {
    return fail(Error::not_installed("UpdateNix does not exist at the expected path: " +
                                     display_path(config.update_path)));
  }

  const std::string_view value = appimage == nullptr ? "" : appimage;
  if (value.empty() || !is_valid_utf8(value)) {
    return fail(Error::not_installed(
        "The $APPIMAGE environment variable is not set. Is this app running as an AppImage?"));
  }
  if (!status_readable(std::filesystem::path(value))) {
    return fail(Error::not_installed(
        "The $APPIMAGE environment variable points to a path that does not exist: " +
        std::string(value)));
  }
  config.appimage_path = std::filesystem::path(value);
  QLOG_INFO(kTarget, "Resolved AppImage path: " + debug_quote_path(config.appimage_path));

  Result<Manifest> manifest = read_current_manifest(config.manifest_file);
  if (!manifest) return fail(std::move(manifest.error()));
  config.packages_dir = packages_dir_for(manifest->id);
  return QuaystepLocator(std::move(config), std::move(*manifest));
}

std::filesystem::path packages_dir_for(const std::string& id) {
  const std::filesystem::path root = kPackagesRoot;
  // Someone else's directory is never ours to use, but it need not stop
  // this user from updating: a name of our own beside it.
  struct stat st {};
  const bool taken = ::lstat((root / id).c_str(), &st) == 0 && st.st_uid != ::geteuid();
  const std::string name = taken ? id + "-" + std::to_string(::geteuid()) : id;
  return root / name / "packages";
}

Result<PrivateDir> QuaystepLocator::open_packages_dir(DirCreation creation) const {
  const std::filesystem::path& dir = config_.packages_dir;
  const bool shared_by_all = dir.parent_path().parent_path() == kPackagesRoot;
  return PrivateDir::open(dir, creation, shared_by_all);
}

std::string QuaystepLocator::get_staged_user_id() const {
  constexpr const char* kIdFile = ".betaId";
  // Made here too: without the directory no id would persist, and every
  // check before the first download would count as a different user.
  Result<PrivateDir> dir = open_packages_dir(DirCreation::CreateMissing);
  if (dir) {
    struct stat st {};
    if (::fstatat(dir->fd(), kIdFile, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      QLOG_INFO(kTarget, "Found existing staged user id...");
      if (std::optional<std::string> existing = read_id_file(dir->fd(), kIdFile)) {
        return std::move(*existing);
      }
    }
  } else if (is_refused_directory(dir.error())) {
    QLOG_WARN(kTarget, "Not using the packages directory: " + dir.error().to_string());
  }

  const std::string id = new_uuid_v4();
  if (!dir || !write_id_file(dir->fd(), kIdFile, id)) {
    QLOG_WARN(kTarget, "Couldn't write out staging userId.");
  } else {
    QLOG_INFO(kTarget, "Generated new staging userId: " + id);
  }
  return id;
}

Result<LockFile> QuaystepLocator::try_get_exclusive_lock() const {
  QLOG_INFO(kTarget, "Attempting to acquire exclusive lock on packages directory (non-blocking)...");
  Result<PrivateDir> dir = open_packages_dir(DirCreation::CreateMissing);
  if (!dir) return fail(std::move(dir.error()));
  constexpr const char* kLockFile = ".quaystep_lock";
  // A link planted here would otherwise keep every download out for good.
  IoResult<void> cleared = remove_foreign_entry(dir->fd(), kLockFile);
  if (!cleared) return fail(Error::io(std::move(cleared.error())));
  IoResult<LockFile> lock = LockFile::try_acquire_lock(config_.packages_dir / kLockFile);
  if (!lock) return fail(Error::io(std::move(lock.error())));
  return std::move(*lock);
}

std::vector<std::pair<std::filesystem::path, Manifest>> QuaystepLocator::find_own_full_packages()
    const {
  Result<PrivateDir> dir = open_packages_dir(DirCreation::OpenOnly);
  if (!dir) {
    if (is_refused_directory(dir.error())) {
      QLOG_WARN(kTarget, "Not using the packages directory: " + dir.error().to_string());
    }
    return {};  // a missing directory holds no packages
  }
  return find_full_packages_where(config_.packages_dir, [&](const std::string& match) {
    return is_own_regular_file(dir->fd(), std::filesystem::path(match).filename().c_str());
  });
}

std::vector<std::pair<std::filesystem::path, Manifest>> find_local_full_packages(
    const std::filesystem::path& directory) {
  return find_full_packages_where(directory, [](const std::string&) { return true; });
}

}  // namespace quaystep
