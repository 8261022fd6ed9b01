// bridge/exports.h
//
// The C-callable surface of libquaystep_flutter.so: exactly these names are
// exported (bridge/exports.map), all with the C calling convention. The Dart
// side calls them from any isolate thread; each returns at once, and every
// call of an API function answers later on its reply port. Lengths are
// int32 and must not be negative; a violated contract stops the process.
#ifndef BRIDGE_EXPORTS_H_
#define BRIDGE_EXPORTS_H_

#include <stdint.h>

#include "platform/dart/dart_api_dl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUAYSTEP_EXPORT __attribute__((visibility("default")))

// The reply of a synchronous call. Unused: no function is synchronous.
typedef struct {
  uint8_t* ptr;
  int32_t len;
} WireSyncReply;

QUAYSTEP_EXPORT void bridge_store_post_function(Dart_PostCObject_Type post);
QUAYSTEP_EXPORT intptr_t bridge_init_dart_api(void* data);
QUAYSTEP_EXPORT void (*bridge_create_shutdown_callback(void))(void);
QUAYSTEP_EXPORT int32_t bridge_content_hash(void);

QUAYSTEP_EXPORT uint8_t* bridge_buffer_new(int32_t length);
QUAYSTEP_EXPORT uint8_t* bridge_buffer_resize(uint8_t* buffer, int32_t old_length,
                                              int32_t new_length);
QUAYSTEP_EXPORT void bridge_buffer_free(uint8_t* buffer, int32_t length);

QUAYSTEP_EXPORT void bridge_dispatch(int32_t function, int64_t port, uint8_t* buffer,
                                     int32_t buffer_length, int32_t data_length);
QUAYSTEP_EXPORT WireSyncReply bridge_dispatch_sync(int32_t function, uint8_t* buffer,
                                                   int32_t buffer_length, int32_t data_length);
QUAYSTEP_EXPORT void bridge_free_sync_bytes(uint8_t* bytes, int32_t length);
QUAYSTEP_EXPORT void bridge_free_sync_object(Dart_CObject* object);
QUAYSTEP_EXPORT void bridge_deliver_callback_output(int32_t call_id, uint8_t* buffer,
                                                    int32_t buffer_length, int32_t data_length);

QUAYSTEP_EXPORT const void* bridge_opaque_from_dart(Dart_Handle handle, int64_t drop_port);
QUAYSTEP_EXPORT Dart_Handle bridge_opaque_to_dart(const void* box);
QUAYSTEP_EXPORT void bridge_opaque_drop(void* record);

QUAYSTEP_EXPORT void bridge_release_external_u8(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_i8(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_u16(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_i16(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_u32(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_i32(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_f32(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_u64(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_i64(void* isolate_callback_data, void* peer);
QUAYSTEP_EXPORT void bridge_release_external_f64(void* isolate_callback_data, void* peer);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // BRIDGE_EXPORTS_H_
