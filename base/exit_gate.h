// base/exit_gate.h
//
// Ending the process while other threads work. The engine ends the process
// by the standard exit (the C library's exit handlers run) from whichever
// thread applies an update, and other threads may be inside the engine at
// that moment. Some libraries the engine uses tear their process-wide state
// down during the exit: the crypto library frees its tables, the JSON
// reader's implementation objects are destroyed. A thread still using them
// would crash the exit.
//
// So code that uses such a library holds an ExitGuard for as long as it has
// any of the library's objects alive. exit_process() waits until no other
// thread holds a guard, then exits; a thread that asks for a guard after
// that waits until the process is gone, having touched nothing. Guards are
// meant for short stretches; long work under a guard (a download, the
// digests of a large file) polls exit_requested() and gives up, so that the
// exit waits no longer than one step of it.
//
// Guards nest within a thread. Everything here is thread-safe, and its
// state is never destroyed.
#ifndef BASE_EXIT_GATE_H_
#define BASE_EXIT_GATE_H_

namespace quaystep {

class ExitGuard {
 public:
  ExitGuard();
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
};

// True once some thread is in exit_process(): work under a guard should
// stop and release it.
bool exit_requested();

// Waits until no other thread holds an ExitGuard, then ends the process by
// std::exit(status). Guards taken by the exit handlers, which run on the
// calling thread, are granted at once. A second caller waits for the first
// one's exit.
[[noreturn]] void exit_process(int status);

}  // namespace quaystep

#endif  // BASE_EXIT_GATE_H_
