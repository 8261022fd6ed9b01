// url_launcher_plugin.h
//
// Stand-in for the "UrlLauncherPlugin" plug-in: it only keeps its registrar.
// Registration happens once, on the main thread, from the plug-in
// registrant.
#ifndef PLATFORM_PLUGINS_URL_LAUNCHER_PLUGIN_H_
#define PLATFORM_PLUGINS_URL_LAUNCHER_PLUGIN_H_

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

// Keeps a reference to registrar for the life of the process.
void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar);

G_END_DECLS

#endif  // PLATFORM_PLUGINS_URL_LAUNCHER_PLUGIN_H_
