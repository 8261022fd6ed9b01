// bench/bare_walk.h
//
// The floors the update check's reading is measured against. The lower: a
// walk over every value of a feed with the engine's own parser (the same
// buffers, kept the same way), containers entered and keys passed, strings
// and numbers left unread; nothing less can read a feed with this parser.
#ifndef BENCH_BARE_WALK_H_
#define BENCH_BARE_WALK_H_

#include <simdjson.h>

#include "base/received_text.h"

namespace quaystep::bench {

// Walks `text`, padded as FeedDocument pads it; the parser's error if the
// text is not JSON.
simdjson::error_code bare_walk(ReceivedText& text);

// The usual meaning of a bare parse, beside it: `text` made into the
// library's value tree, every string unescaped and every number read (so
// checked as the update check must), with one parser kept for the process
// as the engine keeps its own. The parser's error if the text is not JSON.
simdjson::error_code bare_tree_parse(ReceivedText& text);

}  // namespace quaystep::bench

#endif  // BENCH_BARE_WALK_H_
