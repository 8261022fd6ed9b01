// platform/flutter/fl_binary_messenger_private.h
//
// What the engine (and tests) need of the messenger beyond the public
// interface: creating it and linking it to the process that plays the Dart
// side. Main thread only, like the messenger itself.
#ifndef PLATFORM_FLUTTER_FL_BINARY_MESSENGER_PRIVATE_H_
#define PLATFORM_FLUTTER_FL_BINARY_MESSENGER_PRIVATE_H_

#include "flutter_linux/fl_binary_messenger.h"

G_BEGIN_DECLS

FlBinaryMessenger* fl_binary_messenger_new(void);

// Takes over fd, a connected stream socket, watches it on the thread-default
// main context and sends HELLO with args (NULL: none) as the first frame. A
// link already present is closed first. On failure fd is closed.
gboolean fl_binary_messenger_attach_peer(FlBinaryMessenger* messenger, int fd,
                                         const gchar* const* args,
                                         GError** error);

// Connects to the Unix stream socket at path, then as attach_peer.
gboolean fl_binary_messenger_connect_peer(FlBinaryMessenger* messenger,
                                          const gchar* path,
                                          const gchar* const* args,
                                          GError** error);

gboolean fl_binary_messenger_has_peer(FlBinaryMessenger* messenger);

// Sends FIRST_FRAME when a peer is linked.
void fl_binary_messenger_send_first_frame(FlBinaryMessenger* messenger);

// Removes the handler of channel only while it still has this user_data, so
// that a finalized channel does not remove a newer channel's handler.
void fl_binary_messenger_remove_handler_if(FlBinaryMessenger* messenger,
                                           const gchar* channel,
                                           gpointer user_data);

G_END_DECLS

#endif  // PLATFORM_FLUTTER_FL_BINARY_MESSENGER_PRIVATE_H_
