// Download of the chosen release into the packages directory, its
// verification and the clean-up of packages no longer needed. The delta way
// is in manager_delta.cc.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "format/bundle.h"
#include "base/io.h"
#include "base/lockfile.h"
#include "base/log.h"
#include "engine/manager.h"
#include "base/misc.h"
#include "base/text.h"
#include "engine/download.h"

namespace quaystep {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quaystep::manager";

Error io_error_of(const std::error_code& ec) { return Error::io(IoError::from_os(ec.value())); }

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void find_files_to_delete(std::string_view pattern, std::vector<fs::path>& list) {
  IoResult<std::vector<std::string>> paths = glob(pattern);
  if (!paths) {
    QLOG_ERROR(kTarget,
               "Error while searching for packages to clean: " + paths.error().to_string());
    return;
  }
  // The whole list in byte order, not directory by directory.
  std::ranges::sort(*paths);
  for (std::string& path : *paths) list.emplace_back(std::move(path));
}

Result<void> verify_package_checksum(const fs::path& path, const QuaystepAsset& asset) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::io(IoError::last_os_error()));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length != asset.Size) {
    QLOG_ERROR(kTarget, "File size mismatch for file '" + debug_quote_path(path) +
                            "': expected " + std::to_string(asset.Size) + ", got " +
                            std::to_string(length));
    return fail(Error::size_invalid(path, asset.Size, length));
  }
  Result<std::pair<std::string, std::string>> digests = calculate_sha1_sha256(path);
  if (!digests) return fail(std::move(digests.error()));
  const auto& [sha1, sha256] = *digests;
  if (!asset.SHA256.empty()) {
    if (ascii_iequals(asset.SHA256, sha256)) return {};
    QLOG_ERROR(kTarget, "SHA256 checksum mismatch for file '" + debug_quote_path(path) +
                            "': expected '" + asset.SHA256 + "', got '" + sha256 + "'");
    return fail(Error::checksum_invalid(path, asset.SHA256, sha256));
  }
  if (ascii_iequals(asset.SHA1, sha1)) return {};
  QLOG_ERROR(kTarget, "SHA1 checksum mismatch for file '" + debug_quote_path(path) +
                          "': expected '" + asset.SHA1 + "', got '" + sha1 + "'");
  return fail(Error::checksum_invalid(path, asset.SHA1, sha1));
}

Result<void> UpdateManager::download_updates(const UpdateInfo& update,
                                             std::optional<ProgressSender> progress) const {
  // A package that can never be applied is not worth fetching: an AppImage
  // this user cannot replace is found out now, before the first request of
  // the package, instead of after the whole transfer. No path means no
  // AppImage to replace (an explicit layout without one), as before.
  if (const fs::path appimage = inner_->locator.get_appimage_path(); !appimage.empty()) {
    Result<void> replaceable = check_appimage_replaceable(appimage);
    if (!replaceable) {
      QLOG_ERROR(kTarget, "Not downloading the update: " + replaceable.error().to_string());
      return replaceable;
    }
  }
  const fs::path dir = inner_->locator.get_packages_dir();
  // Checked before the lock so that a refused name creates nothing.
  Result<fs::path> final_path = package_path(dir, update.TargetAsset.FileName);
  if (!final_path) return fail(std::move(final_path.error()));

  Result<LockFile> lock = inner_->locator.try_get_exclusive_lock();
  if (!lock) return fail(std::move(lock.error()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_of(ec));

  const fs::path partial = partial_path_of(*final_path);
  if (metadata_readable(*final_path)) {
    QLOG_INFO(kTarget, "Package already exists on disk, skipping download: '" +
                           debug_quote_path(*final_path) + "'");
    return {};
  }

  // Taken before anything is downloaded, so the new package is never on it.
  const std::string dir_text = display_path(dir);
  std::vector<fs::path> to_delete;
  find_files_to_delete(dir_text + "/*.nupkg", to_delete);
  find_files_to_delete(dir_text + "/*.partial", to_delete);
  // The records of partial downloads (and of one being written), which let
  // a cut download continue; this download's own is gone once it succeeds.
  find_files_to_delete(
      dir_text + "/" + resume_record_path("*.partial").filename().string() + "*", to_delete);

  bool rebuilt = false;
  if (update.BaseAsset && !update.DeltaAssets.empty()) {
    if (std::optional<std::string> why_not = why_not_deltas(update)) {
      QLOG_INFO(kTarget, "Taking the full package instead of " +
                             std::to_string(update.DeltaAssets.size()) + " deltas: " + *why_not +
                             ".");
    } else {
      QLOG_INFO(kTarget, "Beginning delta update process.");
      rebuilt = download_through_deltas(update, partial, progress).has_value();
      if (!rebuilt) QLOG_INFO(kTarget, "Falling back to full update...");
    }
  }
  if (!rebuilt) {
    Result<void> downloaded =
        inner_->source->download_release_entry(update.TargetAsset, partial, std::move(progress));
    if (!downloaded) return downloaded;
    Result<void> verified = verify_package_checksum(partial, update.TargetAsset);
    if (!verified) {
      // Bytes that are not the package are no beginning to continue from.
      // A short file (announced so by the server) stays, as any cut one.
      if (verified.error().kind() == ErrorKind::ChecksumInvalid) {
        discard_partial_download(partial);
      }
      return verified;
    }
    QLOG_INFO(kTarget, "Successfully downloaded file: '" + debug_quote_path(partial) + "'");
  }

  // A package the updater would refuse never takes the final name: the
  // startup hooks would find it pending and fail with it on every start.
  Result<void> installable = check_appimage_package(partial);
  if (!installable) {
    QLOG_ERROR(kTarget, "Removing a package the updater cannot install: " +
                            installable.error().to_string());
    discard_partial_download(partial);
    return installable;
  }

  QLOG_INFO(kTarget,
            "Renaming partial file to final target: '" + debug_quote_path(*final_path) + "'");
  fs::rename(partial, *final_path, ec);
  if (ec) return fail(io_error_of(ec));

  find_files_to_delete(dir_text + "/*-delta.nupkg", to_delete);
  for (const fs::path& path : to_delete) {
    // A target named like a delta must survive the clean-up it triggers.
    if (path == *final_path) continue;
    QLOG_INFO(kTarget, "Deleting up old package: '" + debug_quote_path(path) + "'");
    fs::remove(path, ec);  // a package that cannot go now goes next time
  }
  return {};
}

}  // namespace quaystep
