// format/feed_members.h
//
// Matching of JSON member names against the keys the feed reader wants.
// Names are matched after full Unicode lower-casing: ASCII names, nearly all
// of them, a machine word at a time with no call; only others go through
// ICU (format/feed_members.cc).
//
// Included by the feed reader alone (format/feed.cc). What it defines lies
// in the unnamed namespace, so the compiler inlines the matching into the
// walk as it does code of the reader's own file; only the ICU part, rare and
// out of line anyway, has a file of its own.
#ifndef FORMAT_FEED_MEMBERS_H_
#define FORMAT_FEED_MEMBERS_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quaystep {
namespace feed_internal {

// Full Unicode lower case (root locale, so no Turkish or Lithuanian rules) of
// the UTF-8 `text` into `out`. False when ICU cannot convert it.
bool unicode_lower(std::string_view text, std::string& out);

}  // namespace feed_internal

namespace {

constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

// A wanted key, of lower-case ASCII letters and digits, as machine words:
// its first and last 8 bytes (4 for a key shorter than 8; the two overlap)
// and masks with 0x20 at its letters. A name's word OR the mask equals the
// key's word exactly when the name's ASCII lower case is the key: at a
// letter, c | 0x20 is the key's byte for that letter in either case only;
// at a digit the byte must be equal.
class KeyWords {
 public:
  constexpr KeyWords() = default;
  constexpr explicit KeyWords(std::string_view key) : size_(key.size()) {
    const std::size_t width = key.size() >= 8 ? 8 : 4;
    if (key.size() < 4 || key.size() > 16) throw "a key holds 4 to 16 bytes";
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) throw "lower case and digits";
    }
    head_ = word(key.substr(0, width), false);
    tail_ = word(key.substr(key.size() - width), false);
    head_fold_ = word(key.substr(0, width), true);
    tail_fold_ = word(key.substr(key.size() - width), true);
  }

  bool matches(std::string_view name) const {
    if (name.size() != size_) return false;
    if (size_ >= 8) {
      return (load<std::uint64_t>(name.data()) | head_fold_) == head_ &&
             (load<std::uint64_t>(name.data() + size_ - 8) | tail_fold_) == tail_;
    }
    return (load<std::uint32_t>(name.data()) | head_fold_) == head_ &&
           (load<std::uint32_t>(name.data() + size_ - 4) | tail_fold_) == tail_;
  }

 private:
  // The bytes as they lie in memory, or their mask.
  static constexpr std::uint64_t word(std::string_view bytes, bool fold) {
    std::array<char, 8> wide{};
    std::array<char, 4> narrow{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = fold ? (bytes[i] >= 'a' && bytes[i] <= 'z' ? '\x20' : '\0') : bytes[i];
      (bytes.size() == 8 ? wide[i] : narrow[i]) = c;
    }
    return bytes.size() == 8 ? std::bit_cast<std::uint64_t>(wide)
                             : std::bit_cast<std::uint32_t>(narrow);
  }
  template <typename Word>
  static std::uint64_t load(const char* bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }

  std::size_t size_ = 0;
  std::uint64_t head_ = 0, tail_ = 0, head_fold_ = 0, tail_fold_ = 0;
};

// A set of wanted keys, matched against member names.
template <std::size_t N>
struct KeySet {
  constexpr explicit KeySet(const std::string_view (&keys)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      words[i] = KeyWords(keys[i]);
      texts[i] = keys[i];
    }
  }

  std::array<KeyWords, N> words{};
  std::array<std::string_view, N> texts{};
};

inline bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Index in `keys` of the ASCII name `name` once lower-cased, or kNoKey.
// The search starts at `hint`: members mostly come in declaration order.
template <std::size_t N>
std::size_t match_ascii_key(std::string_view name, const KeySet<N>& keys, std::size_t hint) {
  if (hint < N && keys.words[hint].matches(name)) return hint;
  for (std::size_t i = 0; i < N; ++i) {
    if (keys.words[i].matches(name)) return i;
  }
  return kNoKey;
}

// Index in `keys` of `name` once lower-cased, or kNoKey. ASCII names, nearly
// all of them, are matched a word at a time; only others go through ICU.
template <std::size_t N>
std::size_t match_key(std::string_view name, const KeySet<N>& keys, std::size_t hint,
                      std::string& scratch) {
  if (const std::size_t index = match_ascii_key(name, keys, hint); index != kNoKey) return index;
  // An ASCII name's lower case is its ASCII lower case, matched above.
  if (is_ascii(name) || !feed_internal::unicode_lower(name, scratch)) return kNoKey;
  const auto found = std::ranges::find(keys.texts, std::string_view(scratch));
  return found == keys.texts.end() ? kNoKey : static_cast<std::size_t>(found - keys.texts.begin());
}

}  // namespace
}  // namespace quaystep

#endif  // FORMAT_FEED_MEMBERS_H_
