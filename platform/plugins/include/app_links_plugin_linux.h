// app_links_plugin_linux.h
//
// Stand-in for the "AppLinksPluginLinux" plug-in: it answers the application's
// "command-line" signal, so that a second launch exits with status 0, and
// hands the arguments (without the program name) to the Dart side as the
// method "commandLine" on the channel "app.lumivale/links".
// Registration happens once, on the main thread, from the plug-in
// registrant.
#ifndef PLATFORM_PLUGINS_APP_LINKS_PLUGIN_LINUX_H_
#define PLATFORM_PLUGINS_APP_LINKS_PLUGIN_LINUX_H_

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

// Keeps a reference to registrar for the life of the process.
void app_links_plugin_linux_register_with_registrar(FlPluginRegistrar* registrar);

G_END_DECLS

#endif  // PLATFORM_PLUGINS_APP_LINKS_PLUGIN_LINUX_H_
