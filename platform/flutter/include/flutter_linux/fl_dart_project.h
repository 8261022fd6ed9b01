// flutter_linux/fl_dart_project.h
//
// FlDartProject describes the Dart code a view runs: where its compiled code
// and assets are (beside the executable) and the arguments of its entry
// point. Main thread only.
#ifndef FLUTTER_LINUX_FL_DART_PROJECT_H_
#define FLUTTER_LINUX_FL_DART_PROJECT_H_

#include <glib-object.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlDartProject, fl_dart_project, FL, DART_PROJECT, GObject)

FlDartProject* fl_dart_project_new(void);

// Copies the NULL-terminated vector (NULL clears the arguments).
void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project,
                                                   char** argv);
// Borrowed; NULL when no arguments were set.
gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* project);

// Paths of the installed bundle, derived from the executable's directory.
const gchar* fl_dart_project_get_aot_library_path(FlDartProject* project);
const gchar* fl_dart_project_get_assets_path(FlDartProject* project);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_DART_PROJECT_H_
