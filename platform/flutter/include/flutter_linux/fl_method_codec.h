// flutter_linux/fl_method_codec.h
//
// FlMethodCodec is the abstract base of codecs that encode method calls and
// their responses ("envelopes") for method channels. Stateless; one thread at
// a time per instance.
#ifndef FLUTTER_LINUX_FL_METHOD_CODEC_H_
#define FLUTTER_LINUX_FL_METHOD_CODEC_H_

#include <glib-object.h>

#include "fl_method_response.h"
#include "fl_value.h"

G_BEGIN_DECLS

G_DECLARE_DERIVABLE_TYPE(FlMethodCodec, fl_method_codec, FL, METHOD_CODEC,
                         GObject)

struct _FlMethodCodecClass {
  GObjectClass parent_class;

  GBytes* (*encode_method_call)(FlMethodCodec* codec, const gchar* name,
                                FlValue* args, GError** error);
  gboolean (*decode_method_call)(FlMethodCodec* codec, GBytes* message,
                                 gchar** name, FlValue** args, GError** error);
  GBytes* (*encode_success_envelope)(FlMethodCodec* codec, FlValue* result,
                                     GError** error);
  GBytes* (*encode_error_envelope)(FlMethodCodec* codec, const gchar* code,
                                   const gchar* message, FlValue* details,
                                   GError** error);
  FlMethodResponse* (*decode_response)(FlMethodCodec* codec, GBytes* message,
                                       GError** error);
};

// args may be NULL (null). NULL with error set on failure.
GBytes* fl_method_codec_encode_method_call(FlMethodCodec* codec,
                                           const gchar* name, FlValue* args,
                                           GError** error);
// On success *name (g_free) and *args (fl_value_unref) belong to the caller.
gboolean fl_method_codec_decode_method_call(FlMethodCodec* codec,
                                            GBytes* message, gchar** name,
                                            FlValue** args, GError** error);
GBytes* fl_method_codec_encode_success_envelope(FlMethodCodec* codec,
                                                FlValue* result,
                                                GError** error);
GBytes* fl_method_codec_encode_error_envelope(FlMethodCodec* codec,
                                              const gchar* code,
                                              const gchar* message,
                                              FlValue* details, GError** error);
// An empty message decodes to a not-implemented response.
FlMethodResponse* fl_method_codec_decode_response(FlMethodCodec* codec,
                                                  GBytes* message,
                                                  GError** error);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_METHOD_CODEC_H_
