// flutter_linux/fl_standard_method_codec.h
//
// FlStandardMethodCodec encodes method calls and envelopes with the standard
// message codec: a call is the name (string) then the arguments; a success
// envelope is byte 0 then the result; an error envelope is byte 1 then code,
// message and details. Stateless; one thread at a time per instance.
#ifndef FLUTTER_LINUX_FL_STANDARD_METHOD_CODEC_H_
#define FLUTTER_LINUX_FL_STANDARD_METHOD_CODEC_H_

#include <glib-object.h>

#include "fl_method_codec.h"
#include "fl_standard_message_codec.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlStandardMethodCodec, fl_standard_method_codec, FL,
                     STANDARD_METHOD_CODEC, FlMethodCodec)

FlStandardMethodCodec* fl_standard_method_codec_new(void);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_STANDARD_METHOD_CODEC_H_
