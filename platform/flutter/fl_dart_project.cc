// The Dart project: the installed bundle's paths and the entry-point
// arguments, which the engine sends to the Dart side when it starts.
#include "flutter_linux/fl_dart_project.h"

// The two paths are filled in at init from the executable's directory; the entry-point arguments
// are a copy owned here.
struct _FlDartProject {
  GObject parent_instance;
  gchar* aot_library_path;
  gchar* assets_path;
  gchar** dart_entrypoint_args;  // NULL until set
};

G_DEFINE_TYPE(FlDartProject, fl_dart_project, G_TYPE_OBJECT)

// The directory of the running executable; the bundle sits beside it.
static gchar* executable_dir() {
  g_autoptr(GError) error = nullptr;
  // /proc/self/exe is Linux's link to the running binary; if it cannot be read, "." is used
  // instead, which is relative to the working directory and not to the executable.
  g_autofree gchar* exe = g_file_read_link("/proc/self/exe", &error);
  if (exe == nullptr) return g_strdup(".");
  return g_path_get_dirname(exe);
}

static void fl_dart_project_finalize(GObject* object) {
  FlDartProject* self = FL_DART_PROJECT(object);
  g_clear_pointer(&self->aot_library_path, g_free);
  g_clear_pointer(&self->assets_path, g_free);
  g_clear_pointer(&self->dart_entrypoint_args, g_strfreev);
  G_OBJECT_CLASS(fl_dart_project_parent_class)->finalize(object);
}

static void fl_dart_project_class_init(FlDartProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_dart_project_finalize;
}

static void fl_dart_project_init(FlDartProject* self) {
  g_autofree gchar* dir = executable_dir();
  // For example, an executable at /opt/app/app gives /opt/app/lib/libapp.so and
  // /opt/app/data/flutter_assets.
  self->aot_library_path = g_build_filename(dir, "lib", "libapp.so", nullptr);
  self->assets_path = g_build_filename(dir, "data", "flutter_assets", nullptr);
}

FlDartProject* fl_dart_project_new(void) {
  return FL_DART_PROJECT(g_object_new(fl_dart_project_get_type(), nullptr));
}

void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* self,
                                                   char** argv) {
  g_return_if_fail(FL_IS_DART_PROJECT(self));
  // The previous copy is freed first; g_strdupv of NULL gives NULL, so passing NULL clears the
  // arguments.
  g_clear_pointer(&self->dart_entrypoint_args, g_strfreev);
  self->dart_entrypoint_args = g_strdupv(argv);
}

gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* self) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(self), nullptr);
  // Returns the stored array itself, not a copy: the caller must not free it, and it becomes
  // invalid on the next set or at finalize.
  return self->dart_entrypoint_args;
}

const gchar* fl_dart_project_get_aot_library_path(FlDartProject* self) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(self), nullptr);
  return self->aot_library_path;
}

const gchar* fl_dart_project_get_assets_path(FlDartProject* self) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(self), nullptr);
  return self->assets_path;
}
