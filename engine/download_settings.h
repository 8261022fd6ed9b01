// engine/download_settings.h
//
// The two settings of the download module that a test build may change: how
// long a transfer may receive nothing, and which root authorities it trusts.
// Internal to the download module. The shipped library defines them in
// engine/download_settings.cc, fixed; the engine's test binary links
// engine/download_test_hooks.cc in their place, which lets a test change them
// (see engine/CMakeLists.txt). Safe from any thread.
#ifndef ENGINE_DOWNLOAD_SETTINGS_H_
#define ENGINE_DOWNLOAD_SETTINGS_H_

#include <chrono>
#include <string>
#include <string_view>

namespace quaystep::download_detail {

// The stall limit of a transfer that starts now.
std::chrono::milliseconds stall_limit();

// The roots, as PEM text, that a request trusts. `storage` keeps them alive
// when they are not the built-in text itself (test builds only), for as
// long as the request runs.
std::string_view trusted_roots(std::string& storage);

}  // namespace quaystep::download_detail

#endif  // ENGINE_DOWNLOAD_SETTINGS_H_
