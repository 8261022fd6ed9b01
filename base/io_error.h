// base/io_error.h
//
// IoError: an operating-system I/O failure. Either a system error (errno
// value, with the kind derived from it) or a kind with a message. The
// user-facing text of a system error is the system's message followed by
// " (os error N)"; the diagnostic text names the number, kind and message.
// A plain value; safe to move between threads.
#ifndef BASE_IO_ERROR_H_
#define BASE_IO_ERROR_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quaystep {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  NotADirectory,
  IsADirectory,
  Other,
};

std::string_view io_kind_name(IoKind kind);
IoKind io_kind_from_errno(int code);

class IoError {
 public:
  static IoError from_os(int code);
  static IoError last_os_error();  // from errno
  static IoError custom(IoKind kind, std::string message);

  IoKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const {
    return code_ == 0 ? std::nullopt : std::optional<int>(code_);
  }
  const std::string& message() const { return message_; }

  // "No such file or directory (os error 2)", or the custom message.
  std::string to_string() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  // or Custom { kind: Other, error: "Failed to lock file: ..." }.
  std::string debug_string() const;

 private:
  IoError(int code, IoKind kind, std::string message)
      : code_(code), kind_(kind), message_(std::move(message)) {}
  int code_;  // 0 for a custom error
  IoKind kind_;
  std::string message_;  // custom errors only
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace quaystep

#endif  // BASE_IO_ERROR_H_
