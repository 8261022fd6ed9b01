// shell/window_chrome_zone.h
//
// The "zone" value of the window channel: on which side of the title bar the
// window buttons belong and which of them Dart draws, built from a GTK
// decoration layout such as "menu:minimize,maximize,close". Pure functions
// over their arguments; any thread.
#ifndef SHELL_WINDOW_CHROME_ZONE_H_
#define SHELL_WINDOW_CHROME_ZONE_H_

#include <flutter_linux/flutter_linux.h>

// Layout assumed when the desktop leaves "gtk-decoration-layout" unset.
inline constexpr char kWindowChromeDefaultLayout[] =
    ":minimize,maximize,close";

/**
 * window_chrome_edge_of:
 * @side: the buttons of one side, comma separated, or %NULL.
 *
 * Returns: (transfer full) (nullable): the edge map of that side, or %NULL
 * when it names no "close", "minimize" or "maximize" button.
 */
FlValue* window_chrome_edge_of(const gchar* side);

/**
 * window_chrome_zone_map:
 * @layout: the decoration layout; %NULL stands for the default layout.
 * @maximized: whether the window is maximized.
 *
 * Returns: (transfer full): the zone map with "leading" and "trailing"
 * (each when that side has a button) and "maximized".
 */
FlValue* window_chrome_zone_map(const gchar* layout, gboolean maximized);

#endif  // SHELL_WINDOW_CHROME_ZONE_H_
