// bench/bare_walk.h
//
// The floor the update check's reading is measured against: a walk over
// every value of a feed with the engine's own parser (the same buffers,
// kept the same way), containers entered and keys passed, strings and
// numbers left unread. Nothing less can read a feed with this parser.
#ifndef BENCH_BARE_WALK_H_
#define BENCH_BARE_WALK_H_

#include <simdjson.h>

#include "engine/received_text.h"

namespace quaystep::bench {

// Walks `text`, padded as FeedDocument pads it; the parser's error if the
// text is not JSON.
simdjson::error_code bare_walk(ReceivedText& text);

}  // namespace quaystep::bench

#endif  // BENCH_BARE_WALK_H_
