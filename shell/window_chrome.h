// shell/window_chrome.h
//
// Custom window chrome: replaces the window manager's title bar so that Dart
// draws its own, and offers Dart the channel "app.lumivale/window" (minimum
// size, move, maximize, minimize, close, window menu) plus the "zone"
// message saying where the window buttons go. One main window per process;
// GTK main thread only.
#ifndef SHELL_WINDOW_CHROME_H_
#define SHELL_WINDOW_CHROME_H_

#include <flutter_linux/flutter_linux.h>
#include <gtk/gtk.h>

/**
 * window_chrome_decorate:
 * @window: (transfer none): the main window, not yet realized.
 * @enabled: whether the custom chrome is in use.
 *
 * When @enabled, installs an empty, zero-height title bar so that the window
 * manager's one disappears; does nothing otherwise.
 */
void window_chrome_decorate(GtkWindow* window, int enabled);

/**
 * window_chrome_attach:
 * @window: (transfer none): the main window; must outlive nothing here, the
 *   chrome state ends with its "destroy".
 * @view: (transfer none): the Flutter view whose engine carries the channel.
 * @enabled: whether the custom chrome is in use; when not, the channel still
 *   works but the zone is always empty.
 *
 * Creates the window channel and starts following presses, window state and
 * the decoration layout. Call once per process.
 */
void window_chrome_attach(GtkWindow* window, FlView* view, int enabled);

#endif  // SHELL_WINDOW_CHROME_H_
