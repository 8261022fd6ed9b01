// The shipped library's settings: the stall limit and the built-in roots,
// with no way to change either. Nothing else may live in this file: the
// engine's test binary links engine/download_test_hooks.cc first, and this
// object must then have nothing left that the binary needs.
#include "engine/download_settings.h"

#include "engine/download.h"
#include "engine/download_roots.h"

namespace quaystep::download_detail {

std::chrono::milliseconds stall_limit() { return kStallLimit; }

std::string_view trusted_roots(std::string&) { return built_in_root_certificates(); }

}  // namespace quaystep::download_detail
