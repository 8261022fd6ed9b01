// A drag source for GUI tests: a small undecorated window at a given place
// whose whole area starts a drag offering either a URI list or plain text.
//   drag_source X Y --uris URI...      offers "text/uri-list"
//   drag_source X Y --text TEXT        offers UTF8_STRING and text/plain
// Prints "ready" once the window is on screen, "end" when a drag ends.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

gchar** g_uris = nullptr;      // not owned: points into argv
const gchar* g_text = nullptr;  // not owned

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data,
                      guint, guint, gpointer) {
  if (g_uris != nullptr) {
    gtk_selection_data_set_uris(data, g_uris);
  } else {
    gtk_selection_data_set_text(data, g_text, -1);
  }
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("end\n");
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  return GDK_EVENT_PROPAGATE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gtk_init(&argc, &argv);
  if (argc < 5) {
    std::fprintf(stderr, "usage: drag_source X Y --uris URI... | --text T\n");
    return 2;
  }
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  if (std::strcmp(argv[3], "--uris") == 0) {
    g_uris = argv + 4;  // argv ends with NULL
    gtk_target_list_add_uri_targets(targets, 0);
  } else {
    g_text = argv[4];
    gtk_target_list_add_text_targets(targets, 0);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "lumivale drag source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY |
                                                 GDK_ACTION_LINK));
  gtk_drag_source_set_target_list(area, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get),
                   nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
