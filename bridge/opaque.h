// bridge/opaque.h
//
// Opaque boxes: a Dart object kept alive from native code through a
// persistent handle, reference counted, tied to the isolate that made it.
// The handle may only be touched on that isolate; when the last reference
// goes away elsewhere, the handle travels in a heap record to the box's drop
// port ([0, record address]) and the Dart side deletes it by calling
// bridge_opaque_drop on the right isolate. Reference counts are atomic;
// everything else follows the isolate rule.
#ifndef BRIDGE_OPAQUE_H_
#define BRIDGE_OPAQUE_H_

#include <cstdint>

#include "platform/dart/dart_api_dl.h"

namespace quaystep {

struct OpaqueBox;

OpaqueBox* opaque_box_new(Dart_Handle handle, std::int64_t drop_port);
void opaque_box_retain(OpaqueBox* box);
// Gives up one reference; the last one deletes or posts the handle.
void opaque_box_release(OpaqueBox* box);
// The object, as a handle of the current scope; must run on the box's isolate.
Dart_Handle opaque_box_handle(const OpaqueBox* box);
// Deletes the handle in a record posted to a drop port, and the record.
void opaque_record_drop(void* record);

}  // namespace quaystep

#endif  // BRIDGE_OPAQUE_H_
