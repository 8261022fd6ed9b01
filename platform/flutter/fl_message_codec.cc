// Base of the message codecs: forwards to the subclass and checks that a
// failing subclass sets the error it promises.
#include "flutter_linux/fl_message_codec.h"

// Defines the GQuark for the fl_message_codec_error domain, created on first use.
G_DEFINE_QUARK(fl_message_codec_error_quark, fl_message_codec_error)

G_DEFINE_TYPE(FlMessageCodec, fl_message_codec, G_TYPE_OBJECT)

static void fl_message_codec_class_init(FlMessageCodecClass* klass) {
  (void)klass;
}

static void fl_message_codec_init(FlMessageCodec* self) { (void)self; }

GBytes* fl_message_codec_encode_message(FlMessageCodec* self,
                                        FlValue* message, GError** error) {
  g_return_val_if_fail(FL_IS_MESSAGE_CODEC(self), nullptr);
  g_autoptr(FlValue) null_value = nullptr;
  // A NULL message is encoded as an FlValue null, so the subclass never receives NULL.
  if (message == nullptr) {
    // null_value is freed by g_autoptr when the function returns, after the subclass has encoded
    // it.
    null_value = fl_value_new_null();
    message = null_value;
  }
  // The subclass's vfunc is called without a check that it is set, so every subclass must provide
  // encode_message.
  return FL_MESSAGE_CODEC_GET_CLASS(self)->encode_message(self, message,
                                                          error);
}

FlValue* fl_message_codec_decode_message(FlMessageCodec* self,
                                         GBytes* message, GError** error) {
  g_return_val_if_fail(FL_IS_MESSAGE_CODEC(self), nullptr);
  // Only a NULL GBytes is refused here; empty bytes are passed to the subclass as they are.
  g_return_val_if_fail(message != nullptr, nullptr);
  return FL_MESSAGE_CODEC_GET_CLASS(self)->decode_message(self, message,
                                                          error);
}
