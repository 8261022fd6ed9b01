// Resumable file downloads: the record kept beside a partial file, and the
// choice between continuing that file and starting afresh.
//
// The record says which representation of which file the partial file's
// bytes come from. It is written once the head of a response has been
// accepted and the file is ready for its body, and removed before the file
// is emptied for another body, so that a record found later, even after the
// process was killed midway, never describes bytes of another version. Both
// files live in the packages directory, which other users may once have
// been able to write to: each is opened without following links, checked
// for its owner and bounded before it is used, and the whole file's digest
// is checked by the caller in the end in any case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/record_file.h"
#include "base/text.h"
#include "engine/download.h"
#include "engine/download_file.h"

namespace quaystep {
namespace {

using download_detail::PartialFile;
using download_detail::Validator;

constexpr const char* kTarget = "quaystep::download";
constexpr std::string_view kRecordHeading = "quaystep partial download 1";
constexpr std::string_view kRecordSuffix = ".resume";
constexpr std::string_view kTemporarySuffix = ".new";
// A package URL longer than this is not worth resuming.
constexpr std::size_t kMaxUrlBytes = 8192;
// The heading, five keys, a URL, a size, a digest and a validator.
constexpr std::size_t kMaxRecordBytes = 256 + kMaxUrlBytes + kMaxValidatorBytes;

struct Record {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex
  Validator validator;
};

// The URL as recorded: without a user name and password, which have no
// business in a file on disk. `url` is a serialised absolute URL, so its
// authority runs from "//" to the first '/', '?' or '#'.
std::string url_without_credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

bool is_lower_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string format_record(const Record& record) {
  const bool etag = record.validator.kind == Validator::Kind::ETag;
  return std::string(kRecordHeading) + "\nurl " + record.url + "\nsize " +
         std::to_string(record.size) + "\nsha256 " + record.sha256 + "\n" +
         (etag ? "etag " : "last-modified ") + record.validator.value + "\n";
}

// The record in `text`, or why it is not one. Every line is checked as
// format_record writes it; nothing else is accepted.
std::expected<Record, std::string> parse_record(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::unexpected("the last line is not complete");
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  const auto value_of = [&](std::size_t index, std::string_view key) -> const std::string_view* {
    if (index >= lines.size() || !lines[index].starts_with(key)) return nullptr;
    lines[index].remove_prefix(key.size());
    return &lines[index];
  };
  if (lines.size() != 5 || lines[0] != kRecordHeading) {
    return std::unexpected("it is not a record of a partial download");
  }
  Record record;
  const std::string_view* url = value_of(1, "url ");
  if (url == nullptr || url->empty() || url->size() > kMaxUrlBytes || !is_visible_ascii(*url)) {
    return std::unexpected("its URL does not read");
  }
  record.url = *url;
  const std::string_view* size = value_of(2, "size ");
  if (size == nullptr) return std::unexpected("its size does not read");
  const auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), record.size);
  if (size->empty() || error != std::errc() || end != size->data() + size->size() ||
      (*size)[0] == '+' || record.size == 0) {
    return std::unexpected("its size does not read");
  }
  const std::string_view* sha256 = value_of(3, "sha256 ");
  if (sha256 == nullptr || !is_lower_sha256(*sha256)) {
    return std::unexpected("its SHA256 does not read");
  }
  record.sha256 = *sha256;
  if (lines[4].starts_with("etag ")) {
    const std::string value(lines[4].substr(5));
    record.validator = download_detail::choose_validator(&value, nullptr);
  } else if (lines[4].starts_with("last-modified ")) {
    const std::string value(lines[4].substr(14));
    record.validator = download_detail::choose_validator(nullptr, &value);
  }
  if (record.validator.kind == Validator::Kind::None) {
    return std::unexpected("its validator does not read");
  }
  return record;
}

bool remove_if_there(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The partial file at `path`, opened to be continued, when it is a regular
// file of this user's with one name (never a link, a FIFO or a hard link
// planted while the directory was open to others), not empty and shorter
// than `size`; otherwise why not.
std::expected<PartialFile, std::string> open_partial(const std::filesystem::path& path,
                                                     std::uint64_t size) {
  int opened;
  do {
    opened = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  UniqueFd fd(opened);
  if (!fd.valid()) return std::unexpected(IoError::last_os_error().to_string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error().to_string());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return std::unexpected("the partial file is not a plain file of this user's");
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length == 0 || length >= size) {
    return std::unexpected("the partial file holds " + std::to_string(length) + " of " +
                           std::to_string(size) + " bytes");
  }
  if (::lseek(fd.get(), 0, SEEK_END) != st.st_size) {
    return std::unexpected(IoError::last_os_error().to_string());
  }
  return PartialFile{std::move(fd), length, {}};
}

// The record beside one partial download, for the file a call fetches.
class RecordFile final : public download_detail::RecordKeeper {
 public:
  RecordFile(const std::filesystem::path& partial, std::string_view url, const KnownFile& file)
      : path_(resume_record_path(partial)),
        wanted_{url_without_credentials(url), file.size, ascii_lower(file.sha256), {}} {}

  // The partial file to continue, when the record describes the file this
  // call fetches and the partial file fits it; nullopt when there is no
  // record (quietly) or it does not fit (saying why).
  std::optional<PartialFile> partial_to_continue(const std::filesystem::path& partial) const {
    IoResult<std::string> text = read_private_record(AT_FDCWD, path_.c_str(), kMaxRecordBytes);
    if (!text && text.error().raw_os_error() == ENOENT) return std::nullopt;
    const auto afresh = [&](const std::string& why) {
      QLOG_INFO(kTarget, "Starting the download of '" + debug_quote_path(partial) +
                             "' afresh: " + why);
      return std::nullopt;
    };
    if (!text) return afresh("its record does not read: " + text.error().to_string());
    std::expected<Record, std::string> record = parse_record(*text);
    if (!record) return afresh("its record does not read: " + record.error());
    if (record->url != wanted_.url || record->size != wanted_.size ||
        record->sha256 != wanted_.sha256) {
      return afresh("its record is for another file");
    }
    std::expected<PartialFile, std::string> file = open_partial(partial, wanted_.size);
    if (!file) return afresh(file.error());
    file->validator = record->validator;
    return std::move(*file);
  }

  bool forget() override { return remove_if_there(path_); }

  void remember(const Validator& validator) override {
    if (validator.kind == Validator::Kind::None || !is_lower_sha256(wanted_.sha256) ||
        wanted_.url.size() > kMaxUrlBytes || !is_visible_ascii(wanted_.url)) {
      return;  // nothing to continue from later
    }
    Record record = wanted_;
    record.validator = validator;
    const std::filesystem::path temporary = path_.native() + std::string(kTemporarySuffix);
    IoResult<void> written =
        write_private_record(AT_FDCWD, path_.c_str(), temporary.c_str(), format_record(record));
    if (!written) {
      QLOG_WARN(kTarget, "Cannot keep the record of the download " + debug_quote_path(path_) +
                             ": " + written.error().to_string() +
                             "; if it fails, it starts afresh next time.");
    }
  }

 private:
  std::filesystem::path path_;
  Record wanted_;  // without a validator
};

}  // namespace

std::filesystem::path resume_record_path(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + std::string(kRecordSuffix));
}

void forget_partial_download(const std::filesystem::path& path) {
  remove_if_there(resume_record_path(path));
}

void discard_partial_download(const std::filesystem::path& path) {
  remove_if_there(resume_record_path(path));
  remove_if_there(path);
}

Result<void> download_url_to_file_resuming(std::string_view url,
                                           const std::filesystem::path& path,
                                           const KnownFile& file,
                                           std::optional<ProgressSender> progress) {
  RecordFile record(path, url, file);
  if (std::optional<PartialFile> partial = record.partial_to_continue(path)) {
    QLOG_INFO(kTarget, "Resuming the download of '" + debug_quote_path(path) + "' at byte " +
                           std::to_string(partial->length) + " of " +
                           std::to_string(file.size));
    download_detail::FileFetch fetched = download_detail::fetch_file(
        url, path, {}, progress, file.size, std::move(partial), &record);
    if (!fetched.range_refused) {
      if (fetched.result) record.forget();
      return std::move(fetched.result);
    }
    QLOG_INFO(kTarget, "Starting the download of '" + debug_quote_path(path) + "' afresh: " +
                           fetched.result.error().to_string());
    record.forget();  // the server has said its bytes are not to be continued
  }
  download_detail::FileFetch fetched =
      download_detail::fetch_file(url, path, {}, progress, file.size, std::nullopt, &record);
  if (fetched.result) record.forget();
  return std::move(fetched.result);
}

}  // namespace quaystep
