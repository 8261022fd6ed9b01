/*
 * Checks that make_delta and apply_delta round-trip several edits of random data and keep deltas
 * small for shared content. Also checks that apply_delta refuses a wrong base, every truncation,
 * an unknown operation and a copy past the base.
 */
#include "testing/delta_format.h"

#include <random>

#include <gtest/gtest.h>

namespace quaystep::testing {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  // A fixed seed makes every case repeatable.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

struct EditCase {
  const char* name;
  std::string base;
  std::string target;
};

std::vector<EditCase> edit_cases() {
  const std::string base = random_bytes(200'000, 1);
  std::string inserted = base;
  inserted.insert(100'003, "a few new bytes");
  std::string moved = base.substr(150'000) + base.substr(0, 150'000);
  std::string changed = base;
  // Flips the bytes at 0, 40,000, 80,000, 120,000 and 160,000, which gives five single-byte
  // changes.
  for (std::size_t i = 0; i < changed.size(); i += 40'000) changed[i] ^= 0x5A;
  return {
      {"identical", base, base},
      {"insertion", base, inserted},
      {"moved block", base, moved},
      {"scattered changes", base, changed},
      {"empty base", "", base.substr(0, 1000)},
      {"empty target", base, ""},
      {"shorter than a block", "abc", "abd"},
  };
}

TEST(DeltaFormat, RoundTripsAndStaysSmallForSharedContent) {
  for (const EditCase& c : edit_cases()) {
    SCOPED_TRACE(c.name);
    const std::string delta = make_delta(c.base, c.target);
    auto rebuilt = apply_delta(c.base, delta);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    EXPECT_EQ(*rebuilt, c.target);
    // Tiny or empty inputs are left out, since their deltas are mostly literals plus the 88-byte
    // header.
    if (c.base.size() > 1000 && !c.target.empty()) {
      EXPECT_LT(delta.size(), c.target.size() / 10);
    }
  }
}

TEST(DeltaFormat, RefusesAnotherBaseAndDamagedDeltas) {
  const std::string base = random_bytes(10'000, 2);
  std::string target = base;
  target.append("tail");
  const std::string delta = make_delta(base, target);

  EXPECT_FALSE(apply_delta(random_bytes(10'000, 3), delta).has_value());
  for (std::size_t n = 0; n < delta.size(); ++n) {
    SCOPED_TRACE(n);
    // Every proper prefix must fail: below 88 bytes as bad magic, and longer ones as truncated,
    // since END is always the last byte.
    EXPECT_FALSE(apply_delta(base, delta.substr(0, n)).has_value());
  }
  std::string flipped = delta;
  flipped.back() = 0x07;  // END replaced by an unknown operation
  EXPECT_FALSE(apply_delta(base, flipped).has_value());
}

TEST(DeltaFormat, CopyOutsideTheBaseIsAnErrorNotARead) {
  const std::string base(100, 'x');
  std::string delta = make_delta(base, base);
  // The first operation is a COPY of the whole base: point it past the end.
  const std::size_t op = 8 + 8 + 32 + 8 + 32;
  // A 100-byte base holds one indexed block at offset 0, which matches and extends to COPY(0,
  // 100).
  ASSERT_EQ(delta[op], 0x01);
  // Sets the offset's low byte to 96, so the copy would need bytes 96 to 195 of a 100-byte base.
  delta[op + 1] = 0x60;
  EXPECT_FALSE(apply_delta(base, delta).has_value());
}

}  // namespace
}  // namespace quaystep::testing
