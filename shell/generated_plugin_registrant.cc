// shell/generated_plugin_registrant.cc: one registrar per plug-in, in the
// order the plug-ins expect to be registered.
#include "generated_plugin_registrant.h"

#include <app_links_plugin_linux.h>
#include <file_selector_plugin.h>
#include <flutter_secure_storage_linux_plugin.h>
#include <flutter_timezone_plugin.h>
#include <url_launcher_plugin.h>

// Each of the five steps fetches a registrar from the registry under the plug-in's name and passes
// it to that plug-in's register function. The reference each fetch returns is held by a g_autoptr
// variable, so it is dropped when the function returns, not after each step.
void fl_register_plugins(FlPluginRegistry* registry) {
  g_autoptr(FlPluginRegistrar) app_links_registrar =
      fl_plugin_registry_get_registrar_for_plugin(registry,
                                                  "AppLinksPluginLinux");
  // Each register call finishes before the next registrar is fetched, so the plug-ins register
  // strictly in the order written here.
  app_links_plugin_linux_register_with_registrar(app_links_registrar);
  g_autoptr(FlPluginRegistrar) file_selector_registrar =
      fl_plugin_registry_get_registrar_for_plugin(registry,
                                                  "FileSelectorPlugin");
  file_selector_plugin_register_with_registrar(file_selector_registrar);
  g_autoptr(FlPluginRegistrar) secure_storage_registrar =
      fl_plugin_registry_get_registrar_for_plugin(
          registry, "FlutterSecureStorageLinuxPlugin");
  flutter_secure_storage_linux_plugin_register_with_registrar(
      secure_storage_registrar);
  g_autoptr(FlPluginRegistrar) timezone_registrar =
      fl_plugin_registry_get_registrar_for_plugin(registry,
                                                  "FlutterTimezonePlugin");
  flutter_timezone_plugin_register_with_registrar(timezone_registrar);
  g_autoptr(FlPluginRegistrar) url_launcher_registrar =
      fl_plugin_registry_get_registrar_for_plugin(registry,
                                                  "UrlLauncherPlugin");
  url_launcher_plugin_register_with_registrar(url_launcher_registrar);
  // g_autoptr releases in reverse order of declaration: the fifth first.
}
