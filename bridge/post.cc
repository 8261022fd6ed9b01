#include "bridge/post.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "bridge/exports.h"
#include "bridge/internal_error.h"
#include "base/exit_gate.h"
#include "base/log.h"

namespace quaystep {

namespace {

std::atomic<Dart_PostCObject_Type> g_post{nullptr};
std::atomic<std::int64_t> g_isolates{0};

// Accepts everything once the Dart side is gone. The message's bytes are
// released here rather than leaked: nobody will ever finalise them.
bool discard_post(Dart_Port, Dart_CObject* object) {
  if (object != nullptr && object->type == Dart_CObject_kExternalTypedData &&
      object->value.as_external_typed_data.callback != nullptr) {
    object->value.as_external_typed_data.callback(nullptr,
                                                  object->value.as_external_typed_data.peer);
  }
  return true;
}

void write_post_warning() {
  if (log::enabled(log::Level::Warn)) {
    QLOG_WARN("quaystep::bridge", kPostWarning);
    return;
  }
  // No sink: the warning still has to reach someone. One write per line keeps
  // it whole when several workers fail at once.
  std::string line = kPostWarning;
  line += '\n';
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

// The VM's post function, lent for one post under an exit guard: once the
// process is ending for the updater, a reply waits for the end instead of
// reaching a VM that the exit is tearing down.
class LentPost {
 public:
  LentPost() : post_(g_post.load(std::memory_order_acquire)) {}
  LentPost(const LentPost&) = delete;
  LentPost& operator=(const LentPost&) = delete;

  Dart_PostCObject_Type get() const { return post_; }

 private:
  ExitGuard guard_;  // first: taken before the function, held while it is called
  Dart_PostCObject_Type post_;
};

// Wraps `message` and posts it; false when it could not be delivered (the
// bytes are released in that case).
bool post_bytes(std::int64_t port, WireBytes message) {
  const LentPost lent;
  Dart_PostCObject_Type post = lent.get();
  if (post == nullptr) return false;  // `message` frees itself
  auto* peer = static_cast<ExternalPeer*>(std::malloc(sizeof(ExternalPeer)));
  if (peer == nullptr) internal_error("out of memory while posting a reply");
  peer->capacity = message.capacity();
  peer->length = message.size();
  peer->data = message.release();
  Dart_CObject object{};
  if (peer->length == 0) {
    object.type = Dart_CObject_kTypedData;
    object.value.as_typed_data.type = Dart_TypedData_kUint8;
    object.value.as_typed_data.length = 0;
    object.value.as_typed_data.values = nullptr;
    const bool delivered = post(port, &object);
    release_external_peer(peer);  // typed data is copied by the VM
    return delivered;
  }
  object.type = Dart_CObject_kExternalTypedData;
  object.value.as_external_typed_data.type = Dart_TypedData_kUint8;
  object.value.as_external_typed_data.length = static_cast<intptr_t>(peer->length);
  object.value.as_external_typed_data.data = peer->data;
  object.value.as_external_typed_data.peer = peer;
  object.value.as_external_typed_data.callback = bridge_release_external_u8;
  if (post(port, &object)) return true;
  release_external_peer(peer);
  return false;
}

}  // namespace

void release_external_peer(void* peer) {
  auto* record = static_cast<ExternalPeer*>(peer);
  if (record == nullptr) return;
  if (record->capacity != 0) std::free(record->data);
  std::free(record);
}

void store_post_function(Dart_PostCObject_Type post) {
  g_post.store(post, std::memory_order_release);
}

Dart_PostCObject_Type current_post_function() { return g_post.load(std::memory_order_acquire); }

void post_reply(std::int64_t port, WireBytes message) {
  if (!post_bytes(port, std::move(message))) write_post_warning();
}

void post_stream_item(std::int64_t port, WireBytes message) {
  (void)post_bytes(port, std::move(message));
}

bool post_object(std::int64_t port, Dart_CObject* object) {
  Dart_PostCObject_Type post = g_post.load(std::memory_order_acquire);
  return post != nullptr && post(port, object);
}

void register_isolate() { g_isolates.fetch_add(1, std::memory_order_acq_rel); }

void shutdown_isolate() {
  if (g_isolates.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    g_post.store(discard_post, std::memory_order_release);
  }
}

}  // namespace quaystep
