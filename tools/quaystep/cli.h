// tools/quaystep/cli.h
//
// Command-line parsing and exit codes shared by the quaystep commands. An
// option is "--name value", "--name=value" or a bare flag "--name"; "--help"
// and "-h" are recognised everywhere. An option named in `repeated` may be
// given several times, every other only once. Pure functions; safe from any
// thread.
#ifndef TOOLS_QUAYSTEP_CLI_H_
#define TOOLS_QUAYSTEP_CLI_H_

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep::tool {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;   // the work could not be done
inline constexpr int kExitUsage = 2;     // bad command line
inline constexpr int kExitWarnings = 3;  // inspect: readable, but with warnings

struct OptionSpec {
  std::set<std::string, std::less<>> with_value;  // e.g. "--id"
  std::set<std::string, std::less<>> flags;       // e.g. "--allow-downgrade"
  std::set<std::string, std::less<>> repeated = {};  // of with_value, e.g. "--key"
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;  // the first of a repeated option
  std::map<std::string, std::vector<std::string>, std::less<>> lists;  // every value, in order
  std::set<std::string, std::less<>> flags;
  bool help = false;

  std::optional<std::string> value(std::string_view name) const;
  std::vector<std::string> values_of(std::string_view name) const;
  bool flag(std::string_view name) const { return flags.contains(name); }
};

// Parses `args` (without the program and command names). Fails with a
// one-line message on an unknown option, a missing value or an option given
// twice that may not be.
std::expected<ParsedArgs, std::string> parse_args(const std::vector<std::string>& args,
                                                  const OptionSpec& spec);

// True when `name` may be used as a single file-name component made of
// [A-Za-z0-9._+-], not starting with '.' (ids, channels, versions).
bool is_safe_name(std::string_view name);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_CLI_H_
