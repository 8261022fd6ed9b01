// The helpers of the tool's tests.
#include "testing/tool_test_util.h"

#include <arpa/inet.h>
#include <elf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "format/appimage_layout.h"
#include "testing/child_process.h"
#include "tools/quaystep/manifest.h"

namespace quaystep::tool::test {
namespace fs = std::filesystem;

// Creates any missing parent folders, then truncates and writes the bytes. On failure the
// assertion fails the test and returns from this function only, so the caller carries on unless it
// checks for a fatal failure.
void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

const std::string& appimage_runtime() {
  // The lambda runs once per process, on first use, and every later call returns the same bytes.
  // The stripped copy is read while `dir` is still in scope.
  static const std::string runtime = [] {
    const TempDir dir("appimage-runtime");
    const fs::path stripped = dir / "runtime";
    const pid_t strip = quaystep::testing::start_child(
        "/usr/bin/strip", {"-o", stripped.string(), QUAYSTEP_UPDATENIX_BIN});
    // A strip that fails or is still running after sixty seconds makes `made` false, so the
    // unstripped binary is used instead.
    const bool made = quaystep::testing::wait_child(strip, std::chrono::seconds(60)) == 0;
    // Unstripped, it is only larger.
    return read_file(made ? stripped : fs::path(QUAYSTEP_UPDATENIX_BIN));
  }();
  return runtime;
}

std::string bare_elf_header() {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  // With e_shnum left at zero, the section header table starts at byte 64, where the header ends,
  // and holds no entries.
  header.e_ehsize = sizeof header;
  header.e_shoff = sizeof header;
  header.e_shentsize = sizeof(Elf64_Shdr);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

void make_appimage(const fs::path& folder, const fs::path& out, const std::string& runtime,
                   const std::vector<std::string>& mksquashfs_options) {
  fs::create_directories(out.parent_path());
  // The image is written next to `out` under a ".squashfs" suffix, then joined onto the runtime
  // and removed.
  const fs::path image = out.string() + ".squashfs";
  std::vector<std::string> args{folder.string(), image.string()};
  for (const std::string_view parameter : kImageBuildParameters) args.emplace_back(parameter);
  args.insert(args.end(), {"-no-progress", "-quiet", "-processors", "1"});
  // The caller's options come after the fixed ones, so an empty vector gives exactly the standard
  // parameters.
  args.insert(args.end(), mksquashfs_options.begin(), mksquashfs_options.end());
  const pid_t mksquashfs = quaystep::testing::start_child("/usr/bin/mksquashfs", args);
  // A failing or slow mksquashfs fails the test here and returns, before `out` is written, which
  // leaves the partial image in place.
  ASSERT_EQ(quaystep::testing::wait_child(mksquashfs, std::chrono::minutes(1)), 0)
      << "mksquashfs " << folder;
  write_text(out, runtime + read_file(image));
  fs::remove(image);
  fs::permissions(out, fs::perms(0755));
}

void write_sq_version(const fs::path& folder, const std::string& id,
                      const std::string& version, const std::string& channel) {
  fs::create_directories(folder / "usr" / "bin");
  auto written = quaystep::tool::write_installed_manifest(
      {.id = id, .version = version, .channel = channel, .out = folder / "usr" / "bin" / "sq.version"});
  ASSERT_TRUE(written) << written.error();
}

std::pair<int, std::string> run_tool(const std::string& args) {
  // The whole line goes through the shell, so `args` is split and expanded as shell words, and
  // stderr is merged into the captured stream.
  const std::string command = std::string(QUAYSTEP_TOOL_PATH) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  const int status = ::pclose(pipe);
  // A child killed by a signal, or a failed popen, reports -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string http_request(std::string_view method, std::string_view target,
                         std::string_view extra_headers) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra_headers) +
         "\r\n";
}

std::string http_exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. If send writes fewer
  // bytes than the request holds, nothing is read.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char chunk[4096];
    for (;;) {
      // One deadline covers every wait, so each poll gets only the time left of the ten seconds.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the server closed and a negative value is an error. Either ends the loop, and
      // whatever has arrived so far is returned.
      if (n <= 0) break;
      response.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

}  // namespace quaystep::tool::test
