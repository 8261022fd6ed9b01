// shell/window_chrome_zone.cc: decoration layout to zone map.
#include "window_chrome_zone.h"

#include <cstring>

namespace {

// Geometry of Dart's round title-bar buttons, in logical pixels.
constexpr double kButtonPitch = 40.0;  // 24 button + 16 gap
constexpr double kEdgeInset = 5.0;     // no gap after the last button
constexpr double kField = 11.0;
constexpr double kButtonSize = 24.0;
constexpr char kGrammar[] = "circle";

bool window_chrome_is_button(const gchar* piece) {
  return g_strcmp0(piece, "close") == 0 || g_strcmp0(piece, "minimize") == 0 ||
         g_strcmp0(piece, "maximize") == 0;
}

}  // namespace

FlValue* window_chrome_edge_of(const gchar* side) {
  if (side == nullptr || side[0] == '\0') return nullptr;
  g_auto(GStrv) pieces = g_strsplit(side, ",", -1);
  g_autoptr(FlValue) buttons = fl_value_new_list();
  for (gchar** piece = pieces; *piece != nullptr; ++piece) {
    // Exact names only: "menu", "icon", " close" and the like are not ours.
    if (window_chrome_is_button(*piece)) {
      fl_value_append_take(buttons, fl_value_new_string(*piece));
    }
  }
  const size_t count = fl_value_get_length(buttons);
  if (count == 0) return nullptr;

  FlValue* edge = fl_value_new_map();
  fl_value_set_string_take(
      edge, "width",
      fl_value_new_float(kButtonPitch * static_cast<double>(count) -
                         kEdgeInset));
  fl_value_set_string_take(edge, "field", fl_value_new_float(kField));
  fl_value_set_string_take(edge, "buttons", fl_value_ref(buttons));
  fl_value_set_string_take(edge, "grammar", fl_value_new_string(kGrammar));
  fl_value_set_string_take(edge, "buttonSize",
                           fl_value_new_float(kButtonSize));
  return edge;
}

FlValue* window_chrome_zone_map(const gchar* layout, gboolean maximized) {
  g_autofree gchar* copy =
      g_strdup(layout != nullptr ? layout : kWindowChromeDefaultLayout);
  // Leading buttons before the first ':', trailing ones after it; further
  // ':' stay inside the trailing text, where no button name can hold them.
  gchar* trailing = strchr(copy, ':');
  if (trailing != nullptr) *trailing++ = '\0';

  FlValue* zone = fl_value_new_map();
  FlValue* leading_edge = window_chrome_edge_of(copy);
  if (leading_edge != nullptr) {
    fl_value_set_string_take(zone, "leading", leading_edge);
  }
  FlValue* trailing_edge = window_chrome_edge_of(trailing);
  if (trailing_edge != nullptr) {
    fl_value_set_string_take(zone, "trailing", trailing_edge);
  }
  fl_value_set_string_take(zone, "maximized", fl_value_new_bool(maximized));
  return zone;
}
