// The messenger and its link to the Dart side. Outgoing frames are queued and
// written without blocking; when the socket is full the rest waits for a
// G_IO_OUT watch, so a slow peer never stalls the main loop. Without a link,
// outgoing messages are dropped: that is what "no Dart side" means here.
#include <gio/gunixsocketaddress.h>
#include <unistd.h>


#include <memory>
#include <span>
#include <string>
#include <vector>

#include "flutter_linux/fl_standard_message_codec.h"
#include "platform/flutter/dart_peer_frame.h"
#include "platform/flutter/fl_binary_messenger_private.h"

namespace peer = lumivale::peer;

// Error domain that fl_binary_messenger_send_response uses when a handle is answered twice.
G_DEFINE_QUARK(fl_binary_messenger_error_quark, fl_binary_messenger_error)

namespace {

// One registration per channel, owned by the handler table. Its destroy_notify runs on user_data
// when the entry is removed or replaced, or when the table is freed.
struct ChannelHandler {
  FlBinaryMessengerMessageHandler handler;
  gpointer user_data;
  GDestroyNotify destroy_notify;
};

void channel_handler_free(gpointer data) {
  auto* h = static_cast<ChannelHandler*>(data);
  if (h->destroy_notify != nullptr) h->destroy_notify(h->user_data);
  delete h;
}

// State of one connection. in_source watches for incoming data, and out_source exists only while
// pending bytes wait for the socket to become writable. reader keeps partial frames between reads.
struct PeerLink {
  GSocket* socket = nullptr;
  GSource* in_source = nullptr;
  GSource* out_source = nullptr;
  peer::Bytes pending;  // written bytes not yet accepted by the socket
  peer::FrameReader reader;
};

}  // namespace

struct _FlBinaryMessenger {
  GObject parent_instance;
  // Keys are g_strdup copies freed by the table; values are freed by channel_handler_free.
  GHashTable* handlers;  // channel name -> ChannelHandler
  PeerLink* link;        // nullptr when no Dart side is linked
  // Counts links, so that a reply is only sent over the link its call came
  // from.
  guint64 generation;
};

G_DEFINE_TYPE(FlBinaryMessenger, fl_binary_messenger, G_TYPE_OBJECT)

struct _FlBinaryMessengerResponseHandle {
  GObject parent_instance;
  // Taken in dispatch_call and dropped in dispose, so a reply can go out after the handler has
  // returned.
  FlBinaryMessenger* messenger;  // owned reference
  guint32 call_id;
  // Generation of the link the call arrived on. The reply is dropped when the messenger has
  // relinked since.
  guint64 generation;
  // Set by the first response or by dispose, so each handle sends at most one reply.
  gboolean responded;
};

G_DEFINE_TYPE(FlBinaryMessengerResponseHandle,
              fl_binary_messenger_response_handle, G_TYPE_OBJECT)

static void send_reply(FlBinaryMessenger* self, guint64 generation,
                       guint32 call_id, GBytes* response);

// A call nobody answered is answered "not implemented", so that the peer
// never waits for a reply that cannot come.
static void fl_binary_messenger_response_handle_dispose(GObject* object) {
  // dispose can run more than once; the responded flag and the cleared messenger keep the reply
  // from being sent twice.
  auto* handle = FL_BINARY_MESSENGER_RESPONSE_HANDLE(object);
  if (!handle->responded && handle->messenger != nullptr) {
    handle->responded = TRUE;
    send_reply(handle->messenger, handle->generation, handle->call_id,
               nullptr);
  }
  g_clear_object(&handle->messenger);
  G_OBJECT_CLASS(fl_binary_messenger_response_handle_parent_class)
      ->dispose(object);
}

static void fl_binary_messenger_response_handle_class_init(
    FlBinaryMessengerResponseHandleClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_binary_messenger_response_handle_dispose;
}

static void fl_binary_messenger_response_handle_init(
    FlBinaryMessengerResponseHandle* self) {
  (void)self;
}

// Tears down the link; it does nothing without one, so dispose and the error paths may all call
// it.
static void close_link(FlBinaryMessenger* self) {
  PeerLink* link = self->link;
  if (link == nullptr) return;
  // The field is cleared before the teardown so that has_peer, send_frame and send_reply see no
  // link from here on.
  self->link = nullptr;
  if (link->in_source != nullptr) {
    // Destroying a source detaches it from its context so its callback cannot fire again; the
    // unref drops the reference kept in PeerLink.
    g_source_destroy(link->in_source);
    g_source_unref(link->in_source);
  }
  if (link->out_source != nullptr) {
    g_source_destroy(link->out_source);
    g_source_unref(link->out_source);
  }
  // Close errors are ignored, since the link is gone either way.
  g_socket_close(link->socket, nullptr);
  g_object_unref(link->socket);
  delete link;
}

static gboolean on_writable(GSocket* socket, GIOCondition condition,
                            gpointer user_data);

// Writes as much of the queue as the socket takes; arms the G_IO_OUT watch
// for the rest. A write error ends the link.
static void flush(FlBinaryMessenger* self) {
  PeerLink* link = self->link;
  while (!link->pending.empty()) {
    g_autoptr(GError) error = nullptr;
    // A non-blocking send may take only part of the queue; sent tells how many leading bytes it
    // took.
    gssize sent = g_socket_send(
        link->socket, reinterpret_cast<const gchar*>(link->pending.data()),
        link->pending.size(), nullptr, &error);
    // The socket is full, so the loop stops and leaves the rest queued for the G_IO_OUT watch.
    if (sent < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      break;
    }
    if (sent < 0) {
      g_warning("Dart peer link lost while writing: %s", error->message);
      close_link(self);
      return;
    }
    // Removing exactly the sent prefix keeps the frame bytes in order for the next send.
    link->pending.erase(link->pending.begin(), link->pending.begin() + sent);
  }
  // Nothing is left, or a watch is already armed; a second watch would flush the same queue twice.
  if (link->pending.empty() || link->out_source != nullptr) return;
  link->out_source = g_socket_create_source(link->socket, G_IO_OUT, nullptr);
  // The cast through a plain function pointer lets the socket-shaped callback be stored as a
  // GSourceFunc; a socket source calls it with the socket signature.
  g_source_set_callback(link->out_source,
                        reinterpret_cast<GSourceFunc>(
                            reinterpret_cast<void (*)()>(on_writable)),
                        self, nullptr);
  // Attached to the calling thread's default main context, the same one link_socket uses for
  // reads.
  g_source_attach(link->out_source, g_main_context_get_thread_default());
}

static gboolean on_writable(GSocket* socket, GIOCondition condition,
                            gpointer user_data) {
  (void)socket;
  (void)condition;
  auto* self = FL_BINARY_MESSENGER(user_data);
  PeerLink* link = self->link;
  // Returning G_SOURCE_REMOVE detaches this source, so its reference and the field are cleared
  // first. flush then sees no watch and can arm a new one if bytes remain.
  g_source_unref(link->out_source);
  link->out_source = nullptr;
  flush(self);
  return G_SOURCE_REMOVE;
}

static void send_frame(FlBinaryMessenger* self, peer::FrameType type,
                       std::span<const uint8_t> payload) {
  // Without a link the frame is dropped.
  if (self->link == nullptr) return;
  peer::Bytes frame = peer::make_frame(type, payload);
  self->link->pending.insert(self->link->pending.end(), frame.begin(),
                             frame.end());
  // An armed watch means the socket was full last time. The new bytes join the queue, and the
  // watch writes them in order.
  if (self->link->out_source == nullptr) flush(self);
}

static std::span<const uint8_t> bytes_span(GBytes* bytes) {
  // A null GBytes becomes an empty span, so a null response gives a reply with only the id, which
  // the peer reads as not implemented.
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  return {data, size};
}

static void send_reply(FlBinaryMessenger* self, guint64 generation,
                       guint32 call_id, GBytes* response) {
  // The generation check drops answers to calls received on an earlier link, whose ids mean
  // nothing to the current peer.
  if (self->link == nullptr || generation != self->generation) return;
  send_frame(self, peer::FrameType::Reply,
             peer::reply_payload(call_id, bytes_span(response)));
}

static void dispatch_call(FlBinaryMessenger* self, const peer::Frame& frame) {
  auto call = peer::parse_call(frame.payload);
  // A malformed call gets no reply at all.
  if (!call) {
    g_warning("Dart peer sent a malformed call frame; ignored");
    return;
  }
  auto* handler = static_cast<ChannelHandler*>(
      g_hash_table_lookup(self->handlers, call->channel.c_str()));
  // A channel with no handler is answered at once as not implemented.
  if (handler == nullptr) {
    send_reply(self, self->generation, call->id, nullptr);
    return;
  }
  auto* handle = FL_BINARY_MESSENGER_RESPONSE_HANDLE(
      g_object_new(fl_binary_messenger_response_handle_get_type(), nullptr));
  handle->messenger = FL_BINARY_MESSENGER(g_object_ref(self));
  handle->call_id = call->id;
  handle->generation = self->generation;
  // The handler gets its own copy of the message, released when this function returns.
  g_autoptr(GBytes) message =
      g_bytes_new(call->message.data(), call->message.size());
  handler->handler(self, call->channel.c_str(), message, handle,
                   handler->user_data);
  // If the handler neither responded nor kept a reference, this unref disposes the handle, and
  // dispose sends the not-implemented reply.
  g_object_unref(handle);
}

static gboolean on_readable(GSocket* socket, GIOCondition condition,
                            gpointer user_data) {
  (void)condition;
  auto* self = FL_BINARY_MESSENGER(user_data);
  // Holds a reference for the whole callback, because a handler may drop the last outside
  // reference to the messenger.
  g_autoptr(FlBinaryMessenger) hold = FL_BINARY_MESSENGER(g_object_ref(self));
  // Remembered so that a handler that relinks, which bumps generation, stops the processing of
  // frames from the old link.
  const guint64 generation = self->generation;
  // At most 64 KiB is read per wakeup; the rest stays in the socket and wakes the source again.
  uint8_t buffer[65536];
  g_autoptr(GError) error = nullptr;
  gssize got = g_socket_receive(socket, reinterpret_cast<gchar*>(buffer),
                                sizeof buffer, nullptr, &error);
  // Nothing was there to read, so the source keeps watching.
  if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    return G_SOURCE_CONTINUE;
  }
  // Zero means the peer closed its end; zero and an error both end the link.
  if (got <= 0) {
    if (got < 0) g_warning("Dart peer link lost: %s", error->message);
    close_link(self);
    return G_SOURCE_REMOVE;
  }
  self->link->reader.feed(buffer, static_cast<size_t>(got));
  // Cut all complete frames first: a handler may end the link.
  std::vector<peer::Frame> frames;
  peer::Frame frame;
  peer::FrameReader::Status status;
  // The loop ends on NeedMore or Bad, and status keeps which one for the check after dispatch.
  while ((status = self->link->reader.next(&frame)) ==
         peer::FrameReader::Status::Frame) {
    frames.push_back(std::move(frame));
  }
  for (const peer::Frame& f : frames) {
    // A handler may have closed or replaced the link; the remaining frames are then dropped.
    if (self->link == nullptr || self->generation != generation) break;
    if (f.type == static_cast<uint8_t>(peer::FrameType::Call)) {
      dispatch_call(self, f);
    } else {
      g_warning("Dart peer sent a frame of type %u; ignored", f.type);
    }
  }
  // The link this source served is gone, so the source stops.
  if (self->link == nullptr || self->generation != generation) {
    return G_SOURCE_REMOVE;
  }
  // Frames before the bad length were still dispatched. The stream cannot be resynchronised, so
  // the link ends.
  if (status == peer::FrameReader::Status::Bad) {
    g_warning("Dart peer sent a frame length out of range; link closed");
    close_link(self);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

static void fl_binary_messenger_dispose(GObject* object) {
  FlBinaryMessenger* self = FL_BINARY_MESSENGER(object);
  // The link ends before the handlers go, so no incoming call can reach a freed table.
  // g_clear_pointer leaves handlers null, which remove_handler_if checks, and both steps do
  // nothing if dispose runs again.
  close_link(self);
  g_clear_pointer(&self->handlers, g_hash_table_unref);
  G_OBJECT_CLASS(fl_binary_messenger_parent_class)->dispose(object);
}

static void fl_binary_messenger_class_init(FlBinaryMessengerClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_binary_messenger_dispose;
}

static void fl_binary_messenger_init(FlBinaryMessenger* self) {
  self->handlers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                         channel_handler_free);
}

FlBinaryMessenger* fl_binary_messenger_new(void) {
  return FL_BINARY_MESSENGER(
      g_object_new(fl_binary_messenger_get_type(), nullptr));
}

static peer::Bytes encode_hello(const gchar* const* args) {
  // The Hello payload is the entry-point arguments as a list of strings, encoded with the standard
  // message codec.
  g_autoptr(FlValue) list = fl_value_new_list_from_strv(args);
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  fl_standard_message_codec_write_value(codec, buffer, list, nullptr);
  return peer::Bytes(buffer->data, buffer->data + buffer->len);
}

// Makes socket (a connected stream socket, referenced here) the link.
static void link_socket(FlBinaryMessenger* self, GSocket* socket,
                        const gchar* const* args) {
  // Any existing link is closed first, dropping its pending bytes, so at most one link exists.
  close_link(self);
  // Non-blocking, so sends and receives return WOULD_BLOCK instead of stalling the main loop.
  g_socket_set_blocking(socket, FALSE);
  auto* link = new PeerLink;
  link->socket = G_SOCKET(g_object_ref(socket));
  // HUP and ERR also wake on_readable, where the receive reports the end or the error.
  link->in_source = g_socket_create_source(
      socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      nullptr);
  g_source_set_callback(link->in_source,
                        reinterpret_cast<GSourceFunc>(
                            reinterpret_cast<void (*)()>(on_readable)),
                        self, nullptr);
  g_source_attach(link->in_source, g_main_context_get_thread_default());
  self->link = link;
  // Bumped after the old link is closed, so handles and reads from the old link no longer match.
  self->generation++;
  // Hello is the first frame queued on each new link.
  send_frame(self, peer::FrameType::Hello, encode_hello(args));
}

gboolean fl_binary_messenger_attach_peer(FlBinaryMessenger* self, int fd,
                                         const gchar* const* args,
                                         GError** error) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), FALSE);
  // On success the GSocket owns fd and closes it with the link. On failure fd is closed here, so
  // the caller gives up fd either way.
  g_autoptr(GSocket) socket = g_socket_new_from_fd(fd, error);
  if (socket == nullptr) {
    close(fd);
    return FALSE;
  }
  link_socket(self, socket, args);
  return TRUE;
}

gboolean fl_binary_messenger_connect_peer(FlBinaryMessenger* self,
                                          const gchar* path,
                                          const gchar* const* args,
                                          GError** error) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), FALSE);
  g_return_val_if_fail(path != nullptr, FALSE);
  // GLib opens the socket close-on-exec: programs the shell starts do not
  // inherit the link.
  g_autoptr(GSocket) socket = g_socket_new(
      G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
      error);
  if (socket == nullptr) return FALSE;
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
  // The connect runs while the socket is still blocking, and link_socket makes it non-blocking
  // afterwards. The autoptr then drops this function's reference, and the link keeps its own.
  if (!g_socket_connect(socket, address, nullptr, error)) return FALSE;
  link_socket(self, socket, args);
  return TRUE;
}

gboolean fl_binary_messenger_has_peer(FlBinaryMessenger* self) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), FALSE);
  return self->link != nullptr;
}

void fl_binary_messenger_send_first_frame(FlBinaryMessenger* self) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  // Dropped when no peer is linked.
  send_frame(self, peer::FrameType::FirstFrame, {});
}

void fl_binary_messenger_set_message_handler_on_channel(
    FlBinaryMessenger* self, const gchar* channel,
    FlBinaryMessengerMessageHandler handler, gpointer user_data,
    GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  g_return_if_fail(channel != nullptr);
  // A null handler unregisters the channel, and the old entry's destroy_notify runs through the
  // table. The given destroy_notify is called at once, since its user_data is not stored.
  if (handler == nullptr) {
    g_hash_table_remove(self->handlers, channel);
    if (destroy_notify != nullptr) destroy_notify(user_data);
    return;
  }
  // Replacing runs the previous entry's destroy_notify and frees its key.
  g_hash_table_replace(self->handlers, g_strdup(channel),
                       new ChannelHandler{handler, user_data, destroy_notify});
}

void fl_binary_messenger_remove_handler_if(FlBinaryMessenger* self,
                                           const gchar* channel,
                                           gpointer user_data) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  if (self->handlers == nullptr) return;  // already disposed
  auto* handler = static_cast<ChannelHandler*>(
      g_hash_table_lookup(self->handlers, channel));
  // Only a registration still carrying this user_data is removed, so a handler that something else
  // installed on the channel later stays.
  if (handler != nullptr && handler->user_data == user_data) {
    g_hash_table_remove(self->handlers, channel);
  }
}

gboolean fl_binary_messenger_send_response(
    FlBinaryMessenger* self, FlBinaryMessengerResponseHandle* handle,
    GBytes* response, GError** error) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), FALSE);
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER_RESPONSE_HANDLE(handle), FALSE);
  if (handle->responded) {
    g_set_error_literal(error, FL_BINARY_MESSENGER_ERROR,
                        FL_BINARY_MESSENGER_ERROR_ALREADY_RESPONDED,
                        "Message already responded to");
    return FALSE;
  }
  // Marked before sending so that dispose will not add a second reply. TRUE is returned even when
  // the reply is dropped because no matching link exists.
  handle->responded = TRUE;
  send_reply(self, handle->generation, handle->call_id, response);
  return TRUE;
}

void fl_binary_messenger_send_on_channel(FlBinaryMessenger* self,
                                         const gchar* channel,
                                         GBytes* message,
                                         GCancellable* cancellable,
                                         GAsyncReadyCallback callback,
                                         gpointer user_data) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  g_return_if_fail(channel != nullptr);
  // Invoke frames carry no id, so nothing can match a reply to them.
  send_frame(self, peer::FrameType::Invoke,
             peer::invoke_payload(channel, bytes_span(message)));
  if (callback == nullptr) return;
  // The callback is completed with an empty GBytes without waiting for the peer.
  g_autoptr(GTask) task = g_task_new(self, cancellable, callback, user_data);
  g_task_return_pointer(task, g_bytes_new(nullptr, 0),
                        reinterpret_cast<GDestroyNotify>(g_bytes_unref));
}

GBytes* fl_binary_messenger_send_on_channel_finish(FlBinaryMessenger* self,
                                                   GAsyncResult* result,
                                                   GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
  // Returns that empty GBytes, which the caller then owns.
  return static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), error));
}
