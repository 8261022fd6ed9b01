// shell/window_drop.cc: drag destination and the drop channel. GTK main
// thread only; the flags below need no lock.
#include "window_drop.h"

namespace {

constexpr char kChannelName[] = "app.lumivale/drop";
constexpr char kLocalFilePrefix[] = "file:";  // case-sensitive on purpose

// URI lists first, so that links are not taken as their text form.
const GtkTargetEntry kTargets[] = {
    {const_cast<gchar*>("text/uri-list"), 0, 0},
    {const_cast<gchar*>("UTF8_STRING"), 0, 1},
    {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
    {const_cast<gchar*>("text/plain"), 0, 1},
};

FlMethodChannel* g_drop_channel = nullptr;  // kept for the process's life
bool g_over = false;      // "hover" true sent, no leave since
bool g_dropping = false;  // a drop started, its data not yet here

}  // namespace

// Messages to Dart never wait for an answer.
static void window_drop_send(const gchar* method, FlValue* args) {
  fl_method_channel_invoke_method(g_drop_channel, method, args, nullptr,
                                  nullptr, nullptr);
}

static void window_drop_send_hover(gboolean over) {
  g_autoptr(FlValue) value = fl_value_new_bool(over);
  window_drop_send("hover", value);
}

static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context,
                               gint x, gint y, guint time, gpointer user_data) {
  (void)widget;
  (void)context;
  (void)x;
  (void)y;
  (void)time;
  (void)user_data;
  if (!g_over) {
    g_over = true;
    window_drop_send_hover(TRUE);
  }
  return FALSE;
}

// GTK leaves just before each drop too; by the time the loop is idle the
// drop has said whether it is one, and then it reports for itself.
static gboolean settle_leave(gpointer user_data) {
  (void)user_data;
  if (!g_dropping) window_drop_send_hover(FALSE);
  return G_SOURCE_REMOVE;
}

static void on_drag_leave(GtkWidget* widget, GdkDragContext* context,
                          guint time, gpointer user_data) {
  (void)widget;
  (void)context;
  (void)time;
  (void)user_data;
  g_over = false;
  g_idle_add(settle_leave, nullptr);
}

static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context,
                             gint x, gint y, guint time, gpointer user_data) {
  (void)widget;
  (void)context;
  (void)x;
  (void)y;
  (void)time;
  (void)user_data;
  g_dropping = true;
  return FALSE;
}

// The non-local URIs, one per line; NULL when none is left.
static gchar* window_drop_web_uris(gchar** uris) {
  GString* text = nullptr;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    if (g_str_has_prefix(*uri, kLocalFilePrefix)) continue;
    if (text == nullptr) {
      text = g_string_new(*uri);
    } else {
      g_string_append_c(text, '\n');
      g_string_append(text, *uri);
    }
  }
  return text != nullptr ? g_string_free(text, FALSE) : nullptr;
}

static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context,
                                  gint x, gint y, GtkSelectionData* data,
                                  guint info, guint time, gpointer user_data) {
  (void)context;
  (void)x;
  (void)y;
  (void)info;
  (void)time;
  (void)user_data;
  g_autofree gchar* text = nullptr;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  if (uris != nullptr) {
    text = window_drop_web_uris(uris);
  } else {
    // Text is passed on as it is: only URI lists carry local files we know.
    text = reinterpret_cast<gchar*>(gtk_selection_data_get_text(data));
  }
  g_dropping = false;

  if (text != nullptr && g_strchomp(g_strchug(text))[0] != '\0') {
    g_autoptr(FlValue) value = fl_value_new_string(text);
    window_drop_send("dropped", value);
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    if (GTK_IS_WINDOW(toplevel)) gtk_window_present(GTK_WINDOW(toplevel));
  } else {
    window_drop_send_hover(FALSE);
  }
}

void window_drop_attach(FlView* view) {
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  FlBinaryMessenger* messenger =
      fl_engine_get_binary_messenger(fl_view_get_engine(view));
  g_clear_object(&g_drop_channel);  // one view per process; defensive
  g_drop_channel =
      fl_method_channel_new(messenger, kChannelName, FL_METHOD_CODEC(codec));

  gtk_drag_dest_set(
      GTK_WIDGET(view),
      static_cast<GtkDestDefaults>(GTK_DEST_DEFAULT_MOTION |
                                   GTK_DEST_DEFAULT_DROP),
      kTargets, G_N_ELEMENTS(kTargets),
      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(on_drag_data_received), nullptr);
}
