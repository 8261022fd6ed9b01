/*
 * retry_sleep runs the sleeper stored by set_retry_sleeper, or really sleeps the thread when none
 * is stored; the atomic lets any thread swap it.
 */
#include "engine/misc.h"

#include <atomic>
#include <thread>

namespace quaystep {
namespace {
std::atomic<RetrySleeper> g_retry_sleeper{nullptr};
}  // namespace

void set_retry_sleeper(RetrySleeper sleeper) { g_retry_sleeper.store(sleeper); }

void retry_sleep(std::chrono::milliseconds pause) {
  if (RetrySleeper sleeper = g_retry_sleeper.load()) {
    sleeper(pause);
    return;
  }
  std::this_thread::sleep_for(pause);
}

}  // namespace quaystep
