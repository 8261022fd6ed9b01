// platform/flutter/fl_engine_private.h
//
// The view's control of its engine. Main thread only.
#ifndef PLATFORM_FLUTTER_FL_ENGINE_PRIVATE_H_
#define PLATFORM_FLUTTER_FL_ENGINE_PRIVATE_H_

#include "flutter_linux/fl_engine.h"

G_BEGIN_DECLS

// The environment variable naming the Unix socket of the Dart side.
#define FL_ENGINE_DART_PEER_ENV "LUMIVALE_DART_PEER"

FlEngine* fl_engine_new(FlDartProject* project);

// Starts once: links the messenger to the Dart side named by
// LUMIVALE_DART_PEER, which receives HELLO with the project's entry-point
// arguments. Without the variable there is no Dart side and messages to it
// are dropped; a socket that cannot be reached is reported as a warning.
void fl_engine_start(FlEngine* engine);

// Tells the Dart side that the first frame is on screen.
void fl_engine_notify_first_frame(FlEngine* engine);

FlDartProject* fl_engine_get_project(FlEngine* engine);

G_END_DECLS

#endif  // PLATFORM_FLUTTER_FL_ENGINE_PRIVATE_H_
