// tools/quaystep/cli.h
//
// What every quaystep command shares: its row in the tool's table of
// commands, the parsing of its command line, how its failures are printed
// and the exit status each kind of failure gives. An option is "--name
// value", "--name=value" or a bare flag "--name"; "--help" and "-h" are
// recognised everywhere. An option named in `repeated` may be given several
// times, every other only once. The parsing functions are pure; the
// running ones write to stdout and stderr and are for the main thread.
#ifndef TOOLS_QUAYSTEP_CLI_H_
#define TOOLS_QUAYSTEP_CLI_H_

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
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

// Why a command stopped. The kind alone decides the exit status and whether
// the command's help text follows the message (kErrorKinds in cli.cc).
enum class ErrorKind {
  usage,         // the command line is malformed
  bad_argument,  // well formed, but a value of it is refused (a port, a channel)
  input,         // a file the command line names cannot be read or is malformed
  refused,       // the work would publish something installs refuse
  failed,        // the work itself failed
};

struct ToolError {
  ErrorKind kind;
  std::string message;  // one line, without the "quaystep COMMAND: " prefix
};

int exit_status(ErrorKind kind);
bool shows_help(ErrorKind kind);

// Parses `args` (without the program and command names). Fails with a
// one-line message on an unknown option, a missing value or an option given
// twice that may not be.
std::expected<ParsedArgs, std::string> parse_args(const std::vector<std::string>& args,
                                                  const OptionSpec& spec);

// True when `name` may be used as a single file-name component made of
// [A-Za-z0-9._+-], not starting with '.' (ids, channels, versions).
bool is_safe_name(std::string_view name);

// The command line's problems, each a usage error when present: not exactly
// `count` positional arguments (`problem` says so), or a `required` option
// missing ("--id is required", the first missing of them in order).
std::expected<void, ToolError> expect_positional(const ParsedArgs& args, std::size_t count,
                                                 std::string_view problem);
std::expected<void, ToolError> require_options(const ParsedArgs& args,
                                               std::initializer_list<std::string_view> required);

// One row of the tool's table of commands.
struct Command {
  std::string_view name;     // what follows "quaystep"
  std::string_view summary;  // its line in the tool's usage text
  const char* help;          // "--help" prints it; it follows every usage error
  OptionSpec options;
  // The command's work on its parsed command line: the exit status when
  // it ran to its end (kExitOk; kExitWarnings, or kExitFailure where what
  // it checked has warnings or fails), or why it stopped.
  std::expected<int, ToolError> (*run)(const ParsedArgs& args);
};

// Runs `command` with `args` (after the command name): "--help" prints its
// help, a failure is printed as "quaystep NAME: MESSAGE" on stderr (with
// the help text after a usage error). Gives the exit status.
int run_command(const Command& command, const std::vector<std::string>& args);

// The tool's usage text: every command of `commands` with its summary.
std::string usage_text(std::span<const Command* const> commands);

// The whole tool: `args` are argv after the program name. With no
// arguments, "--help" or "-h" it prints the usage text; "--version" prints
// "quaystep VERSION"; otherwise it runs the command the first argument
// names.
int run_quaystep(std::span<const Command* const> commands, const std::vector<std::string>& args,
                 std::string_view version);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_CLI_H_
