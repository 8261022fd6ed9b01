// Fuzz target for the image patch reader. The input is an old image, the
// new image's declared size and a patch: a little-endian u32 with the old
// image's length, a u32 with the declared size, the old image, then the
// patch. Old images are read as the updater reads an installed AppImage:
// cut into frames by the same rule, so frames the input plants there are
// decompressed and referenced too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "release/image_delta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 8) return 0;
  std::uint32_t old_length = 0, new_size = 0;
  std::memcpy(&old_length, input.data(), 4);
  std::memcpy(&new_size, input.data() + 4, 4);
  if (old_length > input.size() - 8) return 0;
  const std::string_view old_image = input.substr(8, old_length);
  const std::string_view patch = input.substr(8 + old_length);
  std::uint64_t produced = 0;
  auto rebuilt = quaystep::release::apply_image_delta(old_image, patch, new_size,
                                                      [&](std::string_view piece) {
                                                        produced += piece.size();
                                                        return produced <= new_size;
                                                      });
  if (rebuilt) FUZZ_CHECK(produced == new_size);
  return 0;
}
