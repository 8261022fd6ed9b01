// flutter_linux/fl_plugin_registrar.h
//
// FlPluginRegistrar is what a plug-in receives at registration: the
// messenger for its channels and the view it belongs to. A plug-in may keep a
// reference for as long as it lives. Main thread only.
#ifndef FLUTTER_LINUX_FL_PLUGIN_REGISTRAR_H_
#define FLUTTER_LINUX_FL_PLUGIN_REGISTRAR_H_

#include <glib-object.h>

#include "fl_binary_messenger.h"

G_BEGIN_DECLS

typedef struct _FlView FlView;

G_DECLARE_FINAL_TYPE(FlPluginRegistrar, fl_plugin_registrar, FL,
                     PLUGIN_REGISTRAR, GObject)

// Borrowed; lives as long as the registrar.
FlBinaryMessenger* fl_plugin_registrar_get_messenger(
    FlPluginRegistrar* registrar);
// Borrowed; NULL for a registrar without a view or after the view is gone.
FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* registrar);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_PLUGIN_REGISTRAR_H_
