// flutter_linux/fl_method_response.h
//
// FlMethodResponse is the outcome of a method call: success with a result
// value, an error (code, optional message, optional details), or "not
// implemented". Response objects are immutable after construction and may be
// read from any thread once created.
#ifndef FLUTTER_LINUX_FL_METHOD_RESPONSE_H_
#define FLUTTER_LINUX_FL_METHOD_RESPONSE_H_

#include <glib-object.h>

#include "fl_value.h"

G_BEGIN_DECLS

#define FL_METHOD_RESPONSE_ERROR fl_method_response_error_quark()

typedef enum {
  FL_METHOD_RESPONSE_ERROR_FAILED,
  FL_METHOD_RESPONSE_ERROR_REMOTE_ERROR,
  FL_METHOD_RESPONSE_ERROR_NOT_IMPLEMENTED,
} FlMethodResponseError;

GQuark fl_method_response_error_quark(void) G_GNUC_CONST;

G_DECLARE_DERIVABLE_TYPE(FlMethodResponse, fl_method_response, FL,
                         METHOD_RESPONSE, GObject)

struct _FlMethodResponseClass {
  GObjectClass parent_class;
};

G_DECLARE_FINAL_TYPE(FlMethodSuccessResponse, fl_method_success_response, FL,
                     METHOD_SUCCESS_RESPONSE, FlMethodResponse)
G_DECLARE_FINAL_TYPE(FlMethodErrorResponse, fl_method_error_response, FL,
                     METHOD_ERROR_RESPONSE, FlMethodResponse)
G_DECLARE_FINAL_TYPE(FlMethodNotImplementedResponse,
                     fl_method_not_implemented_response, FL,
                     METHOD_NOT_IMPLEMENTED_RESPONSE, FlMethodResponse)

// The result of a success response (borrowed), or NULL with error set for an
// error (REMOTE_ERROR) or not-implemented (NOT_IMPLEMENTED) response.
FlValue* fl_method_response_get_result(FlMethodResponse* response,
                                       GError** error);

// result may be NULL, meaning null; a reference is added.
FlMethodSuccessResponse* fl_method_success_response_new(FlValue* result);
FlValue* fl_method_success_response_get_result(
    FlMethodSuccessResponse* response);

// code is required; message and details may be NULL.
FlMethodErrorResponse* fl_method_error_response_new(const gchar* code,
                                                    const gchar* message,
                                                    FlValue* details);
const gchar* fl_method_error_response_get_code(FlMethodErrorResponse* response);
const gchar* fl_method_error_response_get_message(
    FlMethodErrorResponse* response);
FlValue* fl_method_error_response_get_details(FlMethodErrorResponse* response);

FlMethodNotImplementedResponse* fl_method_not_implemented_response_new(void);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_METHOD_RESPONSE_H_
