// "FileSelectorPlugin" stand-in: it offers no channel of its own and only holds its
// registrar, as a registered plug-in does.
#include "file_selector_plugin.h"

static FlPluginRegistrar* g_registrar = nullptr;

void file_selector_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  g_return_if_fail(registrar != nullptr);
  g_set_object(&g_registrar, registrar);
}
