// The exported entry points: thin C shells over the bridge. Lengths are
// checked here, once, because the Dart side's integers arrive unchecked.
#include "bridge/exports.h"

#include <cstdlib>
#include <cstring>

#include "bridge/dispatch.h"
#include "bridge/function_table.h"
#include "bridge/internal_error.h"
#include "bridge/opaque.h"
#include "bridge/post.h"
#include "base/log_env.h"

using namespace quaystep;

namespace {

// A zero-length buffer is not an allocation; this is its placeholder.
alignas(8) std::uint8_t g_empty_buffer[8];

// Every length that arrives from the Dart side passes through here before it is used. A negative
// value stops the process through internal_error, which the death test expects as "negative buffer
// length". So the size_t casts below only ever see zero or a positive value.
void require_length(std::int32_t length) {
  if (length < 0) internal_error("negative buffer length");
}

// Each isolate that registers gets this same function back. In the test, after two registrations,
// replies still arrive after the first call and stop after the second.
void shutdown_callback() { shutdown_isolate(); }

}  // namespace

extern "C" {

// The Dart side's first calls; either may come first. Only the first
// install reads QUAYSTEP_LOG.
void bridge_store_post_function(Dart_PostCObject_Type post) {
  log::install_env_log_sink();
  store_post_function(post);
}

intptr_t bridge_init_dart_api(void* data) {
  log::install_env_log_sink();
  return Dart_InitializeApiDL(data);
}

// The isolate is registered before the callback is handed back, so every returned callback has a
// registration to undo.
void (*bridge_create_shutdown_callback(void))(void) {
  register_isolate();
  return shutdown_callback;
}

// A compile-time constant derived from FUNCTION_TABLE, so every call returns the same value.
int32_t bridge_content_hash(void) { return kInterfaceFingerprint; }

// The result is never null. Length 0 gives the shared static placeholder, and calloc zero-fills
// the rest; the test checks four zero bytes for bridge_buffer_new(4).
uint8_t* bridge_buffer_new(int32_t length) {
  require_length(length);
  if (length == 0) return g_empty_buffer;
  auto* buffer = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(length), 1));
  if (buffer == nullptr) internal_error("out of memory for a request buffer");
  return buffer;
}

// For example, resizing "abcd" from 4 to 10 bytes gives "abcd" plus six zero bytes. Resizing that
// from 10 to 2 keeps "ab". A new length of 0 frees the old allocation and returns the placeholder.
uint8_t* bridge_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length) {
  require_length(old_length);
  require_length(new_length);
  if (new_length == 0) {
    bridge_buffer_free(buffer, old_length);
    return g_empty_buffer;
  }
  // The placeholder is static and must never reach realloc. An old length of 0 therefore passes
  // nullptr, which makes realloc allocate afresh.
  uint8_t* old = old_length == 0 ? nullptr : buffer;
  auto* grown = static_cast<uint8_t*>(std::realloc(old, static_cast<std::size_t>(new_length)));
  if (grown == nullptr) internal_error("out of memory for a request buffer");
  // Zeroing only the grown tail keeps resized buffers zero-filled, like those from
  // bridge_buffer_new.
  if (new_length > old_length) {
    std::memset(grown + old_length, 0, static_cast<std::size_t>(new_length - old_length));
  }
  return grown;
}

// Length 0 marks the static placeholder, which is not freed. The caller must pass the length the
// buffer currently has.
void bridge_buffer_free(uint8_t* buffer, int32_t length) {
  require_length(length);
  if (length != 0) std::free(buffer);
}

// Ownership of the buffer passes to dispatch_call. This returns before the function runs, and the
// reply arrives on `port`.
void bridge_dispatch(int32_t function, int64_t port, uint8_t* buffer, int32_t buffer_length,
                     int32_t data_length) {
  dispatch_call(function, port, buffer, buffer_length, data_length);
}

// internal_error stops the process, so no WireSyncReply is ever built.
WireSyncReply bridge_dispatch_sync(int32_t function, uint8_t*, int32_t, int32_t) {
  // No function of this interface is synchronous.
  internal_error("entered unreachable code (synchronous call of function " +
                 std::to_string(function) + ")");
}

void bridge_free_sync_bytes(uint8_t* bytes, int32_t length) {
  require_length(length);
  if (length != 0) std::free(bytes);
}

// Frees a reply object tree. Array elements are freed before their values array, and then the
// object itself is freed. External typed data is handed to its own finaliser instead of being
// freed here. Other types own nothing, and null is ignored.
void bridge_free_sync_object(Dart_CObject* object) {
  if (object == nullptr) return;
  switch (object->type) {
    case Dart_CObject_kString:
      std::free(const_cast<char*>(object->value.as_string));
      break;
    case Dart_CObject_kArray:
      for (intptr_t i = 0; i < object->value.as_array.length; ++i) {
        bridge_free_sync_object(object->value.as_array.values[i]);
      }
      std::free(object->value.as_array.values);
      break;
    case Dart_CObject_kTypedData:
      std::free(const_cast<uint8_t*>(object->value.as_typed_data.values));
      break;
    case Dart_CObject_kExternalTypedData:
    case Dart_CObject_kUnmodifiableExternalTypedData:
      if (object->value.as_external_typed_data.callback != nullptr) {
        object->value.as_external_typed_data.callback(nullptr,
                                                      object->value.as_external_typed_data.peer);
      }
      break;
    default:
      break;
  }
  std::free(object);
}

// Wrapping the buffer at once means it is freed even when no call waits for `call_id`;
// CallbackOutputIsFreed relies on this.
void bridge_deliver_callback_output(int32_t call_id, uint8_t* buffer, int32_t buffer_length,
                                    int32_t data_length) {
  OwnedBuffer output(buffer, buffer_length, data_length);
  BridgeHandler::instance().deliver_callback_output(call_id, std::move(output));
}

const void* bridge_opaque_from_dart(Dart_Handle handle, int64_t drop_port) {
  return opaque_box_new(handle, drop_port);
}

// The handle is read before the box's reference is released. In the test, the last release on the
// creating isolate deletes the persistent handle at once, and a release on another isolate stops
// the process.
Dart_Handle bridge_opaque_to_dart(const void* box) {
  auto* opaque = static_cast<OpaqueBox*>(const_cast<void*>(box));
  Dart_Handle handle = opaque_box_handle(opaque);
  opaque_box_release(opaque);
  return handle;
}

void bridge_opaque_drop(void* record) { opaque_record_drop(record); }

void bridge_release_external_u8(void*, void* peer) { release_external_peer(peer); }

// Freeing does not depend on the element width, so every width shares one body.
#define QUAYSTEP_RELEASE_ALIAS(name) \
  void name(void*, void*) __attribute__((alias("bridge_release_external_u8")));
// Each alias is a second symbol at the same address; ExportsExactlyTheTable checks this with nm.
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_i8)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_u16)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_i16)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_u32)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_i32)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_f32)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_u64)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_i64)
QUAYSTEP_RELEASE_ALIAS(bridge_release_external_f64)
#undef QUAYSTEP_RELEASE_ALIAS

}  // extern "C"
