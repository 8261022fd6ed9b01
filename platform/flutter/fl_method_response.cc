// Method responses: three immutable final classes under one abstract base.
#include "flutter_linux/fl_method_response.h"

// Error domain for the failures that fl_method_response_get_result reports.
G_DEFINE_QUARK(fl_method_response_error_quark, fl_method_response_error)

G_DEFINE_TYPE(FlMethodResponse, fl_method_response, G_TYPE_OBJECT)

static void fl_method_response_class_init(FlMethodResponseClass* klass) {
  (void)klass;
}

static void fl_method_response_init(FlMethodResponse* self) { (void)self; }

// Holds one value, set once in the constructor and released in finalize.
struct _FlMethodSuccessResponse {
  FlMethodResponse parent_instance;
  FlValue* result;  // owned; never NULL
};

G_DEFINE_TYPE(FlMethodSuccessResponse, fl_method_success_response,
              fl_method_response_get_type())

static void fl_method_success_response_finalize(GObject* object) {
  FlMethodSuccessResponse* self = FL_METHOD_SUCCESS_RESPONSE(object);
  g_clear_pointer(&self->result, fl_value_unref);
  G_OBJECT_CLASS(fl_method_success_response_parent_class)->finalize(object);
}

static void fl_method_success_response_class_init(
    FlMethodSuccessResponseClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_method_success_response_finalize;
}

static void fl_method_success_response_init(FlMethodSuccessResponse* self) {
  (void)self;
}

FlMethodSuccessResponse* fl_method_success_response_new(FlValue* result) {
  auto* self = FL_METHOD_SUCCESS_RESPONSE(
      g_object_new(fl_method_success_response_get_type(), nullptr));
  // A NULL result becomes a new null value, which is why result is never NULL; a non-NULL result
  // gets an added reference, so the caller keeps its own.
  self->result =
      result != nullptr ? fl_value_ref(result) : fl_value_new_null();
  return self;
}

// Returns a borrowed pointer that stays valid while the response lives.
FlValue* fl_method_success_response_get_result(
    FlMethodSuccessResponse* self) {
  g_return_val_if_fail(FL_IS_METHOD_SUCCESS_RESPONSE(self), nullptr);
  return self->result;
}

// code is always set, because the constructor refuses NULL, and it is the response's own copy.
struct _FlMethodErrorResponse {
  FlMethodResponse parent_instance;
  gchar* code;
  gchar* message;    // may be NULL
  FlValue* details;  // owned; never NULL
};

G_DEFINE_TYPE(FlMethodErrorResponse, fl_method_error_response,
              fl_method_response_get_type())

static void fl_method_error_response_finalize(GObject* object) {
  FlMethodErrorResponse* self = FL_METHOD_ERROR_RESPONSE(object);
  g_clear_pointer(&self->code, g_free);
  g_clear_pointer(&self->message, g_free);
  g_clear_pointer(&self->details, fl_value_unref);
  G_OBJECT_CLASS(fl_method_error_response_parent_class)->finalize(object);
}

static void fl_method_error_response_class_init(
    FlMethodErrorResponseClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_method_error_response_finalize;
}

static void fl_method_error_response_init(FlMethodErrorResponse* self) {
  (void)self;
}

FlMethodErrorResponse* fl_method_error_response_new(const gchar* code,
                                                    const gchar* message,
                                                    FlValue* details) {
  // A NULL code returns NULL with a critical warning and creates nothing.
  g_return_val_if_fail(code != nullptr, nullptr);
  auto* self = FL_METHOD_ERROR_RESPONSE(
      g_object_new(fl_method_error_response_get_type(), nullptr));
  self->code = g_strdup(code);
  // g_strdup keeps a NULL message as NULL, so message stays optional; details follow the same
  // NULL-to-null-value rule as success results.
  self->message = g_strdup(message);
  self->details =
      details != nullptr ? fl_value_ref(details) : fl_value_new_null();
  return self;
}

// The getters return borrowed data owned by the response.
const gchar* fl_method_error_response_get_code(FlMethodErrorResponse* self) {
  g_return_val_if_fail(FL_IS_METHOD_ERROR_RESPONSE(self), nullptr);
  return self->code;
}

const gchar* fl_method_error_response_get_message(
    FlMethodErrorResponse* self) {
  g_return_val_if_fail(FL_IS_METHOD_ERROR_RESPONSE(self), nullptr);
  return self->message;
}

FlValue* fl_method_error_response_get_details(FlMethodErrorResponse* self) {
  g_return_val_if_fail(FL_IS_METHOD_ERROR_RESPONSE(self), nullptr);
  return self->details;
}

// Carries no data; the type alone marks a method the other side does not handle.
struct _FlMethodNotImplementedResponse {
  FlMethodResponse parent_instance;
};

G_DEFINE_TYPE(FlMethodNotImplementedResponse,
              fl_method_not_implemented_response,
              fl_method_response_get_type())

static void fl_method_not_implemented_response_class_init(
    FlMethodNotImplementedResponseClass* klass) {
  (void)klass;
}

static void fl_method_not_implemented_response_init(
    FlMethodNotImplementedResponse* self) {
  (void)self;
}

FlMethodNotImplementedResponse* fl_method_not_implemented_response_new(void) {
  return FL_METHOD_NOT_IMPLEMENTED_RESPONSE(
      g_object_new(fl_method_not_implemented_response_get_type(), nullptr));
}

// Turns any response into a result or an error. A success gives its stored, borrowed result. An
// error sets REMOTE_ERROR with code and message in the text: code E and message m give "Remote
// code E: m", and a NULL message gives "Remote code E: ", with details left out. Every other
// subclass sets NOT_IMPLEMENTED, and both failures return NULL.
FlValue* fl_method_response_get_result(FlMethodResponse* self,
                                       GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_RESPONSE(self), nullptr);
  if (FL_IS_METHOD_SUCCESS_RESPONSE(self)) {
    return FL_METHOD_SUCCESS_RESPONSE(self)->result;
  }
  if (FL_IS_METHOD_ERROR_RESPONSE(self)) {
    FlMethodErrorResponse* e = FL_METHOD_ERROR_RESPONSE(self);
    // error may be NULL; then only the NULL return reports the failure.
    g_set_error(error, FL_METHOD_RESPONSE_ERROR,
                FL_METHOD_RESPONSE_ERROR_REMOTE_ERROR, "Remote code %s: %s",
                e->code, e->message != nullptr ? e->message : "");
    return nullptr;
  }
  g_set_error(error, FL_METHOD_RESPONSE_ERROR,
              FL_METHOD_RESPONSE_ERROR_NOT_IMPLEMENTED,
              "Method not implemented");
  return nullptr;
}
