// platform/flutter/fl_method_channel_private.h
//
// Link between a channel and the calls it delivers. Main thread only.
#ifndef PLATFORM_FLUTTER_FL_METHOD_CHANNEL_PRIVATE_H_
#define PLATFORM_FLUTTER_FL_METHOD_CHANNEL_PRIVATE_H_

#include "flutter_linux/fl_method_call.h"
#include "flutter_linux/fl_method_channel.h"

G_BEGIN_DECLS

// Answers one incoming message of channel with response (NULL: not
// implemented), encoded with the channel's codec.
gboolean fl_method_channel_respond(FlMethodChannel* channel,
                                   FlBinaryMessengerResponseHandle* handle,
                                   FlMethodResponse* response, GError** error);

// A call takes references to channel, handle and args.
FlMethodCall* fl_method_call_new(const gchar* name, FlValue* args,
                                 FlMethodChannel* channel,
                                 FlBinaryMessengerResponseHandle* handle);

G_END_DECLS

#endif  // PLATFORM_FLUTTER_FL_METHOD_CHANNEL_PRIVATE_H_
