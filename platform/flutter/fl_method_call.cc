// A received method call. It holds the response handle, so dropping the last
// reference to an unanswered call answers it "not implemented" (see the
// messenger).
#include "flutter_linux/fl_method_call.h"

#include "platform/flutter/fl_method_channel_private.h"

struct _FlMethodCall {
  GObject parent_instance;
  gchar* name;
  FlValue* args;
  FlMethodChannel* channel;
  // The handle stands for the received message, and answering goes through it.
  FlBinaryMessengerResponseHandle* handle;
};

G_DEFINE_TYPE(FlMethodCall, fl_method_call, G_TYPE_OBJECT)

static void fl_method_call_dispose(GObject* object) {
  FlMethodCall* self = FL_METHOD_CALL(object);
  g_clear_pointer(&self->name, g_free);
  g_clear_pointer(&self->args, fl_value_unref);
  // Clearing sets each field to NULL, so dispose can run more than once; the handle is released
  // while the channel reference is still held.
  g_clear_object(&self->handle);
  g_clear_object(&self->channel);
  G_OBJECT_CLASS(fl_method_call_parent_class)->dispose(object);
}

static void fl_method_call_class_init(FlMethodCallClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_method_call_dispose;
}

static void fl_method_call_init(FlMethodCall* self) { (void)self; }

FlMethodCall* fl_method_call_new(const gchar* name, FlValue* args,
                                 FlMethodChannel* channel,
                                 FlBinaryMessengerResponseHandle* handle) {
  auto* self =
      FL_METHOD_CALL(g_object_new(fl_method_call_get_type(), nullptr));
  self->name = g_strdup(name);
  // NULL arguments are stored as an FlValue null, so get_args on a valid call never returns NULL.
  self->args = args != nullptr ? fl_value_ref(args) : fl_value_new_null();
  // Both channel and handle must be valid objects; the call takes a reference to each.
  self->channel = FL_METHOD_CHANNEL(g_object_ref(channel));
  self->handle = FL_BINARY_MESSENGER_RESPONSE_HANDLE(g_object_ref(handle));
  return self;
}

const gchar* fl_method_call_get_name(FlMethodCall* self) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), nullptr);
  return self->name;
}

FlValue* fl_method_call_get_args(FlMethodCall* self) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), nullptr);
  // Returned without a new reference; the value is owned by the call.
  return self->args;
}

gboolean fl_method_call_respond(FlMethodCall* self, FlMethodResponse* response,
                                GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), FALSE);
  g_return_val_if_fail(FL_IS_METHOD_RESPONSE(response), FALSE);
  // Answering goes through the channel with this call's handle; as the tests show, a second answer
  // fails with ALREADY_RESPONDED, and an answer for a replaced link is not sent.
  return fl_method_channel_respond(self->channel, self->handle, response,
                                   error);
}

gboolean fl_method_call_respond_success(FlMethodCall* self, FlValue* result,
                                        GError** error) {
  g_autoptr(FlMethodResponse) response =
      FL_METHOD_RESPONSE(fl_method_success_response_new(result));
  return fl_method_call_respond(self, response, error);
}

gboolean fl_method_call_respond_error(FlMethodCall* self, const gchar* code,
                                      const gchar* message, FlValue* details,
                                      GError** error) {
  g_autoptr(FlMethodResponse) response = FL_METHOD_RESPONSE(
      fl_method_error_response_new(code, message, details));
  return fl_method_call_respond(self, response, error);
}

gboolean fl_method_call_respond_not_implemented(FlMethodCall* self,
                                                GError** error) {
  g_autoptr(FlMethodResponse) response =
      FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  return fl_method_call_respond(self, response, error);
}
