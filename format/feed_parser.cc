#include "format/feed_parser.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace quaystep {
namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// From this size of text on, the index is worth huge pages: it spans a few.
constexpr std::size_t kHugeIndexText = 1024 * 1024;
// The parser indexes 4 bytes per byte of capacity. From 8 MiB of capacity
// on, that buffer is at least the C library's largest threshold for giving
// a block a mapping of its own (32 MiB), so the advice below reaches that
// mapping alone and never the shared heap. Capacity costs address space
// only; a text uses what it touches.
constexpr std::size_t kHugeIndexCapacity = 8 * 1024 * 1024;

std::mutex& kept_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

// The parser keeps its implementation, which owns the index buffer,
// private. Access is not checked for the names in an explicit
// instantiation, so this one hands out that member; should the library
// rename it, the build breaks, not a read.
template <auto Member, typename Tag>
struct MemberOf {
  friend constexpr auto member(Tag) { return Member; }
};
struct ParserImplementation {
  friend constexpr auto member(ParserImplementation);
};
template struct MemberOf<&od::parser::implementation, ParserImplementation>;

// Asks for huge pages for the part of `parser`'s index that whole huge
// pages can hold, where the system grants them on request.
void ask_for_huge_index(od::parser& parser) {
  const auto& implementation = parser.*member(ParserImplementation{});
  if (!implementation || !implementation->structural_indexes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(implementation->structural_indexes.get());
  const std::uintptr_t end = start + parser.capacity() * sizeof(std::uint32_t);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

FeedParser::FeedParser() : lock_(kept_mutex(), std::try_to_lock) {
  if (!lock_.owns_lock()) local_ = std::make_unique<od::parser>();
}

od::parser& FeedParser::kept() {
  static auto* const parser = new od::parser;
  return *parser;
}

simdjson::error_code FeedParser::prepare(std::size_t length) {
  od::parser& parser = get();
  if (parser.capacity() >= length) return simdjson::SUCCESS;
  const bool huge = length >= kHugeIndexText;
  const std::size_t capacity = huge ? std::max(length, kHugeIndexCapacity) : length;
  if (const simdjson::error_code code = parser.allocate(capacity, parser.max_depth())) {
    return code;
  }
  if (huge) ask_for_huge_index(parser);
  return simdjson::SUCCESS;
}

}  // namespace quaystep
