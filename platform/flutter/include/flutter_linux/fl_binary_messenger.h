// flutter_linux/fl_binary_messenger.h
//
// FlBinaryMessenger carries raw channel messages between the native side and
// the Dart side: it delivers incoming messages to the handler registered for
// their channel and sends outgoing messages. Main (GLib default context)
// thread only: handlers run there and every call must be made there.
#ifndef FLUTTER_LINUX_FL_BINARY_MESSENGER_H_
#define FLUTTER_LINUX_FL_BINARY_MESSENGER_H_

#include <gio/gio.h>
#include <glib-object.h>

G_BEGIN_DECLS

#define FL_BINARY_MESSENGER_ERROR fl_binary_messenger_error_quark()

typedef enum {
  FL_BINARY_MESSENGER_ERROR_ALREADY_RESPONDED,
} FlBinaryMessengerError;

GQuark fl_binary_messenger_error_quark(void) G_GNUC_CONST;

G_DECLARE_FINAL_TYPE(FlBinaryMessenger, fl_binary_messenger, FL,
                     BINARY_MESSENGER, GObject)

// Identifies one incoming message that expects a response; answer it once
// with fl_binary_messenger_send_response.
G_DECLARE_FINAL_TYPE(FlBinaryMessengerResponseHandle,
                     fl_binary_messenger_response_handle, FL,
                     BINARY_MESSENGER_RESPONSE_HANDLE, GObject)

// Called for each message on a channel. message may be NULL (empty);
// response_handle is borrowed: keep a reference to respond later.
typedef void (*FlBinaryMessengerMessageHandler)(
    FlBinaryMessenger* messenger, const gchar* channel, GBytes* message,
    FlBinaryMessengerResponseHandle* response_handle, gpointer user_data);

// Sets (or with a NULL handler removes) the handler of a channel. The
// previous handler's destroy_notify runs when it is replaced or removed and
// when the messenger is finalized.
void fl_binary_messenger_set_message_handler_on_channel(
    FlBinaryMessenger* messenger, const gchar* channel,
    FlBinaryMessengerMessageHandler handler, gpointer user_data,
    GDestroyNotify destroy_notify);

// Answers an incoming message; response may be NULL (empty). FALSE with
// error set when the handle was already answered.
gboolean fl_binary_messenger_send_response(
    FlBinaryMessenger* messenger,
    FlBinaryMessengerResponseHandle* response_handle, GBytes* response,
    GError** error);

// Sends a message to the Dart side. Delivery is fire and forget: the Dart
// side sends no reply, so a given callback completes with an empty response.
// Without a connected Dart side the message is dropped.
void fl_binary_messenger_send_on_channel(FlBinaryMessenger* messenger,
                                         const gchar* channel,
                                         GBytes* message,
                                         GCancellable* cancellable,
                                         GAsyncReadyCallback callback,
                                         gpointer user_data);
// The response to fl_binary_messenger_send_on_channel (may be empty).
GBytes* fl_binary_messenger_send_on_channel_finish(FlBinaryMessenger* messenger,
                                                   GAsyncResult* result,
                                                   GError** error);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_BINARY_MESSENGER_H_
