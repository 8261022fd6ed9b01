// Fuzz target for the Content-Length rule: any bytes as the header value,
// checked against a plain second reading of the rule (blanks around, one
// optional '+', decimal digits within 64 bits). A length that reads also
// drives the progress steps, which must stay whole multiples of 5 in 0..100
// and never go down as more bytes arrive.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "engine/download.h"
#include "fuzz/check.h"

namespace {

std::optional<std::uint64_t> reference_length(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::uint64_t kExactTotal = std::uint64_t{1} << 48;

void check_steps(std::uint64_t total) {
  std::uint64_t samples[] = {0,         1,     total / 20, total / 20 + 1, total / 2,
                             total - 1, total, total + 1,  UINT64_MAX};
  std::sort(std::begin(samples), std::end(samples));
  std::int16_t last = 0;
  for (std::uint64_t written : samples) {
    const std::int16_t step = quaystep::progress_step(written, static_cast<double>(total));
    FUZZ_CHECK(step >= 0 && step <= 100 && step % 5 == 0);
    FUZZ_CHECK(step >= last);
    // Past 2^48 bytes 20 * written is no longer exact in a double, and the
    // last step may show 95 (a quarter petabyte: not a file we download).
    if (total > 0 && total < kExactTotal && written >= total) FUZZ_CHECK(step == 100);
    last = step;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::optional<std::uint64_t> length = quaystep::parse_content_length(value);
  FUZZ_CHECK(length == reference_length(value));
  if (length) check_steps(*length);
  return 0;
}
