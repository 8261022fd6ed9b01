// platform/dart/dart_api_dl.h
//
// Our declarations of the parts of the Dart VM's native interface that the
// bridge uses: the C message object (`Dart_CObject`) with its type numbers,
// typed data and external typed data, the posting function, and the
// dynamically linked API table that a Dart program hands to native code
// ("API DL", major version 2). A real Dart VM on x86-64 Linux reads and
// writes these structures, so every layout, enum value and calling
// convention here is fixed by that ABI (LP64: pointers and intptr_t are
// 8 bytes, enums are 4-byte ints, C struct alignment). The static_asserts
// in dart_api_dl.cc pin the offsets.
//
// Threads: the function pointers are written by Dart_InitializeApiDL and
// read afterwards. They are atomic-free plain pointers as in the VM's own
// contract; the bridge reads them through the accessors below, which load
// them atomically, so a late initialisation on another thread is safe.
#ifndef PLATFORM_DART_DART_API_DL_H_
#define PLATFORM_DART_DART_API_DL_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t Dart_Port;
typedef struct _Dart_Isolate* Dart_Isolate;
typedef struct _Dart_Handle* Dart_Handle;
typedef struct _Dart_PersistentHandle* Dart_PersistentHandle;

// Finaliser of external typed data and native pointers: the VM calls it on
// the isolate's thread with the isolate's callback data and the peer.
typedef void (*Dart_HandleFinalizer)(void* isolate_callback_data, void* peer);

typedef enum {
  Dart_CObject_kNull = 0,
  Dart_CObject_kBool = 1,
  Dart_CObject_kInt32 = 2,
  Dart_CObject_kInt64 = 3,
  Dart_CObject_kDouble = 4,
  Dart_CObject_kString = 5,
  Dart_CObject_kArray = 6,
  Dart_CObject_kTypedData = 7,
  Dart_CObject_kExternalTypedData = 8,
  Dart_CObject_kSendPort = 9,
  Dart_CObject_kCapability = 10,
  Dart_CObject_kNativePointer = 11,
  Dart_CObject_kUnsupported = 12,
  Dart_CObject_kUnmodifiableExternalTypedData = 13,
  Dart_CObject_kNumberOfTypes
} Dart_CObject_Type;

typedef enum {
  Dart_TypedData_kByteData = 0,
  Dart_TypedData_kInt8 = 1,
  Dart_TypedData_kUint8 = 2,
  Dart_TypedData_kUint8Clamped = 3,
  Dart_TypedData_kInt16 = 4,
  Dart_TypedData_kUint16 = 5,
  Dart_TypedData_kInt32 = 6,
  Dart_TypedData_kUint32 = 7,
  Dart_TypedData_kInt64 = 8,
  Dart_TypedData_kUint64 = 9,
  Dart_TypedData_kFloat32 = 10,
  Dart_TypedData_kFloat64 = 11,
  Dart_TypedData_kInt32x4 = 12,
  Dart_TypedData_kFloat32x4 = 13,
  Dart_TypedData_kFloat64x2 = 14,
  Dart_TypedData_kInvalid
} Dart_TypedData_Type;

// One message value. `type` selects the member of `value`; lengths of typed
// data count elements, not bytes.
typedef struct _Dart_CObject {
  Dart_CObject_Type type;
  union {
    bool as_bool;
    int32_t as_int32;
    int64_t as_int64;
    double as_double;
    const char* as_string;
    struct {
      Dart_Port id;
      Dart_Port origin_id;
    } as_send_port;
    struct {
      int64_t id;
    } as_capability;
    struct {
      intptr_t length;
      struct _Dart_CObject** values;
    } as_array;
    struct {
      Dart_TypedData_Type type;
      intptr_t length;
      const uint8_t* values;
    } as_typed_data;
    struct {
      Dart_TypedData_Type type;
      intptr_t length;
      uint8_t* data;
      void* peer;
      Dart_HandleFinalizer callback;
    } as_external_typed_data;
    struct {
      intptr_t ptr;
      intptr_t size;
      Dart_HandleFinalizer callback;
    } as_native_pointer;
  } value;
} Dart_CObject;

// Posts `message` to `port`. True when the VM accepted it; from then on the
// VM owns external typed data in it. False leaves ownership with the caller.
typedef bool (*Dart_PostCObject_Type)(Dart_Port port_id, Dart_CObject* message);

typedef Dart_PersistentHandle (*Dart_NewPersistentHandle_Type)(Dart_Handle object);
typedef Dart_Handle (*Dart_HandleFromPersistent_Type)(Dart_PersistentHandle object);
typedef void (*Dart_DeletePersistentHandle_Type)(Dart_PersistentHandle object);
typedef Dart_Isolate (*Dart_CurrentIsolate_Type)(void);

// The data a Dart program passes to native code (NativeApi.initializeApiDLData):
// the version pair, then the functions by name, ended by an entry whose name
// is NULL.
typedef struct {
  const char* name;
  void (*function)(void);
} DartApiEntry;

typedef struct {
  const int major;
  const int minor;
  const DartApiEntry* const functions;
} DartApi;

enum { kDartApiDlMajorVersion = 2, kDartApiDlMinorVersion = 0 };

// Reads the table: 0 when its major version is 2 (functions that the table
// lacks stay NULL), -1 otherwise (nothing is changed).
intptr_t Dart_InitializeApiDL(void* data);

// The functions found by the last successful initialisation; NULL before.
Dart_PostCObject_Type Dart_PostCObject_DL(void);
Dart_NewPersistentHandle_Type Dart_NewPersistentHandle_DL(void);
Dart_HandleFromPersistent_Type Dart_HandleFromPersistent_DL(void);
Dart_DeletePersistentHandle_Type Dart_DeletePersistentHandle_DL(void);
Dart_CurrentIsolate_Type Dart_CurrentIsolate_DL(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_DART_DART_API_DL_H_
