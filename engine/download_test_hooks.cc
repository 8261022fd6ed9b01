// The engine test binary's settings, in place of engine/download_settings.cc
// (which it then does not link): the stall limit and the trusted roots can
// be changed through the hooks that engine/download.h declares for test
// builds. Built only with QUAYSTEP_TESTING, never into the shipped library.
#include <atomic>
#include <mutex>

#include "engine/download.h"
#include "engine/download_roots.h"
#include "engine/download_settings.h"

#ifndef QUAYSTEP_TESTING
#error "the download test hooks belong only in test builds"
#endif

namespace quaystep {
namespace {

std::mutex g_extra_roots_mutex;
std::string& g_extra_roots = *new std::string;  // read by downloads until the process is gone
std::atomic<std::chrono::milliseconds::rep> g_stall_limit_ms{
    std::chrono::milliseconds(kStallLimit).count()};

}  // namespace

void trust_extra_roots_for_testing(std::string pem) {
  std::lock_guard lock(g_extra_roots_mutex);
  g_extra_roots = std::move(pem);
}

void set_stall_limit_for_testing(std::chrono::milliseconds limit) {
  g_stall_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

namespace download_detail {

std::chrono::milliseconds stall_limit() {
  return std::chrono::milliseconds(g_stall_limit_ms.load(std::memory_order_relaxed));
}

std::string_view trusted_roots(std::string& storage) {
  std::lock_guard lock(g_extra_roots_mutex);
  storage = std::string(built_in_root_certificates()) + "\n" + g_extra_roots;
  return storage;
}

}  // namespace download_detail
}  // namespace quaystep
