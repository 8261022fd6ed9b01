// engine/download_file.h
//
// A file transfer as the resumable package download drives it: a GET into a
// file that may continue a partial file already on disk ("Range: bytes=N-"
// with "If-Range"), and tells a keeper of the partial file's record when the
// file is about to be replaced and which representation its body then
// comes from. Internal to the download module (engine/download.h is its
// interface); one call per transfer, on the calling thread.
#ifndef ENGINE_DOWNLOAD_FILE_H_
#define ENGINE_DOWNLOAD_FILE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/progress.h"
#include "engine/download.h"

namespace quaystep::download_detail {

// What a server says identifies the exact bytes of a file: a strong entity
// tag, or else its modification date. Only these make "If-Range" sound: a
// weak tag may stand for other bytes.
struct Validator {
  enum class Kind : std::uint8_t { None, ETag, LastModified };
  Kind kind = Kind::None;
  std::string value;  // as the server sent it; sent back as If-Range
  friend bool operator==(const Validator&, const Validator&) = default;
};

// The validator of a response with these ETag and Last-Modified values
// (null when absent): the ETag when it is strong and well-formed, else the
// date when it is plain printable ASCII; anything longer than
// kMaxValidatorBytes or with other bytes counts as absent.
Validator choose_validator(const std::string* etag, const std::string* last_modified);

// A partial file to continue: open for writing and positioned at its end.
struct PartialFile {
  UniqueFd fd;
  std::uint64_t length = 0;  // bytes in it, 0 < length < the whole file's size
  Validator validator;       // of the bytes in it; never Kind::None
};

// Keeps the record beside a partial file true: whenever the file is about
// to be emptied for a whole new body, forget() runs first (false stops the
// transfer: the record could not be removed); once the new file is ready,
// remember() gets the body's validator (Kind::None when it has none). A
// continued file keeps its record as it is.
class RecordKeeper {
 public:
  virtual ~RecordKeeper() = default;
  virtual bool forget() = 0;
  virtual void remember(const Validator& validator) = 0;
};

struct FileFetch {
  Result<void> result;
  // The server's answer did not continue `partial` (416, or a 206 for
  // other bytes or another file): nothing was written, the partial file is
  // as it was, and `result` is an error.
  bool range_refused = false;
};

// download_url_to_file_with_headers, with `progress` left in the caller's
// hands (so that a second attempt can use it) and, when `partial` is given,
// asking for the rest of it: `max_size` must then be the whole file's size.
// A 206 whose Content-Range is exactly bytes length-(size-1)/size (and
// whose validator, if it sends one, is the partial's) appends to it, and
// progress counts from length; a 416 or another 206 is refused (see
// FileFetch); any other answer that is not an error (a 200: the file
// changed) replaces it with the whole body. `keeper` (may be null) hears of
// every replacement.
FileFetch fetch_file(std::string_view url, const std::filesystem::path& path,
                     const HttpHeaders& headers, std::optional<ProgressSender>& progress,
                     std::optional<std::uint64_t> max_size, std::optional<PartialFile> partial,
                     RecordKeeper* keeper);

}  // namespace quaystep::download_detail

#endif  // ENGINE_DOWNLOAD_FILE_H_
