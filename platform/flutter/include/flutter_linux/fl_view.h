// flutter_linux/fl_view.h
//
// FlView is the GTK widget that shows the Dart user interface. It creates and
// starts its engine when realized, emits "first-frame" once the first frame
// has been drawn, and is the plug-in registry of its engine. Main thread
// only.
#ifndef FLUTTER_LINUX_FL_VIEW_H_
#define FLUTTER_LINUX_FL_VIEW_H_

#include <gtk/gtk.h>

#include "fl_dart_project.h"
#include "fl_engine.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlView, fl_view, FL, VIEW, GtkBox)

// A new floating widget for project (the view keeps a reference to it).
FlView* fl_view_new(FlDartProject* project);

// Borrowed; lives as long as the view.
FlEngine* fl_view_get_engine(FlView* view);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_VIEW_H_
