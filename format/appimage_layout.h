// format/appimage_layout.h
//
// The layout of a type-2 AppImage, shared by the runtime that starts one,
// the tool that makes one and the tool that reads one: an ELF executable
// (the runtime) followed by a squashfs image of the AppDir. The image
// starts where the runtime's ELF file ends, at the end of its section
// header table (the last thing the ELF header accounts for), and opens
// with the magic "hsqs".
//
// Also the one record of how our images are built (mksquashfs's
// parameters), so that whoever must rebuild an image byte for byte knows
// them.
//
// Plain functions; safe from any thread. They need the C library
// and base/ alone, so that the runtime links nothing more for them.
#ifndef FORMAT_APPIMAGE_LAYOUT_H_
#define FORMAT_APPIMAGE_LAYOUT_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaystep {

inline constexpr std::string_view kSquashfsMagic = "hsqs";

// Where the ELF file at the start of `file` ends: the end of its section
// header table. The message says why `file` is not an AppImage.
std::expected<std::uint64_t, std::string> elf_file_end(const std::filesystem::path& file);

// The offset of the squashfs image in `file`: the end of its ELF runtime,
// where "hsqs" must stand. The message says why `file` is not an AppImage.
std::expected<std::uint64_t, std::string> squashfs_offset(const std::filesystem::path& file);

// The same, for a file already open (read with pread; the offset of `fd`
// is left alone). `file` only names it in messages.
std::expected<std::uint64_t, std::string> squashfs_offset_of(int fd,
                                                             const std::filesystem::path& file);

// mksquashfs's parameters for every image we make, after "mksquashfs
// APPDIR IMAGE". The same AppDir gives the same image: entries are sorted
// (mksquashfs sorts each directory itself), owned by root, dated 0 and
// without extended attributes; zstd in 128 KiB blocks.
inline constexpr std::string_view kImageCompressor = "zstd";
inline constexpr std::uint32_t kImageBlockBytes = 128 * 1024;
inline constexpr std::string_view kImageBuildParameters[] = {
    "-noappend", "-all-root", "-mkfs-time", "0", "-all-time", "0", "-no-xattrs",
    "-comp",     "zstd",      "-b",         "131072"};

}  // namespace quaystep

#endif  // FORMAT_APPIMAGE_LAYOUT_H_
