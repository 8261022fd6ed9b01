/*
 * Measures the least work a parse can do. visit_all steps through every value of an on-demand
 * document in order, entering objects and arrays recursively. It only checks strings, numbers,
 * booleans and nulls, without decoding them. bare_walk pads the received text and iterates it in
 * place with the engine's FeedParser. bare_tree_parse builds the library's full value tree from
 * the same padded buffer for comparison.
 */
#include "bench/bare_walk.h"

#include "format/feed_parser.h"

namespace quaystep::bench {
namespace {

namespace od = simdjson::ondemand;

simdjson::error_code visit_all(od::value value) {
  od::json_type type;
  if (const auto code = value.type().get(type)) return code;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (const auto code = value.get_object().get(object)) return code;
      for (auto field : object) {
        if (const auto code = field.error()) return code;
        if (const auto code = visit_all(field.value_unsafe().value())) return code;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array array;
      if (const auto code = value.get_array().get(array)) return code;
      for (auto item : array) {
        if (const auto code = item.error()) return code;
        if (const auto code = visit_all(item.value_unsafe())) return code;
      }
      return simdjson::SUCCESS;
    }
    // Locates the raw string without unescaping it.
    case od::json_type::string: return value.get_raw_json_string().error();
    case od::json_type::number:
      // Only checks that a number token is present; the number itself is never parsed.
      return value.raw_json_token().empty() ? simdjson::NUMBER_ERROR : simdjson::SUCCESS;
    case od::json_type::boolean: return value.get_bool().error();
    case od::json_type::null: return value.is_null().error();
  }
  // Reached only for a json_type outside the cases above.
  return simdjson::TAPE_ERROR;
}

}  // namespace

simdjson::error_code bare_walk(ReceivedText& text) {
  if (!text.pad(simdjson::SIMDJSON_PADDING)) return simdjson::MEMALLOC;
  FeedParser parser;
  od::document document;
  simdjson::error_code code = parser.prepare(text.size());
  if (code == simdjson::SUCCESS) {
    // The capacity is passed as the padded size, which is why the pad at the top must succeed
    // first.
    code = parser.get()
               .iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity()))
               .get(document);
  }
  od::value root;
  if (code == simdjson::SUCCESS) code = document.get_value().get(root);
  if (code == simdjson::SUCCESS) code = visit_all(root);
  return code;
}

simdjson::error_code bare_tree_parse(ReceivedText& text) {
  if (!text.pad(simdjson::SIMDJSON_PADDING)) return simdjson::MEMALLOC;
  // Static, so its buffers are reused across calls. Passing false below tells the parser the
  // buffer is already padded and need not be copied.
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  return parser.parse(text.data(), text.size(), false).get(root);
}

}  // namespace quaystep::bench
