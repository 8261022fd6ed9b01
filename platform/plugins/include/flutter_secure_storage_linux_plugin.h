// flutter_secure_storage_linux_plugin.h
//
// Stand-in for the "FlutterSecureStorageLinuxPlugin" plug-in: it only keeps its registrar.
// Registration happens once, on the main thread, from the plug-in
// registrant.
#ifndef PLATFORM_PLUGINS_FLUTTER_SECURE_STORAGE_LINUX_PLUGIN_H_
#define PLATFORM_PLUGINS_FLUTTER_SECURE_STORAGE_LINUX_PLUGIN_H_

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

// Keeps a reference to registrar for the life of the process.
void flutter_secure_storage_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar);

G_END_DECLS

#endif  // PLATFORM_PLUGINS_FLUTTER_SECURE_STORAGE_LINUX_PLUGIN_H_
