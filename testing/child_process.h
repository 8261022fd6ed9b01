// testing/child_process.h
//
// Programs a test starts and waits for with a bound: start_child runs a
// program with arguments (its standard streams those of the test), and
// wait_child waits for it through a pidfd, killing and reaping it when the
// bound runs out, so a hung child fails the test instead of hanging it.
// One thread per child.
#ifndef TESTING_CHILD_PROCESS_H_
#define TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quaystep::testing {

// The child's pid, or -1 when it could not be started.
pid_t start_child(const std::filesystem::path& program, const std::vector<std::string>& args);

// The child's exit code once it has ended normally; nothing when a signal
// ended it or `bound` ran out (the child is then killed). Reaps the child.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds bound);

// The same for a child that a signal may end: its raw wait status.
std::optional<int> wait_child_status(pid_t pid, std::chrono::milliseconds bound);

// Polls `done` until it holds or `timeout` runs out; only for what another
// process does, which gives no event to wait on.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quaystep::testing

#endif  // TESTING_CHILD_PROCESS_H_
