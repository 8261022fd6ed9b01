#include "engine/feed.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <simdjson.h>

#include "engine/exit_gate.h"
#include "engine/text.h"

namespace quaystep {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

// Lower-cased JSON keys of QuaystepAsset, in declaration order; the texts
// go to kAssetTexts, Size (the only number) is at kSizeIndex.
constexpr std::string_view kAssetKeys[] = {"packageid", "version",       "type",
                                           "filename",  "sha1",          "sha256",
                                           "size",      "notesmarkdown", "noteshtml"};
constexpr std::size_t kSizeIndex = 6;
std::string QuaystepAsset::*const kAssetTexts[] = {
    &QuaystepAsset::PackageId, &QuaystepAsset::Version, &QuaystepAsset::Type,
    &QuaystepAsset::FileName,  &QuaystepAsset::SHA1,    &QuaystepAsset::SHA256,
    nullptr,                   &QuaystepAsset::NotesMarkdown, &QuaystepAsset::NotesHtml};
constexpr std::string_view kFeedKeys[] = {"assets"};

constexpr std::size_t kMaxKeyLength = 13;  // "notesmarkdown"
static_assert(std::ranges::all_of(kAssetKeys, [](std::string_view key) {
  return key.size() <= kMaxKeyLength;
}));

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

// Index in `keys` of `name` once lower-cased, or kNoKey. ASCII names, nearly
// all of them, are lowered in place; only others go through ICU. The search
// starts at `hint`: members mostly come in declaration order.
template <std::size_t N>
std::size_t match_key(std::string_view name, const std::string_view (&keys)[N], std::size_t hint,
                      std::string& scratch) {
  char ascii[kMaxKeyLength];
  std::string_view lowered;
  if (is_ascii(name)) {
    if (name.size() > kMaxKeyLength) return kNoKey;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      ascii[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lowered = std::string_view(ascii, name.size());
  } else {
    if (!unicode_lower(name, scratch)) return kNoKey;
    lowered = scratch;
  }
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t i = (hint + k) % N;
    if (keys[i] == lowered) return i;
  }
  return kNoKey;
}

// The member chosen for one wanted key.
struct Pick {
  std::string_view name;  // as written; views into the parser's tree
  element value;
  bool found = false;
};

// For each key, the member of `object` whose lower-cased name equals it.
// Members of one object are as if first gathered by name as written (a name
// written twice keeps its later value) and then inserted in byte order of
// those names into a map by lower-cased name, so that of names that
// lower-case alike the last in byte order wins. Only wanted keys are kept:
// the others would be ignored anyway.
template <std::size_t N>
void pick_members(simdjson::dom::object object, const std::string_view (&keys)[N],
                  std::array<Pick, N>& picks, std::string& scratch) {
  std::size_t hint = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    const std::size_t index = match_key(member.key, keys, hint, scratch);
    if (index == kNoKey) continue;
    hint = index + 1;
    Pick& pick = picks[index];
    if (!pick.found || member.key >= pick.name) pick = {member.key, member.value, true};
  }
}

std::string describe_double(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// What a value is, for "invalid type: {found}, expected ..." texts.
std::string describe(element value) {
  switch (value.type()) {  // no default: -Wall names a type left out
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
    case element_type::INT64:
      return "integer `" + std::to_string(value.get_int64().value_unsafe()) + "`";
    case element_type::UINT64:
      return "integer `" + std::to_string(value.get_uint64().value_unsafe()) + "`";
    case element_type::DOUBLE:
      return "floating point `" + describe_double(value.get_double().value_unsafe()) + "`";
    case element_type::STRING:
      return "string " + debug_quote(value.get_string().value_unsafe());
    case element_type::BOOL:
      return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "unknown value";  // not reached while every type has a case
}

Error invalid_type(element value, std::string_view expected) {
  return Error::json("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Result<std::uint64_t> read_u64(element value) {
  switch (value.type()) {
    case element_type::UINT64: return value.get_uint64().value_unsafe();
    case element_type::INT64: {
      const std::int64_t number = value.get_int64().value_unsafe();
      if (number >= 0) return static_cast<std::uint64_t>(number);
      return fail(Error::json("invalid value: " + describe(value) + ", expected u64"));
    }
    default: return fail(invalid_type(value, "u64"));
  }
}

// Fills `asset`, built empty by the caller, so that a feed's assets are made
// in place.
std::optional<Error> read_asset_into(element value, QuaystepAsset& asset, std::string& scratch) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return invalid_type(value, "a map");
  std::array<Pick, std::size(kAssetKeys)> picks{};
  pick_members(object, kAssetKeys, picks, scratch);
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (!picks[i].found) continue;
    if (i == kSizeIndex) {
      Result<std::uint64_t> size = read_u64(picks[i].value);
      if (!size) return std::move(size.error());
      asset.Size = *size;
      continue;
    }
    std::string_view text;
    if (picks[i].value.get(text) != simdjson::SUCCESS) {
      return invalid_type(picks[i].value, "a string");
    }
    (asset.*kAssetTexts[i]).assign(text);
  }
  return std::nullopt;
}

Result<QuaystepAsset> read_asset_value(element value, std::string& scratch) {
  QuaystepAsset asset;
  if (std::optional<Error> error = read_asset_into(value, asset, scratch)) {
    return fail(std::move(*error));
  }
  return asset;
}

Result<QuaystepAssetFeed> read_feed_value(element value, std::string& scratch) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return fail(invalid_type(value, "a map"));
  std::array<Pick, std::size(kFeedKeys)> picks{};
  pick_members(object, kFeedKeys, picks, scratch);
  QuaystepAssetFeed feed;
  if (!picks[0].found) return feed;
  simdjson::dom::array assets;
  if (picks[0].value.get(assets) != simdjson::SUCCESS) {
    return fail(invalid_type(picks[0].value, "a sequence"));
  }
  feed.Assets.reserve(assets.size());
  for (const element item : assets) {
    if (std::optional<Error> error = read_asset_into(item, feed.Assets.emplace_back(), scratch)) {
      return fail(std::move(*error));
    }
  }
  return feed;
}

// One parser is kept for the process and reused by whoever finds it free:
// a fresh parser's buffers (several times the text's size) cost more in
// page faults than the parse itself. It keeps the capacity of the largest
// document it read, at most a feed at the text limit (a few tens of MB of
// address space, the touched part of it resident). Never destroyed: the
// process may end from a worker while another thread reads a feed.
class SharedParser {
 public:
  SharedParser() : lock_(mutex(), std::try_to_lock) {}
  simdjson::dom::parser& get() { return lock_.owns_lock() ? shared() : local_; }

 private:
  static std::mutex& mutex() {
    static auto* const m = new std::mutex;
    return *m;
  }
  static simdjson::dom::parser& shared() {
    static auto* const p = new simdjson::dom::parser;
    return *p;
  }
  std::unique_lock<std::mutex> lock_;
  simdjson::dom::parser local_;  // allocates only when used
};

// Parses `json` into a value tree and hands its root to `read`. The text
// must be followed by simdjson::SIMDJSON_PADDING readable bytes.
template <class T, class ReadRoot>
Result<T> read_padded_document(std::string_view json, ReadRoot read) {
  // The library's parser implementations are objects the exit destroys.
  const ExitGuard guard;
  SharedParser parser;
  element root;
  if (const auto code = parser.get().parse(json.data(), json.size(), false).get(root);
      code != simdjson::SUCCESS) {
    return fail(Error::json(simdjson::error_message(code)));
  }
  std::string scratch;  // lower-cased non-ASCII names, reused
  return read(root, scratch);
}

template <class T, class ReadRoot>
Result<T> read_document(std::string_view json, ReadRoot read) {
  // The parser reads a few bytes past the end, so it gets a padded copy.
  const simdjson::padded_string padded(json);
  if (padded.data() == nullptr) return fail(Error::json("out of memory"));
  return read_padded_document<T>(std::string_view(padded.data(), padded.size()), read);
}

}  // namespace

Result<QuaystepAssetFeed> read_feed(std::string_view json) {
  return read_document<QuaystepAssetFeed>(json, read_feed_value);
}

Result<QuaystepAssetFeed> read_feed_text(std::string&& json) {
  // Spare capacity is padding enough; without it, one copy as above.
  if (json.capacity() - json.size() < simdjson::SIMDJSON_PADDING) {
    return read_feed(json);
  }
  return read_padded_document<QuaystepAssetFeed>(json, read_feed_value);
}

Result<QuaystepAsset> read_asset(std::string_view json) {
  return read_document<QuaystepAsset>(json, read_asset_value);
}

}  // namespace quaystep
