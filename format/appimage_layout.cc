// format/appimage_layout.cc: where an AppImage's squashfs image starts.
#include "format/appimage_layout.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/io.h"
#include "base/text.h"

namespace quaystep {
namespace fs = std::filesystem;

namespace {

// The build stops here if kImageBlockBytes changes, since the message says kImageBuildParameters
// names the same size and must change with it.
static_assert(kImageBlockBytes == 131072, "kImageBuildParameters names the block size");

std::string not_an_appimage(const fs::path& file, const std::string& why) {
  return display_path(file) + " is not an AppImage: " + why;
}

// pread reads at an explicit offset without moving the descriptor's file position, so a caller's
// fd can be read safely. A 0 return before size bytes means end of file and counts as failure,
// while EINTR retries.
bool read_exactly(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

template <class T>
T in_host_order(T value, bool swap) {
  if (!swap) return value;
  if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(value));
  if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(value));
  if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(value));
  return value;
}

// e_shoff + e_shnum * e_shentsize of the header `Ehdr`, or nullopt when it
// does not fit in 64 bits.
template <class Ehdr>
std::optional<std::uint64_t> elf_end(int fd, bool swap) {
  Ehdr header;
  if (!read_exactly(fd, &header, sizeof header, 0)) return std::nullopt;
  const std::uint64_t table_offset = in_host_order(header.e_shoff, swap);
  // e_shnum and e_shentsize are 16-bit, so their product fits easily in 64 bits and only the
  // addition needs the check. With e_shoff 10000 and 30 entries of 64 bytes, the end is 11920.
  const std::uint64_t table_size = std::uint64_t{in_host_order(header.e_shnum, swap)} *
                                   in_host_order(header.e_shentsize, swap);
  if (table_offset > std::numeric_limits<std::uint64_t>::max() - table_size) return std::nullopt;
  return table_offset + table_size;
}

// The open file's size; a message when it is no regular file.
std::expected<std::uint64_t, std::string> regular_size(int fd, const fs::path& file) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(not_an_appimage(file, "not a regular file"));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// The open file's ELF end, checked to lie within its `size` bytes.
std::expected<std::uint64_t, std::string> elf_end_of(int fd, const fs::path& file,
                                                     std::uint64_t size) {
  unsigned char ident[EI_NIDENT];
  if (!read_exactly(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return std::unexpected(not_an_appimage(file, "it does not start with an ELF runtime"));
  }
  // swap is true exactly when the file's byte order is the opposite of the host's.
  const bool swap = ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB
                                                                                   : ELFDATA2MSB);
  std::optional<std::uint64_t> end;
  // An unknown data encoding, or a class that is neither 32- nor 64-bit and so leaves end empty,
  // both report a damaged header.
  if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) {
    end = std::nullopt;
  } else if (ident[EI_CLASS] == ELFCLASS64) {
    end = elf_end<Elf64_Ehdr>(fd, swap);
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    end = elf_end<Elf32_Ehdr>(fd, swap);
  }
  if (!end) return std::unexpected(not_an_appimage(file, "its ELF header is damaged"));
  // end may equal size here; squashfs_offset_of then finds no room for the magic and fails at that
  // point.
  if (*end > size) {
    return std::unexpected(not_an_appimage(
        file, "its ELF runtime is cut short: its section headers end at byte " +
                  std::to_string(*end) + ", past the file's " + std::to_string(size) + " bytes"));
  }
  return *end;
}

std::expected<UniqueFd, std::string> open_for_reading(const fs::path& file) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; regular_size then rejects anything
  // that is not a regular file.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return std::unexpected("cannot open " + display_path(file) + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

// Checks only the ELF runtime against the file size, not what follows it.
std::expected<std::uint64_t, std::string> elf_file_end(const fs::path& file) {
  auto fd = open_for_reading(file);
  if (!fd) return std::unexpected(fd.error());
  auto size = regular_size(fd->get(), file);
  if (!size) return std::unexpected(size.error());
  return elf_end_of(fd->get(), file, *size);
}

// Works on a descriptor the caller owns and leaves it open; squashfs_offset opens and holds its
// own.
std::expected<std::uint64_t, std::string> squashfs_offset_of(int fd, const fs::path& file) {
  auto size = regular_size(fd, file);
  if (!size) return std::unexpected(size.error());
  auto end = elf_end_of(fd, file, *size);
  if (!end) return std::unexpected(end.error());
  char magic[4];
  // size - end cannot wrap, because elf_end_of already checked end <= size. The length test runs
  // first, so a file that ends at the runtime is rejected without a read past its end.
  if (*size - *end < sizeof magic || !read_exactly(fd, magic, sizeof magic, *end) ||
      std::string_view(magic, sizeof magic) != kSquashfsMagic) {
    return std::unexpected(not_an_appimage(
        file, "no squashfs image (\"hsqs\") follows its ELF runtime at byte " + std::to_string(*end)));
  }
  return *end;
}

std::expected<std::uint64_t, std::string> squashfs_offset(const fs::path& file) {
  auto fd = open_for_reading(file);
  if (!fd) return std::unexpected(fd.error());
  return squashfs_offset_of(fd->get(), file);
}

}  // namespace quaystep
