// tools/quaystep/appimage_contents.cc: an AppImage's squashfs image,
// unpacked privately by unsquashfs and read without running anything.
#include "tools/quaystep/appimage_contents.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "format/signature.h"
#include "base/text.h"

extern char** environ;

namespace quaystep::tool {
namespace fs = std::filesystem;

namespace {

// The engine reads no more of the installed manifest than a package's, and
// no more of the key file than this (engine/manager_trust.cc).
constexpr std::size_t kManifestMaxBytes = 1 << 20;
constexpr std::size_t kKeyFileMaxBytes = 64 * 1024;
// What is kept of unsquashfs's own words for a message: its last lines.
constexpr std::size_t kToolOutputTailBytes = 4096;
constexpr std::size_t kScanChunkBytes = 1 << 20;

std::string os_error(int error) { return std::strerror(error); }

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The directory made by mkdtemp, removed with everything in it when it
// goes; its directories get owner rights first, so that one the image made
// read-only does not stop the removal.
class PrivateTempDir {
 public:
  static std::expected<PrivateTempDir, std::string> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "quaystep-appimage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("cannot make a private directory in " + display_path(base) + ": " +
                             os_error(errno));
    }
    return PrivateTempDir(pattern);
  }
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::recursive_directory_iterator it(path_, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Runs `program` with `args`, standard input from /dev/null, standard
// output and error into one pipe of which the last bytes are kept. Gives
// the exit status (128 + signal), or a message when it cannot start or
// overruns `bound` (it is then killed and reaped).
struct ToolRun {
  int status = 0;
  std::string output_tail;
};
std::expected<ToolRun, std::string> run_bounded(const fs::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + os_error(errno));
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> owned = args;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected("cannot start " + name + ": " + os_error(spawned));
  write_end = Fd();

  // A pidfd tells when the child ends even if something else still holds
  // the pipe; without one (a kernel before 5.3) the pipe's end does.
  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ToolRun run;
  bool pipe_open = true, ended = false, overran = false;
  while (pipe_open || (!ended && process.get() >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    std::array<pollfd, 2> watched{{{read_end.get(), POLLIN, 0}, {process.get(), POLLIN, 0}}};
    const nfds_t count = process.get() >= 0 && !ended ? 2 : 1;
    if (!pipe_open) watched[0].fd = -1;
    const int ready = ::poll(watched.data(), count, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (count == 2 && watched[1].revents != 0) ended = true;
    if (pipe_open && watched[0].revents != 0) {
      char chunk[4096];
      const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipe_open = false;
        continue;
      }
      run.output_tail.append(chunk, static_cast<std::size_t>(n));
      if (run.output_tail.size() > 2 * kToolOutputTailBytes) {
        run.output_tail.erase(0, run.output_tail.size() - kToolOutputTailBytes);
      }
    }
  }
  if (overran) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (overran) {
    return std::unexpected(name + " did not finish within " +
                           std::to_string(bound.count()) + " ms and was stopped");
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The last non-empty line of a tool's output, for a one-line message.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

// Opens `relative` below the directory `root` without following a link at
// any step: an image may hold links, and what they point to is not part of
// it. nullopt when the file is not there; a message when it is not a
// regular file.
std::expected<std::optional<Fd>, std::string> open_beneath(const fs::path& root,
                                                           std::string_view relative) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected("cannot open " + display_path(root) + ": " + os_error(errno));
  const fs::path path(relative);
  for (auto it = path.begin(); it != path.end(); ++it) {
    const bool last = std::next(it) == path.end();
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    Fd next(::openat(dir.get(), it->c_str(), flags));
    if (next.get() < 0) {
      if (errno == ENOENT) return std::optional<Fd>();
      return std::unexpected(std::string(relative) + " is not a regular file (" + os_error(errno) + ")");
    }
    dir = std::move(next);
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string(relative) + " is not a regular file");
  }
  return std::optional<Fd>(std::move(dir));
}

// The whole file `relative` below `root`, at most `limit` bytes.
std::expected<std::optional<std::string>, std::string> read_beneath(const fs::path& root,
                                                                    std::string_view relative,
                                                                    std::size_t limit) {
  auto opened = open_beneath(root, relative);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>();
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read((*opened)->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + std::string(relative) + ": " + os_error(errno));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(std::string(relative) + " is larger than " + std::to_string(limit) +
                             " bytes");
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// The label of a PEM private key block in `file`, if it holds one; in an
// ELF file (a program or library), only a signing key counts.
std::expected<std::optional<std::string>, std::string> private_key_in(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected("cannot read " + display_path(file) + ": " + os_error(errno));
  std::optional<PrivateKeyScanner> scanner;
  std::string chunk(kScanChunkBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + display_path(file) + ": " + os_error(errno));
    if (n == 0) break;
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    if (!scanner) {
      scanner.emplace(piece.starts_with(std::string_view(ELFMAG, SELFMAG))
                          ? PrivateKeyScanner::Keys::SigningKeys
                          : PrivateKeyScanner::Keys::Any);
    }
    scanner->feed(piece);
    if (scanner->found()) return scanner->found();
  }
  if (!scanner) return std::nullopt;
  scanner->finish();
  return scanner->found();
}

// Gives the owner full rights on every directory (so that it can be read
// and removed) and read rights on every file, then looks for private keys
// in every regular file. Links are not followed.
std::expected<std::vector<AppImageContents::PrivateKeyFile>, std::string> scan_tree(
    const fs::path& root) {
  std::vector<AppImageContents::PrivateKeyFile> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    } else if (fs::is_regular_file(status)) {
      fs::permissions(it->path(), fs::perms::owner_read, fs::perm_options::add, ec);
      auto label = private_key_in(it->path());
      if (!label) return std::unexpected(label.error());
      if (*label) {
        found.push_back({fs::relative(it->path(), root, ec).generic_string(), **label});
      }
    }
    if (ec) break;
  }
  if (ec) return std::unexpected("cannot read the unpacked image: " + ec.message());
  std::ranges::sort(found, {}, &AppImageContents::PrivateKeyFile::path);
  return found;
}

// PEM's boundary lines (RFC 7468): "-----BEGIN " label "-----".
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kPrivateKeySuffix = "PRIVATE KEY";
constexpr std::size_t kMaxLabelBytes = 64;
// Longer than any key's block: a 16384-bit RSA key is about 12 KiB of PEM.
constexpr std::size_t kMaxBlockBytes = 64 * 1024;
// An Ed25519 key, the shortest kind, has 64 characters of base64: fewer
// are an example in a text, not a key.
constexpr std::size_t kMinBase64Chars = 40;

bool is_label_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}
bool is_text_char(char c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\r'; }

enum class Block { Found, NotABlock, NeedMore };

// Whether `text` (starting at "-----BEGIN ") opens a complete private key
// block; `label` gets its label and `length` its length. NeedMore only
// while `more_to_come`.
Block parse_block(std::string_view text, bool more_to_come, std::string& label,
                  std::size_t& length) {
  const Block short_text = more_to_come ? Block::NeedMore : Block::NotABlock;
  std::size_t at = kBegin.size();
  while (at < text.size() && is_label_char(text[at])) {
    if (at - kBegin.size() > kMaxLabelBytes) return Block::NotABlock;
    ++at;
  }
  if (at == text.size()) return short_text;
  if (text.substr(at, kDashes.size()) != kDashes.substr(0, std::min(kDashes.size(), text.size() - at))) {
    return Block::NotABlock;
  }
  if (text.size() < at + kDashes.size()) return short_text;
  label = std::string(text.substr(kBegin.size(), at - kBegin.size()));
  if (!label.ends_with(kPrivateKeySuffix)) return Block::NotABlock;
  at += kDashes.size();
  const std::string end_line = "-----END " + label + std::string(kDashes);
  std::size_t base64_chars = 0;
  bool first_line = true;  // the rest of the BEGIN line: nothing but its end
  for (;;) {
    if (at > kMaxBlockBytes) return Block::NotABlock;
    const std::size_t line_end = text.find('\n', at);
    std::string_view line = text.substr(at, line_end == std::string_view::npos ? text.npos : line_end - at);
    if (line_end == std::string_view::npos && more_to_come) {
      // An unfinished line: still a block while what is there fits.
      for (const char c : line) {
        if (!is_text_char(c)) return Block::NotABlock;
      }
      return at + line.size() > kMaxBlockBytes ? Block::NotABlock : Block::NeedMore;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first_line) {
      if (!line.empty() || line_end == std::string_view::npos) return Block::NotABlock;
      first_line = false;
    } else if (line == end_line) {
      length = line_end == std::string_view::npos ? text.size() : line_end + 1;
      return base64_chars >= kMinBase64Chars ? Block::Found : Block::NotABlock;
    } else {
      for (const char c : line) {
        if (!is_text_char(c)) return Block::NotABlock;
        if (is_base64_char(c)) ++base64_chars;
      }
      if (line_end == std::string_view::npos) return Block::NotABlock;
    }
    at = line_end + 1;
  }
}

}  // namespace

void PrivateKeyScanner::feed(std::string_view bytes) {
  if (found_) return;
  pending_.append(bytes);
  scan(true);
}

void PrivateKeyScanner::finish() {
  if (found_) return;
  scan(false);
  pending_.clear();
}

void PrivateKeyScanner::scan(bool more_to_come) {
  std::string_view text = pending_;
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = text.find(kBegin, from);
    if (hit == std::string_view::npos) {
      // Keep what could be the start of a boundary cut by the piece's end.
      const std::size_t keep = std::min(text.size(), kBegin.size() - 1);
      pending_.erase(0, pending_.size() - keep);
      return;
    }
    std::string label;
    std::size_t length = 0;
    switch (parse_block(text.substr(hit), more_to_come, label, length)) {
      case Block::Found:
        // Unencrypted PKCS #8 only: reading an encrypted key would ask for
        // its passphrase.
        if (keys_ == Keys::SigningKeys &&
            (label != kPrivateKeySuffix || !private_key_from_pem(text.substr(hit, length)))) {
          from = hit + 1;
          break;
        }
        found_ = std::move(label);
        pending_.clear();
        return;
      case Block::NeedMore:
        pending_.erase(0, hit);
        return;
      case Block::NotABlock:
        from = hit + 1;
        break;
    }
  }
}

std::expected<AppImageContents, std::string> read_appimage_contents(const fs::path& file,
                                                                    const AppImageReading& reading) {
  auto offset = squashfs_offset(file);
  if (!offset) return std::unexpected(offset.error());
  auto dir = PrivateTempDir::make();
  if (!dir) return std::unexpected(dir.error());
  // A subfolder: unsquashfs gives its destination the image root's mode,
  // which must not open the private directory to others.
  const fs::path root = dir->path() / "root";
  auto run = run_bounded(reading.unsquashfs,
                         {"-no-progress", "-quiet", "-no-xattrs", "-offset", std::to_string(*offset),
                          "-dest", root.string(), fs::absolute(file).string()},
                         reading.time_bound);
  if (!run) return std::unexpected("cannot unpack " + display_path(file) + ": " + run.error());
  if (run->status != 0) {
    return std::unexpected("cannot unpack " + display_path(file) + ": " + reading.unsquashfs.string() +
                           " exited with status " + std::to_string(run->status) + ": " +
                           last_line(run->output_tail));
  }
  AppImageContents contents;
  auto private_keys = scan_tree(root);
  if (!private_keys) return std::unexpected(display_path(file) + ": " + private_keys.error());
  contents.private_key_files = std::move(*private_keys);

  auto manifest_text = read_beneath(root, kInstalledManifestPath, kManifestMaxBytes);
  if (!manifest_text) return std::unexpected(display_path(file) + ": " + manifest_text.error());
  if (!*manifest_text) {
    return std::unexpected(display_path(file) + " holds no " + std::string(kInstalledManifestPath) +
                           " (the installed manifest: quaystep manifest writes it)");
  }
  Result<Manifest> manifest = read_manifest_from_string(**manifest_text);
  if (!manifest) {
    return std::unexpected(display_path(file) + ": " + std::string(kInstalledManifestPath) + ": " +
                           manifest.error().to_string());
  }
  contents.manifest = std::move(*manifest);
  auto keys = read_beneath(root, kTrustedKeysPath, kKeyFileMaxBytes);
  if (!keys) return std::unexpected(display_path(file) + ": " + keys.error());
  contents.trusted_keys_text = std::move(*keys);
  return contents;
}

}  // namespace quaystep::tool
