// "AppLinksPluginLinux" stand-in. With G_APPLICATION_HANDLES_COMMAND_LINE an
// application must answer "command-line" or GLib warns and the launch
// exits with status 1; a second launch forwards its command line here, so
// this handler is what lets it exit with 0 and reach the Dart side.
#include "app_links_plugin_linux.h"

namespace {

constexpr char kChannelName[] = "app.lumivale/links";
constexpr char kCommandLineMethod[] = "commandLine";

struct AppLinksPlugin {
  FlPluginRegistrar* registrar;  // owned reference
  FlMethodChannel* channel;      // owned
  GApplication* application;     // weak: NULL without one or once it is gone
  gulong command_line_handler;
};

// One per process; a new registration replaces the previous one.
AppLinksPlugin* g_plugin = nullptr;

void app_links_plugin_free(AppLinksPlugin* plugin) {
  if (plugin->application != nullptr) {
    g_signal_handler_disconnect(plugin->application,
                                plugin->command_line_handler);
    g_object_remove_weak_pointer(
        G_OBJECT(plugin->application),
        reinterpret_cast<gpointer*>(&plugin->application));
  }
  g_object_unref(plugin->channel);
  g_object_unref(plugin->registrar);
  g_free(plugin);
}

gint command_line_cb(GApplication* application,
                     GApplicationCommandLine* command_line,
                     gpointer user_data) {
  (void)application;
  auto* plugin = static_cast<AppLinksPlugin*>(user_data);
  gint argc = 0;
  g_auto(GStrv) argv =
      g_application_command_line_get_arguments(command_line, &argc);
  g_autoptr(FlValue) args = fl_value_new_list();
  for (gint i = 1; i < argc; ++i) {
    fl_value_append_take(args, fl_value_new_string(argv[i]));
  }
  fl_method_channel_invoke_method(plugin->channel, kCommandLineMethod, args,
                                  nullptr, nullptr, nullptr);
  return 0;
}

}  // namespace

void app_links_plugin_linux_register_with_registrar(
    FlPluginRegistrar* registrar) {
  g_return_if_fail(registrar != nullptr);
  g_clear_pointer(&g_plugin, app_links_plugin_free);
  auto* plugin = g_new0(AppLinksPlugin, 1);
  plugin->registrar = FL_PLUGIN_REGISTRAR(g_object_ref(registrar));
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  plugin->channel =
      fl_method_channel_new(fl_plugin_registrar_get_messenger(registrar),
                            kChannelName, FL_METHOD_CODEC(codec));
  GApplication* application = g_application_get_default();
  if (application != nullptr) {
    plugin->application = application;
    g_object_add_weak_pointer(G_OBJECT(application),
                              reinterpret_cast<gpointer*>(&plugin->application));
    plugin->command_line_handler = g_signal_connect(
        application, "command-line", G_CALLBACK(command_line_cb), plugin);
  }
  g_plugin = plugin;
}
