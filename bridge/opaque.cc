/*
 * Keeps a Dart object alive from native code in a heap box that holds a persistent handle, an
 * atomic reference count and the isolate that created it. Retain and release may run on any
 * thread, but the handle is only read or deleted on its own isolate. A last release on another
 * thread therefore sends the handle in a DropRecord to the drop port, and opaque_record_drop
 * deletes it later on the right isolate.
 */
#include "bridge/opaque.h"

#include <atomic>

#include "bridge/internal_error.h"
#include "bridge/post.h"

namespace quaystep {

struct OpaqueBox {
  std::atomic<std::int64_t> references;
  Dart_PersistentHandle handle;
  Dart_Isolate isolate;
  std::int64_t drop_port;
};

namespace {

// A handle on its way back to its isolate.
struct DropRecord {
  Dart_PersistentHandle handle;
  Dart_Isolate isolate;
};

// Every Dart_*_DL slot stays null until Dart_InitializeApiDL fills it; calling through null would
// crash with no message, so this aborts with one instead.
template <class Fn>
Fn require(Fn fn) {
  if (fn == nullptr) internal_error("dart_api_dl has not been initialized");
  return fn;
}

Dart_Isolate current_isolate() { return require(Dart_CurrentIsolate_DL())(); }

void require_isolate(Dart_Isolate isolate) {
  if (current_isolate() != isolate) {
    internal_error("an opaque box must be used on the isolate where it was created");
  }
}

}  // namespace

OpaqueBox* opaque_box_new(Dart_Handle handle, std::int64_t drop_port) {
  Dart_PersistentHandle persistent = require(Dart_NewPersistentHandle_DL())(handle);
  return new OpaqueBox{{1}, persistent, current_isolate(), drop_port};
}

void opaque_box_retain(OpaqueBox* box) { box->references.fetch_add(1, std::memory_order_relaxed); }

void opaque_box_release(OpaqueBox* box) {
  // Only the caller that moves the count from 1 to 0 goes on; acq_rel makes the other threads'
  // earlier uses of the box visible before it is freed.
  if (box->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (current_isolate() == box->isolate) {
    require(Dart_DeletePersistentHandle_DL())(box->handle);
    delete box;
    return;
  }
  // Handle and isolate are copied out because the box is deleted before the post.
  auto* record = new DropRecord{box->handle, box->isolate};
  const std::int64_t port = box->drop_port;
  delete box;
  Dart_CObject tag{};
  tag.type = Dart_CObject_kInt32;
  tag.value.as_int32 = 0;
  Dart_CObject address{};
  address.type = Dart_CObject_kInt64;
  address.value.as_int64 = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(record));
  Dart_CObject* values[2] = {&tag, &address};
  Dart_CObject message{};
  message.type = Dart_CObject_kArray;
  message.value.as_array.length = 2;
  message.value.as_array.values = values;
  // Undeliverable: the isolate is gone and its handles with it.
  if (!post_object(port, &message)) delete record;
}

Dart_Handle opaque_box_handle(const OpaqueBox* box) {
  require_isolate(box->isolate);
  return require(Dart_HandleFromPersistent_DL())(box->handle);
}

void opaque_record_drop(void* record) {
  auto* drop = static_cast<DropRecord*>(record);
  require_isolate(drop->isolate);
  require(Dart_DeletePersistentHandle_DL())(drop->handle);
  delete drop;
}

}  // namespace quaystep
