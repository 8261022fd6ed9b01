/*
 * Maps os error numbers to IoKind and renders IoError as text. An IoError is an os error when its
 * code is nonzero, rendered from the system's message for that code. Otherwise it is a custom
 * error with code 0 and its own message, and every renderer branches on that code.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace quaystep {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

// Several numbers fold into one kind (EACCES and EPERM, ENOSPC and EDQUOT), and unlisted numbers
// become Other. InvalidData, WriteZero and UnexpectedEof never come from here, only from custom
// errors.
IoKind io_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    default: return IoKind::Other;
  }
}

// Code 0 marks a custom error, so from_os(0) renders as a custom error with an empty message.
IoError IoError::from_os(int code) { return IoError(code, io_kind_from_errno(code), {}); }

// Must be called before anything else can change errno.
IoError IoError::last_os_error() { return from_os(errno); }

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError(0, kind, std::move(message));
}

static std::string system_message(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The text is copied before returning because it may live in buf, which ends with this call.
  return text;
}

std::string IoError::to_string() const {
  if (code_ == 0) return message_;
  // For EACCES this gives "Permission denied (os error 13)".
  return system_message(code_) + " (os error " + std::to_string(code_) + ")";
}

std::string IoError::debug_string() const {
  if (code_ == 0) {
    return "Custom { kind: " + std::string(io_kind_name(kind_)) +
           ", error: " + debug_quote(message_) + " }";
  }
  return "Os { code: " + std::to_string(code_) + ", kind: " +
         std::string(io_kind_name(kind_)) + ", message: " +
         debug_quote(system_message(code_)) + " }";
}

}  // namespace quaystep
