// The record lives in the packages directory. Like the directory's other
// files it is read only when it is a regular file of ours (never through a
// link), and is bounded; it is replaced by a rename, so a reader sees the
// old record or the new one.
#include "engine/update_not_taken.h"


#include <optional>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/misc.h"
#include "base/private_dir.h"
#include "base/record_file.h"
#include "base/text.h"

namespace quaystep {
namespace {

constexpr const char* kTarget = "quaystep::app";
constexpr const char* kNotTakenRecord = ".updateNotTaken";
constexpr const char* kNotTakenTemporary = ".updateNotTaken.new";
constexpr std::size_t kMaxRecordBytes = 4096;  // a file name, a size and a digest

// "NAME\nSIZE\nSHA256\n" for `path`, or nothing when it cannot be read.
std::optional<std::string> record_text(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  Result<std::pair<std::string, std::string>> digests = calculate_sha1_sha256(path);
  if (!digests) return std::nullopt;
  return path.filename().string() + "\n" + std::to_string(size) + "\n" +
         ascii_lower(digests->second) + "\n";
}

std::optional<std::string> read_record(int dir_fd) {
  IoResult<std::string> text = read_private_record(dir_fd, kNotTakenRecord, kMaxRecordBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool write_record(int dir_fd, const std::string& text) {
  return write_private_record(dir_fd, kNotTakenRecord, kNotTakenTemporary, text).has_value();
}

}  // namespace

void record_update_not_taken(const QuaystepLocator& locator, const std::filesystem::path& package) {
  Result<PrivateDir> dir = locator.open_packages_dir(DirCreation::OpenOnly);
  std::optional<std::string> text = record_text(package);
  if (!dir || !text || !write_record(dir->fd(), *text)) {
    QLOG_WARN(kTarget, "QuaystepApp: Cannot note that " + debug_quote_path(package) +
                           " did not take; a later start may apply it again.");
  }
}

// The name and size are compared first, so the digest is computed only for
// a likely match.
bool is_update_not_taken(const QuaystepLocator& locator, const std::filesystem::path& package) {
  Result<PrivateDir> dir = locator.open_packages_dir(DirCreation::OpenOnly);
  if (!dir) return false;
  const std::optional<std::string> recorded = read_record(dir->fd());
  if (!recorded) return false;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(package, ec);
  if (ec || !recorded->starts_with(package.filename().string() + "\n" + std::to_string(size) +
                                   "\n")) {
    return false;
  }
  return record_text(package) == recorded;
}

}  // namespace quaystep
