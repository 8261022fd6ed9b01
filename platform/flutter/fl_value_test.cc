/*
 * Exercises the FlValue API through GoogleTest: each test builds values with the fl_value_new_*
 * constructors, puts some of them into lists or maps, and reads them back through getters,
 * lookups, equality and string rendering. Values are held in g_autoptr, so each is unreferenced
 * when its scope ends, which lets a leak checker catch reference counts that containers get wrong.
 * One test manages references by hand to check that a reference taken from a container outlives
 * the container.
 */
#include "flutter_linux/fl_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quaystep {
namespace {

TEST(FlValue, ScalarsKeepTypeAndContent) {
  g_autoptr(FlValue) null_value = fl_value_new_null();
  g_autoptr(FlValue) yes = fl_value_new_bool(true);
  // INT64_MIN checks that the full signed 64-bit range survives without truncation.
  g_autoptr(FlValue) big = fl_value_new_int(INT64_MIN);
  g_autoptr(FlValue) real = fl_value_new_float(-2.5);
  g_autoptr(FlValue) text = fl_value_new_string("h\xc3\xa9llo");
  // Only the first 3 bytes are taken, "abc" of "abcdef", and the getter returns them terminated,
  // as the STREQ below requires.
  g_autoptr(FlValue) sized = fl_value_new_string_sized("abcdef", 3);
  EXPECT_EQ(fl_value_get_type(null_value), FL_VALUE_TYPE_NULL);
  EXPECT_TRUE(fl_value_get_bool(yes));
  EXPECT_EQ(fl_value_get_int(big), INT64_MIN);
  EXPECT_EQ(fl_value_get_float(real), -2.5);
  EXPECT_STREQ(fl_value_get_string(text), "h\xc3\xa9llo");
  EXPECT_STREQ(fl_value_get_string(sized), "abc");
}

TEST(FlValue, TypedListsCopyTheirElements) {
  uint8_t bytes[] = {1, 2, 255};
  int32_t i32[] = {INT32_MIN, 0, INT32_MAX};
  int64_t i64[] = {INT64_MIN, INT64_MAX};
  float f32[] = {1.5f};
  double f64[] = {0.25, -0.0};
  g_autoptr(FlValue) u8 = fl_value_new_uint8_list(bytes, 3);
  // The check below still expects 1, so the constructor must not keep a pointer to the caller's
  // array.
  bytes[0] = 9;  // the value holds its own copy
  g_autoptr(FlValue) l32 = fl_value_new_int32_list(i32, 3);
  g_autoptr(FlValue) l64 = fl_value_new_int64_list(i64, 2);
  g_autoptr(FlValue) lf32 = fl_value_new_float32_list(f32, 1);
  g_autoptr(FlValue) lf64 = fl_value_new_float_list(f64, 2);
  // The list is built from the three bytes of a GBytes; 'z' is the last of "xyz".
  g_autoptr(GBytes) gbytes = g_bytes_new("xyz", 3);
  g_autoptr(FlValue) from_bytes = fl_value_new_uint8_list_from_bytes(gbytes);
  // An empty list may be built from a null pointer when the length is 0.
  g_autoptr(FlValue) empty = fl_value_new_uint8_list(nullptr, 0);

  EXPECT_EQ(fl_value_get_length(u8), 3u);
  EXPECT_EQ(fl_value_get_uint8_list(u8)[0], 1);
  EXPECT_EQ(fl_value_get_int32_list(l32)[0], INT32_MIN);
  EXPECT_EQ(fl_value_get_int64_list(l64)[1], INT64_MAX);
  EXPECT_EQ(fl_value_get_float32_list(lf32)[0], 1.5f);
  EXPECT_EQ(fl_value_get_float_list(lf64)[0], 0.25);
  EXPECT_EQ(fl_value_get_type(lf32), FL_VALUE_TYPE_FLOAT32_LIST);
  EXPECT_EQ(fl_value_get_length(from_bytes), 3u);
  EXPECT_EQ(fl_value_get_uint8_list(from_bytes)[2], 'z');
  EXPECT_EQ(fl_value_get_length(empty), 0u);
}

TEST(FlValue, ContainersTakeOrShareReferences) {
  g_autoptr(FlValue) child = fl_value_new_string("shared");
  g_autoptr(FlValue) list = fl_value_new_list();
  // fl_value_append adds a reference, so child is owned by the g_autoptr and the list at once; the
  // _take variants below consume the caller's reference, so their freshly made values need no
  // unref.
  fl_value_append(list, child);  // list adds its own reference
  fl_value_append_take(list, fl_value_new_int(7));
  g_autoptr(FlValue) map = fl_value_new_map();
  fl_value_set_string(map, "a", child);
  fl_value_set_string_take(map, "b", fl_value_new_bool(false));
  // A map key need not be a string: here int 1 maps to a null value.
  fl_value_set_take(map, fl_value_new_int(1), fl_value_new_null());

  EXPECT_EQ(fl_value_get_length(list), 2u);
  // Pointer comparison: the list holds the same object, not a copy.
  EXPECT_EQ(fl_value_get_list_value(list, 0), child);
  EXPECT_EQ(fl_value_get_length(map), 3u);
  EXPECT_EQ(fl_value_lookup_string(map, "a"), child);
  EXPECT_EQ(fl_value_lookup_string(map, "missing"), nullptr);
  // A separately created int 1 finds the entry, so lookup compares keys by value, not by identity.
  g_autoptr(FlValue) key = fl_value_new_int(1);
  EXPECT_EQ(fl_value_get_type(fl_value_lookup(map, key)), FL_VALUE_TYPE_NULL);
  // A string lookup does not match a non-string key of equal rendering.
  EXPECT_EQ(fl_value_lookup_string(map, "1"), nullptr);
}

TEST(FlValue, SettingAnExistingKeyReplacesInPlace) {
  g_autoptr(FlValue) map = fl_value_new_map();
  fl_value_set_string_take(map, "first", fl_value_new_int(1));
  fl_value_set_string_take(map, "second", fl_value_new_int(2));
  // Setting "first" again keeps it at index 0 and the length at 2 instead of appending a third
  // entry.
  fl_value_set_string_take(map, "first", fl_value_new_int(3));
  ASSERT_EQ(fl_value_get_length(map), 2u);
  EXPECT_STREQ(fl_value_get_string(fl_value_get_map_key(map, 0)), "first");
  EXPECT_EQ(fl_value_get_int(fl_value_get_map_value(map, 0)), 3);
}

TEST(FlValue, RefKeepsAValueAliveAfterItsContainerGoes) {
  // Raw pointers rather than g_autoptr make the order of unrefs explicit: the list first, then the
  // extra reference.
  FlValue* list = fl_value_new_list();
  fl_value_append_take(list, fl_value_new_string("kept"));
  // The element is borrowed from the list; fl_value_ref gives the test its own reference.
  FlValue* kept = fl_value_ref(fl_value_get_list_value(list, 0));
  fl_value_unref(list);
  EXPECT_STREQ(fl_value_get_string(kept), "kept");
  fl_value_unref(kept);  // ASan reports a leak or double free here if wrong
}

TEST(FlValue, EqualityIsDeepAndMapsAreUnordered) {
  auto make_map = [](bool reversed) {
    FlValue* map = fl_value_new_map();
    const char* keys[] = {"x", "y"};
    for (int i = 0; i < 2; ++i) {
      // With reversed true, k runs 1 then 0, so "y" is inserted before "x"; both maps hold x to 0
      // and y to 1 in different orders.
      int k = reversed ? 1 - i : i;
      fl_value_set_string_take(map, keys[k], fl_value_new_int(k));
    }
    return map;
  };
  g_autoptr(FlValue) a = make_map(false);
  g_autoptr(FlValue) b = make_map(true);
  // Equal despite insertion order, so map equality does not depend on entry order.
  EXPECT_TRUE(fl_value_equal(a, b));
  fl_value_set_string_take(b, "y", fl_value_new_int(5));
  EXPECT_FALSE(fl_value_equal(a, b));

  g_autoptr(FlValue) one = fl_value_new_int(1);
  g_autoptr(FlValue) one_float = fl_value_new_float(1.0);
  // Int 1 and float 1.0 differ because the type is part of equality.
  EXPECT_FALSE(fl_value_equal(one, one_float));
  int32_t e1[] = {1, 2};
  int32_t e2[] = {1, 3};
  g_autoptr(FlValue) l1 = fl_value_new_int32_list(e1, 2);
  g_autoptr(FlValue) l2 = fl_value_new_int32_list(e2, 2);
  // Typed lists compare element by element; the second elements, 2 and 3, differ.
  EXPECT_FALSE(fl_value_equal(l1, l2));
}

TEST(FlValue, ListFromStrvAndRendering) {
  // The strv ends at the nullptr, giving two elements; "file name" stays one element despite its
  // space.
  const gchar* argv[] = {"--flag", "file name", nullptr};
  g_autoptr(FlValue) list = fl_value_new_list_from_strv(argv);
  ASSERT_EQ(fl_value_get_length(list), 2u);
  EXPECT_STREQ(fl_value_get_string(fl_value_get_list_value(list, 1)),
               "file name");
  g_autoptr(FlValue) map = fl_value_new_map();
  fl_value_set_string(map, "args", list);
  fl_value_set_string_take(map, "ok", fl_value_new_bool(true));
  g_autofree gchar* text = fl_value_to_string(map);
  // Strings render without quotes, and map entries appear in insertion order.
  EXPECT_STREQ(text, "{args: [--flag, file name], ok: true}");
}

}  // namespace
}  // namespace quaystep
