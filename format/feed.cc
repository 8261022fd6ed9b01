#include "format/feed.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "base/exit_gate.h"
#include "format/feed_parser.h"
#include "base/text.h"

namespace quaystep {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);
constexpr int kMaxDepth = 1024;  // the parser's own default

// Lower-cased JSON keys of QuaystepAsset, in declaration order; the texts
// go to kAssetTexts, Size (the only number) is at kSizeIndex.
constexpr std::string_view kAssetKeys[] = {"packageid", "version",       "type",
                                           "filename",  "sha1",          "sha256",
                                           "size",      "notesmarkdown", "noteshtml"};
constexpr std::size_t kSizeIndex = 6;
std::string_view AssetView::*const kAssetTexts[] = {
    &AssetView::PackageId, &AssetView::Version, &AssetView::Type,
    &AssetView::FileName,  &AssetView::SHA1,    &AssetView::SHA256,
    nullptr,               &AssetView::NotesMarkdown, &AssetView::NotesHtml};
constexpr std::string_view kFeedKeys[] = {"assets"};
// Top-level members of a signed feed, in FeedSigningMembers' order.
constexpr std::string_view kSigningKeys[] = {"packageid", "channel", "expires", "serial"};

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

constexpr KeySet kAssetKeySet(kAssetKeys);
constexpr KeySet kFeedKeySet(kFeedKeys);
constexpr KeySet kSigningKeySet(kSigningKeys);

// Full Unicode lower case (root locale, so no Turkish or Lithuanian rules) of
// the UTF-8 `text` into `out`. False when ICU cannot convert it.
bool unicode_lower(std::string_view text, std::string& out) {
  // Keeps every length below, UTF-8 output included, within int32_t.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return false;
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 needs bytes.
  std::u16string wide(text.size(), u'\0');
  int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  // Full lower-casing may lengthen the text (U+0130 gives two code points).
  std::u16string lower(static_cast<std::size_t>(wide_length) + 8, u'\0');
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                      wide.data(), wide_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    lower.resize(static_cast<std::size_t>(lower_length));
    lower_length = u_strToLower(lower.data(), lower_length, wide.data(), wide_length, "", &status);
  }
  if (U_FAILURE(status) || lower_length > INT32_MAX / 3) return false;
  out.resize(static_cast<std::size_t>(lower_length) * 3);  // at most 3 bytes per unit
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(),
              lower_length, &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(out_length));
  return true;
}

bool is_ascii(std::string_view text) {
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
  if (is_ascii(name) || !unicode_lower(name, scratch)) return kNoKey;
  const auto found = std::ranges::find(keys.texts, std::string_view(scratch));
  return found == keys.texts.end() ? kNoKey : static_cast<std::size_t>(found - keys.texts.begin());
}

std::string describe_double(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// A value as the reading rules need it after its object has been passed:
// the parser reads forward only, so a member is captured when met and
// judged once every member of its object is known.
struct Captured {
  enum class Kind : std::uint8_t { String, Integer, Unsigned, Double, Bool, Null, Map, Sequence };
  Kind kind = Kind::Null;
  // A number of valid syntax that no machine type holds: fails the read
  // only when the member is read.
  error_code number_error = SUCCESS;
  std::string_view text;  // String, unescaped
  union {
    std::int64_t integer = 0;          // Integer
    std::uint64_t unsigned_integer;    // Unsigned: beyond int64_t
    double real;                       // Double
    bool boolean;                      // Bool
  };
};

// What a value is, for "invalid type: {found}, expected ..." texts.
std::string describe(const Captured& value) {
  using Kind = Captured::Kind;
  switch (value.kind) {  // no default: -Wall names a kind left out
    case Kind::Sequence: return "sequence";
    case Kind::Map: return "map";
    case Kind::Integer: return "integer `" + std::to_string(value.integer) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case Kind::Double: return "floating point `" + describe_double(value.real) + "`";
    case Kind::String: return "string " + debug_quote(value.text);
    case Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Null: return "null";
  }
  return "unknown value";  // not reached while every kind has a case
}

Error invalid_type(const Captured& value, std::string_view expected) {
  return Error::json("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Result<std::uint64_t> read_u64(const Captured& value) {
  switch (value.kind) {
    case Captured::Kind::Unsigned: return value.unsigned_integer;
    case Captured::Kind::Integer:
      if (value.integer >= 0) return static_cast<std::uint64_t>(value.integer);
      return fail(Error::json("invalid value: " + describe(value) + ", expected u64"));
    default: return fail(invalid_type(value, "u64"));
  }
}

// What a read found wrong besides syntax. A number out of range in a member
// that is read fails like a syntax error at that place (the first problem
// in the text), so it wins over any type error; otherwise the first type
// error in reading order is the one reported.
struct Verdict {
  error_code number = SUCCESS;
  std::optional<Error> type;

  bool failed() const { return number != SUCCESS || type.has_value(); }
  void number_problem(error_code code) {
    if (number == SUCCESS) number = code;
  }
  void type_problem(Error error) {
    if (!type) type = std::move(error);
  }
  // The error of a read that ended with `syntax` (SUCCESS: the text is
  // valid JSON), or nothing.
  std::optional<Error> error(error_code syntax) {
    if (number != SUCCESS) return Error::json(simdjson::error_message(number));
    if (syntax != SUCCESS) return Error::json(simdjson::error_message(syntax));
    return std::move(type);
  }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_space(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
  return token;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else: the
// syntax alone, whatever the magnitude.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Tells whether stretches of one text hold a backslash. Most feeds hold
// none, or a few: one search runs ahead to the next backslash, and every
// string before it is known to be plain without a look of its own (one
// search per string was a tenth of a walk). Asked in text order, as a walk
// asks, the text is searched at most once.
class BackslashFinder {
 public:
  explicit BackslashFinder(const char* text_end) : text_end_(text_end) {}

  bool any_in(std::string_view stretch) {
    const char* begin = stretch.data();
    const char* end = begin + stretch.size();
    if (begin < searched_from_) return std::memchr(begin, '\\', stretch.size()) != nullptr;
    if (next_ < begin) {
      searched_from_ = begin;
      const void* found = std::memchr(begin, '\\', static_cast<std::size_t>(text_end_ - begin));
      next_ = found != nullptr ? static_cast<const char*>(found) : text_end_;
    }
    return next_ < end;
  }

 private:
  const char* text_end_;
  // No backslash lies in [searched_from_, next_); next_ is one, or the end.
  const char* searched_from_ = nullptr;
  const char* next_ = nullptr;
};

// Walks one document, checking every value and reading the records' members.
// Returns the first fatal problem (syntax, or a number out of range where it
// is read); type errors are kept aside so that the rest of the text is
// still checked for syntax, which wins over them.
class Walker {
 public:
  explicit Walker(const char* text_end) : text_end_(text_end), backslashes_(text_end) {}

  // A string's content without its quotes into `content` when it holds no
  // escape, which is then also its value. `token` starts at the opening
  // quote. (An out-parameter: a returned optional came back through memory,
  // and reading it again stalled every string of the walk.)
  bool plain_string(std::string_view token, std::string_view& content) {
    // The token runs to the next structural character, so once trimmed it
    // ends with the closing quote; anything else is left to the parser.
    token = trim_space(token);
    if (token.size() < 2 || token.back() != '"') return false;
    const std::string_view inside = token.substr(1, token.size() - 2);
    if (backslashes_.any_in(inside)) return false;
    content = inside;
    return true;
  }

  // Any value: syntax only.
  error_code skip(od::value& value, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (const error_code code = value.type().get(type)) return code;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        if (const error_code code = value.get_object().get(object)) return code;
        return skip_object(object, depth);
      }
      case od::json_type::array: {
        od::array array;
        if (const error_code code = value.get_array().get(array)) return code;
        return skip_array(array, depth);
      }
      case od::json_type::string: {
        std::string_view text;
        if (plain_string(value.raw_json_token(), text)) return SUCCESS;
        return value.get_string().get(text);
      }
      case od::json_type::number:
        return is_json_number(trim_space(value.raw_json_token())) ? SUCCESS
                                                                   : simdjson::NUMBER_ERROR;
      case od::json_type::boolean: {
        bool flag;
        return value.get_bool().get(flag);
      }
      case od::json_type::null: {
        bool null;
        if (const error_code code = value.is_null().get(null)) return code;
        return null ? SUCCESS : simdjson::N_ATOM_ERROR;
      }
    }
    return simdjson::TAPE_ERROR;
  }

  error_code skip_object(od::object object, int depth) {
    for (auto member : object) {
      if (const error_code code = member.error()) return code;
      od::field& field = member.value_unsafe();  // used in place: a copy costs more
      std::string_view name;
      if (const error_code code = key_of(field, name)) return code;
      if (const error_code code = skip(field.value(), depth + 1)) return code;
    }
    return SUCCESS;
  }

  error_code skip_array(od::array array, int depth) {
    for (auto item : array) {
      if (const error_code code = item.error()) return code;
      od::value& value = item.value_unsafe();
      if (const error_code code = skip(value, depth + 1)) return code;
    }
    return SUCCESS;
  }

  // The member's name as written, without its quotes. Mostly written
  // "name":value, so the closing quote is found from the value's place;
  // otherwise it is the first quote (a name with an escaped quote holds a
  // backslash before it, and is unescaped). Null when no quote is found.
  std::string_view raw_name(od::field& field) const {
    const char* start = field.key().raw();
    const char* end = field.value().raw_json_token().data() - 2;
    if (end < start || end[0] != '"' || end[1] != ':') {
      end = static_cast<const char*>(
          std::memchr(start, '"', static_cast<std::size_t>(text_end_ - start)));
      if (end == nullptr) return {};
    }
    return std::string_view(start, end);
  }

  // The member's name unescaped, from `raw`, its raw_name(): the same text
  // unless it holds a backslash.
  static error_code unescaped_name(od::field& field, std::string_view raw,
                                   std::string_view& name) {
    if (raw.data() != nullptr && std::ranges::find(raw, '\\') == raw.end()) {
      name = raw;
      return SUCCESS;
    }
    return field.unescaped_key().get(name);
  }

  // The member's name, unescaped.
  error_code key_of(od::field& field, std::string_view& name) {
    return unescaped_name(field, raw_name(field), name);
  }

  // The member's name, unescaped, and its index in `keys` (kNoKey when it
  // is not wanted). A raw name that matches a key is made of letters and
  // digits only, so it is its own value: only other names are searched for
  // escapes, and only escaped or non-ASCII ones are matched again.
  template <std::size_t N>
  error_code wanted_key_of(od::field& field, const KeySet<N>& keys, std::size_t hint,
                           std::string_view& name, std::size_t& index) {
    const std::string_view raw = raw_name(field);
    index = match_ascii_key(raw, keys, hint);
    if (index != kNoKey) {
      name = raw;
      return SUCCESS;
    }
    if (const error_code code = unescaped_name(field, raw, name)) return code;
    if (name.data() != raw.data() || !is_ascii(name)) index = match_key(name, keys, hint, scratch_);
    return SUCCESS;
  }

  // Any value, kept as the reading rules need it.
  error_code capture(od::value& value, Captured& out, int depth) {
    using Kind = Captured::Kind;
    od::json_type type;
    if (const error_code code = value.type().get(type)) return code;
    switch (type) {
      case od::json_type::object:
        out.kind = Kind::Map;
        return skip(value, depth);
      case od::json_type::array:
        out.kind = Kind::Sequence;
        return skip(value, depth);
      case od::json_type::string:
        out.kind = Kind::String;
        if (plain_string(value.raw_json_token(), out.text)) return SUCCESS;
        return value.get_string().get(out.text);
      case od::json_type::number:
        if (!is_json_number(trim_space(value.raw_json_token()))) return simdjson::NUMBER_ERROR;
        return capture_number(value, out);
      case od::json_type::boolean:
        out.kind = Kind::Bool;
        return value.get_bool().get(out.boolean);
      case od::json_type::null: {
        out.kind = Kind::Null;
        bool null;
        if (const error_code code = value.is_null().get(null)) return code;
        return null ? SUCCESS : simdjson::N_ATOM_ERROR;
      }
    }
    return simdjson::TAPE_ERROR;
  }

  // A number whose syntax is known to be valid.
  static error_code capture_number(od::value& value, Captured& out) {
    using Kind = Captured::Kind;
    od::number number;
    if (const error_code code = value.get_number().get(number)) {
      // Out of every machine range. Only the signing members look at the
      // kind, to tell a huge whole number from a fraction.
      const std::string_view token = value.raw_json_token();
      const bool whole = token.find_first_of(".eE") == std::string_view::npos;
      out.kind = !whole ? Kind::Double : token.starts_with('-') ? Kind::Integer : Kind::Unsigned;
      out.number_error = code;
      return SUCCESS;
    }
    switch (number.get_number_type()) {
      case od::number_type::signed_integer:
        out.kind = Kind::Integer;
        out.integer = number.get_int64();
        break;
      case od::number_type::unsigned_integer:
        out.kind = Kind::Unsigned;
        out.unsigned_integer = number.get_uint64();
        break;
      case od::number_type::floating_point_number:
        out.kind = Kind::Double;
        out.real = number.get_double();
        break;
    }
    return SUCCESS;
  }

  // The member chosen for one wanted key.
  struct Pick {
    std::string_view name;  // as written, unescaped
    Captured value;
  };

  // The members chosen for N wanted keys. Slots are made only when a key is
  // met: most objects have a few of them, and clearing all N for each of
  // thousands of assets was a fifth of the walk.
  template <std::size_t N>
  class Picks {
    static_assert(N <= 32);
    static_assert(std::is_trivially_destructible_v<Pick>);

   public:
    bool has(std::size_t index) const { return (found_ >> index & 1u) != 0; }
    // The keys met, and those whose value is a number out of range, as bits
    // by index.
    std::uint32_t found() const { return found_; }
    std::uint32_t out_of_range() const { return out_of_range_; }
    Pick& operator[](std::size_t index) {
      return *std::launder(reinterpret_cast<Pick*>(slots_ + index * sizeof(Pick)));
    }
    // The slot for `index`, made afresh.
    Pick& make(std::size_t index) {
      found_ |= 1u << index;
      out_of_range_ &= ~(1u << index);
      return *::new (slots_ + index * sizeof(Pick)) Pick();
    }
    // After the slot for `index` took its value.
    void made(std::size_t index) {
      if ((*this)[index].value.number_error != SUCCESS) out_of_range_ |= 1u << index;
    }

   private:
    std::uint32_t found_ = 0;
    std::uint32_t out_of_range_ = 0;
    alignas(Pick) std::byte slots_[N * sizeof(Pick)];
  };

  // For each key, the member of `object` whose lower-cased name equals it.
  // Members of one object are as if first gathered by name as written (a
  // name written twice keeps its later value) and then inserted in byte
  // order of those names into a map by lower-cased name, so that of names
  // that lower-case alike the last in byte order wins. Only wanted keys are
  // kept: the others are ignored, once their syntax is checked.
  template <std::size_t N>
  error_code pick_members(od::object& object, const KeySet<N>& keys, Picks<N>& picks, int depth) {
    std::size_t hint = 0;
    for (auto member : object) {
      if (const error_code code = member.error()) return code;
      od::field& field = member.value_unsafe();  // used in place: a copy costs more
      std::string_view name;
      std::size_t index = kNoKey;
      if (const error_code code = wanted_key_of(field, keys, hint, name, index)) return code;
      if (index == kNoKey || (picks.has(index) && name < picks[index].name)) {
        // Not wanted, or loses to a member already seen: only its syntax counts.
        if (const error_code code = skip(field.value(), depth + 1)) return code;
        continue;
      }
      hint = index + 1;
      Pick& pick = picks.make(index);
      pick.name = name;
      // Nearly every member read is a string without escapes: taken here,
      // the value needs no call.
      const std::string_view token = field.value().raw_json_token();
      if (!token.empty() && token[0] == '"' && plain_string(token, pick.value.text)) {
        pick.value.kind = Captured::Kind::String;
        continue;
      }
      if (const error_code code = capture(field.value(), pick.value, depth + 1)) return code;
      picks.made(index);
    }
    return SUCCESS;
  }

  // One asset object into `asset`, every member but json set; what breaks
  // the rules goes to `verdict`, only syntax comes back.
  error_code read_asset(od::object& object, AssetView& asset, Verdict& verdict, int depth) {
    Picks<std::size(kAssetKeys)> picks;
    if (const error_code code = pick_members(object, kAssetKeySet, picks, depth)) return code;
    if (const std::uint32_t bits = picks.out_of_range(); bits != 0) {
      const auto first = static_cast<std::size_t>(std::countr_zero(bits));
      verdict.number_problem(picks[first].value.number_error);
      return SUCCESS;
    }
    filled_ |= picks.found();
    for (std::uint32_t bits = picks.found(); bits != 0; bits &= bits - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(bits));
      const Captured& value = picks[i].value;
      if (i == kSizeIndex) {
        Result<std::uint64_t> size = read_u64(value);
        if (!size) {
          verdict.type_problem(std::move(size.error()));
          return SUCCESS;
        }
        asset.Size = *size;
        continue;
      }
      if (value.kind != Captured::Kind::String) {
        verdict.type_problem(invalid_type(value, "a string"));
        return SUCCESS;
      }
      asset.*kAssetTexts[i] = value.text;
    }
    // The view may hold members of the asset before: a reader reuses it.
    for (std::uint32_t bits = filled_ & ~picks.found(); bits != 0; bits &= bits - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(bits));
      if (i == kSizeIndex) {
        asset.Size = 0;
      } else {
        asset.*kAssetTexts[i] = {};
      }
    }
    filled_ = picks.found();
    return SUCCESS;
  }

  // A value that is read and must be of one type: checked, and judged
  // "invalid type: ..., expected {expected}".
  error_code read_wrong_type(od::value& value, std::string_view expected, Verdict& verdict,
                             int depth) {
    Captured captured;
    if (const error_code code = capture(value, captured, depth)) return code;
    if (captured.number_error != SUCCESS) {
      verdict.number_problem(captured.number_error);
    } else {
      verdict.type_problem(invalid_type(captured, expected));
    }
    return SUCCESS;
  }

  // An element of an Assets array: an asset object, or a type error.
  error_code read_element(od::value& value, AssetView& asset, Verdict& verdict, int depth) {
    od::json_type type;
    if (const error_code code = value.type().get(type)) return code;
    if (type != od::json_type::object) return read_wrong_type(value, "a map", verdict, depth);
    od::object object;
    if (const error_code code = value.get_object().get(object)) return code;
    return read_asset(object, asset, verdict, depth);
  }

  std::string scratch_;  // lower-cased non-ASCII names, reused

 private:
  const char* text_end_;  // a closing quote is always found before it
  BackslashFinder backslashes_;
  // Members read_asset may have set in the view it filled last, as bits by
  // index: a reader that reuses one view has only those cleared.
  std::uint32_t filled_ = 0;
};

// A value at the root, which is not an object: checked whole and described
// for "invalid type: ..., expected a map".
error_code describe_root(od::document& document, Walker& walker, Verdict& verdict) {
  od::json_type type;
  if (const error_code code = document.type().get(type)) return code;
  Captured value;
  switch (type) {
    case od::json_type::object:
      return simdjson::TAPE_ERROR;  // not reached: the caller reads objects
    case od::json_type::array: {
      od::array array;
      if (const error_code code = document.get_array().get(array)) return code;
      if (const error_code code = walker.skip_array(array, 1)) return code;
      value.kind = Captured::Kind::Sequence;
      break;
    }
    case od::json_type::string:
      value.kind = Captured::Kind::String;
      if (const error_code code = document.get_string().get(value.text)) return code;
      break;
    case od::json_type::number: {
      od::number number;
      if (const error_code code = document.get_number().get(number)) return code;
      if (number.is_double()) {
        value.kind = Captured::Kind::Double;
        value.real = number.get_double();
      } else if (number.is_int64()) {
        value.kind = Captured::Kind::Integer;
        value.integer = number.get_int64();
      } else {
        value.kind = Captured::Kind::Unsigned;
        value.unsigned_integer = number.get_uint64();
      }
      break;
    }
    case od::json_type::boolean:
      value.kind = Captured::Kind::Bool;
      if (const error_code code = document.get_bool().get(value.boolean)) return code;
      break;
    case od::json_type::null: {
      bool null;
      if (const error_code code = document.is_null().get(null)) return code;
      if (!null) return simdjson::N_ATOM_ERROR;
      break;
    }
  }
  verdict.type_problem(invalid_type(value, "a map"));
  return SUCCESS;
}

// A document that must be one object: `read_object` reads it, anything else
// is described as describe_root does; nothing may follow it.
template <typename ReadObject>
error_code read_root_object(od::document& document, Walker& walker, Verdict& verdict,
                            ReadObject read_object) {
  od::json_type type;
  error_code code = document.type().get(type);
  if (code == SUCCESS && type == od::json_type::object) {
    od::object object;
    code = document.get_object().get(object);
    if (code == SUCCESS) code = read_object(object);
  } else if (code == SUCCESS) {
    code = describe_root(document, walker, verdict);
  }
  const char* location = nullptr;
  if (code == SUCCESS && document.current_location().get(location) == SUCCESS) {
    code = simdjson::TRAILING_CONTENT;
  }
  return code;
}

// Reading of one feed document: the root object, its Assets members, each
// asset shown to the visitor.
class FeedWalk {
 public:
  FeedWalk(od::document& document, std::string_view text, const AssetVisitor& visit)
      : walker_(text.data() + text.size()), document_(document), visit_(visit) {}

  Result<std::size_t> run() {
    error_code code = read_root();
    if (code == SUCCESS) code = end_of_text();
    if (std::optional<Error> error = verdict_.error(code)) return fail(std::move(*error));
    return count_;
  }

 private:
  error_code read_root() {
    od::json_type type;
    if (const error_code code = document_.type().get(type)) return code;
    if (type != od::json_type::object) return describe_root(document_, walker_, verdict_);
    od::object object;
    if (const error_code code = document_.get_object().get(object)) return code;
    // Each "Assets" member that leads so far is read and shown; a later
    // leader starts the list afresh. The last one shown is the feed's.
    std::string_view leader;
    bool found = false;
    for (auto member : object) {
      if (const error_code code = member.error()) return code;
      od::field& field = member.value_unsafe();  // used in place: a copy costs more
      std::string_view name;
      if (const error_code code = walker_.key_of(field, name)) return code;
      if (match_key(name, kFeedKeySet, 0, walker_.scratch_) == kNoKey ||
          (found && name < leader)) {
        if (const error_code code = walker_.skip(field.value(), 1)) return code;
        continue;
      }
      leader = name;
      found = true;
      verdict_ = Verdict();
      count_ = 0;
      if (const error_code code = read_assets(field.value())) return code;
    }
    return SUCCESS;
  }

  error_code read_assets(od::value& value) {
    od::json_type type;
    if (const error_code code = value.type().get(type)) return code;
    if (type != od::json_type::array) {
      return walker_.read_wrong_type(value, "a sequence", verdict_, 1);
    }
    od::array array;
    if (const error_code code = value.get_array().get(array)) return code;
    // One view for every asset: clearing a fresh one for each cost more
    // than reading it.
    AssetView asset;
    for (auto item : array) {
      if (const error_code code = item.error()) return code;
      od::value& element = item.value_unsafe();
      const char* start = element.raw_json_token().data();  // the asset's first byte
      if (const error_code code = walker_.read_element(element, asset, verdict_, 2)) {
        return code;
      }
      if (verdict_.failed()) continue;  // still checked for syntax, no longer shown
      // The asset ends where the next token (',' or ']') starts.
      const char* end = nullptr;
      if (const error_code code = document_.current_location().get(end)) return code;
      asset.json = std::string_view(start, end);
      visit_(count_++, asset);
    }
    return SUCCESS;
  }

  // The parser tells the end of the text by having no position left.
  error_code end_of_text() {
    const char* location = nullptr;
    return document_.current_location().get(location) == SUCCESS ? simdjson::TRAILING_CONTENT
                                                                 : SUCCESS;
  }

  Walker walker_;
  od::document& document_;
  const AssetVisitor& visit_;
  Verdict verdict_;  // of the "Assets" member that leads
  std::size_t count_ = 0;
};

// Reads `text`, which must be followed by simdjson::SIMDJSON_PADDING
// readable bytes (`capacity` counts them), with `parser`.
Result<std::size_t> walk_feed(FeedParser& parser, std::string_view text, std::size_t capacity,
                              const AssetVisitor& visit) {
  od::document document;
  error_code code = parser.prepare(text.size());
  if (code == SUCCESS) {
    code = parser.get()
               .iterate(simdjson::padded_string_view(text.data(), text.size(), capacity))
               .get(document);
  }
  if (code != SUCCESS) {
    return fail(Error::json(simdjson::error_message(code)));
  }
  return FeedWalk(document, text, visit).run();
}

// Reads a feed text not known to be padded: a padded copy when it is not.
Result<std::size_t> walk_any_feed(std::string_view text, std::size_t capacity,
                                  const AssetVisitor& visit) {
  const ExitGuard guard;
  FeedParser parser;
  if (capacity - text.size() >= simdjson::SIMDJSON_PADDING) {
    return walk_feed(parser, text, capacity, visit);
  }
  const simdjson::padded_string padded(text);
  if (padded.data() == nullptr) return fail(Error::json("out of memory"));
  return walk_feed(parser, std::string_view(padded.data(), padded.size()),
                   padded.size() + simdjson::SIMDJSON_PADDING, visit);
}

Result<QuaystepAssetFeed> read_all(std::string_view text, std::size_t capacity) {
  QuaystepAssetFeed feed;
  const AssetVisitor keep = [&feed](std::size_t index, const AssetView& asset) {
    if (index == 0) feed.Assets.clear();
    feed.Assets.push_back(asset.to_asset());
  };
  Result<std::size_t> count = walk_any_feed(text, capacity, keep);
  if (!count) return fail(std::move(count.error()));
  feed.Assets.resize(*count);  // a leader that is not an array shows nothing
  return feed;
}

// A signing member as captured, its text copied out of the parser.
FeedMember signing_member(const Captured& value) {
  using Kind = Captured::Kind;
  FeedMember member;
  switch (value.kind) {
    case Kind::String:
      member.kind = FeedMember::Kind::String;
      member.text = value.text;
      break;
    case Kind::Integer:
      member.kind = FeedMember::Kind::Negative;
      if (value.number_error == SUCCESS && value.integer >= 0) {
        member.kind = FeedMember::Kind::Whole;
        member.number = static_cast<std::uint64_t>(value.integer);
      }
      break;
    case Kind::Unsigned:
      member.kind = FeedMember::Kind::Huge;
      if (value.number_error == SUCCESS) {
        member.kind = FeedMember::Kind::Whole;
        member.number = value.unsigned_integer;
      }
      break;
    case Kind::Double: member.kind = FeedMember::Kind::Fractional; break;
    case Kind::Bool:
    case Kind::Null:
    case Kind::Map:
    case Kind::Sequence: member.kind = FeedMember::Kind::Other; break;
  }
  return member;
}

}  // namespace

Result<FeedSigningMembers> read_feed_signing_members(std::string_view json) {
  const simdjson::padded_string padded(json);
  if (padded.data() == nullptr) return fail(Error::json("out of memory"));
  const ExitGuard guard;
  FeedParser parser;
  od::document document;
  error_code code = parser.prepare(padded.size());
  if (code == SUCCESS) code = parser.get().iterate(padded).get(document);
  if (code != SUCCESS) return fail(Error::json(simdjson::error_message(code)));
  Walker walker(padded.data() + padded.size());
  Verdict verdict;
  Walker::Picks<std::size(kSigningKeys)> picks;
  code = read_root_object(document, walker, verdict, [&](od::object& object) {
    // Depth 0: the members' values are at depth 1, as in a feed read.
    return walker.pick_members(object, kSigningKeySet, picks, 0);
  });
  if (std::optional<Error> error = verdict.error(code)) return fail(std::move(*error));
  FeedSigningMembers members;
  std::optional<FeedMember>* const slots[] = {&members.package_id, &members.channel,
                                              &members.expires, &members.serial};
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    if (picks.has(i)) *slots[i] = signing_member(picks[i].value);
  }
  return members;
}

QuaystepAsset AssetView::to_asset() const {
  QuaystepAsset asset;
  asset.PackageId = PackageId;
  asset.Version = Version;
  asset.Type = Type;
  asset.FileName = FileName;
  asset.SHA1 = SHA1;
  asset.SHA256 = SHA256;
  asset.Size = Size;
  asset.NotesMarkdown = NotesMarkdown;
  asset.NotesHtml = NotesHtml;
  return asset;
}

Result<QuaystepAssetFeed> read_feed(std::string_view json) { return read_all(json, json.size()); }

Result<QuaystepAssetFeed> read_feed_text(std::string&& json) {
  return read_all(json, json.capacity());
}

Result<QuaystepAsset> read_asset(std::string_view json) {
  const simdjson::padded_string padded(json);
  if (padded.data() == nullptr) return fail(Error::json("out of memory"));
  const ExitGuard guard;
  FeedParser parser;
  od::document document;
  if (const error_code code = parser.get().iterate(padded).get(document)) {
    return fail(Error::json(simdjson::error_message(code)));
  }
  const char* end = padded.data() + padded.size();
  Walker walker(end);
  Verdict verdict;
  AssetView view;
  const error_code code = read_root_object(document, walker, verdict, [&](od::object& object) {
    return walker.read_asset(object, view, verdict, 1);
  });
  if (std::optional<Error> error = verdict.error(code)) return fail(std::move(*error));
  return view.to_asset();
}

// The parser a read of the text used, held while the views point into its
// buffers.
class FeedDocument::Parser {
 public:
  FeedParser parser;
};

FeedDocument::FeedDocument(ReceivedText text) : text_(std::move(text)) {}
FeedDocument::FeedDocument(QuaystepAssetFeed records) : records_(std::move(records)) {}
FeedDocument::FeedDocument(FeedDocument&&) noexcept = default;
FeedDocument& FeedDocument::operator=(FeedDocument&&) noexcept = default;
FeedDocument::~FeedDocument() = default;

Result<std::size_t> FeedDocument::read(const AssetVisitor& visit) {
  if (records_) {
    for (std::size_t i = 0; i < records_->Assets.size(); ++i) {
      const QuaystepAsset& a = records_->Assets[i];
      visit(i, AssetView{a.PackageId, a.Version, a.Type, a.FileName, a.SHA1, a.SHA256, a.Size,
                         a.NotesMarkdown, a.NotesHtml, {}});
    }
    return records_->Assets.size();
  }
  if (!text_.pad(simdjson::SIMDJSON_PADDING)) {
    return fail(Error::json("out of memory"));
  }
  const ExitGuard guard;
  parser_.reset();  // views of an earlier read go stale here
  parser_ = std::make_unique<Parser>();
  return walk_feed(parser_->parser, text_.view(), text_.capacity(), visit);
}

Result<QuaystepAsset> FeedDocument::make_asset(std::size_t index, std::string_view json) const {
  if (records_) {
    if (index >= records_->Assets.size()) return fail(Error::json("no asset at that index"));
    return records_->Assets[index];
  }
  return read_asset(json);
}

}  // namespace quaystep
