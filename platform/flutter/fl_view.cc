// The view stand-in. It has no renderer: its "frame" is a placeholder naming
// the application and the Dart entry-point arguments. Like a real engine,
// it produces its first frame once it is realized, whether or not its
// window is mapped yet, because the shell shows the window only after
// "first-frame".
#include "flutter_linux/fl_view.h"

#include "flutter_linux/fl_plugin_registry.h"
#include "platform/flutter/fl_engine_private.h"
#include "platform/flutter/fl_plugin_registrar_private.h"

struct _FlView {
  GtkBox parent_instance;
  FlEngine* engine;  // owned
  GtkWidget* area;   // the drawing child, owned by the box
  gboolean first_frame_done;
  guint first_frame_source;  // idle id; 0 when none is pending
};

enum { SIGNAL_FIRST_FRAME, LAST_SIGNAL };
static guint fl_view_signals[LAST_SIGNAL];

static void fl_view_plugin_registry_iface_init(
    FlPluginRegistryInterface* iface);

G_DEFINE_TYPE_WITH_CODE(
    FlView, fl_view, GTK_TYPE_BOX,
    G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(),
                          fl_view_plugin_registry_iface_init))

static FlPluginRegistrar* get_registrar_for_plugin(FlPluginRegistry* registry,
                                                   const gchar* name) {
  (void)name;
  FlView* self = FL_VIEW(registry);
  return fl_plugin_registrar_new(
      self, fl_engine_get_binary_messenger(self->engine));
}

static void fl_view_plugin_registry_iface_init(
    FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = get_registrar_for_plugin;
}

// The title of the toplevel window when there is one, else the program's
// application name.
static const gchar* application_name(FlView* self) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(self));
  if (GTK_IS_WINDOW(toplevel)) {
    const gchar* title = gtk_window_get_title(GTK_WINDOW(toplevel));
    if (title != nullptr) return title;
  }
  const gchar* name = g_get_application_name();
  return name != nullptr ? name : "";
}

static void paint(FlView* self, cairo_t* cr, int width, int height) {
  cairo_set_source_rgb(cr, 0.12, 0.13, 0.16);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);

  GString* text = g_string_new("<span font_family='sans'>");
  g_autofree gchar* name = g_markup_escape_text(application_name(self), -1);
  g_string_append_printf(text, "<span size='xx-large' weight='bold'>%s</span>\n",
                         name);
  g_string_append(text, "Dart entry-point arguments:");
  gchar** args = fl_dart_project_get_dart_entrypoint_arguments(
      fl_engine_get_project(self->engine));
  if (args == nullptr || args[0] == nullptr) {
    g_string_append(text, " (none)");
  }
  for (size_t i = 0; args != nullptr && args[i] != nullptr; ++i) {
    g_autofree gchar* arg = g_markup_escape_text(args[i], -1);
    g_string_append_printf(text, "\n  %s", arg);
  }
  g_string_append(text, "</span>");
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_markup(layout, text->str, -1);
  cairo_set_source_rgb(cr, 0.92, 0.93, 0.95);
  cairo_move_to(cr, 24, 24);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  g_string_free(text, TRUE);
}

// Called once the first frame exists: listeners (the shell shows its window)
// come before the Dart side hears of it, so that a peer that waits for
// FIRST_FRAME finds the window shown.
static void first_frame_drawn(FlView* self) {
  if (self->first_frame_done) return;
  self->first_frame_done = TRUE;
  g_signal_emit(self, fl_view_signals[SIGNAL_FIRST_FRAME], 0);
  fl_engine_notify_first_frame(self->engine);
}

static gboolean render_first_frame_cb(gpointer user_data) {
  FlView* self = FL_VIEW(user_data);
  self->first_frame_source = 0;
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(self), &allocation);
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, MAX(allocation.width, 1), MAX(allocation.height, 1));
  cairo_t* cr = cairo_create(surface);
  paint(self, cr, MAX(allocation.width, 1), MAX(allocation.height, 1));
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  first_frame_drawn(self);
  return G_SOURCE_REMOVE;
}

static gboolean area_draw_cb(GtkWidget* area, cairo_t* cr, gpointer user_data) {
  FlView* self = FL_VIEW(user_data);
  paint(self, cr, gtk_widget_get_allocated_width(area),
        gtk_widget_get_allocated_height(area));
  first_frame_drawn(self);
  return FALSE;
}

static void fl_view_realize(GtkWidget* widget) {
  FlView* self = FL_VIEW(widget);
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  fl_engine_start(self->engine);
  if (!self->first_frame_done && self->first_frame_source == 0) {
    self->first_frame_source = g_idle_add(render_first_frame_cb, self);
  }
}

static void fl_view_dispose(GObject* object) {
  FlView* self = FL_VIEW(object);
  if (self->first_frame_source != 0) {
    g_source_remove(self->first_frame_source);
    self->first_frame_source = 0;
  }
  g_clear_object(&self->engine);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = fl_view_realize;
  fl_view_signals[SIGNAL_FIRST_FRAME] =
      g_signal_new("first-frame", fl_view_get_type(), G_SIGNAL_RUN_LAST, 0,
                   nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void fl_view_init(FlView* self) {
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
  self->area = gtk_drawing_area_new();
  // Presses must reach a widget inside the view: the window chrome watches
  // them to start moves and open the window menu.
  gtk_widget_add_events(self->area, GDK_BUTTON_PRESS_MASK |
                                        GDK_BUTTON_RELEASE_MASK |
                                        GDK_POINTER_MOTION_MASK |
                                        GDK_SCROLL_MASK);
  g_signal_connect(self->area, "draw", G_CALLBACK(area_draw_cb), self);
  gtk_widget_show(self->area);
  gtk_box_pack_start(GTK_BOX(self), self->area, TRUE, TRUE, 0);
}

FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->engine = fl_engine_new(project);
  return self;
}

FlEngine* fl_view_get_engine(FlView* self) {
  g_return_val_if_fail(FL_IS_VIEW(self), nullptr);
  return self->engine;
}
