// Fuzz target for the delta reader. The input is a base package and a delta:
// a little-endian u32 with the base's length, the base, then the delta (a
// shorter input is a delta over an empty base). The base is not checked
// against the delta's header here, so the operations are read against bases
// they were not made for, which the reader must survive as well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "release/delta.h"

namespace {

// A delta may declare up to 2 GiB per entry; the sink stops well before so
// one input stays fast. Stopping is a clean failure of the rebuild.
constexpr std::uint64_t kOutputLimit = std::uint64_t{64} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view base;
  std::string_view delta = input;
  if (input.size() >= 4) {
    std::uint32_t base_length = 0;
    std::memcpy(&base_length, input.data(), 4);
    if (base_length <= input.size() - 4) {
      base = input.substr(4, base_length);
      delta = input.substr(4 + base_length);
    }
  }
  auto header = quaystep::release::read_delta_header(delta);
  std::uint64_t produced = 0;
  auto rebuilt = quaystep::release::apply_delta(base, delta, [&](std::string_view piece) {
    produced += piece.size();
    return produced <= kOutputLimit;
  });
  if (rebuilt) {
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(produced == header->result_size);
  }
  return 0;
}
