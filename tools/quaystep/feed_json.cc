/*
 * Writes feeds as JSON and edits a feed's JSON text in place, keeping every byte it does not
 * change. A small scanner finds the byte ranges of members and array elements without building a
 * tree. reader_choice picks among members whose names match once unescaped and case-folded, and
 * rewrite_object splices replaced, dropped and appended members back into the text.
 * edit_feed_text, edit_release_member and remove_assets each read the text with read_feed before
 * and after the edit. They refuse the edit unless the records come out exactly as intended.
 */
#include "tools/quaystep/feed_json.h"

#include <cstdio>

#include "format/feed.h"
#include "base/text.h"

namespace quaystep::tool {

// Writes every field, empty or not, at the six-space indent of an element inside feed_to_json's
// Assets array. Strings go through json_quote, and Size is written as a bare number.
std::string asset_to_json(const QuaystepAsset& a) {
  std::string out = "    {\n";
  out += "      \"PackageId\": " + json_quote(a.PackageId) + ",\n";
  out += "      \"Version\": " + json_quote(a.Version) + ",\n";
  out += "      \"Type\": " + json_quote(a.Type) + ",\n";
  out += "      \"FileName\": " + json_quote(a.FileName) + ",\n";
  out += "      \"SHA1\": " + json_quote(a.SHA1) + ",\n";
  out += "      \"SHA256\": " + json_quote(a.SHA256) + ",\n";
  out += "      \"Size\": " + std::to_string(a.Size) + ",\n";
  out += "      \"NotesMarkdown\": " + json_quote(a.NotesMarkdown) + ",\n";
  out += "      \"NotesHtml\": " + json_quote(a.NotesHtml) + "\n";
  return out + "    }";
}

// `first` marks whether any asset has been written. An empty feed gives "{\n  \"Assets\":
// []\n}\n"; otherwise each asset follows a newline, commas separate them, and the bracket closes
// on its own indented line.
std::string feed_to_json(const QuaystepAssetFeed& feed) {
  std::string out = "{\n  \"Assets\": [";
  bool first = true;
  for (const QuaystepAsset& a : feed.Assets) {
    out += first ? "\n" : ",\n";
    first = false;
    out += asset_to_json(a);
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

namespace {

// The members of a JSON object's text as byte ranges. The text has passed
// the engine's reader (pack and sign read every feed before they change
// it), so this only finds the structure; it still checks every index, and
// anything it does not expect is an error rather than a guess.
struct Member {
  // Offsets are into the whole text, and raw_name views that text, so the text must outlive the
  // Member.
  std::size_t start = 0;        // the name's opening quote
  std::string_view raw_name;    // between the quotes, escapes as written
  // Where the value starts, after the blanks that follow the colon.
  std::size_t value_begin = 0;
  std::size_t value_end = 0;    // just past the value
};

struct ObjectText {
  std::size_t close = 0;  // the closing brace
  std::vector<Member> members;
};

using Scan = std::expected<std::size_t, std::string>;

// Only the four JSON whitespace characters count as blanks.
std::size_t skip_blanks(std::string_view t, std::size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}

std::string unexpected_at(std::size_t p) {
  return "the feed is not JSON as expected at byte " + std::to_string(p);
}

// Just past the string starting at `p` (its opening quote).
Scan string_end(std::string_view t, std::size_t p) {
  if (p >= t.size() || t[p] != '"') return std::unexpected(unexpected_at(p));
  for (++p; p < t.size(); ++p) {
    // A backslash skips the byte after it, so an escaped quote never ends the string; escapes are
    // not checked here. An unterminated string is reported at the end of the text.
    if (t[p] == '\\') {
      ++p;
    } else if (t[p] == '"') {
      return p + 1;
    }
  }
  return std::unexpected(unexpected_at(t.size()));
}

// Just past the value starting at `p`. Nesting is counted, not recursed.
Scan value_end(std::string_view t, std::size_t p) {
  if (p >= t.size()) return std::unexpected(unexpected_at(p));
  if (t[p] == '"') return string_end(t, p);
  // Anything that is not a string or a container is taken as a scalar running to the next
  // delimiter. Its spelling is not checked, but an empty scalar is an error.
  if (t[p] != '{' && t[p] != '[') {
    const std::size_t begin = p;
    constexpr std::string_view kEnds = ",]} \t\r\n";
    while (p < t.size() && kEnds.find(t[p]) == std::string_view::npos) ++p;
    if (p == begin) return std::unexpected(unexpected_at(p));
    return p;
  }
  // Both bracket kinds share one depth counter and are not matched against each other. Strings are
  // skipped whole, so brackets inside them do not count. For "[{}]" starting at 0, the depth goes
  // 1, 2, 1, 0 and the end is 4.
  std::size_t depth = 0;
  while (p < t.size()) {
    const char c = t[p];
    if (c == '"') {
      auto end = string_end(t, p);
      if (!end) return end;
      p = *end;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return std::unexpected(unexpected_at(p));
      if (--depth == 0) return p + 1;
    }
    ++p;
  }
  return std::unexpected(unexpected_at(p));
}

// Past a value of an object or array (closed by `close`) that ends at
// `end`: true with `p` at the next value after a comma, false with `p` at
// the closing character; anything else stands there unexpectedly.
std::expected<bool, std::string> next_value(std::string_view t, std::size_t end, char close,
                                            std::size_t& p) {
  // `end` is just past the value. Blanks are skipped on both sides of a comma, so `p` lands on the
  // next value or on the closer.
  p = skip_blanks(t, end);
  if (p < t.size() && t[p] == ',') {
    p = skip_blanks(t, p + 1);
    return true;
  }
  if (p < t.size() && t[p] == close) return false;
  return std::unexpected(unexpected_at(p));
}

// The members of the object whose opening brace is at `p`.
std::expected<ObjectText, std::string> object_members(std::string_view t, std::size_t p) {
  ObjectText object;
  if (p >= t.size() || t[p] != '{') {
    return std::unexpected(std::string("the feed is not a JSON object"));
  }
  p = skip_blanks(t, p + 1);
  // An empty object has no members, and its close is the brace found here.
  if (p < t.size() && t[p] == '}') {
    object.close = p;
    return object;
  }
  while (true) {
    Member m;
    // A trailing comma fails here, because string_end is then asked to start at the closing brace.
    m.start = p;
    auto name_end = string_end(t, p);
    if (!name_end) return std::unexpected(name_end.error());
    // The length drops both quotes: a name "id" at p = 0 ends at 4, giving substr(1, 2).
    m.raw_name = t.substr(p + 1, *name_end - p - 2);
    p = skip_blanks(t, *name_end);
    if (p >= t.size() || t[p] != ':') return std::unexpected(unexpected_at(p));
    m.value_begin = skip_blanks(t, p + 1);
    auto end = value_end(t, m.value_begin);
    if (!end) return std::unexpected(end.error());
    m.value_end = *end;
    // Members keep their text order, duplicates included, so later choices can see every spelling.
    object.members.push_back(m);
    auto more = next_value(t, *end, '}', p);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      object.close = p;
      return object;
    }
  }
}

std::expected<ObjectText, std::string> top_level_members(std::string_view t) {
  // Leading blanks are skipped; any other byte before the top-level brace makes the object check
  // fail.
  return object_members(t, skip_blanks(t, 0));
}

// The elements of the array whose opening bracket is at `p`, as
// [begin, end) ranges, and its closing bracket.
struct ArrayText {
  std::size_t close = 0;
  std::vector<std::pair<std::size_t, std::size_t>> elements;
};

std::expected<ArrayText, std::string> array_elements(std::string_view t, std::size_t p) {
  if (p >= t.size() || t[p] != '[') return std::unexpected(std::string("not an array"));
  ArrayText array;
  p = skip_blanks(t, p + 1);
  // An empty array has no elements, and its close is the bracket found here.
  if (p < t.size() && t[p] == ']') {
    array.close = p;
    return array;
  }
  while (true) {
    auto end = value_end(t, p);
    if (!end) return std::unexpected(end.error());
    // Each range runs from an element's first byte to just past its last byte.
    array.elements.emplace_back(p, *end);
    auto more = next_value(t, *end, ']', p);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      array.close = p;
      return array;
    }
  }
}

// The text of `object` (opening brace at `open`) with members replaced,
// dropped and appended (written with `indent` before each). The separator
// before a member is the one that followed the member before it, kept or
// not: a dropped member takes its own with it.
std::string rewrite_object(std::string_view text, std::size_t open, const ObjectText& object,
                           const std::vector<std::optional<std::string>>& replaced,
                           const std::vector<bool>& dropped,
                           const std::vector<MemberValue>& appended, std::string_view indent) {
  const std::vector<Member>& existing = object.members;
  // The output begins with the opening brace and whatever lies between it and the first member (or
  // the closing brace).
  std::string out(
      text.substr(open, (existing.empty() ? object.close : existing.front().start) - open));
  bool any = false;
  for (std::size_t i = 0; i < existing.size(); ++i) {
    if (dropped[i]) continue;
    const Member& m = existing[i];
    // For a kept member after an earlier one, the separator is the text that followed member i-1,
    // whether that member was dropped or kept. A dropped first member leaves no separator, since
    // `any` is still false.
    if (any) out += text.substr(existing[i - 1].value_end, m.start - existing[i - 1].value_end);
    // The member's name, blanks and colon are copied as written; only the value may change.
    out += text.substr(m.start, m.value_begin - m.start);
    out += replaced[i] ? std::string_view(*replaced[i])
                       : text.substr(m.value_begin, m.value_end - m.value_begin);
    any = true;
  }
  // Appended members follow the last kept one with the given indent. They come before the text
  // that followed the last existing member, so its trailing blanks and brace stay at the end.
  for (const MemberValue& member : appended) {
    out += any ? ",\n" : "\n";
    out += std::string(indent) + json_quote(member.name) + ": " + member.json;
    any = true;
  }
  // With no members, the blanks inside the braces have already been copied, so a newline is added
  // only when something was appended.
  if (existing.empty()) {
    if (!appended.empty()) out += "\n";
    out += text.substr(object.close, 1);
  } else {
    // The tail runs from the last member's value end through the closing brace, even when that
    // member was dropped, so no comma is left dangling.
    out += text.substr(existing.back().value_end, object.close + 1 - existing.back().value_end);
  }
  return out;
}

// Encodes a code point as one to four UTF-8 bytes, chosen by range; for example, 0xE9 gives 0xC3
// 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four hex digits of either case at `at`; for "00e9" it gives 233. Too few bytes or
// a non-hex digit give nullopt.
std::optional<std::uint32_t> hex4(std::string_view raw, std::size_t at) {
  if (at + 4 > raw.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = raw[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// A JSON string's contents without its escapes; nullopt on a bad escape.
// A lone surrogate becomes U+FFFD: it names nothing this tool looks for.
std::optional<std::string> unescape(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // A backslash as the last byte is a bad escape.
    if (++i >= raw.size()) return std::nullopt;
    switch (raw[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<std::uint32_t> cp = hex4(raw, i + 1);
        if (!cp) return std::nullopt;
        // `i` now rests on the last of the four digits, so the loop's ++i moves past them.
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && i + 6 < raw.size() && raw[i + 1] == '\\' &&
            raw[i + 2] == 'u') {
          const std::optional<std::uint32_t> low = hex4(raw, i + 3);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        // Any surrogate still unpaired at this point is written as U+FFFD.
        append_utf8(out, *cp >= 0xD800 && *cp < 0xE000 ? 0xFFFD : *cp);
        break;
      }
      // Any other escaped character is rejected.
      default: return std::nullopt;
    }
  }
  return out;
}

// The member of `object` the engine's reader takes for `lower_name`: of
// several, the name last in byte order, and of one name twice, the later.
std::optional<std::size_t> reader_choice(const ObjectText& object, std::string_view lower_name) {
  std::optional<std::size_t> chosen;
  std::string chosen_name;
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    if (!member_name_is(object.members[i].raw_name, lower_name)) continue;
    std::string name = unescape(object.members[i].raw_name).value_or("");
    // The >= comparison on unescaped names makes the later of two equal names win, and otherwise
    // the greater in byte order. Among "ASSETS", "Assets" and "assets", "assets" is chosen
    // wherever it stands.
    if (!chosen || name >= chosen_name) {
      chosen = i;
      chosen_name = std::move(name);
    }
  }
  return chosen;
}

std::string joined_assets(const std::vector<QuaystepAsset>& assets) {
  std::string out;
  // Assets are separated by ",\n", with nothing before the first.
  for (const QuaystepAsset& a : assets) out += (out.empty() ? "" : ",\n") + asset_to_json(a);
  return out;
}

// The array value `value` with `added` after its last element.
std::expected<std::string, std::string> with_assets(std::string_view value,
                                                    const std::vector<QuaystepAsset>& added) {
  // `value` is the array's own text, so offsets here start at its opening bracket.
  if (value.empty() || value.front() != '[') {
    return std::unexpected(std::string("the feed's Assets is not an array"));
  }
  std::size_t p = skip_blanks(value, 1);
  // An empty array, whatever blanks it held, is rewritten whole, with the new assets and a closing
  // bracket at the feed's two-space indent.
  if (p < value.size() && value[p] == ']') return "[\n" + joined_assets(added) + "\n  ]";
  std::size_t last_end = 0;
  while (true) {
    auto end = value_end(value, p);
    if (!end) return std::unexpected(end.error());
    last_end = *end;
    p = skip_blanks(value, last_end);
    if (p < value.size() && value[p] == ',') {
      p = skip_blanks(value, p + 1);
      continue;
    }
    if (p < value.size() && value[p] == ']') break;
    return std::unexpected(std::string("the feed's Assets is not an array as expected"));
  }
  // The new assets go just after the last element, before the blanks and the closing bracket, so
  // those keep their original form.
  return std::string(value.substr(0, last_end)) + ",\n" + joined_assets(added) +
         std::string(value.substr(last_end));
}

}  // namespace

bool member_name_is(std::string_view raw, std::string_view lower_name) {
  const std::optional<std::string> name = unescape(raw);
  if (!name) return false;
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string folded;
  for (std::size_t i = 0; i < name->size(); ++i) {
    if (std::string_view(*name).substr(i, kKelvin.size()) == kKelvin) {
      folded += 'k';
      i += kKelvin.size() - 1;
    } else {
      const char c = (*name)[i];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded == lower_name;
}

std::expected<std::string, std::string> edit_feed_text(std::string_view text,
                                                       const std::vector<MemberValue>& members,
                                                       const std::vector<QuaystepAsset>& added) {
  auto object = top_level_members(text);
  if (!object) return std::unexpected(object.error());
  const std::vector<Member>& existing = object->members;
  std::vector<std::optional<std::string>> replaced(existing.size());
  std::vector<bool> dropped(existing.size(), false);
  std::vector<MemberValue> appended;
  // For each requested member, the first matching existing member takes the new value and later
  // matches of the same name are dropped. A name with no match is appended, in request order.
  for (const MemberValue& member : members) {
    const std::string lower = ascii_lower(member.name);
    bool found = false;
    for (std::size_t i = 0; i < existing.size(); ++i) {
      if (!member_name_is(existing[i].raw_name, lower)) continue;
      if (found) {
        dropped[i] = true;
      } else {
        replaced[i] = member.json;
        found = true;
      }
    }
    if (!found) appended.push_back(member);
  }
  // Added assets go into the Assets member the reader takes. When there is none, a new Assets
  // member is placed before the other appended members.
  if (!added.empty()) {
    if (const std::optional<std::size_t> assets = reader_choice(*object, "assets")) {
      const Member& m = existing[*assets];
      auto value = with_assets(text.substr(m.value_begin, m.value_end - m.value_begin), added);
      if (!value) return std::unexpected(value.error());
      replaced[*assets] = std::move(*value);
    } else {
      appended.insert(appended.begin(),
                      MemberValue{"Assets", "[\n" + joined_assets(added) + "\n  ]"});
    }
  }

  // Text before the top-level brace and after its closing brace is kept as it was.
  const std::size_t open = skip_blanks(text, 0);
  std::string out(text.substr(0, open));
  out += rewrite_object(text, open, *object, replaced, dropped, appended, "  ");
  out += text.substr(object->close + 1);
  // The releases are what pack and sign vouch for: whatever the text held,
  // the reader must now see exactly those before and the added ones after.
  Result<QuaystepAssetFeed> before = read_feed(text), after = read_feed(out);
  // The expected result is the old records with the added ones after them. The edit is refused if
  // either text fails to read or the two differ.
  if (before) before->Assets.insert(before->Assets.end(), added.begin(), added.end());
  if (!before || !after || *before != *after) {
    return std::unexpected(std::string(
        "changing the feed in place would change its releases; it is left as it was"));
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> feed_string_member(
    std::string_view text, std::string_view lower_name) {
  auto object = top_level_members(text);
  if (!object) return std::unexpected(object.error());
  const std::optional<std::size_t> chosen = reader_choice(*object, lower_name);
  if (!chosen) return std::nullopt;
  const Member& m = object->members[*chosen];
  const std::string_view value = text.substr(m.value_begin, m.value_end - m.value_begin);
  // A value shorter than two bytes, or one not starting with a quote, is not a string. Numbers,
  // objects and arrays give an error naming the member as written.
  if (value.size() < 2 || value.front() != '"') {
    return std::unexpected("the feed's member " + std::string(m.raw_name) + " is not a string");
  }
  // The quotes are stripped before unescaping.
  std::optional<std::string> decoded = unescape(value.substr(1, value.size() - 2));
  if (!decoded) {
    return std::unexpected("the feed's member " + std::string(m.raw_name) +
                           " is not a valid string");
  }
  return *decoded;
}

namespace {

// The text of a string member's value, unescaped; nullopt when it is no
// string.
std::optional<std::string> string_value(std::string_view text, const Member& m) {
  const std::string_view value = text.substr(m.value_begin, m.value_end - m.value_begin);
  // Unlike feed_string_member, failure here is silent: a non-string or badly escaped value gives
  // nullopt.
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  return unescape(value.substr(1, value.size() - 2));
}

// The Assets array the reader takes, and its elements.
std::expected<std::optional<ArrayText>, std::string> reader_assets(std::string_view text) {
  auto object = top_level_members(text);
  if (!object) return std::unexpected(object.error());
  const std::optional<std::size_t> assets = reader_choice(*object, "assets");
  // A feed without an Assets member is not an error here; callers decide what that means.
  if (!assets) return std::nullopt;
  auto array = array_elements(text, object->members[*assets].value_begin);
  // The scanner's own message is replaced by one naming Assets.
  if (!array) return std::unexpected("the feed's Assets is not an array as expected");
  return std::move(*array);
}

// The records must stay what they were: only members the reader ignores
// were touched.
bool same_records(std::string_view before, std::string_view after) {
  Result<QuaystepAssetFeed> a = read_feed(before), b = read_feed(after);
  return a && b && *a == *b;
}

}  // namespace

// Returns the chosen member's value as raw JSON text, unparsed, or nullopt when the member is
// absent.
std::expected<std::optional<std::string>, std::string> feed_member_json(
    std::string_view text, std::string_view lower_name) {
  auto object = top_level_members(text);
  if (!object) return std::unexpected(object.error());
  const std::optional<std::size_t> chosen = reader_choice(*object, lower_name);
  if (!chosen) return std::nullopt;
  const Member& m = object->members[*chosen];
  return std::string(text.substr(m.value_begin, m.value_end - m.value_begin));
}

std::expected<std::string, std::string> edit_release_member(
    std::string_view text, std::string_view version, std::string_view name,
    const std::optional<std::string>& json) {
  auto assets = reader_assets(text);
  if (!assets) return std::unexpected(assets.error());
  const std::string lower = ascii_lower(name);
  std::string out;
  std::size_t copied = 0;
  bool found = false;
  // With no Assets member there is nothing to match, and the call fails below.
  if (*assets) {
    for (const auto& [begin, end] : (*assets)->elements) {
      // Elements that are not objects are passed over and copied unchanged.
      if (text[begin] != '{') continue;
      auto object = object_members(text, begin);
      if (!object) return std::unexpected(object.error());
      const std::optional<std::size_t> v = reader_choice(*object, "version");
      const std::optional<std::size_t> t = reader_choice(*object, "type");
      // The version must match byte for byte after unescaping, while the type is compared with
      // "full" ignoring case. An element lacking either member is skipped, and every matching full
      // release is edited, not only the first.
      if (!v || !t || string_value(text, object->members[*v]) != version) continue;
      const std::optional<std::string> type = string_value(text, object->members[*t]);
      if (!type || !ascii_iequals(*type, "full")) continue;
      found = true;
      const std::size_t count = object->members.size();
      std::vector<std::optional<std::string>> replaced(count);
      std::vector<bool> dropped(count, false);
      std::vector<MemberValue> appended;
      bool set = false;
      // With a value, the first member of that name is replaced and any others dropped. Without
      // one, every member of that name is dropped, which removes it.
      for (std::size_t i = 0; i < count; ++i) {
        if (!member_name_is(object->members[i].raw_name, lower)) continue;
        if (json && !set) {
          replaced[i] = *json;
          set = true;
        } else {
          dropped[i] = true;
        }
      }
      // The new member keeps `name` as given; it is not lower-cased.
      if (json && !set) appended.push_back(MemberValue{name, *json});
      // Text between edited elements is copied untouched, with `copied` marking where the last
      // edit ended.
      out += text.substr(copied, begin - copied);
      out += rewrite_object(text, begin, *object, replaced, dropped, appended, "      ");
      copied = end;
    }
  }
  if (!found) {
    return std::unexpected("the feed has no full release " + std::string(version));
  }
  out += text.substr(copied);
  // If the edited member is one the reader uses, the records change and the edit is refused.
  if (!same_records(text, out)) {
    return std::unexpected(std::string(
        "changing the feed in place would change its releases; it is left as it was"));
  }
  return out;
}

std::expected<std::string, std::string> remove_assets(std::string_view text,
                                                      const std::vector<std::size_t>& indexes) {
  auto assets = reader_assets(text);
  if (!assets) return std::unexpected(assets.error());
  // With no indexes, the text comes back as it was, though it still had to scan cleanly.
  if (indexes.empty()) return std::string(text);
  if (!*assets) return std::unexpected(std::string("the feed has no Assets"));
  const auto& elements = (*assets)->elements;
  std::vector<bool> gone(elements.size(), false);
  for (const std::size_t i : indexes) {
    // An index past the end fails the whole call; a repeated index just marks the same element
    // again.
    if (i >= elements.size()) return std::unexpected(std::string("no asset at that index"));
    gone[i] = true;
  }
  // As members are dropped: the separator before an element is the one
  // that followed the element before it.
  const std::size_t open_end = elements.front().first;
  // The output keeps everything up to the first element, including the opening bracket and the
  // blanks after it.
  std::string out(text.substr(0, open_end));
  bool any = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (gone[i]) continue;
    // This is the same separator rule as rewrite_object: a kept element takes the separator that
    // followed the element before it.
    if (any) out += text.substr(elements[i - 1].second, elements[i].first - elements[i - 1].second);
    out += text.substr(elements[i].first, elements[i].second - elements[i].first);
    any = true;
  }
  // When every element is removed, the text resumes at the closing bracket, so the array keeps
  // only its opening bracket, the blanks after it and its close.
  out += text.substr(any ? elements.back().second : (*assets)->close);
  Result<QuaystepAssetFeed> before = read_feed(text), after = read_feed(out);
  if (before) {
    std::vector<QuaystepAsset> kept;
    for (std::size_t i = 0; i < before->Assets.size(); ++i) {
      // The expected records drop the removed positions; the `i >= gone.size()` test keeps any
      // record beyond the scanned elements.
      if (i >= gone.size() || !gone[i]) kept.push_back(before->Assets[i]);
    }
    before->Assets = std::move(kept);
  }
  if (!before || !after || *before != *after) {
    return std::unexpected(std::string(
        "removing releases in place would change the others; the feed is left as it was"));
  }
  return out;
}

// For example, "stable" gives "releases.stable.json"; the channel itself is not checked.
std::string feed_file_name(std::string_view channel) {
  return "releases." + std::string(channel) + ".json";
}

std::optional<std::string> channel_of_feed_file(std::string_view file_name) {
  constexpr std::string_view kPrefix = "releases.", kSuffix = ".json";
  // The length test requires at least one character between the prefix and the suffix.
  // "releases..json" and "releases.json" therefore give nullopt, while "releases.beta.json" gives
  // "beta".
  if (file_name.size() <= kPrefix.size() + kSuffix.size() || !file_name.starts_with(kPrefix) ||
      !file_name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return std::string(file_name.substr(kPrefix.size(),
                                      file_name.size() - kPrefix.size() - kSuffix.size()));
}

}  // namespace quaystep::tool
