#include "base/received_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace quaystep {
namespace {

// A text of `size` bytes that shows where a byte went astray.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  return text;
}

// Texts built from pieces of these sizes around the first mapping (64 KiB)
// and the huge page (2 MiB), with and without a reserve, keep every byte.
TEST(ReceivedText, KeepsEveryByteWhileGrowing) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  struct Case {
    std::size_t reserved;
    std::size_t piece;
    std::size_t total;
  };
  const Case cases[] = {
      {0, 1, 1},
      {0, 16 * kKiB, 64 * kKiB},
      {0, 16 * kKiB, 64 * kKiB + 1},
      {0, 16 * kKiB - 1, 2 * kMiB + 1},
      {0, 3 * kMiB, 3 * kMiB},
      {10 * kMiB + 64, 16 * kKiB, 10 * kMiB},
      {1 * kMiB, 100 * kKiB, 5 * kMiB},  // the announced length was short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reserved) + "/" + std::to_string(c.piece) + "/" +
                 std::to_string(c.total));
    const std::string expected = pattern(c.total);
    ReceivedText text;
    if (c.reserved > 0) {
      ASSERT_TRUE(text.reserve(c.reserved));
      EXPECT_GE(text.capacity(), c.reserved);
    }
    for (std::size_t at = 0; at < expected.size(); at += c.piece) {
      ASSERT_TRUE(text.append(std::string_view(expected).substr(at, c.piece)));
    }
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_GE(text.capacity(), text.size());
    EXPECT_TRUE(text.view() == expected);
    ASSERT_TRUE(text.reserve(text.size() + 64));
    EXPECT_GE(text.capacity(), text.size() + 64);
    EXPECT_TRUE(text.view() == expected);
  }
}

// A text gone leaves its mapping to the next one, which must not read the
// old bytes past its own end as padding.
TEST(ReceivedText, PaddingIsZeroEvenInAKeptMapping) {
  { ReceivedText earlier(pattern(100 * 1024)); }
  ReceivedText text("{}");
  ASSERT_TRUE(text.pad(64));
  EXPECT_EQ(text.view(), "{}");
  ASSERT_GE(text.capacity(), text.size() + 64);
  EXPECT_EQ(std::string(text.data() + text.size(), 64), std::string(64, '\0'));
}

TEST(ReceivedText, MovesAndStartsEmpty) {
  ReceivedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.view(), "");
  EXPECT_TRUE(empty.append(""));
  EXPECT_EQ(empty.capacity(), 0u);

  ReceivedText text("feed");
  ReceivedText moved(std::move(text));
  EXPECT_EQ(moved.view(), "feed");
  EXPECT_TRUE(text.empty());  // NOLINT: left empty by contract
  ReceivedText assigned;
  ASSERT_TRUE(assigned.append("old"));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "feed");
  EXPECT_TRUE(moved.empty());  // NOLINT: as above
  ASSERT_TRUE(text.append("again"));
  EXPECT_EQ(text.view(), "again");
}

}  // namespace
}  // namespace quaystep
