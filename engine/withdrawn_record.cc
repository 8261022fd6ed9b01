/*
 * Keeps the feed's withdrawn versions in a record file in the packages directory and answers
 * whether a version is listed. Writing replaces the whole record through write_private_record with
 * a temporary name, or deletes the record when the list is empty. Reading uses the same byte
 * limit. Both do nothing, or answer false, when the directory or the record cannot be opened.
 */
#include "engine/withdrawn_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/private_dir.h"
#include "base/record_file.h"

namespace quaystep {
namespace {

constexpr const char* kTarget = "quaystep::manager";
constexpr const char* kWithdrawnRecord = ".withdrawn";
constexpr const char* kWithdrawnTemporary = ".withdrawn.new";
// Far more versions than a publisher pulls; a longer list is cut to it.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

void record_withdrawn_versions(const QuaystepLocator& locator,
                               const std::vector<std::string>& versions) {
  Result<PrivateDir> dir = locator.open_packages_dir(DirCreation::OpenOnly);
  if (!dir) return;  // no directory, no packages to keep from being applied
  if (versions.empty()) {
    struct stat st {};
    if (::fstatat(dir->fd(), kWithdrawnRecord, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ::unlinkat(dir->fd(), kWithdrawnRecord, 0);
    }
    return;
  }
  std::string text;
  for (const std::string& version : versions) {
    // Stops at the first version that would pass the limit, counting its newline, so the record
    // holds only whole lines.
    if (text.size() + version.size() + 1 > kMaxRecordBytes) break;
    text += version + "\n";
  }
  if (!write_private_record(dir->fd(), kWithdrawnRecord, kWithdrawnTemporary, text)) {
    QLOG_WARN(kTarget, "Couldn't note the withdrawn versions; only the check keeps them out.");
  }
}

bool is_recorded_withdrawn(const QuaystepLocator& locator, std::string_view version) {
  Result<PrivateDir> dir = locator.open_packages_dir(DirCreation::OpenOnly);
  if (!dir) return false;
  IoResult<std::string> text = read_private_record(dir->fd(), kWithdrawnRecord, kMaxRecordBytes);
  if (!text) return false;
  const std::string line = std::string(version) + "\n";
  // The leading "\n" lets the first line match and the trailing one ends the match, so only whole
  // lines count: "1.2" matches neither a line "1.2.3" nor a line "11.2".
  return ("\n" + *text).find("\n" + line) != std::string::npos;
}

}  // namespace quaystep
