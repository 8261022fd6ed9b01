// The engine stand-in: no Dart VM runs here; the "Dart side" is whatever
// process listens on the socket named by LUMIVALE_DART_PEER.
#include "flutter_linux/fl_engine.h"

#include "platform/flutter/fl_binary_messenger_private.h"
#include "platform/flutter/fl_engine_private.h"

struct _FlEngine {
  GObject parent_instance;
  FlDartProject* project;        // owned reference
  FlBinaryMessenger* messenger;  // owned
  // Set on the first start and never cleared, so later starts do nothing even if that first
  // connect failed.
  gboolean started;
};

G_DEFINE_TYPE(FlEngine, fl_engine, G_TYPE_OBJECT)

static void fl_engine_dispose(GObject* object) {
  FlEngine* self = FL_ENGINE(object);
  // g_clear_object sets each pointer to NULL, so a second dispose run does no harm.
  g_clear_object(&self->messenger);
  g_clear_object(&self->project);
  G_OBJECT_CLASS(fl_engine_parent_class)->dispose(object);
}

static void fl_engine_class_init(FlEngineClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_engine_dispose;
}

static void fl_engine_init(FlEngine* self) {
  // The messenger exists from construction, before start and without a peer, so channels can be
  // made on it at any time.
  self->messenger = fl_binary_messenger_new();
}

FlEngine* fl_engine_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_ENGINE(g_object_new(fl_engine_get_type(), nullptr));
  // The project reference is taken only after g_object_new, so project is still NULL while init
  // runs.
  self->project = FL_DART_PROJECT(g_object_ref(project));
  return self;
}

void fl_engine_start(FlEngine* self) {
  g_return_if_fail(FL_IS_ENGINE(self));
  if (self->started) return;
  self->started = TRUE;
  const gchar* path = g_getenv(FL_ENGINE_DART_PEER_ENV);
  if (path == nullptr || *path == '\0') return;
  // The cast only adds const; NULL arguments reach HELLO as an empty list.
  const gchar* const* args = const_cast<const gchar* const*>(
      fl_dart_project_get_dart_entrypoint_arguments(self->project));
  g_autoptr(GError) error = nullptr;
  if (!fl_binary_messenger_connect_peer(self->messenger, path, args,
                                        &error)) {
    // A failed connect is only warned about, and because started is already set, start never tries
    // again.
    g_warning("Cannot reach the Dart side at %s: %s", path, error->message);
  }
}

void fl_engine_notify_first_frame(FlEngine* self) {
  g_return_if_fail(FL_IS_ENGINE(self));
  fl_binary_messenger_send_first_frame(self->messenger);
}

FlDartProject* fl_engine_get_project(FlEngine* self) {
  g_return_val_if_fail(FL_IS_ENGINE(self), nullptr);
  return self->project;
}

FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* self) {
  g_return_val_if_fail(FL_IS_ENGINE(self), nullptr);
  // Returned without a new reference; it stays valid as long as the engine holds it.
  return self->messenger;
}
