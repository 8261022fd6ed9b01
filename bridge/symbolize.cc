/*
 * Turns code addresses into demangled function names and renders stack traces. locate asks dladdr
 * for the containing module and its load base. Under a mutex, it loads that module's ELF function
 * symbols once into a process-wide cache keyed by path, then binary-searches the sorted symbols
 * for the one covering the address. load_module maps the file read-only, collects symbols through
 * read_table and unmaps the file. capture_backtrace feeds each backtrace frame through locate and
 * formats numbered lines, while symbol_name keeps only the name.
 */
#include "bridge/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quaystep {

namespace {

struct FunctionSymbol {
  std::uintptr_t start;
  std::uintptr_t size;
  std::string name;
};

// The functions of one module, sorted by start address. Addresses are
// link-time values; `relative` says whether they are offsets from the load
// base (shared objects and position-independent executables).
struct ModuleSymbols {
  bool relative = true;
  std::vector<FunctionSymbol> functions;
};

// Offset is checked first so that file_size - offset cannot wrap, and the subtraction form avoids
// overflowing offset + length. For example, size 100, offset 90, length 20: 20 > 10, so it is
// rejected.
bool in_bounds(std::size_t file_size, std::uint64_t offset, std::uint64_t length) {
  return offset <= file_size && length <= file_size - offset;
}

void read_table(const std::uint8_t* file, std::size_t size, const Elf64_Shdr& table,
                const Elf64_Shdr& strings, ModuleSymbols& out) {
  if (!in_bounds(size, table.sh_offset, table.sh_size) ||
      !in_bounds(size, strings.sh_offset, strings.sh_size)) {
    return;
  }
  const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + table.sh_offset);
  const std::size_t count = table.sh_size / sizeof(Elf64_Sym);
  const char* names = reinterpret_cast<const char*>(file + strings.sh_offset);
  for (std::size_t i = 0; i < count; ++i) {
    const Elf64_Sym& symbol = symbols[i];
    // Only function symbols with a nonzero value are kept.
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0) continue;
    if (symbol.st_name >= strings.sh_size) continue;
    const char* name = names + symbol.st_name;
    // strnlen is bounded by the bytes left in the string table, so a name with no terminator
    // cannot be read past the section.
    const std::size_t max_length = strings.sh_size - symbol.st_name;
    out.functions.push_back(
        {symbol.st_value, symbol.st_size, std::string(name, strnlen(name, max_length))});
  }
}

ModuleSymbols load_module(const char* path) {
  ModuleSymbols module;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return module;
  struct stat info {};
  // Too-short or unreadable files return an empty module, which the caller still caches, so the
  // file is not tried again.
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return module;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return module;
  const auto* file = static_cast<const std::uint8_t*>(mapped);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
      header->e_ident[EI_CLASS] == ELFCLASS64 &&
      in_bounds(size, header->e_shoff, std::uint64_t{header->e_shnum} * sizeof(Elf64_Shdr))) {
    // ET_DYN covers shared objects and position-independent executables, whose symbol values are
    // offsets from the load base; other files hold absolute addresses.
    module.relative = header->e_type == ET_DYN;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + header->e_shoff);
    // Prefer the full table; a stripped file still has the dynamic one.
    for (Elf64_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (unsigned i = 0; i < header->e_shnum; ++i) {
        // sh_link names the table's string section; a link outside the section header array is
        // skipped rather than indexed.
        if (sections[i].sh_type != wanted || sections[i].sh_link >= header->e_shnum) continue;
        read_table(file, size, sections[i], sections[sections[i].sh_link], module);
      }
      // Every section of the first kind that yields any function is merged; .dynsym is read only
      // when .symtab gave nothing.
      if (!module.functions.empty()) break;
    }
  }
  ::munmap(mapped, size);
  // locate's upper_bound relies on this ascending order of start addresses.
  std::sort(module.functions.begin(), module.functions.end(),
            [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.start < b.start; });
  return module;
}

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  // Names that are not C++-mangled, such as C functions, fail to demangle and come back unchanged.
  return status == 0 && plain ? std::string(plain.get()) : name;
}

std::mutex g_modules_mutex;
std::map<std::string, ModuleSymbols>& modules() {
  static auto* cache = new std::map<std::string, ModuleSymbols>();  // lives as long as any thread
  return *cache;
}

struct Located {
  std::string module;
  std::uintptr_t offset = 0;
  std::string function;
};

Located locate(const void* address) {
  Located where;
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return where;
  where.module = info.dli_fname;
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  const auto absolute = reinterpret_cast<std::uintptr_t>(address);
  where.offset = absolute - base;
  std::lock_guard lock(g_modules_mutex);
  // try_emplace inserts an empty entry first. load_module then runs with the mutex held, so
  // lookups from other threads wait while a file is read.
  auto [entry, inserted] = modules().try_emplace(where.module);
  if (inserted) entry->second = load_module(info.dli_fname);
  const ModuleSymbols& module = entry->second;
  // For example, base 0x7f0000000000 and address 0x7f0000001234 give offset 0x1234. A relative
  // module compares that offset with its symbol values, while an absolute module uses the address
  // itself.
  const std::uintptr_t key = module.relative ? where.offset : absolute;
  // This finds the first symbol starting after key, so the one before it is the last symbol
  // starting at or before key.
  auto next = std::upper_bound(
      module.functions.begin(), module.functions.end(), key,
      [](std::uintptr_t value, const FunctionSymbol& symbol) { return value < symbol.start; });
  if (next != module.functions.begin()) {
    const FunctionSymbol& candidate = *std::prev(next);
    // A zero-size symbol counts as one byte long, so an address exactly at its start still
    // matches.
    if (key < candidate.start + std::max<std::uintptr_t>(candidate.size, 1)) {
      where.function = demangle(candidate.name);
    }
  }
  return where;
}

}  // namespace

std::string symbol_name(const void* address) { return locate(address).function; }

std::string capture_backtrace(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string out;
  int number = 0;
  // The extra 1 also leaves out capture_backtrace's own frame.
  for (int i = skip + 1; i < count; ++i) {
    // A return address points after the call; step back into it.
    const auto* inside = static_cast<const char*>(frames[i]) - 1;
    const Located where = locate(inside);
    char prefix[16];
    // Frames are numbered from 0 among the printed ones and right-aligned to width 4.
    std::snprintf(prefix, sizeof prefix, "%4d: ", number++);
    if (!out.empty()) out += '\n';
    out += prefix;
    out += where.function.empty() ? "<unknown>" : where.function;
    if (!where.module.empty()) {
      char offset[32];
      // The closing parenthesis here matches the " (" added before the module name.
      std::snprintf(offset, sizeof offset, "+0x%zx)", static_cast<std::size_t>(where.offset));
      out += " (" + where.module + offset;
    }
  }
  return out;
}

}  // namespace quaystep
