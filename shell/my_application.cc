// shell/my_application.cc: the application class, its command line and the
// main window. GTK main thread only.
#include "my_application.h"

#include <flutter_linux/flutter_linux.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "generated_plugin_registrant.h"
#include "window_chrome.h"
#include "window_drop.h"

namespace {

constexpr char kApplicationId[] = "app.lumivale";
constexpr char kWindowTitle[] = "Lumivale";
constexpr gint kDefaultWidth = 1280;
constexpr gint kDefaultHeight = 720;
// The one window manager that draws no title bar of its own over ours.
constexpr char kChromeWindowManager[] = "GNOME Shell";

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  // Arguments without the program name, for the Dart entry point; NULL until
  // the command line has been handled, then owned here.
  char** dart_args;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

// The window is shown only once Flutter has something to show in it.
static void first_frame_cb(MyApplication* self, FlView* view) {
  (void)self;
  gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Wayland compositors and GNOME Shell leave the title bar to the client;
// other X11 window managers draw their own, which we then keep.
static gboolean my_application_use_chrome(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (screen != nullptr && GDK_IS_X11_SCREEN(screen)) {
    const gchar* name = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(name, kChromeWindowManager) == 0;
  }
#else
  (void)window;
#endif
  return TRUE;
}

// Implements GApplication::activate.
static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  if (windows != nullptr) {
    gtk_window_present(GTK_WINDOW(windows->data));
    return;
  }

  GtkWindow* window =
      GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  const gboolean use_chrome = my_application_use_chrome(window);
  gtk_window_set_title(window, kWindowTitle);
  window_chrome_decorate(window, use_chrome);
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->dart_args);

  FlView* view = fl_view_new(project);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb),
                           self);
  gtk_widget_realize(GTK_WIDGET(view));

  fl_register_plugins(FL_PLUGIN_REGISTRY(view));
  window_chrome_attach(window, view, use_chrome);
  window_drop_attach(view);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Implements GApplication::local_command_line. Registration happens here so
// that a refused bus name ends the process with status 1 before any window
// exists; a second instance becomes remote and forwards to the primary.
static gboolean my_application_local_command_line(GApplication* application,
                                                  gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_strfreev(self->dart_args);  // only ever set once; harmless otherwise
  // An exec without even a program name leaves nothing to skip.
  gchar** rest = (*arguments)[0] != nullptr ? *arguments + 1 : *arguments;
  self->dart_args = g_strdupv(rest);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  g_application_activate(application);
  *exit_status = 0;
  return FALSE;
}

// Implements GObject::dispose.
static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->dart_args, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line =
      my_application_local_command_line;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* self) { (void)self; }

MyApplication* my_application_new() {
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(
      my_application_get_type(), "application-id", kApplicationId, "flags",
      G_APPLICATION_HANDLES_OPEN | G_APPLICATION_HANDLES_COMMAND_LINE,
      nullptr));
}
