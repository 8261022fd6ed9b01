// bridge/diagnostics.h
//
// Failures and backtraces at the bridge boundary. An unrecoverable failure
// inside a call (raise_failure, or any C++ exception that escapes a step)
// runs the failure hook chain on the failing thread, then is caught by a
// failure guard, which turns it into the failure text of a Failure reply:
// the message, then the backtrace the hooks left in the thread's failure
// slot. setup_diagnostics (run by init_app) switches backtraces on through
// the environment variable QUAYSTEP_BACKTRACE and puts a recording hook in
// front of the chain.
//
// Threads: the hook chain is an atomic list that only grows; the failure
// slot is per thread; the switch is read under a mutex once, then cached.
#ifndef BRIDGE_DIAGNOSTICS_H_
#define BRIDGE_DIAGNOSTICS_H_

#include <cxxabi.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/internal_error.h"

namespace quaystep {

inline constexpr const char kBacktraceVariable[] = "QUAYSTEP_BACKTRACE";
inline constexpr const char kFailureWithoutMessage[] = "call failed without a message";

// Whether errors and failures record backtraces: QUAYSTEP_BACKTRACE set to
// anything but "" or "0".
bool backtraces_enabled();

// Defines QUAYSTEP_BACKTRACE=1 unless already defined, and adds one
// recording hook in front of the failure hook chain.
void setup_diagnostics();

// The frames of the current stack as "Stack backtrace:" lines, or empty
// when backtraces are off. `skip` leaves out the caller's own frames.
std::string capture_error_backtrace(int skip);

// Runs the hook chain for a failure with `message` on this thread: every
// installed hook records a backtrace in the failure slot, the last one
// writes a short report to standard error.
void run_failure_hooks(std::string_view message);

// Empties this thread's failure slot, giving what it held ("" when nothing).
std::string take_failure_backtrace();

// The failure text: the message (or a placeholder when it is empty) and the
// rendering of this thread's recorded backtrace, which is taken.
std::string failure_text(std::string_view message);

// The exception that carries a failure raised by bridge code; the hooks have
// already run when it is thrown.
class BridgeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the hooks, then throws BridgeFailure. Only inside a failure guard.
[[noreturn]] void raise_failure(std::string message);

// Runs `step`; gives nothing when it completed, or the failure text when it
// failed. Objects of the step are destroyed by unwinding before the text is
// built. Memory exhaustion is not a failure of the call: the process ends.
template <class Step>
std::optional<std::string> guard_failure(Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const BridgeFailure& failure) {
    return failure_text(failure.what());
  } catch (const std::bad_alloc&) {
    internal_error("out of memory");
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind through
  } catch (const std::exception& failure) {
    // Foreign exceptions did not pass through the hooks when thrown.
    run_failure_hooks(failure.what());
    return failure_text(failure.what());
  } catch (...) {
    run_failure_hooks(kFailureWithoutMessage);
    return failure_text({});
  }
}

}  // namespace quaystep

#endif  // BRIDGE_DIAGNOSTICS_H_
