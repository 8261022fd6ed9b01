// flutter_linux/fl_standard_message_codec.h
//
// FlStandardMessageCodec is the standard binary message codec: one type byte
// per value, sizes in a compact form (below 254 in one byte, then 254 and a
// little-endian u16, or 255 and a little-endian u32), numbers little-endian,
// typed-list elements aligned to their size from the start of the message.
// Stateless; one thread at a time per instance.
#ifndef FLUTTER_LINUX_FL_STANDARD_MESSAGE_CODEC_H_
#define FLUTTER_LINUX_FL_STANDARD_MESSAGE_CODEC_H_

#include <glib-object.h>

#include "fl_message_codec.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlStandardMessageCodec, fl_standard_message_codec, FL,
                     STANDARD_MESSAGE_CODEC, FlMessageCodec)

FlStandardMessageCodec* fl_standard_message_codec_new(void);

// Appends the compact form of size to buffer.
void fl_standard_message_codec_write_size(FlStandardMessageCodec* codec,
                                          GByteArray* buffer, uint32_t size);
// Reads a compact size at *offset and advances it; FALSE with error set when
// the buffer ends first (offset unchanged then).
gboolean fl_standard_message_codec_read_size(FlStandardMessageCodec* codec,
                                             GBytes* buffer, size_t* offset,
                                             uint32_t* value, GError** error);
// Appends one value (NULL means null). Alignment padding is computed from
// the start of buffer, so buffer must hold the whole message so far.
gboolean fl_standard_message_codec_write_value(FlStandardMessageCodec* codec,
                                               GByteArray* buffer,
                                               FlValue* value, GError** error);
// Reads one value at *offset and advances it; NULL with error set on bad or
// truncated input.
FlValue* fl_standard_message_codec_read_value(FlStandardMessageCodec* codec,
                                              GBytes* buffer, size_t* offset,
                                              GError** error);

G_END_DECLS

#endif  // FLUTTER_LINUX_FL_STANDARD_MESSAGE_CODEC_H_
