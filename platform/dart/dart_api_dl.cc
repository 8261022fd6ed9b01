// platform/dart/dart_api_dl.cc
//
// Reads the VM's API table by function name. Lookups happen once per
// initialisation; each found pointer is published with release order so a
// thread that sees it also sees everything the VM set up before handing the
// table over.
#include "platform/dart/dart_api_dl.h"

#include <atomic>
#include <cstring>

// The layout a Dart VM on x86-64 Linux expects. A change here breaks every
// message the library posts.
static_assert(sizeof(void*) == 8, "the Dart ABI declared here is the LP64 one");
static_assert(sizeof(Dart_CObject) == 48);
static_assert(offsetof(Dart_CObject, value) == 8);
static_assert(offsetof(Dart_CObject, value.as_array.values) == 16);
static_assert(offsetof(Dart_CObject, value.as_typed_data.length) == 16);
static_assert(offsetof(Dart_CObject, value.as_typed_data.values) == 24);
static_assert(offsetof(Dart_CObject, value.as_external_typed_data.length) == 16);
static_assert(offsetof(Dart_CObject, value.as_external_typed_data.data) == 24);
static_assert(offsetof(Dart_CObject, value.as_external_typed_data.peer) == 32);
static_assert(offsetof(Dart_CObject, value.as_external_typed_data.callback) == 40);
static_assert(sizeof(Dart_CObject_Type) == 4 && sizeof(Dart_TypedData_Type) == 4);
static_assert(sizeof(DartApiEntry) == 16);
static_assert(offsetof(DartApi, functions) == 8);

namespace {

std::atomic<Dart_PostCObject_Type> g_post_cobject{nullptr};
std::atomic<Dart_NewPersistentHandle_Type> g_new_persistent{nullptr};
std::atomic<Dart_HandleFromPersistent_Type> g_from_persistent{nullptr};
std::atomic<Dart_DeletePersistentHandle_Type> g_delete_persistent{nullptr};
std::atomic<Dart_CurrentIsolate_Type> g_current_isolate{nullptr};

template <class Fn>
void look_up(const DartApiEntry* entries, const char* name, std::atomic<Fn>& slot) {
  Fn found = nullptr;
  for (const DartApiEntry* entry = entries; entry->name != nullptr; ++entry) {
    if (std::strcmp(entry->name, name) == 0) {
      found = reinterpret_cast<Fn>(entry->function);
      break;
    }
  }
  slot.store(found, std::memory_order_release);
}

}  // namespace

extern "C" {

intptr_t Dart_InitializeApiDL(void* data) {
  const auto* api = static_cast<const DartApi*>(data);
  if (api == nullptr || api->major != kDartApiDlMajorVersion) return -1;
  const DartApiEntry* entries = api->functions;
  look_up(entries, "Dart_PostCObject", g_post_cobject);
  look_up(entries, "Dart_NewPersistentHandle", g_new_persistent);
  look_up(entries, "Dart_HandleFromPersistent", g_from_persistent);
  look_up(entries, "Dart_DeletePersistentHandle", g_delete_persistent);
  look_up(entries, "Dart_CurrentIsolate", g_current_isolate);
  return 0;
}

Dart_PostCObject_Type Dart_PostCObject_DL(void) {
  return g_post_cobject.load(std::memory_order_acquire);
}
Dart_NewPersistentHandle_Type Dart_NewPersistentHandle_DL(void) {
  return g_new_persistent.load(std::memory_order_acquire);
}
Dart_HandleFromPersistent_Type Dart_HandleFromPersistent_DL(void) {
  return g_from_persistent.load(std::memory_order_acquire);
}
Dart_DeletePersistentHandle_Type Dart_DeletePersistentHandle_DL(void) {
  return g_delete_persistent.load(std::memory_order_acquire);
}
Dart_CurrentIsolate_Type Dart_CurrentIsolate_DL(void) {
  return g_current_isolate.load(std::memory_order_acquire);
}

}  // extern "C"
