// bridge/api_error.h
//
// ApiError: what an API function returns instead of its value. It keeps the
// message, the chain of underlying causes (direct cause first) and, when
// backtraces were switched on as it was made, the frames of the place that
// made it. text() is the payload of an ApiError reply. A plain value.
#ifndef BRIDGE_API_ERROR_H_
#define BRIDGE_API_ERROR_H_

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"

namespace quaystep {

struct ApiError {
  std::string message;
  std::vector<std::string> causes;
  std::string backtrace;  // rendered frames, without a heading; "" when none

  // An engine error, with its cause. Records a backtrace when switched on.
  static ApiError from_engine(const Error& error);
  // One of the bridge's own messages.
  static ApiError bridge(std::string message);

  // The message; "\n\nCaused by:" and the causes; "\n\nStack backtrace:\n"
  // and the frames with trailing white space removed.
  std::string text() const;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

}  // namespace quaystep

#endif  // BRIDGE_API_ERROR_H_
