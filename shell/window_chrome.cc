// shell/window_chrome.cc: custom title bar and the window channel. GTK main
// thread only, so the state below needs no lock.
#include "window_chrome.h"

#include <cmath>
#include <limits>

#include "window_chrome_zone.h"

namespace {

constexpr char kChannelName[] = "app.lumivale/window";
constexpr char kTitleBarCss[] =
    "* { min-height: 0px; padding: 0px; margin: 0px; border-width: 0px; "
    "background: none; box-shadow: none; }";

// Lives from attach until the main window's "destroy".
struct ChromeState {
  GtkWindow* window;            // not owned
  FlMethodChannel* channel;     // also held by g_window_channel
  int enabled;                  // use_chrome as given to attach
  gulong layout_handler;        // on the default GtkSettings; 0 when none
  gulong press_hook;            // emission hook on "button-press-event"
  GdkEvent* last_press;         // owned; latest single press in the window
};

ChromeState* g_chrome = nullptr;

// The channel outlives the record: after the window is gone Dart may still
// call, and gets a plain success. Kept for the process's life.
FlMethodChannel* g_window_channel = nullptr;

}  // namespace

// Zone for the given window state; empty when the chrome is off or the
// window fills the screen (Dart then draws no title bar at all).
static FlValue* window_chrome_zone_for(GdkWindowState state) {
  if (g_chrome == nullptr || !g_chrome->enabled ||
      (state & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    return fl_value_new_map();
  }
  g_autofree gchar* layout = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &layout,
               nullptr);
  return window_chrome_zone_map(
      layout, (state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
}

// Zone for the window as GTK sees it now.
static FlValue* window_chrome_zone_value() {
  if (g_chrome == nullptr) return fl_value_new_map();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(g_chrome->window));
  int state = gdk_window != nullptr ? gdk_window_get_state(gdk_window) : 0;
  state &= ~GDK_WINDOW_STATE_MAXIMIZED;
  if (gtk_window_is_maximized(g_chrome->window)) {
    state |= GDK_WINDOW_STATE_MAXIMIZED;
  }
  return window_chrome_zone_for(static_cast<GdkWindowState>(state));
}

// Tells Dart where the window buttons are; never waits for an answer.
static void window_chrome_send_zone(FlValue* zone) {
  fl_method_channel_invoke_method(g_window_channel, "zone", zone, nullptr,
                                  nullptr, nullptr);
}

// Reads a size argument; only numbers count. Truncated toward zero and kept
// within what GDK hints can hold.
static gboolean window_chrome_read_size(FlValue* value, gint* out) {
  double number;
  if (fl_value_get_type(value) == FL_VALUE_TYPE_FLOAT) {
    number = fl_value_get_float(value);
  } else if (fl_value_get_type(value) == FL_VALUE_TYPE_INT) {
    number = static_cast<double>(fl_value_get_int(value));
  } else {
    return FALSE;
  }
  if (!std::isfinite(number)) return FALSE;
  number = std::trunc(number);
  if (number < 0) number = 0;
  constexpr double kMax = std::numeric_limits<gint>::max();
  *out = static_cast<gint>(number > kMax ? kMax : number);
  return TRUE;
}

// "attach": minimum size when both dimensions came, then the zone.
static FlMethodResponse* window_chrome_attach_call(FlValue* args) {
  FlValue* min_width = nullptr;
  FlValue* min_height = nullptr;
  if (args != nullptr && fl_value_get_type(args) == FL_VALUE_TYPE_MAP) {
    min_width = fl_value_lookup_string(args, "minWidth");
    min_height = fl_value_lookup_string(args, "minHeight");
  }
  GdkGeometry geometry = {};
  if (min_width != nullptr && min_height != nullptr &&
      window_chrome_read_size(min_width, &geometry.min_width) &&
      window_chrome_read_size(min_height, &geometry.min_height)) {
    gtk_window_set_geometry_hints(g_chrome->window, nullptr, &geometry,
                                  GDK_HINT_MIN_SIZE);
  }
  g_autoptr(FlValue) zone = window_chrome_zone_value();
  return FL_METHOD_RESPONSE(fl_method_success_response_new(zone));
}

// Hands the widget that took the last left press a release of button 1: the
// window manager now owns the pointer, so the real release never reaches it
// and it would otherwise go on believing the button is down.
static void window_chrome_release_last_press() {
  GdkEvent* press = g_chrome->last_press;
  if (press == nullptr || press->button.button != 1) return;
  GtkWidget* widget = gtk_get_event_widget(press);
  if (widget == nullptr) return;

  GdkEvent* release = gdk_event_copy(press);
  release->button.type = GDK_BUTTON_RELEASE;
  release->button.send_event = TRUE;
  release->button.state |= GDK_BUTTON1_MASK;
  GdkDevice* device = gdk_event_get_device(release);
  if (device != nullptr) {
    if (release->button.window != nullptr) {
      gdk_window_get_device_position_double(release->button.window, device,
                                            &release->button.x,
                                            &release->button.y, nullptr);
    }
    gdk_device_get_position_double(device, nullptr, &release->button.x_root,
                                   &release->button.y_root);
  }
  gtk_widget_event(widget, release);
  gdk_event_free(release);
}

// "startDrag": the window manager moves the window with the pointer.
static void window_chrome_start_drag() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(g_chrome->window));
  if (gdk_window == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  gint x = 0;
  gint y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(g_chrome->window, 1, x, y,
                             gtk_get_current_event_time());
  window_chrome_release_last_press();
}

// "systemMenu": the window manager's menu where the user last right-clicked.
static void window_chrome_show_window_menu() {
  GdkWindow* main_window = gtk_widget_get_window(GTK_WIDGET(g_chrome->window));
  GdkEvent* press = g_chrome->last_press;
  if (main_window == nullptr || press == nullptr || press->button.button != 3) {
    return;
  }
  GdkEvent* event = gdk_event_copy(press);
  // The menu is placed relative to the main window, the press relative to
  // whichever child window took it.
  for (GdkWindow* current = event->button.window;
       current != nullptr && current != main_window;
       current = gdk_window_get_parent(current)) {
    gint x = 0;
    gint y = 0;
    gdk_window_get_position(current, &x, &y);
    event->button.x += x;
    event->button.y += y;
  }
  g_clear_object(&event->button.window);
  event->button.window = GDK_WINDOW(g_object_ref(main_window));
  gdk_window_show_window_menu(main_window, event);  // false: no menu; fine
  gdk_event_free(event);
}

// Called for every method call on the window channel.
static void on_method_call(FlMethodChannel* channel, FlMethodCall* call,
                           gpointer user_data) {
  (void)channel;
  (void)user_data;
  g_autoptr(FlMethodResponse) response = nullptr;
  const gchar* name = fl_method_call_get_name(call);
  if (g_chrome == nullptr) {
    // The window is gone: nothing to act on, and Dart needs no error.
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else if (g_strcmp0(name, "attach") == 0) {
    response = window_chrome_attach_call(fl_method_call_get_args(call));
  } else if (g_strcmp0(name, "line") == 0) {
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else if (g_strcmp0(name, "startDrag") == 0) {
    window_chrome_start_drag();
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else if (g_strcmp0(name, "maximize") == 0) {
    if (gtk_window_is_maximized(g_chrome->window)) {
      gtk_window_unmaximize(g_chrome->window);
    } else {
      gtk_window_maximize(g_chrome->window);
    }
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else if (g_strcmp0(name, "minimize") == 0) {
    gtk_window_iconify(g_chrome->window);
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else if (g_strcmp0(name, "close") == 0) {
    gtk_window_close(g_chrome->window);
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else if (g_strcmp0(name, "systemMenu") == 0) {
    window_chrome_show_window_menu();
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr));
  } else {
    response = FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  }
  fl_method_call_respond(call, response, nullptr);  // nobody to tell on failure
}

// Pushes the zone on every state change. GTK records the new maximized flag
// in its own handler, which runs after this one, so the state is read from
// the event: a zone sent from here must carry the state being entered.
static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event,
                                gpointer user_data) {
  (void)widget;
  (void)user_data;
  if (g_chrome != nullptr) {
    g_autoptr(FlValue) zone = window_chrome_zone_for(event->new_window_state);
    window_chrome_send_zone(zone);
  }
  return GDK_EVENT_PROPAGATE;
}

// Records single presses inside the main window: "systemMenu" and
// "startDrag" need the press that led Dart to call them. Stays installed.
static gboolean on_press_emitted(GSignalInvocationHint* hint, guint n_params,
                                 const GValue* params, gpointer user_data) {
  (void)hint;
  (void)user_data;
  if (n_params < 2 || g_chrome == nullptr) return TRUE;
  GtkWidget* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&params[1]));
  if (event == nullptr || event->type != GDK_BUTTON_PRESS) return TRUE;
  if (gtk_widget_get_toplevel(widget) != GTK_WIDGET(g_chrome->window)) {
    return TRUE;
  }
  g_clear_pointer(&g_chrome->last_press, gdk_event_free);
  g_chrome->last_press = gdk_event_copy(event);
  return TRUE;
}

static void on_layout_changed(GtkSettings* settings, GParamSpec* pspec,
                              gpointer user_data) {
  (void)settings;
  (void)pspec;
  (void)user_data;
  if (g_chrome == nullptr) return;
  g_autoptr(FlValue) zone = window_chrome_zone_value();
  window_chrome_send_zone(zone);
}

static void on_window_destroyed(GtkWidget* widget, gpointer user_data) {
  (void)widget;
  (void)user_data;
  if (g_chrome == nullptr) return;
  if (g_chrome->layout_handler != 0) {
    g_signal_handler_disconnect(gtk_settings_get_default(),
                                g_chrome->layout_handler);
  }
  g_signal_remove_emission_hook(
      g_signal_lookup("button-press-event", GTK_TYPE_WIDGET),
      g_chrome->press_hook);
  g_clear_pointer(&g_chrome->last_press, gdk_event_free);
  g_clear_pointer(&g_chrome, g_free);
}

void window_chrome_decorate(GtkWindow* window, int enabled) {
  if (!enabled) return;
  GtkWidget* title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(title_bar, -1, 0);
  g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kTitleBarCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(title_bar),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_show(title_bar);
  gtk_window_set_titlebar(window, title_bar);
}

void window_chrome_attach(GtkWindow* window, FlView* view, int enabled) {
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  FlBinaryMessenger* messenger =
      fl_engine_get_binary_messenger(fl_view_get_engine(view));
  g_clear_object(&g_window_channel);  // one window per process; defensive
  g_window_channel =
      fl_method_channel_new(messenger, kChannelName, FL_METHOD_CODEC(codec));

  g_chrome = g_new0(ChromeState, 1);
  g_chrome->window = window;
  g_chrome->channel = g_window_channel;
  g_chrome->enabled = enabled;

  fl_method_channel_set_method_call_handler(g_window_channel, on_method_call,
                                            nullptr, nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state),
                   nullptr);
  g_chrome->press_hook = g_signal_add_emission_hook(
      g_signal_lookup("button-press-event", GTK_TYPE_WIDGET), 0,
      on_press_emitted, nullptr, nullptr);
  g_chrome->layout_handler =
      g_signal_connect(gtk_settings_get_default(),
                       "notify::gtk-decoration-layout",
                       G_CALLBACK(on_layout_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
}
