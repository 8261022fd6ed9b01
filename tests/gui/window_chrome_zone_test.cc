// Zone maps for the decoration layouts desktops use, and the odd ones.
#include "window_chrome_zone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quaystep {
namespace {

using Buttons = std::optional<std::vector<std::string>>;

// Each row pairs a layout string with the button lists expected on each edge; an edge with no
// recognised button is missing from the map, never present with an empty list.
struct ZoneCase {
  const char* layout;  // nullptr: the setting is unset
  Buttons leading;     // nullopt: no "leading" key
  Buttons trailing;    // nullopt: no "trailing" key
};

// The rows show the parsing rules: text before the first colon feeds the leading edge and the next
// segment the trailing one, "close:minimize:maximize" gets no trailing edge, names must match
// exactly so "Close" and names with spaces are dropped, unknown names such as menu, icon, appmenu
// and spacer and empty entries are skipped, duplicates stay in order, and a layout with no colon
// is all leading.
const ZoneCase kZoneCases[] = {
    {nullptr, std::nullopt, {{"minimize", "maximize", "close"}}},
    {":minimize,maximize,close", std::nullopt,
     {{"minimize", "maximize", "close"}}},
    {"menu:minimize,maximize,close", std::nullopt,
     {{"minimize", "maximize", "close"}}},
    {"close,minimize,maximize:", {{"close", "minimize", "maximize"}},
     std::nullopt},
    {"menu:close", std::nullopt, {{"close"}}},
    {"icon:", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
    {":", std::nullopt, std::nullopt},
    {"close", {{"close"}}, std::nullopt},
    {"minimize,close,close", {{"minimize", "close", "close"}}, std::nullopt},
    {" close:maximize", std::nullopt, {{"maximize"}}},
    {"Close,minimize :maximize", std::nullopt, {{"maximize"}}},
    {"close:minimize:maximize", {{"close"}}, std::nullopt},
    {"appmenu,close:spacer,,maximize,", {{"close"}}, {{"maximize"}}},
};

// Keys come back in insertion order, so comparing this vector checks order as well as presence.
std::vector<std::string> keys_of(FlValue* map) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < fl_value_get_length(map); ++i) {
    keys.emplace_back(fl_value_get_string(fl_value_get_map_key(map, i)));
  }
  return keys;
}

// Besides the fixed key order, the width is 40 per button minus 5, so one button gives 35 and
// three give 115.
void expect_edge(FlValue* edge, const std::vector<std::string>& buttons) {
  ASSERT_NE(edge, nullptr);
  ASSERT_EQ(fl_value_get_type(edge), FL_VALUE_TYPE_MAP);
  EXPECT_EQ(keys_of(edge), (std::vector<std::string>{
                               "width", "field", "buttons", "grammar",
                               "buttonSize"}));
  FlValue* width = fl_value_lookup_string(edge, "width");
  ASSERT_EQ(fl_value_get_type(width), FL_VALUE_TYPE_FLOAT);
  EXPECT_DOUBLE_EQ(fl_value_get_float(width), 40.0 * buttons.size() - 5.0);
  EXPECT_DOUBLE_EQ(fl_value_get_float(fl_value_lookup_string(edge, "field")),
                   11.0);
  EXPECT_DOUBLE_EQ(
      fl_value_get_float(fl_value_lookup_string(edge, "buttonSize")), 24.0);
  EXPECT_STREQ(fl_value_get_string(fl_value_lookup_string(edge, "grammar")),
               "circle");
  FlValue* list = fl_value_lookup_string(edge, "buttons");
  ASSERT_EQ(fl_value_get_type(list), FL_VALUE_TYPE_LIST);
  std::vector<std::string> names;
  for (size_t i = 0; i < fl_value_get_length(list); ++i) {
    names.emplace_back(fl_value_get_string(fl_value_get_list_value(list, i)));
  }
  // Button names must appear in layout order, duplicates included.
  EXPECT_EQ(names, buttons);
}

TEST(WindowChromeZone, FollowsTheDecorationLayout) {
  for (const ZoneCase& c : kZoneCases) {
    SCOPED_TRACE(c.layout != nullptr ? std::string("\"") + c.layout + "\""
                                     : std::string("unset"));
    // Only the "maximized" flag may depend on this; the edges are expected to be the same both
    // ways.
    for (const bool maximized : {false, true}) {
      g_autoptr(FlValue) zone = window_chrome_zone_map(c.layout, maximized);
      ASSERT_EQ(fl_value_get_type(zone), FL_VALUE_TYPE_MAP);
      std::vector<std::string> expected_keys;
      if (c.leading) expected_keys.emplace_back("leading");
      if (c.trailing) expected_keys.emplace_back("trailing");
      // "maximized" is always present and always last, after whichever edges exist.
      expected_keys.emplace_back("maximized");
      EXPECT_EQ(keys_of(zone), expected_keys);
      if (c.leading) expect_edge(fl_value_lookup_string(zone, "leading"), *c.leading);
      if (c.trailing) {
        expect_edge(fl_value_lookup_string(zone, "trailing"), *c.trailing);
      }
      FlValue* flag = fl_value_lookup_string(zone, "maximized");
      ASSERT_EQ(fl_value_get_type(flag), FL_VALUE_TYPE_BOOL);
      EXPECT_EQ(fl_value_get_bool(flag), maximized);
    }
  }
}

TEST(WindowChromeZone, EdgeWidthGrowsByFortyPerButton) {
  const struct {
    const char* side;
    double width;
  } cases[] = {{"close", 35}, {"close,close", 75}, {"close,close,close", 115},
               {"close,close,close,close", 155}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    // Takes one side's comma list, without any colon, and builds just that edge.
    g_autoptr(FlValue) edge = window_chrome_edge_of(c.side);
    ASSERT_NE(edge, nullptr);
    EXPECT_DOUBLE_EQ(fl_value_get_float(fl_value_lookup_string(edge, "width")),
                     c.width);
  }
  // Null, empty, or a side holding only unrecognised names yields no edge at all, matching the
  // absent edges in the table above.
  EXPECT_EQ(window_chrome_edge_of(nullptr), nullptr);
  EXPECT_EQ(window_chrome_edge_of(""), nullptr);
  EXPECT_EQ(window_chrome_edge_of("menu,icon"), nullptr);
}

}  // namespace
}  // namespace quaystep
