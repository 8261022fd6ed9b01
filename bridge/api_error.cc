/*
 * Builds ApiError values from engine errors or bridge messages and renders them as reply text.
 * from_engine keeps the engine error's string as the message and its cause, when it has one; both
 * factories capture a backtrace that leaves out their own frame. text() adds a "Caused by:"
 * section, where one cause is indented four spaces and several are numbered from 0 with
 * continuation lines aligned under their text. It then adds a "Stack backtrace:" section, whose
 * frame lines lose trailing blanks, tabs and carriage returns.
 */
#include "bridge/api_error.h"

#include <cstdio>
#include <string_view>

#include "bridge/diagnostics.h"

namespace quaystep {

namespace {

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// Appends `text` line by line: the first after `first_prefix`, the others
// after `indent`.
void append_lines(std::string& out, std::string_view text, std::string_view first_prefix,
                  std::string_view indent) {
  bool first = true;
  for (;;) {
    // When no newline is left, end is npos, so substr takes the rest of the text and the loop
    // stops; an empty text still yields one prefixed line.
    const std::size_t end = text.find('\n');
    out += '\n';
    out += first ? first_prefix : indent;
    out += text.substr(0, end);
    first = false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

ApiError ApiError::from_engine(const Error& error) {
  ApiError api{error.to_string(), {}, capture_error_backtrace(1)};
  if (std::optional<std::string> cause = error.cause()) api.causes.push_back(std::move(*cause));
  return api;
}

ApiError ApiError::bridge(std::string message) {
  return ApiError{std::move(message), {}, capture_error_backtrace(1)};
}

std::string ApiError::text() const {
  std::string out = message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      append_lines(out, causes.front(), "    ", "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        char number[32];
        // %5zu right-aligns the index in five columns, so cause 0 gets "    0: ", seven
        // characters, matching the seven-space indent of its continuation lines.
        std::snprintf(number, sizeof number, "%5zu: ", i);
        append_lines(out, causes[i], number, "       ");
      }
    }
  }
  if (!backtrace.empty()) {
    out += "\n\nStack backtrace:";
    std::string_view rest = backtrace;
    for (;;) {
      const std::size_t end = rest.find('\n');
      out += '\n';
      out += trim_end(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

}  // namespace quaystep
