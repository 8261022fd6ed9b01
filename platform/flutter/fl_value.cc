// FlValue: a tagged node with its content in standard containers. Children
// of lists and maps are held by reference, so sharing a sub-tree between two
// containers costs one reference each.
#include "flutter_linux/fl_value.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

// Only the fields matching type hold data; the rest stay at their defaults. children and keys hold
// owning references released in fl_value_unref, and for a map keys[i] pairs with children[i], the
// two vectors keeping the same length.
struct _FlValue {
  FlValueType type;
  // Starts at 1 because the creator receives the first reference.
  int ref_count = 1;
  bool bool_value = false;
  int64_t int_value = 0;
  double float_value = 0.0;
  std::string string_value;
  std::vector<uint8_t> uint8_values;
  std::vector<int32_t> int32_values;
  std::vector<int64_t> int64_values;
  std::vector<float> float32_values;
  std::vector<double> float_values;
  std::vector<FlValue*> children;  // list elements, or map values
  std::vector<FlValue*> keys;      // map keys, parallel to children

  explicit _FlValue(FlValueType t) : type(t) {}
};

FlValue* fl_value_new_null(void) { return new FlValue(FL_VALUE_TYPE_NULL); }

FlValue* fl_value_new_bool(bool value) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_BOOL);
  v->bool_value = value;
  return v;
}

FlValue* fl_value_new_int(int64_t value) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_INT);
  v->int_value = value;
  return v;
}

FlValue* fl_value_new_float(double value) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_FLOAT);
  v->float_value = value;
  return v;
}

FlValue* fl_value_new_string(const gchar* value) {
  // A null value gives an empty string rather than a strlen on null.
  return fl_value_new_string_sized(value, value == nullptr ? 0 : strlen(value));
}

// Copies exactly value_length bytes, so the text need not end in NUL and may contain NULs; a zero
// length never reads value, so it may be null.
FlValue* fl_value_new_string_sized(const gchar* value, size_t value_length) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_STRING);
  if (value_length > 0) v->string_value.assign(value, value_length);
  return v;
}

// Skipping zero length lets an empty list be built from a null pointer.
template <class T>
static void copy_elements(std::vector<T>& to, const T* from, size_t length) {
  if (length > 0) to.assign(from, from + length);
}

FlValue* fl_value_new_uint8_list(const uint8_t* value, size_t value_length) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_UINT8_LIST);
  copy_elements(v->uint8_values, value, value_length);
  return v;
}

FlValue* fl_value_new_uint8_list_from_bytes(GBytes* value) {
  gsize length = 0;
  const auto* data =
      static_cast<const uint8_t*>(g_bytes_get_data(value, &length));
  return fl_value_new_uint8_list(data, length);
}

FlValue* fl_value_new_int32_list(const int32_t* value, size_t value_length) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_INT32_LIST);
  copy_elements(v->int32_values, value, value_length);
  return v;
}

FlValue* fl_value_new_int64_list(const int64_t* value, size_t value_length) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_INT64_LIST);
  copy_elements(v->int64_values, value, value_length);
  return v;
}

FlValue* fl_value_new_float32_list(const float* value, size_t value_length) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_FLOAT32_LIST);
  copy_elements(v->float32_values, value, value_length);
  return v;
}

FlValue* fl_value_new_float_list(const double* value, size_t value_length) {
  FlValue* v = new FlValue(FL_VALUE_TYPE_FLOAT_LIST);
  copy_elements(v->float_values, value, value_length);
  return v;
}

FlValue* fl_value_new_list(void) { return new FlValue(FL_VALUE_TYPE_LIST); }

// A null vector gives an empty list; otherwise each string up to the terminating null entry is
// copied in, in order.
FlValue* fl_value_new_list_from_strv(const gchar* const* value) {
  FlValue* list = fl_value_new_list();
  for (size_t i = 0; value != nullptr && value[i] != nullptr; ++i) {
    fl_value_append_take(list, fl_value_new_string(value[i]));
  }
  return list;
}

FlValue* fl_value_new_map(void) { return new FlValue(FL_VALUE_TYPE_MAP); }

FlValue* fl_value_ref(FlValue* value) {
  g_return_val_if_fail(value != nullptr, nullptr);
  value->ref_count++;
  return value;
}

// When the last reference is dropped, every child and key is released before the node is deleted;
// a child also held elsewhere survives because its other holder still counts.
void fl_value_unref(FlValue* value) {
  g_return_if_fail(value != nullptr);
  g_return_if_fail(value->ref_count > 0);
  if (--value->ref_count > 0) return;
  for (FlValue* child : value->children) fl_value_unref(child);
  for (FlValue* key : value->keys) fl_value_unref(key);
  delete value;
}

FlValueType fl_value_get_type(FlValue* value) {
  g_return_val_if_fail(value != nullptr, FL_VALUE_TYPE_NULL);
  return value->type;
}

bool fl_value_equal(FlValue* a, FlValue* b) {
  g_return_val_if_fail(a != nullptr, false);
  g_return_val_if_fail(b != nullptr, false);
  if (a == b) return true;
  if (a->type != b->type) return false;
  switch (a->type) {
    case FL_VALUE_TYPE_NULL:
      return true;
    case FL_VALUE_TYPE_BOOL:
      return a->bool_value == b->bool_value;
    case FL_VALUE_TYPE_INT:
      return a->int_value == b->int_value;
    case FL_VALUE_TYPE_FLOAT:
      return a->float_value == b->float_value;
    case FL_VALUE_TYPE_STRING:
      return a->string_value == b->string_value;
    case FL_VALUE_TYPE_UINT8_LIST:
      return a->uint8_values == b->uint8_values;
    case FL_VALUE_TYPE_INT32_LIST:
      return a->int32_values == b->int32_values;
    case FL_VALUE_TYPE_INT64_LIST:
      return a->int64_values == b->int64_values;
    case FL_VALUE_TYPE_FLOAT32_LIST:
      return a->float32_values == b->float32_values;
    case FL_VALUE_TYPE_FLOAT_LIST:
      return a->float_values == b->float_values;
    case FL_VALUE_TYPE_LIST:
      if (a->children.size() != b->children.size()) return false;
      for (size_t i = 0; i < a->children.size(); ++i) {
        if (!fl_value_equal(a->children[i], b->children[i])) return false;
      }
      return true;
    case FL_VALUE_TYPE_MAP:
      if (a->children.size() != b->children.size()) return false;
      // Entry order does not matter: each key of a is looked up in b; with equal sizes and keys
      // kept unique by fl_value_set_take, that covers all of b.
      for (size_t i = 0; i < a->keys.size(); ++i) {
        FlValue* other = fl_value_lookup(b, a->keys[i]);
        if (other == nullptr || !fl_value_equal(a->children[i], other)) {
          return false;
        }
      }
      return true;
  }
  // Only a type outside the cases above reaches this.
  return false;
}

// Adds its own reference, so the caller keeps the one it holds; the _take variants consume the
// caller's reference instead.
void fl_value_append(FlValue* value, FlValue* child) {
  g_return_if_fail(child != nullptr);
  fl_value_append_take(value, fl_value_ref(child));
}

void fl_value_append_take(FlValue* value, FlValue* child) {
  g_return_if_fail(child != nullptr);
  if (value == nullptr || value->type != FL_VALUE_TYPE_LIST) {
    fl_value_unref(child);  // the caller gave its reference away regardless
    g_return_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_LIST);
    return;
  }
  value->children.push_back(child);
}

void fl_value_set(FlValue* value, FlValue* key, FlValue* child_value) {
  g_return_if_fail(key != nullptr && child_value != nullptr);
  fl_value_set_take(value, fl_value_ref(key), fl_value_ref(child_value));
}

// Takes ownership of both key and child_value even when it fails. An equal key already present
// keeps its original key object and position: the new key is released and only the value is
// replaced.
void fl_value_set_take(FlValue* value, FlValue* key, FlValue* child_value) {
  g_return_if_fail(key != nullptr && child_value != nullptr);
  if (value == nullptr || value->type != FL_VALUE_TYPE_MAP) {
    fl_value_unref(key);
    fl_value_unref(child_value);
    g_return_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_MAP);
    return;
  }
  // Linear scan with deep equality, so building an n-entry map costs on the order of n squared
  // comparisons.
  for (size_t i = 0; i < value->keys.size(); ++i) {
    if (fl_value_equal(value->keys[i], key)) {
      fl_value_unref(key);
      fl_value_unref(value->children[i]);
      value->children[i] = child_value;
      return;
    }
  }
  value->keys.push_back(key);
  value->children.push_back(child_value);
}

void fl_value_set_string(FlValue* value, const gchar* key,
                         FlValue* child_value) {
  g_return_if_fail(child_value != nullptr);
  // The key string is copied into a new value the map owns, and child_value gains a reference so
  // the caller keeps its own.
  fl_value_set_take(value, fl_value_new_string(key), fl_value_ref(child_value));
}

void fl_value_set_string_take(FlValue* value, const gchar* key,
                              FlValue* child_value) {
  g_return_if_fail(child_value != nullptr);
  // child_value's reference passes to the map.
  fl_value_set_take(value, fl_value_new_string(key), child_value);
}

// On a null value or a type mismatch, logs a critical warning and returns fallback rather than
// reading a field meant for another type.
#define RETURN_UNLESS_TYPE(value, t, fallback)                      \
  g_return_val_if_fail((value) != nullptr && (value)->type == (t), \
                       fallback)

bool fl_value_get_bool(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_BOOL, false);
  return value->bool_value;
}

int64_t fl_value_get_int(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_INT, 0);
  return value->int_value;
}

double fl_value_get_float(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_FLOAT, 0.0);
  return value->float_value;
}

const gchar* fl_value_get_string(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_STRING, nullptr);
  // The pointer is into the value's own storage, valid only while the value is alive.
  return value->string_value.c_str();
}

const uint8_t* fl_value_get_uint8_list(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_UINT8_LIST, nullptr);
  // For an empty list data() may be null, so check the length before reading.
  return value->uint8_values.data();
}

const int32_t* fl_value_get_int32_list(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_INT32_LIST, nullptr);
  return value->int32_values.data();
}

const int64_t* fl_value_get_int64_list(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_INT64_LIST, nullptr);
  return value->int64_values.data();
}

const float* fl_value_get_float32_list(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_FLOAT32_LIST, nullptr);
  return value->float32_values.data();
}

const double* fl_value_get_float_list(FlValue* value) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_FLOAT_LIST, nullptr);
  return value->float_values.data();
}

size_t fl_value_get_length(FlValue* value) {
  g_return_val_if_fail(value != nullptr, 0);
  // Lists count elements and maps count entries: a map with 3 key/value pairs has length 3, not 6.
  switch (value->type) {
    case FL_VALUE_TYPE_UINT8_LIST:
      return value->uint8_values.size();
    case FL_VALUE_TYPE_INT32_LIST:
      return value->int32_values.size();
    case FL_VALUE_TYPE_INT64_LIST:
      return value->int64_values.size();
    case FL_VALUE_TYPE_FLOAT32_LIST:
      return value->float32_values.size();
    case FL_VALUE_TYPE_FLOAT_LIST:
      return value->float_values.size();
    case FL_VALUE_TYPE_LIST:
    case FL_VALUE_TYPE_MAP:
      return value->children.size();
    default:
      // Null, bool, int, float and string values have no length and report 0 after the warning.
      g_critical("fl_value_get_length: value of type %d has no length",
                 value->type);
      return 0;
  }
}

FlValue* fl_value_get_list_value(FlValue* value, size_t index) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_LIST, nullptr);
  // Out-of-range indexes return nullptr with a warning instead of reading past the vector.
  g_return_val_if_fail(index < value->children.size(), nullptr);
  return value->children[index];
}

FlValue* fl_value_get_map_key(FlValue* value, size_t index) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < value->keys.size(), nullptr);
  return value->keys[index];
}

FlValue* fl_value_get_map_value(FlValue* value, size_t index) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < value->children.size(), nullptr);
  return value->children[index];
}

// Linear search by deep equality; the returned value is borrowed, with no reference added, or
// nullptr when the key is absent.
FlValue* fl_value_lookup(FlValue* value, FlValue* key) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(key != nullptr, nullptr);
  for (size_t i = 0; i < value->keys.size(); ++i) {
    if (fl_value_equal(value->keys[i], key)) return value->children[i];
  }
  return nullptr;
}

// Matches only string keys by byte comparison, so no temporary key value is allocated; an int key
// never matches.
FlValue* fl_value_lookup_string(FlValue* value, const gchar* key) {
  RETURN_UNLESS_TYPE(value, FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(key != nullptr, nullptr);
  for (size_t i = 0; i < value->keys.size(); ++i) {
    FlValue* k = value->keys[i];
    if (k->type == FL_VALUE_TYPE_STRING && k->string_value == key) {
      return value->children[i];
    }
  }
  return nullptr;
}

template <class T>
static void render_numbers(GString* out, const std::vector<T>& values,
                           const char* format) {
  // Values go in brackets, comma-separated, each through format: an int32 list of 1 and 2 renders
  // as [1, 2].
  g_string_append_c(out, '[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) g_string_append(out, ", ");
    g_string_append_printf(out, format, values[i]);
  }
  g_string_append_c(out, ']');
}

// Strings go in raw, without quotes or escaping, so the output is for display only: the string "1"
// and the int 1 both render as 1.
static void render(GString* out, FlValue* value) {
  switch (value->type) {
    case FL_VALUE_TYPE_NULL:
      g_string_append(out, "null");
      return;
    case FL_VALUE_TYPE_BOOL:
      g_string_append(out, value->bool_value ? "true" : "false");
      return;
    case FL_VALUE_TYPE_INT:
      g_string_append_printf(out, "%" PRId64, value->int_value);
      return;
    case FL_VALUE_TYPE_FLOAT:
      // %.17g prints enough significant digits to tell any two doubles apart, e.g. 0.1 prints as
      // 0.10000000000000001.
      g_string_append_printf(out, "%.17g", value->float_value);
      return;
    case FL_VALUE_TYPE_STRING:
      g_string_append_len(out, value->string_value.data(),
                          static_cast<gssize>(value->string_value.size()));
      return;
    case FL_VALUE_TYPE_UINT8_LIST:
      render_numbers(out, value->uint8_values, "%u");
      return;
    case FL_VALUE_TYPE_INT32_LIST:
      render_numbers(out, value->int32_values, "%" PRId32);
      return;
    case FL_VALUE_TYPE_INT64_LIST:
      render_numbers(out, value->int64_values, "%" PRId64);
      return;
    case FL_VALUE_TYPE_FLOAT32_LIST: {
      // float32 elements are widened to double for the varargs call, and nine significant digits
      // are enough to tell floats apart.
      std::vector<double> widened(value->float32_values.begin(),
                                  value->float32_values.end());
      render_numbers(out, widened, "%.9g");
      return;
    }
    case FL_VALUE_TYPE_FLOAT_LIST:
      render_numbers(out, value->float_values, "%.17g");
      return;
    case FL_VALUE_TYPE_LIST:
      g_string_append_c(out, '[');
      for (size_t i = 0; i < value->children.size(); ++i) {
        if (i > 0) g_string_append(out, ", ");
        render(out, value->children[i]);
      }
      g_string_append_c(out, ']');
      return;
    case FL_VALUE_TYPE_MAP:
      g_string_append_c(out, '{');
      // Maps render in stored order as key: value pairs in braces, e.g. {a: 1, b: 2}.
      for (size_t i = 0; i < value->children.size(); ++i) {
        if (i > 0) g_string_append(out, ", ");
        render(out, value->keys[i]);
        g_string_append(out, ": ");
        render(out, value->children[i]);
      }
      g_string_append_c(out, '}');
      return;
  }
}

gchar* fl_value_to_string(FlValue* value) {
  g_return_val_if_fail(value != nullptr, nullptr);
  GString* out = g_string_new(nullptr);
  render(out, value);
  // FALSE keeps the character data, which the caller must free with g_free.
  return g_string_free(out, FALSE);
}
