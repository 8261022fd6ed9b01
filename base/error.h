// base/error.h
//
// Error: the update engine's one failure value. Twelve kinds, each with its
// payload and a fixed user-facing text that reaches the Dart side. Kinds are
// only appended, never reordered or removed. Io, Zip, Json and Semver also
// expose their payload as the underlying cause. A plain value: copy it, move
// it to another thread, render it from anywhere.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.h"

namespace quaystep {

enum class ErrorKind : std::uint8_t {
  FileNotFound,
  Io,
  ChecksumInvalid,
  SizeInvalid,
  Zip,
  Network,
  Json,
  Semver,
  InvalidPackage,
  NotInstalled,
  NotSupported,
  Other,
};

std::string_view error_kind_name(ErrorKind kind);

// The payload of ErrorKind::Network.
struct NetworkError {
  enum class Kind : std::uint8_t { Http, Url };
  Kind kind;
  std::string message;  // the HTTP client's or URL parser's description
  // The status of the answer that made the request fail (400 to 599), for
  // callers that react to one status; 0 when no such answer came.
  int http_status = 0;

  static NetworkError http(std::string message, int http_status = 0) {
    return {Kind::Http, std::move(message), http_status};
  }
  static NetworkError url(std::string message) { return {Kind::Url, std::move(message)}; }
  std::string to_string() const;     // "Http error: ..." / "Url error: ..."
  std::string debug_string() const;  // Http("...") / Url("...")
};

class Error {
 public:
  static Error file_not_found(const std::filesystem::path& path);
  static Error io(IoError error);
  static Error checksum_invalid(const std::filesystem::path& path, std::string expected,
                                std::string actual);
  static Error size_invalid(const std::filesystem::path& path, std::uint64_t expected,
                            std::uint64_t actual);
  static Error zip(std::string message);
  static Error network(NetworkError error);
  static Error json(std::string message);
  static Error semver(std::string message);
  static Error invalid_package(std::string message);
  static Error not_installed(std::string message);
  static Error not_supported(std::string message);
  static Error other(std::string message);

  ErrorKind kind() const { return kind_; }

  // The user-facing text, e.g. "File does not exist: /opt/x".
  std::string to_string() const;
  // Kind name and payload fields, texts quoted: FileNotFound("/opt/x").
  std::string debug_string() const;
  // The payload's own text for Io, Zip, Json and Semver; nothing otherwise.
  std::optional<std::string> cause() const;

  // Payload accessors; each is null unless the kind carries that payload.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const NetworkError* network_error() const { return std::get_if<NetworkError>(&payload_); }
  // The path of FileNotFound, ChecksumInvalid and SizeInvalid; otherwise empty.
  const std::string& path() const { return path_; }
  // The message of message-carrying kinds (Zip, Json, Semver, InvalidPackage,
  // NotInstalled, NotSupported, Other); otherwise empty.
  const std::string& message() const { return text_; }

 private:
  struct Digests {
    std::string expected, actual;
  };
  struct Sizes {
    std::uint64_t expected, actual;
  };
  using Payload = std::variant<std::monostate, IoError, NetworkError, Digests, Sizes>;

  Error(ErrorKind kind, std::string path, std::string text, Payload payload)
      : kind_(kind), path_(std::move(path)), text_(std::move(text)),
        payload_(std::move(payload)) {}

  ErrorKind kind_;
  std::string path_;  // raw bytes of the path
  std::string text_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return std::unexpected(error)` in engine code.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace quaystep

#endif  // BASE_ERROR_H_
