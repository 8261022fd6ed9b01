// runtime/extract.cc: an image's files copied out, one directory
// descriptor at a time.
#include "runtime/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "runtime/squashfs.h"

namespace quaystep::runtime {

namespace {

// What one read of a file's contents asks libsquashfuse for: one block.
constexpr std::size_t kCopyChunkBytes = 128 * 1024;
// Permission bits only: whatever the image says, nothing extracted runs
// with another user's or group's rights.
constexpr mode_t kPermissionBits = 0777;

std::string os_error(int error) { return std::strerror(error); }

// One squashfs name as a single path component, or nullopt.
bool is_plain_name(std::string_view name) {
  // Refuses empty, dot and dot-dot names and any separator or NUL, so each entry becomes exactly
  // one new name under its parent's descriptor.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A directory of the target, made and opened only when something is put
// in it, so that a pattern makes no empty directories.
struct TargetDir {
  // TargetDir objects form a chain on the stack, from the top down; each child points to its
  // caller's object, which lives until the child's walk returns.
  TargetDir* parent = nullptr;
  std::string name;  // in the parent
  std::string path;  // in the image, for messages and the pattern
  // Invalid until open_target first needs it, except for the top directory, which arrives open.
  UniqueFd fd;
  // Applied only after the directory's contents are made; until then the directory is
  // owner-writable.
  mode_t mode = 0700;
};

class Extraction {
 public:
  // pattern and limits are held by reference and must outlive the Extraction, as they do in
  // extract_image.
  Extraction(sqfs* fs, const std::optional<std::string>& pattern, const ExtractLimits& limits)
      : fs_(fs), pattern_(pattern), limits_(limits) {}

  std::expected<void, std::string> directory(const sqfs_inode& inode, TargetDir& target, int depth);
  const ExtractCounts& counts() const { return counts_; }

 private:
  bool wanted(const std::string& path) const {
    return !pattern_ || ::fnmatch(pattern_->c_str(), path.c_str(), 0) == 0;
  }
  std::expected<int, std::string> open_target(TargetDir& dir);
  std::expected<void, std::string> make_room(int dir_fd, const std::string& name,
                                             const std::string& path);
  std::expected<void, std::string> file(sqfs_inode& inode, int dir_fd, const std::string& name,
                                        const std::string& path);
  std::expected<void, std::string> link(sqfs_inode& inode, int dir_fd, const std::string& name,
                                        const std::string& path);

  sqfs* fs_;
  const std::optional<std::string>& pattern_;
  const ExtractLimits& limits_;
  ExtractCounts counts_;
  // Counts every entry in the whole walk, unwanted and skipped ones too, so a pattern cannot hide
  // an oversized image from the limit.
  std::uint64_t entries_ = 0;  // every entry seen, extracted or not
};

// Opens a target directory on first use by opening its parents first, recursively up to one
// already open, and counts each directory once.
std::expected<int, std::string> Extraction::open_target(TargetDir& dir) {
  if (dir.fd.valid()) return dir.fd.get();
  auto parent = open_target(*dir.parent);
  if (!parent) return parent;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // EEXIST is accepted, so a directory left by an earlier extraction is reused.
  if (::mkdirat(*parent, dir.name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot make " + dir.path + ": " + os_error(errno));
  }
  // O_NOFOLLOW makes a link of that name fail with ELOOP instead of leading out of the target.
  UniqueFd fd(::openat(*parent, dir.name.c_str(), flags));
  if (!fd.valid() && (errno == ENOTDIR || errno == ELOOP)) {
    // Something else of that name (an earlier extraction's file or link):
    // the image's directory replaces it, the link is not entered.
    if (::unlinkat(*parent, dir.name.c_str(), 0) != 0 ||
        ::mkdirat(*parent, dir.name.c_str(), 0700) != 0) {
      return std::unexpected("cannot make " + dir.path + ": " + os_error(errno));
    }
    fd = UniqueFd(::openat(*parent, dir.name.c_str(), flags));
  }
  if (!fd.valid()) return std::unexpected("cannot open " + dir.path + ": " + os_error(errno));
  ++counts_.directories;
  dir.fd = std::move(fd);
  return dir.fd.get();
}

std::expected<void, std::string> Extraction::make_room(int dir_fd, const std::string& name,
                                                       const std::string& path) {
  // Clears the name so the O_EXCL create can succeed. unlinkat without AT_REMOVEDIR fails on a
  // directory, and that error is reported.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected("cannot replace " + path + ": " + os_error(errno));
}

std::expected<void, std::string> Extraction::file(sqfs_inode& inode, int dir_fd,
                                                  const std::string& name, const std::string& path) {
  const std::uint64_t size = inode.xtra.reg.file_size;
  // Subtracting from the limit avoids overflowing counts_.bytes + size. For example, with max 1000
  // and 900 used, a 200-byte file is refused before anything is written.
  if (size > limits_.max_bytes - counts_.bytes) {
    return std::unexpected(path + " would take the extracted files past " +
                           std::to_string(limits_.max_bytes) + " bytes");
  }
  auto room = make_room(dir_fd, name, path);
  if (!room) return room;
  // O_EXCL with O_NOFOLLOW always creates a new file and never writes through a link put in its
  // place.
  UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!out.valid()) return std::unexpected("cannot create " + path + ": " + os_error(errno));
  std::vector<char> chunk(kCopyChunkBytes);
  for (std::uint64_t at = 0; at < size;) {
    // Asks for at most one chunk; sqfs_read_range sets got to the bytes read, and zero or less
    // counts as damage, so the loop always advances.
    sqfs_off_t got = static_cast<sqfs_off_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    if (sqfs_read_range(fs_, &inode, static_cast<sqfs_off_t>(at), &got, chunk.data()) != SQFS_OK ||
        got <= 0) {
      return std::unexpected("cannot read " + path + " from the image (damaged?)");
    }
    if (auto written = write_all(out.get(), std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        !written) {
      return std::unexpected("cannot write " + path + ": " + written.error().message());
    }
    at += static_cast<std::uint64_t>(got);
  }
  // The declared size equals the bytes written once the loop has finished.
  counts_.bytes += size;
  // Created as 0600 and given the image's permission bits only once complete; kPermissionBits
  // drops setuid, setgid and sticky bits.
  if (::fchmod(out.get(), inode.base.mode & kPermissionBits) != 0) {
    return std::unexpected("cannot set the mode of " + path + ": " + os_error(errno));
  }
  // The close is checked, since a write failure may show up only there.
  if (auto closed = out.close(); !closed) {
    return std::unexpected("cannot write " + path + ": " + closed.error().message());
  }
  ++counts_.files;
  return {};
}

std::expected<void, std::string> Extraction::link(sqfs_inode& inode, int dir_fd,
                                                  const std::string& name, const std::string& path) {
  // A zero or over-long length is refused before the buffer is allocated.
  const std::size_t length = inode.xtra.symlink_size;
  if (length == 0 || length > limits_.max_link_bytes) {
    return std::unexpected(path + " is a link of " + std::to_string(length) + " bytes");
  }
  // One byte beyond the length leaves room for a terminating NUL.
  std::string target(length + 1, '\0');
  std::size_t size = target.size();
  if (sqfs_readlink(fs_, &inode, target.data(), &size) != SQFS_OK) {
    return std::unexpected("cannot read the link " + path + " from the image (damaged?)");
  }
  // Cut at the first NUL; if the result is shorter than the declared length, the target held a NUL
  // that symlinkat could not represent.
  target.resize(std::strlen(target.c_str()));
  if (target.size() != length) return std::unexpected(path + " is a link holding a NUL byte");
  auto room = make_room(dir_fd, name, path);
  if (!room) return room;
  // Made as a link: what it points to is never opened here.
  if (::symlinkat(target.c_str(), dir_fd, name.c_str()) != 0) {
    return std::unexpected("cannot make the link " + path + ": " + os_error(errno));
  }
  ++counts_.links;
  return {};
}

std::expected<void, std::string> Extraction::directory(const sqfs_inode& inode, TargetDir& target,
                                                       int depth) {
  // depth is 0 for the root and grows by one per level; for example, with max_depth 1, a/ is
  // walked but a/b/ is refused.
  if (depth > limits_.max_depth) {
    return std::unexpected(target.path + " lies deeper than " + std::to_string(limits_.max_depth) +
                           " directories");
  }
  // Copied because sqfs_dir_open takes a non-const inode.
  sqfs_inode dir_inode = inode;
  sqfs_dir dir;
  if (sqfs_dir_open(fs_, &dir_inode, &dir, 0) != SQFS_OK) {
    return std::unexpected("cannot read the directory " + (target.path.empty() ? "/" : target.path) +
                           " of the image (damaged?)");
  }
  sqfs_name name_buffer;
  sqfs_dir_entry entry;
  sqfs_dentry_init(&entry, name_buffer);
  sqfs_err err = SQFS_OK;
  // Returns false both at the end and on an error; err tells the two apart after the loop.
  while (sqfs_dir_next(fs_, &dir, &entry, &err)) {
    if (++entries_ > limits_.max_entries) {
      return std::unexpected("the image holds more than " + std::to_string(limits_.max_entries) +
                             " entries");
    }
    const std::string name(sqfs_dentry_name(&entry), sqfs_dentry_name_size(&entry));
    if (!is_plain_name(name)) {
      return std::unexpected("the image holds an entry named " + debug_quote(name) + " in " +
                             (target.path.empty() ? "/" : target.path) + ", which is not a file name");
    }
    // Paths are relative to the image root with no leading slash, and the root itself is the empty
    // path.
    const std::string path = target.path.empty() ? name : target.path + "/" + name;
    sqfs_inode child;
    if (sqfs_inode_get(fs_, &child, sqfs_dentry_inode(&entry)) != SQFS_OK) {
      return std::unexpected("cannot read " + path + " from the image (damaged?)");
    }
    const mode_t mode = child.base.mode;
    if (S_ISDIR(mode)) {
      // Owner rwx is added so the walk can fill the directory; the image's bits are applied after
      // it.
      TargetDir sub{&target, name, path, UniqueFd(), static_cast<mode_t>((mode & kPermissionBits) | S_IRWXU)};
      // An unwanted directory is still walked, since a deeper path may match; open_target then
      // makes it only if something inside is extracted.
      if (wanted(path)) {
        if (auto opened = open_target(sub); !opened) return std::unexpected(opened.error());
      }
      auto walked = directory(child, sub, depth + 1);
      if (!walked) return walked;
      // Only directories actually made get their mode, and only after their contents exist.
      if (sub.fd.valid() && ::fchmod(sub.fd.get(), sub.mode) != 0) {
        return std::unexpected("cannot set the mode of " + path + ": " + os_error(errno));
      }
      continue;
    }
    // Devices, fifos and sockets are counted and skipped whether or not the pattern matches.
    if (!S_ISREG(mode) && !S_ISLNK(mode)) {
      ++counts_.skipped;
      continue;
    }
    if (!wanted(path)) continue;
    // The chain of containing directories is created only here, once there is something to put in
    // it.
    auto dir_fd = open_target(target);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    auto made = S_ISREG(mode) ? file(child, *dir_fd, name, path) : link(child, *dir_fd, name, path);
    if (!made) return made;
  }
  if (err != SQFS_OK) {
    return std::unexpected("cannot read the directory " + (target.path.empty() ? "/" : target.path) +
                           " of the image (damaged?)");
  }
  return {};
}

// libsquashfuse's file system state, released on every path.
class Image {
 public:
  ~Image() {
    if (open_) sqfs_destroy(&fs_);
  }
  bool open(int fd, std::uint64_t offset) {
    std::memset(&fs_, 0, sizeof fs_);
    // open_ records success, so the destructor tears down only an initialised state.
    open_ = sqfs_init(&fs_, fd, static_cast<std::size_t>(offset)) == SQFS_OK;
    return open_;
  }
  sqfs* get() { return &fs_; }

 private:
  sqfs fs_;
  bool open_ = false;
};

// Tries a plain unlink first; only a directory is opened, emptied recursively and then removed.
std::expected<void, std::string> remove_at(int parent_fd, const std::string& name, int depth) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // A plain unlinkat refuses a directory with EISDIR or EPERM; any other error ends the removal.
  if (errno != EISDIR && errno != EPERM) return std::unexpected(name + ": " + os_error(errno));
  if (depth > 4096) return std::unexpected(name + ": too deep");
  UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(name + ": " + os_error(errno));
  ::fchmod(dir.get(), S_IRWXU);
  // Names are collected first and removed only after closedir, so the listing is never read while
  // it changes.
  std::vector<std::string> names;
  {
    // fdopendir gets a duplicate because closedir closes its descriptor, while dir stays in use
    // for the removals.
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (stream == nullptr) return std::unexpected(name + ": " + os_error(errno));
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(stream);
  }
  for (const std::string& entry_name : names) {
    auto removed = remove_at(dir.get(), entry_name, depth + 1);
    // Each level prefixes its name, so the error shows the path from the first name down.
    if (!removed) return std::unexpected(name + "/" + removed.error());
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(name + ": " + os_error(errno));
  }
  return {};
}

}  // namespace

std::expected<ExtractCounts, std::string> extract_image(int image_fd, std::uint64_t offset,
                                                        int target_fd,
                                                        const std::optional<std::string>& pattern,
                                                        const ExtractLimits& limits) {
  Image image;
  // offset lets the image start partway into the file.
  if (!image.open(image_fd, offset)) {
    return std::unexpected("cannot read the squashfs image at byte " + std::to_string(offset) +
                           " (damaged, or a compression this runtime lacks)");
  }
  sqfs_inode root;
  if (sqfs_inode_get(image.get(), &root, sqfs_inode_root(image.get())) != SQFS_OK ||
      !S_ISDIR(root.base.mode)) {
    return std::unexpected("the image's root directory is unreadable");
  }
  // Duplicated so that the top TargetDir owns and closes its own copy, leaving the caller's
  // descriptor open.
  UniqueFd target(::dup(target_fd));
  if (!target.valid()) return std::unexpected("cannot use the target directory: " + os_error(errno));
  // The top has an empty name and path, and its mode is never applied, since only subdirectories
  // get fchmod.
  TargetDir top{nullptr, "", "", std::move(target), 0};
  Extraction extraction(image.get(), pattern, limits);
  auto done = extraction.directory(root, top, 0);
  if (!done) return std::unexpected(done.error());
  return extraction.counts();
}

std::expected<void, std::string> remove_tree(int parent_fd, const std::string& name) {
  return remove_at(parent_fd, name, 0);
}

}  // namespace quaystep::runtime
