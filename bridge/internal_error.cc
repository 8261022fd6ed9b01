#include "bridge/internal_error.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quaystep {

void internal_error(std::string_view message) {
  // One write, so the line is not interleaved with other threads' output.
  std::string line = "quaystep_flutter: internal error: ";
  line += message;
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace quaystep
