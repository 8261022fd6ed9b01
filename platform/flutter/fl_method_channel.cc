// Method channel over the messenger. The messenger's handler entry points at
// the channel without a reference (the channel removes the entry when it is
// finalized), so a channel is not kept alive by its own registration.
#include "flutter_linux/fl_method_channel.h"

#include "platform/flutter/fl_binary_messenger_private.h"
#include "platform/flutter/fl_method_channel_private.h"

// messenger and codec are references taken by fl_method_channel_new and dropped in dispose, and
// name is the channel's own copy. The three handler fields are set together and cleared together,
// and clear_handler runs handler_destroy on handler_data once.
struct _FlMethodChannel {
  GObject parent_instance;
  FlBinaryMessenger* messenger;  // owned reference
  gchar* name;
  FlMethodCodec* codec;  // owned reference
  FlMethodChannelMethodCallHandler handler;
  gpointer handler_data;
  GDestroyNotify handler_destroy;
};

G_DEFINE_TYPE(FlMethodChannel, fl_method_channel, G_TYPE_OBJECT)

static void clear_handler(FlMethodChannel* self) {
  // The destroy notify and its data are read into locals and all three fields nulled before
  // destroy runs, so code reached from destroy sees a channel with no handler.
  GDestroyNotify destroy = self->handler_destroy;
  gpointer data = self->handler_data;
  self->handler = nullptr;
  self->handler_data = nullptr;
  self->handler_destroy = nullptr;
  if (destroy != nullptr) destroy(data);
}

static void fl_method_channel_dispose(GObject* object) {
  // The messenger entry is removed before the messenger reference is dropped, since the removal
  // goes through self->messenger. A second dispose finds messenger NULL and skips it, and the
  // g_clear calls then do nothing.
  FlMethodChannel* self = FL_METHOD_CHANNEL(object);
  if (self->messenger != nullptr) {
    fl_binary_messenger_remove_handler_if(self->messenger, self->name, self);
  }
  clear_handler(self);
  g_clear_object(&self->messenger);
  g_clear_object(&self->codec);
  g_clear_pointer(&self->name, g_free);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->dispose(object);
}

static void fl_method_channel_class_init(FlMethodChannelClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_method_channel_dispose;
}

static void fl_method_channel_init(FlMethodChannel* self) { (void)self; }

FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger,
                                       const gchar* name,
                                       FlMethodCodec* codec) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  g_return_val_if_fail(FL_IS_METHOD_CODEC(codec), nullptr);
  // No message handler is on the messenger yet; messages for name reach this channel only once a
  // non-NULL handler is set.
  auto* self =
      FL_METHOD_CHANNEL(g_object_new(fl_method_channel_get_type(), nullptr));
  self->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  self->name = g_strdup(name);
  self->codec = FL_METHOD_CODEC(g_object_ref(codec));
  return self;
}

// Called by the messenger for each message on this channel's name, with the channel as
// unreferenced user_data. It decodes the call with the channel's codec, pairs it with the response
// handle in an FlMethodCall and hands that to the current handler.
static void message_cb(FlBinaryMessenger* messenger, const gchar* channel,
                       GBytes* message,
                       FlBinaryMessengerResponseHandle* handle,
                       gpointer user_data) {
  (void)messenger;
  (void)channel;
  auto* self = FL_METHOD_CHANNEL(user_data);
  g_autofree gchar* name = nullptr;
  g_autoptr(FlValue) args = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!fl_method_codec_decode_method_call(self->codec, message, &name, &args,
                                          &error)) {
    g_warning("Failed to decode method call on %s: %s", self->name,
              error->message);
    return;  // the dropped handle answers "not implemented"
  }
  if (self->handler == nullptr) return;
  // The call holds its own references to the channel, handle and args, and g_autoptr drops the
  // local one when the handler returns, so a handler that answers later must keep a reference to
  // call.
  g_autoptr(FlMethodCall) call = fl_method_call_new(name, args, self, handle);
  self->handler(self, call, self->handler_data);
}

void fl_method_channel_set_method_call_handler(
    FlMethodChannel* self, FlMethodChannelMethodCallHandler handler,
    gpointer user_data, GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(self));
  // The previous handler's destroy notify runs before the new one is stored. A non-NULL handler
  // registers message_cb with the channel as unreferenced user data and no destroy notify; a NULL
  // handler removes the messenger entry instead.
  clear_handler(self);
  self->handler = handler;
  self->handler_data = user_data;
  self->handler_destroy = destroy_notify;
  if (handler != nullptr) {
    fl_binary_messenger_set_message_handler_on_channel(
        self->messenger, self->name, message_cb, self, nullptr);
  } else {
    fl_binary_messenger_remove_handler_if(self->messenger, self->name, self);
  }
}

// A success response becomes a success envelope of its result, and an error response an error
// envelope of code, message and details. Any other response, such as not-implemented or NULL,
// leaves bytes NULL, and that NULL is sent as the reply. A failed encoding returns FALSE with
// error set and sends nothing.
gboolean fl_method_channel_respond(FlMethodChannel* self,
                                   FlBinaryMessengerResponseHandle* handle,
                                   FlMethodResponse* response,
                                   GError** error) {
  g_autoptr(GBytes) bytes = nullptr;
  if (FL_IS_METHOD_SUCCESS_RESPONSE(response)) {
    bytes = fl_method_codec_encode_success_envelope(
        self->codec,
        fl_method_success_response_get_result(
            FL_METHOD_SUCCESS_RESPONSE(response)),
        error);
    if (bytes == nullptr) return FALSE;
  } else if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
    FlMethodErrorResponse* e = FL_METHOD_ERROR_RESPONSE(response);
    bytes = fl_method_codec_encode_error_envelope(
        self->codec, fl_method_error_response_get_code(e),
        fl_method_error_response_get_message(e),
        fl_method_error_response_get_details(e), error);
    if (bytes == nullptr) return FALSE;
  }
  return fl_binary_messenger_send_response(self->messenger, handle, bytes,
                                           error);
}

void fl_method_channel_invoke_method(FlMethodChannel* self,
                                     const gchar* method, FlValue* args,
                                     GCancellable* cancellable,
                                     GAsyncReadyCallback callback,
                                     gpointer user_data) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(self));
  g_return_if_fail(method != nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) message =
      fl_method_codec_encode_method_call(self->codec, method, args, &error);
  // A task exists only when the caller gave a callback; it then reports either the encoding error
  // or the response below.
  g_autoptr(GTask) task =
      callback != nullptr ? g_task_new(self, cancellable, callback, user_data)
                          : nullptr;
  if (message == nullptr) {
    if (task != nullptr) {
      // g_steal_pointer moves error into the task and leaves the local NULL, so g_autoptr does not
      // free it a second time.
      g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    } else {
      g_warning("Failed to encode %s on %s: %s", method, self->name,
                error->message);
    }
    return;
  }
  fl_binary_messenger_send_on_channel(self->messenger, self->name, message,
                                      nullptr, nullptr, nullptr);
  if (task != nullptr) {
    // The Dart side never answers an invocation over the peer link.
    g_task_return_pointer(task, fl_method_not_implemented_response_new(),
                          g_object_unref);
  }
}

FlMethodResponse* fl_method_channel_invoke_method_finish(
    FlMethodChannel* self, GAsyncResult* result, GError** error) {
  // Accepts only a result from a task whose source object is self. The caller owns the returned
  // response; after an encoding failure it is NULL with error set.
  g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
  return FL_METHOD_RESPONSE(
      g_task_propagate_pointer(G_TASK(result), error));
}
