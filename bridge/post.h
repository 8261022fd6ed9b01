// bridge/post.h
//
// Posting messages to Dart ports. The post slot holds the Dart VM's
// Dart_PostCObject (stored by the Dart side, replaced by a silent stub when
// the last isolate shuts down); every message goes out as one external
// typed data object of unsigned bytes whose peer owns the bytes, so the VM
// reads them in place and frees them through bridge_release_external_u8.
//
// Threads: the slot is one atomic pointer; any thread may post at any time,
// and any thread may store a new post function meanwhile.
#ifndef BRIDGE_POST_H_
#define BRIDGE_POST_H_

#include <cstddef>
#include <cstdint>

#include "bridge/wire.h"
#include "platform/dart/dart_api_dl.h"

namespace quaystep {

inline constexpr const char kPostWarning[] =
    "Fail to post message to Dart. (If happen during Flutter hot restart, this may not be a "
    "problem.)";

// The heap record that owns a posted message's bytes. `capacity` 0 means
// nothing was allocated.
struct ExternalPeer {
  std::size_t capacity;
  std::uint8_t* data;
  std::size_t length;
};

void store_post_function(Dart_PostCObject_Type post);
Dart_PostCObject_Type current_post_function();

// Replies, errors and stream ends: on failure the bytes are released and the
// posting warning is written.
void post_reply(std::int64_t port, WireBytes message);
// Stream items: on failure the bytes are released silently.
void post_stream_item(std::int64_t port, WireBytes message);
// Posts any object; false (nothing released) when no function is stored or
// the VM refused it.
bool post_object(std::int64_t port, Dart_CObject* object);

// The isolate count and the stub installed when it drops to zero.
void register_isolate();
void shutdown_isolate();

// Frees a peer and the bytes it owns (the finalisers' common body).
void release_external_peer(void* peer);

}  // namespace quaystep

#endif  // BRIDGE_POST_H_
