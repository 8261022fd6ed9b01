// bridge/symbolize.h
//
// Captures the calling thread's stack and renders it with function names.
// Names come from each module's own ELF symbol table (.symtab, else
// .dynsym), read once per module and kept for the life of the process, so
// hidden functions of this library are named too; C++ names are demangled.
// Safe from any thread; the module cache is guarded by a mutex.
#ifndef BRIDGE_SYMBOLIZE_H_
#define BRIDGE_SYMBOLIZE_H_

#include <string>

namespace quaystep {

// One line per frame, "   N: function (module+0xoffset)", newest first, the
// first `skip` frames (this function excluded) left out. No trailing newline.
std::string capture_backtrace(int skip);

// The name of the function containing `address`, demangled; empty when no
// symbol covers it.
std::string symbol_name(const void* address);

}  // namespace quaystep

#endif  // BRIDGE_SYMBOLIZE_H_
