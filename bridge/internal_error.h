// bridge/internal_error.h
//
// The bridge's reaction to a broken contract with the Dart side (an unknown
// function number, a negative length, a missing Dart API function, a box on
// the wrong isolate). A correct Dart side never causes one, and going on
// could corrupt memory, so the process stops: one line on standard error,
// then abort(). Callable from any thread.
#ifndef BRIDGE_INTERNAL_ERROR_H_
#define BRIDGE_INTERNAL_ERROR_H_

#include <string_view>

namespace quaystep {

[[noreturn]] void internal_error(std::string_view message);

}  // namespace quaystep

#endif  // BRIDGE_INTERNAL_ERROR_H_
