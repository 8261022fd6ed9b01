#include "format/feed_members.h"

#include <unicode/ustring.h>

#include <climits>

namespace quaystep::feed_internal {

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

}  // namespace quaystep::feed_internal
