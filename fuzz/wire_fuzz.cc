// Fuzz target for the request decoder. The first byte picks the function
// number (1 to 9, low seven bits) and, with its top bit, a buffer with 8
// zero bytes of slack after the data, as a Dart buffer grown past its data
// would be; the rest of the input is the request data, in an exactly sized
// heap block that the decoder takes over. The arguments of that function are
// decoded in order as dispatch does, then finish() runs. Properties: a
// failed read names its problem and leaves the position where it was;
// finish() succeeds exactly when the arguments end at the data's end;
// everything decoded is released without leaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "bridge/exports.h"
#include "bridge/function_table.h"
#include "bridge/post.h"
#include "bridge/progress_sink.h"
#include "bridge/wire.h"
#include "bridge/wire_types.h"
#include "fuzz/check.h"

namespace {

using quaystep::WireDecoder;

template <class T>
bool read_one(WireDecoder& in) {
  const std::size_t before = in.position();
  auto value = quaystep::WireType<T>::read(in);
  if (!value) {
    FUZZ_CHECK(in.position() == before);
    FUZZ_CHECK(!value.error().message.empty());
    return false;
  }
  FUZZ_CHECK(in.position() > before);
  return true;
}

template <class... Args>
bool read_all(WireDecoder& in, std::tuple<Args...>*) {
  return (read_one<std::decay_t<Args>>(in) && ...);
}

template <class Arguments>
void decode(std::uint8_t* buffer, std::int32_t buffer_length, std::int32_t data_length) {
  WireDecoder in(buffer, buffer_length, data_length);
  const bool decoded = read_all(in, static_cast<Arguments*>(nullptr));
  const std::size_t end = in.position();
  FUZZ_CHECK(end <= static_cast<std::size_t>(buffer_length));
  auto finished = in.finish();
  if (decoded) FUZZ_CHECK(finished.has_value() == (end == static_cast<std::size_t>(data_length)));
  if (!decoded) FUZZ_CHECK(!finished.has_value() || end == static_cast<std::size_t>(data_length));
}

// Decodes the arguments of function `number`, as the table declares them.
template <class... Entries>
void decode_by_number(std::int32_t number, std::uint8_t* buffer, std::int32_t buffer_length,
                      std::int32_t length, std::tuple<Entries...>*) {
  const bool known =
      ((Entries::kNumber == number
            ? (decode<typename Entries::Signature::Arguments>(buffer, buffer_length, length), true)
            : false) ||
       ...);
  FUZZ_CHECK(known);
}

constexpr auto kFunctions = static_cast<std::int32_t>(std::tuple_size_v<quaystep::FunctionTable>);
constexpr std::size_t kMaxRequest = std::size_t{1} << 20;  // far below INT32_MAX
std::uint8_t g_placeholder = 0;                            // the buffer of an empty request

}  // namespace

// The finaliser posted messages carry; its home, bridge/exports.cc, is left
// out with dispatch. Same body.
void bridge_release_external_u8(void*, void* peer) { quaystep::release_external_peer(peer); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // With no Dart side, a decoded progress stream that is dropped posts its
  // closing message: as after the last isolate's shutdown, it is discarded.
  quaystep::register_isolate();
  quaystep::shutdown_isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxRequest) return 0;
  const auto number = static_cast<std::int32_t>((data[0] & 0x7f) % kFunctions + 1);
  const std::size_t slack = (data[0] & 0x80) != 0 ? 8 : 0;
  const std::size_t length = size - 1;
  const std::size_t buffer_length = length + slack;
  std::uint8_t* buffer = &g_placeholder;
  if (buffer_length > 0) {
    buffer = static_cast<std::uint8_t*>(std::calloc(buffer_length, 1));
    FUZZ_CHECK(buffer != nullptr);
    if (length > 0) std::memcpy(buffer, data + 1, length);
  }
  decode_by_number(number, buffer, static_cast<std::int32_t>(buffer_length),
                   static_cast<std::int32_t>(length),
                   static_cast<quaystep::FunctionTable*>(nullptr));
  return 0;
}
