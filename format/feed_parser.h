// format/feed_parser.h
//
// The JSON parser that reads release feeds. One parser is kept for the
// process and lent to whoever finds it free; a reader that finds it busy
// gets one of its own. A fresh parser's buffers cost a page fault per 4 KiB
// it touches, on every read, and where faults are dear (a virtual machine
// whose host takes back free memory: about 11-15 us each) the index of a
// feed of several MiB costs more than reading it. So the kept parser keeps
// the capacity of the largest text it read (at most a feed at the text
// limit), and a large text's index is asked for in huge pages where the
// system grants them on request. Of the capacity only what a read touches
// is resident: about 4 bytes per JSON token, and the unescaped texts that
// had escapes.
//
// Every use of the JSON library runs under an ExitGuard (base/exit_gate.h):
// a FeedParser holds one from before it takes a parser until after it gives
// it back, so that whatever is made with the parser (documents, values,
// their texts) is covered while the parser is held. Like the kept parser's
// lock, the guard stays with the thread that took it. The kept parser is
// never destroyed: the process may end from a worker while another thread
// reads a feed.
#ifndef FORMAT_FEED_PARSER_H_
#define FORMAT_FEED_PARSER_H_

#include <cstddef>
#include <memory>
#include <mutex>

#include <simdjson.h>

#include "base/exit_gate.h"

namespace quaystep {

class FeedParser {
 public:
  FeedParser();  // the kept parser when free
  FeedParser(const FeedParser&) = delete;
  FeedParser& operator=(const FeedParser&) = delete;

  // The parser, with room for a text of `length` bytes; the parser's error
  // when the memory cannot be had.
  simdjson::error_code prepare(std::size_t length);
  simdjson::ondemand::parser& get() { return local_ ? *local_ : kept(); }

 private:
  static simdjson::ondemand::parser& kept();

  ExitGuard guard_;  // first: taken before the parser, given up after it
  std::unique_lock<std::mutex> lock_;                 // of the kept parser
  std::unique_ptr<simdjson::ondemand::parser> local_;  // when the kept one is busy
};

}  // namespace quaystep

#endif  // FORMAT_FEED_PARSER_H_
