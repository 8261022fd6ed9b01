// format/feed_walk.h
//
// The walk over one JSON document that the feed reader's schema drives:
// every value checked for syntax, wanted members captured as the reading
// rules need them, the problems found kept in reading order.
//
// Included by the feed reader alone (format/feed.cc). What it defines lies
// in the unnamed namespace, so the compiler inlines the walk into the reader
// as it does code of the reader's own file.
#ifndef FORMAT_FEED_WALK_H_
#define FORMAT_FEED_WALK_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <simdjson.h>

#include "base/error.h"
#include "base/text.h"
#include "format/feed_members.h"

namespace quaystep {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

constexpr int kMaxDepth = 1024;  // the parser's own default

// A value as the reading rules need it after its object has been passed:
// the parser reads forward only, so a member is captured when met and
// judged once every member of its object is known.
struct Captured {
  enum class Kind : std::uint8_t { String, Integer, Unsigned, Double, Bool, Null, Map, Sequence };
  Kind kind = Kind::Null;
  // A number of valid syntax that no machine type holds: fails the read
  // only when the member is read.
  error_code number_error = SUCCESS;
  std::string_view text;  // String, unescaped; else where the value starts
  union {
    std::int64_t integer = 0;          // Integer
    std::uint64_t unsigned_integer;    // Unsigned: beyond int64_t
    double real;                       // Double
    bool boolean;                      // Bool
  };
};


std::string describe_double(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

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
      // Kept for values of other kinds, as where they start: an object or
      // array read as text later (composite_text) starts there.
      pick.value.text = token;
      if (const error_code code = capture(field.value(), pick.value, depth + 1)) return code;
      picks.made(index);
    }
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

  // The whole text of the object or array that starts at `start` and has
  // been walked (so its syntax is known to be valid): up to its closing
  // bracket, found by counting brackets outside strings.
  std::string_view composite_text(const char* start) const {
    int depth = 0;
    bool in_string = false;
    for (const char* p = start; p < text_end_; ++p) {
      if (in_string) {
        if (*p == '\\') {
          ++p;
        } else if (*p == '"') {
          in_string = false;
        }
        continue;
      }
      if (*p == '"') {
        in_string = true;
      } else if (*p == '{' || *p == '[') {
        ++depth;
      } else if ((*p == '}' || *p == ']') && --depth == 0) {
        return std::string_view(start, static_cast<std::size_t>(p + 1 - start));
      }
    }
    return {};
  }

  std::string scratch_;  // lower-cased non-ASCII names, reused

 private:
  const char* text_end_;  // a closing quote is always found before it
  BackslashFinder backslashes_;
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

}  // namespace
}  // namespace quaystep

#endif  // FORMAT_FEED_WALK_H_
