// shell/my_application.h
//
// MyApplication is the GTK application of lumivale: unique on the user's
// session bus under "app.lumivale", it owns the arguments meant for the Dart
// entry point and builds the one main window holding the Flutter view.
// GTK main thread only.
#ifndef SHELL_MY_APPLICATION_H_
#define SHELL_MY_APPLICATION_H_

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION,
                     GtkApplication)

/**
 * my_application_new:
 *
 * Sets the program name and creates the application "app.lumivale", which
 * handles opening files and its own command line.
 *
 * Returns: a new #MyApplication; the caller owns the reference.
 */
MyApplication* my_application_new();

#endif  // SHELL_MY_APPLICATION_H_
