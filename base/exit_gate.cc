#include "base/exit_gate.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace quaystep {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int holders = 0;  // threads holding at least one guard
  bool exiting = false;
};

// Leaked on purpose: threads wait on it while the process ends.
Gate& gate() {
  static Gate* const g = new Gate;
  return *g;
}

std::atomic<bool> g_exit_requested{false};
thread_local int t_depth = 0;  // guards held by this thread

[[noreturn]] void wait_for_the_end(std::unique_lock<std::mutex>& lock) {
  for (;;) gate().changed.wait(lock);
}

}  // namespace

ExitGuard::ExitGuard() {
  if (t_depth++ > 0) return;
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.exiting) wait_for_the_end(lock);
  ++g.holders;
}

ExitGuard::~ExitGuard() {
  if (--t_depth > 0) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.holders == 0) g.changed.notify_all();
}

bool exit_requested() { return g_exit_requested.load(std::memory_order_relaxed); }

void exit_process(int status) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.exiting) wait_for_the_end(lock);
  g.exiting = true;
  g_exit_requested.store(true, std::memory_order_relaxed);
  const int own = t_depth > 0 ? 1 : 0;
  g.changed.wait(lock, [&] { return g.holders == own; });
  // The exit handlers run on this thread and may come back into guarded
  // code (a host's handler posting a last message): they must not wait for
  // the end they are part of, so this thread holds a guard for good.
  t_depth += 1 << 20;
  lock.unlock();
  std::exit(status);
}

}  // namespace quaystep
