// engine/download_roots.h
//
// The root certificate authorities that downloads trust: a PEM bundle copied
// into the library when it is built (from the build machine's bundle, see
// engine/CMakeLists.txt). Immutable; read from any thread.
#ifndef ENGINE_DOWNLOAD_ROOTS_H_
#define ENGINE_DOWNLOAD_ROOTS_H_

#include <string_view>

namespace quaystep {

std::string_view built_in_root_certificates();

}  // namespace quaystep

#endif  // ENGINE_DOWNLOAD_ROOTS_H_
