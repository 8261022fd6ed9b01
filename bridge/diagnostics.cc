#include "bridge/diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "bridge/symbolize.h"
#include "base/log.h"

namespace quaystep {

namespace {

// -1 unknown (read the environment on first use), 0 off, 1 on.
std::atomic<int> g_backtraces{-1};
std::mutex g_environment_mutex;

// One recording hook; each calls the one installed before it. Nodes are
// never freed: a hook may be running on another thread at any time.
struct HookNode {
  const HookNode* previous;
};
std::atomic<const HookNode*> g_hooks{nullptr};

thread_local std::optional<std::string> t_failure_slot;

bool switch_value_on(const char* value) {
  return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

// The default hook, at the end of the chain.
void report_failure(std::string_view message) {
  std::string line = "quaystep_flutter: call failed: ";
  line += message;
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

bool backtraces_enabled() {
  int state = g_backtraces.load(std::memory_order_acquire);
  if (state < 0) {
    std::lock_guard lock(g_environment_mutex);
    state = g_backtraces.load(std::memory_order_acquire);
    if (state < 0) {
      state = switch_value_on(std::getenv(kBacktraceVariable)) ? 1 : 0;
      g_backtraces.store(state, std::memory_order_release);
    }
  }
  return state == 1;
}

void setup_diagnostics() {
  {
    std::lock_guard lock(g_environment_mutex);
    const char* value = std::getenv(kBacktraceVariable);
    if (value == nullptr) {
      ::setenv(kBacktraceVariable, "1", 0);
      g_backtraces.store(1, std::memory_order_release);
    } else {
      QLOG_DEBUG("quaystep::bridge", std::string(kBacktraceVariable) + " is already set");
      g_backtraces.store(switch_value_on(value) ? 1 : 0, std::memory_order_release);
    }
  }
  auto* node = new HookNode{g_hooks.load(std::memory_order_acquire)};
  while (!g_hooks.compare_exchange_weak(node->previous, node, std::memory_order_acq_rel)) {
  }
}

std::string capture_error_backtrace(int skip) {
  if (!backtraces_enabled()) return {};
  return capture_backtrace(skip + 1);
}

void run_failure_hooks(std::string_view message) {
  const HookNode* node = g_hooks.load(std::memory_order_acquire);
  if (node != nullptr) {
    // Every hook records the same stack, so it is captured once for all.
    std::string frames = backtraces_enabled() ? capture_backtrace(1) : std::string();
    for (; node != nullptr; node = node->previous) t_failure_slot = frames;
  }
  report_failure(message);
}

std::string take_failure_backtrace() {
  std::optional<std::string> recorded = std::move(t_failure_slot);
  t_failure_slot.reset();
  if (!recorded || recorded->empty()) return {};
  return "\n\nStack backtrace:\n" + *recorded;
}

std::string failure_text(std::string_view message) {
  std::string text = message.empty() ? std::string(kFailureWithoutMessage) : std::string(message);
  return text + take_failure_backtrace();
}

void raise_failure(std::string message) {
  run_failure_hooks(message);
  throw BridgeFailure(message);
}

}  // namespace quaystep
