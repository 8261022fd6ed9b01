// shell/generated_plugin_registrant.h
//
// Registers the Flutter plug-ins linked into lumivale. GTK main thread only.
#ifndef SHELL_GENERATED_PLUGIN_REGISTRANT_H_
#define SHELL_GENERATED_PLUGIN_REGISTRANT_H_

#include <flutter_linux/flutter_linux.h>

/**
 * fl_register_plugins:
 * @registry: (transfer none): the registry, in practice the Flutter view.
 *
 * Registers each plug-in under its registrar name, in a fixed order.
 */
void fl_register_plugins(FlPluginRegistry* registry);

#endif  // SHELL_GENERATED_PLUGIN_REGISTRANT_H_
