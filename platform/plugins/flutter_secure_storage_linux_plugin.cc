// "FlutterSecureStorageLinuxPlugin" stand-in: it offers no channel of its own and only holds its
// registrar, as a registered plug-in does.
#include "flutter_secure_storage_linux_plugin.h"

static FlPluginRegistrar* g_registrar = nullptr;

void flutter_secure_storage_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  g_return_if_fail(registrar != nullptr);
  g_set_object(&g_registrar, registrar);
}
