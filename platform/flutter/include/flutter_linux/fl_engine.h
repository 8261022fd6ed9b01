// flutter_linux/fl_engine.h
//
// FlEngine runs the Dart code of one project and owns the binary messenger
// through which platform channels reach it. A view creates and starts its
// engine. Main thread only.
#ifndef FLUTTER_LINUX_FL_ENGINE_H_
#define FLUTTER_LINUX_FL_ENGINE_H_

#include <glib-object.h>

#include "fl_binary_messenger.h"
#include "fl_dart_project.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlEngine, fl_engine, FL, ENGINE, GObject)

// Borrowed; lives as long as the engine.
FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* engine);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_ENGINE_H_
