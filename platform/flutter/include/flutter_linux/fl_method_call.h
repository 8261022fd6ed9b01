// flutter_linux/fl_method_call.h
//
// FlMethodCall is one call received on a method channel: the method name, its
// argument value and the means to answer it once. Main thread only.
#ifndef FLUTTER_LINUX_FL_METHOD_CALL_H_
#define FLUTTER_LINUX_FL_METHOD_CALL_H_

#include <glib-object.h>

#include "fl_method_response.h"
#include "fl_value.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlMethodCall, fl_method_call, FL, METHOD_CALL, GObject)

const gchar* fl_method_call_get_name(FlMethodCall* method_call);
// The arguments (borrowed); a null value when the caller sent none.
FlValue* fl_method_call_get_args(FlMethodCall* method_call);

// Each respond function answers the call; a second answer fails with
// FL_BINARY_MESSENGER_ERROR_ALREADY_RESPONDED. error may be NULL.
gboolean fl_method_call_respond(FlMethodCall* method_call,
                                FlMethodResponse* response, GError** error);
gboolean fl_method_call_respond_success(FlMethodCall* method_call,
                                        FlValue* result, GError** error);
gboolean fl_method_call_respond_error(FlMethodCall* method_call,
                                      const gchar* code, const gchar* message,
                                      FlValue* details, GError** error);
gboolean fl_method_call_respond_not_implemented(FlMethodCall* method_call,
                                                GError** error);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_METHOD_CALL_H_
