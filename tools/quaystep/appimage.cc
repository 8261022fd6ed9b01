// tools/quaystep/appimage.cc: runtime + mksquashfs image, written
// atomically.
#include "tools/quaystep/appimage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/process.h"
#include "base/text.h"
#include "format/appimage_layout.h"
#include "release/atomic_file.h"
#include "tools/quaystep/appimage_contents.h"

namespace quaystep::tool {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeName = "quaystep-runtime";
constexpr std::size_t kCopyChunkBytes = 1 << 20;

std::unexpected<ToolError> fail(ErrorKind kind, std::string message) {
  return std::unexpected(ToolError{kind, std::move(message)});
}

std::string os_error(int error) { return std::strerror(error); }

// The image file mksquashfs writes, in OUT's folder and removed on every
// path: a hidden name of ours, made exclusively so that no one else's
// file is overwritten.
class ImageFile {
 public:
  static std::expected<ImageFile, std::string> make(const fs::path& out) {
    fs::path dir = out.parent_path();
    if (dir.empty()) dir = ".";
    std::string pattern = (dir / ("." + out.filename().string() + ".squashfs-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    // mkstemp creates the file exclusively and it is closed at once, because mksquashfs is handed
    // only its path. For OUT "dist/App.AppImage" the pattern is
    // "dist/.App.AppImage.squashfs-XXXXXX"; an OUT with no folder gets "." instead.
    if (fd < 0) return std::unexpected("cannot make a file in " + display_path(dir) + ": " + os_error(errno));
    ::close(fd);
    return ImageFile(pattern);
  }
  // Moving empties the source's path, so exactly one object unlinks the file; assignment is
  // deleted so no held path is ever dropped without its unlink.
  ImageFile(ImageFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ImageFile& operator=(ImageFile&&) = delete;
  // This runs on every return from make_appimage, success included, so the intermediate image
  // never outlives the call.
  ~ImageFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ImageFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Appends `length` bytes of `from` to `out`.
std::expected<void, std::string> append(release::AtomicFile& out, const fs::path& from,
                                        std::uint64_t length) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected("cannot open " + display_path(from) + ": " + os_error(errno));
  std::vector<char> chunk(kCopyChunkBytes);
  // Copies exactly `length` bytes in reads of at most kCopyChunkBytes. A read interrupted by a
  // signal is retried, and end of file before `length` is reached is an error. For example, a 3
  // MiB runtime whose ELF ends at 2,500,000 takes three reads and stops there.
  while (length > 0) {
    const ssize_t n = ::read(in.get(), chunk.data(), std::min<std::uint64_t>(length, chunk.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected("cannot read " + display_path(from) + ": " +
                             (n < 0 ? os_error(errno) : std::string("it ended early")));
    }
    if (auto written = out.write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        !written) {
      return std::unexpected(written.error().message);
    }
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, ToolError> check_app_dir(const fs::path& app_dir) {
  std::error_code ec;
  if (!fs::is_directory(app_dir, ec)) {
    return fail(ErrorKind::input, display_path(app_dir) + " is not a folder");
  }
  // symlink_status, not status, so an AppRun that is a link counts as present even when its target
  // (often a path inside the image) does not resolve here.
  if (fs::symlink_status(app_dir / "AppRun", ec).type() == fs::file_type::not_found) {
    return fail(ErrorKind::input, display_path(app_dir) +
                                      " has no AppRun (the program the AppImage starts, or a link "
                                      "to it): is it an AppDir? (make appdir)");
  }
  // The manifest must be a regular file itself; a link to one is refused, since symlink_status
  // does not follow it.
  if (!fs::is_regular_file(fs::symlink_status(app_dir / kInstalledManifestPath, ec))) {
    return fail(ErrorKind::input, display_path(app_dir) + " has no " +
                                      std::string(kInstalledManifestPath) +
                                      " (the installed manifest: quaystep manifest writes it)");
  }
  return {};
}

}  // namespace

fs::path runtime_beside_this_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the runtime is looked for as "quaystep-runtime" in the
  // working directory.
  return (ec ? fs::path(".") : self.parent_path()) / kRuntimeName;
}

// Steps in order: check APPDIR and the runtime, have mksquashfs write a private image file, then
// copy the runtime's ELF bytes followed by the image into OUT, and commit only after both copies
// have succeeded.
std::expected<AppImageMade, ToolError> make_appimage(const AppImageMaking& making) {
  if (auto ok = check_app_dir(making.app_dir); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  if (!fs::is_regular_file(making.runtime, ec)) {
    return fail(ErrorKind::input, "no runtime " + display_path(making.runtime) +
                                      " (build the target quaystep-runtime, or give --runtime FILE)");
  }
  // A runtime that carries an image already (an AppImage given by
  // mistake) gives only its ELF program.
  auto runtime_bytes = elf_file_end(making.runtime);
  // Only the ELF part of the runtime is copied, so the image in OUT starts exactly at
  // runtime_bytes, the offset quaystep looks for when it reads an AppImage.
  if (!runtime_bytes) {
    return fail(ErrorKind::input, "the runtime " + display_path(making.runtime) +
                                      " is not an ELF program: " + runtime_bytes.error());
  }

  auto image = ImageFile::make(making.out);
  if (!image) return fail(ErrorKind::failed, image.error());
  // The image file already exists, empty, when mksquashfs is given its path; kImageBuildParameters
  // fixes compression and ownership so that the same APPDIR gives the same bytes.
  std::vector<std::string> args{making.app_dir.string(), image->path().string()};
  for (const std::string_view parameter : kImageBuildParameters) args.emplace_back(parameter);
  args.insert(args.end(), {"-no-progress", "-quiet"});
  auto child = run_process(making.mksquashfs, args);
  if (!child) {
    return fail(ErrorKind::failed, "cannot start " + display_path(making.mksquashfs) +
                                       " (squashfs-tools): " + child.error().message());
  }
  auto status = child->wait();
  // Covers both a failed wait and a non-zero exit; only a real exit status is added to the
  // message.
  if (!status || *status != 0) {
    return fail(ErrorKind::failed,
                "mksquashfs could not make the image of " + display_path(making.app_dir) +
                    (status ? " (exit status " + std::to_string(*status) + ")" : ""));
  }
  // The size is taken after mksquashfs has finished, and exactly that many bytes are copied.
  const std::uint64_t image_bytes = fs::file_size(image->path(), ec);
  if (ec) return fail(ErrorKind::failed, "cannot read " + display_path(image->path()) + ": " + ec.message());

  // OUT gets mode 0755; commit is the last step and follows both copies.
  auto out = release::AtomicFile::create(making.out, 0755);
  if (!out) return fail(ErrorKind::failed, out.error().message);
  if (auto copied = append(*out, making.runtime, *runtime_bytes); !copied) {
    return fail(ErrorKind::failed, copied.error());
  }
  if (auto copied = append(*out, image->path(), image_bytes); !copied) {
    return fail(ErrorKind::failed, copied.error());
  }
  if (auto committed = out->commit(); !committed) {
    return fail(ErrorKind::failed, committed.error().message);
  }
  // For example, a runtime of 800,000 bytes and an image of 5,000,000 give a 5,800,000-byte OUT
  // whose image starts at byte 800,000.
  return AppImageMade{*runtime_bytes, image_bytes};
}

namespace {

constexpr const char* kAppImageHelp =
    "usage: quaystep appimage [--runtime FILE] APPDIR OUT\n"
    "\n"
    "Makes the AppImage OUT of the folder APPDIR (make appdir lays one out):\n"
    "our runtime, quaystep-runtime from beside quaystep or FILE, followed by\n"
    "the squashfs image mksquashfs (squashfs-tools) makes of APPDIR: zstd in\n"
    "128 KiB blocks, every file owned by root and dated 0, so that the same\n"
    "APPDIR always gives the same bytes. APPDIR must hold AppRun (the program\n"
    "to start, or a link to it) and usr/bin/sq.version (quaystep manifest).\n"
    "OUT is written whole or not at all, mode 0755.\n"
    "\n"
    "Exit status: 0 written, 1 failed, 2 bad command line.\n";

std::expected<int, ToolError> appimage_command(const ParsedArgs& args) {
  if (auto ok = expect_positional(args, 2, "expected APPDIR and OUT"); !ok) {
    return std::unexpected(ok.error());
  }
  // Without --runtime the runtime is the quaystep-runtime beside this program.
  const AppImageMaking making{args.positional[0], args.positional[1],
                              args.value("--runtime").value_or(runtime_beside_this_program())};
  auto made = make_appimage(making);
  if (!made) return std::unexpected(made.error());
  // The printed total is the sum of the two parts, the size of OUT as written.
  std::printf("wrote %s (%llu bytes: runtime %llu, image %llu)\n", making.out.c_str(),
              static_cast<unsigned long long>(made->runtime_bytes + made->image_bytes),
              static_cast<unsigned long long>(made->runtime_bytes),
              static_cast<unsigned long long>(made->image_bytes));
  return kExitOk;
}

}  // namespace

// Registers the appimage command: --runtime is its one option, and appimage_command does the work.
const Command kAppImageCommand{
    .name = "appimage",
    .summary = "make an AppImage of an AppDir (our runtime and a squashfs image)",
    .help = kAppImageHelp,
    .options = {{"--runtime"}, {}},
    .run = appimage_command,
};

}  // namespace quaystep::tool
