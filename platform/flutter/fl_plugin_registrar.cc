// A registrar: the messenger (owned) and a weak pointer to the view, since a
// plug-in may keep its registrar longer than the window lives.
#include "flutter_linux/fl_plugin_registrar.h"

#include "platform/flutter/fl_plugin_registrar_private.h"

struct _FlPluginRegistrar {
  GObject parent_instance;
  FlView* view;  // weak; NULL once the view is finalized
  // Strong reference taken in fl_plugin_registrar_new and released in dispose.
  FlBinaryMessenger* messenger;
};

G_DEFINE_TYPE(FlPluginRegistrar, fl_plugin_registrar, G_TYPE_OBJECT)

static void fl_plugin_registrar_dispose(GObject* object) {
  // The weak pointer is removed while the view is still alive; otherwise finalizing the view later
  // would write NULL into this freed registrar. Nulling view makes a repeated dispose skip the
  // step.
  FlPluginRegistrar* self = FL_PLUGIN_REGISTRAR(object);
  if (self->view != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(self->view),
                                 reinterpret_cast<gpointer*>(&self->view));
    self->view = nullptr;
  }
  g_clear_object(&self->messenger);
  G_OBJECT_CLASS(fl_plugin_registrar_parent_class)->dispose(object);
}

static void fl_plugin_registrar_class_init(FlPluginRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_plugin_registrar_dispose;
}

static void fl_plugin_registrar_init(FlPluginRegistrar* self) { (void)self; }

FlPluginRegistrar* fl_plugin_registrar_new(FlView* view,
                                           FlBinaryMessenger* messenger) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger), nullptr);
  auto* self = FL_PLUGIN_REGISTRAR(
      g_object_new(fl_plugin_registrar_get_type(), nullptr));
  self->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  // A non-NULL view gets a weak pointer on self->view instead of a reference, so the registrar
  // does not keep the view alive.
  self->view = view;
  if (view != nullptr) {
    g_object_add_weak_pointer(G_OBJECT(view),
                              reinterpret_cast<gpointer*>(&self->view));
  }
  return self;
}

FlBinaryMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* self) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRAR(self), nullptr);
  return self->messenger;
}

// NULL for a registrar made without a view or once the view has been finalized, so callers must
// check.
FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* self) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRAR(self), nullptr);
  return self->view;
}
