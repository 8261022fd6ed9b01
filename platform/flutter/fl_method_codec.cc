// Base of the method codecs: forwards every operation to the subclass.
#include "flutter_linux/fl_method_codec.h"

// class_init sets no virtual slots, so each wrapper below relies on the concrete codec having
// filled the slot it calls.
G_DEFINE_TYPE(FlMethodCodec, fl_method_codec, G_TYPE_OBJECT)

static void fl_method_codec_class_init(FlMethodCodecClass* klass) {
  (void)klass;
}

static void fl_method_codec_init(FlMethodCodec* self) { (void)self; }

// args may be NULL and is passed to the subclass unchanged.
GBytes* fl_method_codec_encode_method_call(FlMethodCodec* self,
                                           const gchar* name, FlValue* args,
                                           GError** error) {
  // Each wrapper returns NULL or FALSE with a critical warning when self is not a codec.
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  return FL_METHOD_CODEC_GET_CLASS(self)->encode_method_call(self, name, args,
                                                             error);
}

// name and args must be non-NULL out pointers; the subclass fills them and reports failure through
// its return value and error.
gboolean fl_method_codec_decode_method_call(FlMethodCodec* self,
                                            GBytes* message, gchar** name,
                                            FlValue** args, GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), FALSE);
  g_return_val_if_fail(message != nullptr && name != nullptr && args != nullptr,
                       FALSE);
  return FL_METHOD_CODEC_GET_CLASS(self)->decode_method_call(self, message,
                                                             name, args, error);
}

// result may be NULL; the tests show the standard codec writing it as a null value.
GBytes* fl_method_codec_encode_success_envelope(FlMethodCodec* self,
                                                FlValue* result,
                                                GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  return FL_METHOD_CODEC_GET_CLASS(self)->encode_success_envelope(self, result,
                                                                  error);
}

// Only code is checked; message and details may be NULL.
GBytes* fl_method_codec_encode_error_envelope(FlMethodCodec* self,
                                              const gchar* code,
                                              const gchar* message,
                                              FlValue* details,
                                              GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  g_return_val_if_fail(code != nullptr, nullptr);
  return FL_METHOD_CODEC_GET_CLASS(self)->encode_error_envelope(
      self, code, message, details, error);
}

FlMethodResponse* fl_method_codec_decode_response(FlMethodCodec* self,
                                                  GBytes* message,
                                                  GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(self), nullptr);
  g_return_val_if_fail(message != nullptr, nullptr);
  // A zero-length reply becomes a not-implemented response here, without calling the subclass and
  // without setting error, so subclasses only ever decode non-empty replies.
  if (g_bytes_get_size(message) == 0) {
    return FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  }
  return FL_METHOD_CODEC_GET_CLASS(self)->decode_response(self, message,
                                                          error);
}
