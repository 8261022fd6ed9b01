/*
 * Turns each Error kind into three renderings: a fixed user-facing text, a debug form that names
 * the kind and quotes its fields, and an optional cause. The factories fill one slot per kind:
 * path_ for FileNotFound, text_ for the message kinds, payload_ for Io, Network and the checksum
 * digests and sizes, which also set path_. The renderers read back the slot that kind's factory
 * filled. The constructor is private, so every Error comes from a factory, and that keeps each
 * std::get below from meeting the wrong variant alternative.
 */
#include "base/error.h"

#include "base/text.h"

namespace quaystep {

// Values outside the twelve enumerators skip every case and fall through to "Other".
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::FileNotFound: return "FileNotFound";
    case ErrorKind::Io: return "Io";
    case ErrorKind::ChecksumInvalid: return "ChecksumInvalid";
    case ErrorKind::SizeInvalid: return "SizeInvalid";
    case ErrorKind::Zip: return "Zip";
    case ErrorKind::Network: return "Network";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Semver: return "Semver";
    case ErrorKind::InvalidPackage: return "InvalidPackage";
    case ErrorKind::NotInstalled: return "NotInstalled";
    case ErrorKind::NotSupported: return "NotSupported";
    case ErrorKind::Other: return "Other";
  }
  return "Other";
}

// Only the message is rendered; http_status appears in neither text, so callers that react to a
// status read it through network_error().
std::string NetworkError::to_string() const {
  switch (kind) {
    case Kind::Http: return "Http error: " + message;
    case Kind::Url: return "Url error: " + message;
  }
  return message;
}

std::string NetworkError::debug_string() const {
  return std::string(kind == Kind::Http ? "Http(" : "Url(") + debug_quote(message) + ")";
}

// path.native() keeps the path's bytes as they are, so a name that is not valid UTF-8 survives
// until it is rendered.
Error Error::file_not_found(const std::filesystem::path& path) {
  return Error(ErrorKind::FileNotFound, path.native(), {}, {});
}
Error Error::io(IoError error) { return Error(ErrorKind::Io, {}, {}, std::move(error)); }
Error Error::checksum_invalid(const std::filesystem::path& path, std::string expected,
                              std::string actual) {
  // The digests are stored as given, with no case folding: "AA" and "bb" come out unchanged.
  return Error(ErrorKind::ChecksumInvalid, path.native(), {},
               Digests{std::move(expected), std::move(actual)});
}
Error Error::size_invalid(const std::filesystem::path& path, std::uint64_t expected,
                          std::uint64_t actual) {
  return Error(ErrorKind::SizeInvalid, path.native(), {}, Sizes{expected, actual});
}
Error Error::zip(std::string message) { return Error(ErrorKind::Zip, {}, std::move(message), {}); }
Error Error::network(NetworkError error) {
  return Error(ErrorKind::Network, {}, {}, std::move(error));
}
Error Error::json(std::string message) { return Error(ErrorKind::Json, {}, std::move(message), {}); }
Error Error::semver(std::string message) {
  return Error(ErrorKind::Semver, {}, std::move(message), {});
}
Error Error::invalid_package(std::string message) {
  return Error(ErrorKind::InvalidPackage, {}, std::move(message), {});
}
Error Error::not_installed(std::string message) {
  return Error(ErrorKind::NotInstalled, {}, std::move(message), {});
}
Error Error::not_supported(std::string message) {
  return Error(ErrorKind::NotSupported, {}, std::move(message), {});
}
Error Error::other(std::string message) { return Error(ErrorKind::Other, {}, std::move(message), {}); }

std::string Error::to_string() const {
  switch (kind_) {  // no default: -Wall names a kind that lacks a text
    // utf8_lossy is needed because path_ holds raw bytes; the tests show an invalid byte becoming
    // the replacement character here, while debug_string escapes it instead.
    case ErrorKind::FileNotFound: return "File does not exist: " + utf8_lossy(path_);
    case ErrorKind::Io: return "IO error: " + std::get<IoError>(payload_).to_string();
    case ErrorKind::ChecksumInvalid: {
      const auto& d = std::get<Digests>(payload_);
      return "Checksum did not match for " + utf8_lossy(path_) + " (expected " + d.expected +
             ", actual " + d.actual + ")";
    }
    case ErrorKind::SizeInvalid: {
      const auto& s = std::get<Sizes>(payload_);
      // std::to_string prints the full unsigned 64-bit range, e.g. 18446744073709551615.
      return "Size did not match for " + utf8_lossy(path_) + " (expected " +
             std::to_string(s.expected) + ", actual " + std::to_string(s.actual) + ")";
    }
    case ErrorKind::Zip: return "Zip error: " + text_;
    case ErrorKind::Network:
      return "Network error: " + std::get<NetworkError>(payload_).to_string();
    case ErrorKind::Json: return "Json error: " + text_;
    case ErrorKind::Semver: return "Semver parse error: " + text_;
    // Only this text ends with a period after the message.
    case ErrorKind::InvalidPackage: return "This update package is invalid: " + text_ + ".";
    case ErrorKind::NotInstalled: return "This application is not properly installed: " + text_;
    case ErrorKind::NotSupported: return "This is not supported: " + text_;
    case ErrorKind::Other: return text_;
  }
  return text_;  // not reached while every kind has a case
}

std::string Error::debug_string() const {
  std::string fields;
  switch (kind_) {
    case ErrorKind::FileNotFound: fields = debug_quote(path_); break;
    // Nested payloads bring their own brackets: NetworkError::http("h") gives Network(Http("h")),
    // an os error gives Io(Os { ... }).
    case ErrorKind::Io: fields = std::get<IoError>(payload_).debug_string(); break;
    case ErrorKind::ChecksumInvalid: {
      const auto& d = std::get<Digests>(payload_);
      fields = debug_quote(path_) + ", " + debug_quote(d.expected) + ", " + debug_quote(d.actual);
      break;
    }
    case ErrorKind::SizeInvalid: {
      const auto& s = std::get<Sizes>(payload_);
      fields = debug_quote(path_) + ", " + std::to_string(s.expected) + ", " +
               std::to_string(s.actual);
      break;
    }
    case ErrorKind::Network: fields = std::get<NetworkError>(payload_).debug_string(); break;
    // All the message kinds share one form, the quoted text_.
    case ErrorKind::Zip:
    case ErrorKind::Json:
    case ErrorKind::Semver:
    case ErrorKind::InvalidPackage:
    case ErrorKind::NotInstalled:
    case ErrorKind::NotSupported:
    case ErrorKind::Other: fields = debug_quote(text_); break;
  }
  return std::string(error_kind_name(kind_)) + "(" + fields + ")";
}

std::optional<std::string> Error::cause() const {
  switch (kind_) {
    // The IoError's own text, without the "IO error: " prefix: EACCES gives "Permission denied (os
    // error 13)". Network also wraps an error but falls to default and has no cause.
    case ErrorKind::Io: return std::get<IoError>(payload_).to_string();
    case ErrorKind::Zip:
    case ErrorKind::Json:
    case ErrorKind::Semver: return text_;
    default: return std::nullopt;
  }
}

}  // namespace quaystep
