// platform/flutter/fl_plugin_registrar_private.h
//
// Making registrars (the view does; tests make them without a view).
#ifndef PLATFORM_FLUTTER_FL_PLUGIN_REGISTRAR_PRIVATE_H_
#define PLATFORM_FLUTTER_FL_PLUGIN_REGISTRAR_PRIVATE_H_

#include "flutter_linux/fl_plugin_registrar.h"

G_BEGIN_DECLS

// view may be NULL; it is watched, not owned. messenger is referenced.
FlPluginRegistrar* fl_plugin_registrar_new(FlView* view,
                                           FlBinaryMessenger* messenger);

G_END_DECLS

#endif  // PLATFORM_FLUTTER_FL_PLUGIN_REGISTRAR_PRIVATE_H_
