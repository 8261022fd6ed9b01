/*
 * Implements the descriptor helpers and glob. glob checks the pattern first, then expands it one
 * path component at a time. A literal component is appended to every path found so far, and a
 * wildcard component is replaced by the matching names read from each of those directories. A last
 * pass drops paths that do not exist.
 */
#include "base/io.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quaystep {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor in reset() and then take -1 from
  // release(), losing it.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never closed twice.
  const int rc = ::close(release());
  // errno is read at once, before anything can change it; the object is already empty, so the
  // destructor does not close the descriptor again.
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<std::string> read_all(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A failure discards the bytes read so far; an empty file yields an empty string.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(IoError::last_os_error());
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(IoError::last_os_error());
    // Without this, a write that keeps taking nothing would loop for ever.
    if (put == 0) {
      return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    }
    // Short writes advance the view: of 10000 bytes, a write taking 8192 leaves 1808 for the next
    // round.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

namespace {

// What is wrong with `pattern`, or nothing: every "[" must close within its
// path component.
std::optional<std::string> pattern_problem(std::string_view pattern) {
  // fnmatch and lstat take C strings, which a NUL would cut short.
  if (pattern.find('\0') != std::string_view::npos) return "the pattern holds a NUL byte";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
    if (j < pattern.size() && pattern[j] == ']') ++j;
    // A '/' before the closing ']' leaves the set open within its component: "[a/b]" fails at
    // position 0, while "[]a]" passes because the ']' at 1 is a member.
    const std::size_t close = pattern.find_first_of("]/", j);
    if (close == std::string_view::npos || pattern[close] == '/') {
      return "unclosed character class at position " + std::to_string(i);
    }
    // Jumping to the ']' keeps a '[' inside a set, as in "[[]", from being checked as an opener.
    i = close;
  }
  return std::nullopt;
}

bool has_wildcard(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

std::vector<std::string> split_components(std::string_view pattern) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    // Empty components are dropped, so "/a//b/" gives "a" and "b".
    if (end > start) parts.emplace_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// Names in `dir` matching `component`, in ascending byte order.
std::vector<std::string> matching_entries(const std::string& dir, const std::string& component) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.empty() ? "." : dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    // fnmatch runs without FNM_PERIOD, so "*" would match these two as well.
    if (name == "." || name == "..") continue;
    if (::fnmatch(component.c_str(), entry->d_name, FNM_NOESCAPE) == 0) names.emplace_back(name);
  }
  ::closedir(stream);
  std::ranges::sort(names);  // std::string compares bytes, not by locale
  return names;
}

}  // namespace

IoResult<std::vector<std::string>> glob(std::string_view pattern) {
  if (std::optional<std::string> problem = pattern_problem(pattern)) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, std::move(*problem)));
  }
  // An absolute pattern starts from "/", a relative one from "" so that join keeps it relative;
  // the pattern "/" alone has no components and yields just "/".
  std::vector<std::string> paths = {pattern.starts_with('/') ? "/" : ""};
  for (const std::string& component : split_components(pattern)) {
    std::vector<std::string> next;
    for (const std::string& base : paths) {
      if (!has_wildcard(component)) {
        next.push_back(join(base, component));
        continue;
      }
      for (const std::string& name : matching_entries(base, component)) {
        next.push_back(join(base, name));
      }
    }
    paths = std::move(next);
  }
  // Literal components were taken on trust; keep what really exists.
  std::erase_if(paths, [](const std::string& path) {
    // lstat does not follow links, so a dangling symlink is kept; the empty pattern ends as {""},
    // which lstat rejects, giving no paths.
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0;
  });
  return paths;
}

}  // namespace quaystep
