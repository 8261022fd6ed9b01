// flutter_linux/fl_method_channel.h
//
// FlMethodChannel is a named channel for method calls in both directions,
// encoded with a method codec over a binary messenger. Main thread only.
// While a handler is set the channel keeps itself registered on the
// messenger; finalizing the channel removes it.
#ifndef FLUTTER_LINUX_FL_METHOD_CHANNEL_H_
#define FLUTTER_LINUX_FL_METHOD_CHANNEL_H_

#include <gio/gio.h>
#include <glib-object.h>

#include "fl_binary_messenger.h"
#include "fl_method_call.h"
#include "fl_method_codec.h"
#include "fl_method_response.h"
#include "fl_value.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlMethodChannel, fl_method_channel, FL, METHOD_CHANNEL,
                     GObject)

// method_call is borrowed: reference it to answer after returning. A call
// left unanswered is answered "not implemented" when its last reference goes.
typedef void (*FlMethodChannelMethodCallHandler)(FlMethodChannel* channel,
                                                 FlMethodCall* method_call,
                                                 gpointer user_data);

// The channel keeps references to messenger and codec.
FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger,
                                       const gchar* name,
                                       FlMethodCodec* codec);

void fl_method_channel_set_method_call_handler(
    FlMethodChannel* channel, FlMethodChannelMethodCallHandler handler,
    gpointer user_data, GDestroyNotify destroy_notify);

// Sends a call to the Dart side; args may be NULL. The Dart side does not
// answer, so a given callback completes with a not-implemented response.
void fl_method_channel_invoke_method(FlMethodChannel* channel,
                                     const gchar* method, FlValue* args,
                                     GCancellable* cancellable,
                                     GAsyncReadyCallback callback,
                                     gpointer user_data);
FlMethodResponse* fl_method_channel_invoke_method_finish(
    FlMethodChannel* channel, GAsyncResult* result, GError** error);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_METHOD_CHANNEL_H_
