// Not a test of its own: the helpers of test_util.h, compiled into the test
// binary (the *_test.cc glob keeps test-only code out of the tool).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "tools/quaystep/test_util.h"

namespace quaystep::tool::test {
namespace fs = std::filesystem;

// Parent folders are made first so that a test can write a nested layout in one call, and trunc
// replaces earlier content, which the tests that rewrite a feed in place rely on.
void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE in a void helper returns only from this helper: the test is marked failed, but the
  // caller goes on.
  ASSERT_TRUE(out.good()) << path;
}

std::string incompressible_bytes(std::size_t size, unsigned seed) {
  // Seeding the Mersenne Twister with `seed` makes the same seed give the same bytes; each 32-bit
  // output is cut to its low byte.
  std::mt19937 generate(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generate());
  return bytes;
}

std::pair<int, std::string> run_tool(const std::string& args) {
  // With 2>&1 the returned text holds both streams in the order they were written. `args` reaches
  // the shell as written, so the shell splits it into words.
  const std::string command = std::string(QUAYSTEP_TOOL_PATH) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  const int status = ::pclose(pipe);
  // A process ended by a signal, or a failing pclose, gives -1 rather than an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string http_request(std::string_view method, std::string_view target,
                         std::string_view extra_headers) {
  // The final "\r\n" is the blank line that ends the headers, so each header in `extra_headers`
  // must carry its own "\r\n".
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra_headers) +
         "\r\n";
}

std::string http_exchange(std::uint16_t port, std::string_view request) {
  // SOCK_CLOEXEC keeps this socket out of the processes that run_tool starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char chunk[4096];
    for (;;) {
      // The time left is worked out again on each round, so the ten seconds bound the whole read
      // and not each poll.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A return of 0 means the server closed, which is the normal end. A timeout or an error also
      // ends the loop, keeping whatever already arrived.
      if (n <= 0) break;
      response.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

}  // namespace quaystep::tool::test
