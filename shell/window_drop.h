// shell/window_drop.h
//
// Drop reporting: makes the Flutter view a drag-and-drop destination and
// tells Dart over "app.lumivale/drop" when a drag hovers over the window,
// when it leaves, and what was dropped (web links one per line, or plain
// text). Local files are never reported. GTK main thread only.
#ifndef SHELL_WINDOW_DROP_H_
#define SHELL_WINDOW_DROP_H_

#include <flutter_linux/flutter_linux.h>

/**
 * window_drop_attach:
 * @view: (transfer none): the Flutter view; its engine carries the channel,
 *   and its toplevel window is brought to the front after a drop.
 *
 * Creates the drop channel and makes @view a drag destination. Call once.
 */
void window_drop_attach(FlView* view);

#endif  // SHELL_WINDOW_DROP_H_
