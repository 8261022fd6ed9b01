// release/failure.h
//
// Failure: why the release library could not do something. The kind is one
// of base/error.h's, so that callers act on it the way they act on the
// engine's errors: Io for a file that cannot be opened, read, written or
// replaced; Zip for an archive that is damaged, of a kind not supported or
// that cannot be built; InvalidPackage for a delta that is damaged or holds
// what it should not; ChecksumInvalid for a delta applied to a package it
// was not made from, or rebuilding something other than it promised; Other
// for what the libraries underneath refuse (memory, compression). The
// message is the library's own wording ("cannot open PATH: REASON"), shown
// as it is: the tool prints it, the updater logs it, and scripts match it.
#ifndef RELEASE_FAILURE_H_
#define RELEASE_FAILURE_H_

#include <expected>
#include <string>

#include "base/error.h"

namespace quaystep::release {

struct Failure {
  ErrorKind kind;
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Failure{kind, std::move(message)});
}

// The same failure, its message led by `context` (a path and ": ", say).
inline std::unexpected<Failure> fail_in(const std::string& context, Failure failure) {
  return std::unexpected(Failure{failure.kind, context + failure.message});
}

}  // namespace quaystep::release

#endif  // RELEASE_FAILURE_H_
