/*
 * Validates, repairs and escapes byte strings as UTF-8 through one shared sequence classifier.
 * utf8_sequence checks the sequence at a position against the well-formed byte ranges of the
 * Unicode standard. It gives either the sequence's length or, through maximal, the length of the
 * ill-formed subpart. utf8_lossy, is_valid_utf8 and debug_quote each walk their input by these
 * lengths, and decode turns an accepted sequence into a code point for debug_quote. The JSON, XML
 * and ASCII helpers work byte by byte and pass non-ASCII bytes through unchanged.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quaystep {
namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when the
// bytes there do not start one. `*maximal` gets the length of the maximal
// subpart to replace by one U+FFFD when the sequence is ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* maximal) {
  // Reads each byte as unsigned so the range comparisons against 0x80 and above hold whatever the
  // signedness of char.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  *maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  // The default continuation range is 80–BF. Leads E0, ED, F0 and F4 narrow only the second byte's
  // range, which excludes overlong forms, surrogates and code points past U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // maximal counts the lead plus each continuation accepted so far. For E2 82 at the end of
    // input, k=1 accepts 82 (maximal 2), then k=2 runs off the end, so the two bytes become one
    // U+FFFD.
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = (k == 1) ? lo : 0x80;
    const std::uint8_t max = (k == 1) ? hi : 0xBF;
    if (b < min || b > max) return 0;
    *maximal = k + 1;
  }
  return need + 1;
}

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  if (len == 1) return byte(i);
  // Keeps the lead's payload bits with mask 0x1F for two bytes, 0x0F for three and 0x07 for four;
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = byte(i) & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Nearly everything is valid already, and checking is cheaper than
  // rebuilding.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    const std::size_t len = utf8_sequence(bytes, i, &maximal);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the whole maximal subpart. ED A0 80 fails at A0 with maximal 1, so each of its three
      // bytes gets its own replacement.
      i += maximal;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  // Eight ASCII bytes at a time: feeds and paths are nearly all ASCII.
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint64_t word;
    // Only a full eight-byte word with no high bit is skipped. Otherwise one sequence is checked
    // at i, and the loop tries a word again from the next position.
    if (bytes.size() - i >= sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    std::size_t maximal;
    const std::size_t len = utf8_sequence(bytes, i, &maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string debug_quote(std::string_view bytes) {
  std::string out = "\"";
  std::size_t i = 0;
  char buf[16];
  while (i < bytes.size()) {
    std::size_t maximal;
    const std::size_t len = utf8_sequence(bytes, i, &maximal);
    // Unlike utf8_lossy, this escapes an ill-formed sequence one byte at a time, so a truncated E2
    // 82 prints as \xE2\x82.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<std::uint8_t>(bytes[i]));
      out += buf;
      ++i;
      continue;
    }
    const std::uint32_t cp = decode(bytes, i, len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(bytes.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps bytes 0x80 and above, which are negative as a signed char, out of this
        // branch, so UTF-8 passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A–Z change, so bytes of multibyte UTF-8, all 0x80 or above, stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quaystep
