/*
 * Implements the command-line layer shared by the quaystep commands. run_quaystep picks a command
 * from the table by its first argument, and run_command parses the rest against that command's
 * OptionSpec and calls its run function. Any ToolError that comes back is printed on stderr and
 * mapped to an exit status through kErrorKinds. The checks and is_safe_name are helpers that run
 * functions call on their ParsedArgs.
 */
#include "tools/quaystep/cli.h"

#include <algorithm>
#include <cstdio>

namespace quaystep::tool {

namespace {

// Each kind of failure: its exit status, and whether the help text follows.
struct ErrorKindRow {
  ErrorKind kind;
  int status;
  bool shows_help;
};
// Has one row for each of the five ErrorKind enumerators, so the find in row_of always lands on a
// row.
constexpr ErrorKindRow kErrorKinds[] = {
    {ErrorKind::usage, kExitUsage, true},
    {ErrorKind::bad_argument, kExitUsage, false},
    {ErrorKind::input, kExitFailure, false},
    {ErrorKind::refused, kExitFailure, false},
    {ErrorKind::failed, kExitFailure, false},
};

const ErrorKindRow& row_of(ErrorKind kind) {
  return *std::ranges::find(kErrorKinds, kind, &ErrorKindRow::kind);
}

// The width the command names are padded to in the usage text.
constexpr std::size_t kNameColumn = 8;

}  // namespace

int exit_status(ErrorKind kind) { return row_of(kind).status; }

bool shows_help(ErrorKind kind) { return row_of(kind).shows_help; }

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ParsedArgs::values_of(std::string_view name) const {
  auto it = lists.find(name);
  return it == lists.end() ? std::vector<std::string>{} : it->second;
}

std::expected<ParsedArgs, std::string> parse_args(const std::vector<std::string>& args,
                                                  const OptionSpec& spec) {
  ParsedArgs parsed;
  bool options_done = false;
  // An option that takes a value may consume the next argument, so `i` is also advanced inside the
  // loop.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--", every argument is positional, and so is a lone "-". Any other argument starting
    // with '-', including a single-dash one like "-x", is looked up as an option.
    if (options_done || !arg.starts_with("-") || arg == "-") {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Help is only noted and parsing goes on, so "--help --bogus" still fails on the unknown
    // option.
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--port=0" gives name "--port" and value "0", while "--port="
    // gives an empty value.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (spec.flags.contains(name)) {
      if (inline_value) return std::unexpected("option " + name + " takes no value");
      parsed.flags.insert(name);
      continue;
    }
    if (!spec.with_value.contains(name)) return std::unexpected("unknown option " + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) return std::unexpected("option " + name + " needs a value");
      // The next argument is taken even when it starts with '-', so "--id --x" sets --id to "--x".
      inline_value = args[++i];
    }
    parsed.lists[name].push_back(*inline_value);
    // emplace keeps the first value, while `lists` records each value in order. A second value of
    // a non-repeated option fails even when written as "--id=b".
    if (!parsed.values.emplace(name, *inline_value).second && !spec.repeated.contains(name)) {
      return std::unexpected("option " + name + " given twice");
    }
  }
  return parsed;
}

std::expected<void, ToolError> expect_positional(const ParsedArgs& args, std::size_t count,
                                                 std::string_view problem) {
  if (args.positional.size() == count) return {};
  return std::unexpected(ToolError{ErrorKind::usage, std::string(problem)});
}

std::expected<void, ToolError> require_options(const ParsedArgs& args,
                                               std::initializer_list<std::string_view> required) {
  for (const std::string_view name : required) {
    if (!args.value(name)) {
      return std::unexpected(ToolError{ErrorKind::usage, std::string(name) + " is required"});
    }
  }
  return {};
}

int run_command(const Command& command, const std::vector<std::string>& args) {
  auto parsed = parse_args(args, command.options);
  // Help is honoured only when parsing succeeded. A parse failure becomes a usage error, which
  // prints the help after the message.
  if (parsed && parsed->help) {
    std::fputs(command.help, stdout);
    return kExitOk;
  }
  auto status = parsed ? command.run(*parsed)
                       : std::unexpected(ToolError{ErrorKind::usage, parsed.error()});
  if (status) return *status;
  const std::string name(command.name);
  std::fprintf(stderr, "quaystep %s: %s\n%s", name.c_str(), status.error().message.c_str(),
               shows_help(status.error().kind) ? command.help : "");
  return exit_status(status.error().kind);
}

std::string usage_text(std::span<const Command* const> commands) {
  std::string text = "usage: quaystep COMMAND [OPTIONS]\n\nCommands:\n";
  for (const Command* command : commands) {
    std::string name(command->name);
    // Pads short names to eight characters and leaves longer ones whole, so "fake" gets four
    // spaces but "longername" only the one separator.
    name.resize(std::max(name.size(), kNameColumn), ' ');
    text += "  " + name + " " + std::string(command->summary) + "\n";
  }
  text +=
      "\n"
      "\"quaystep COMMAND --help\" describes each command; \"quaystep --version\"\n"
      "prints the version.\n";
  return text;
}

int run_quaystep(std::span<const Command* const> commands, const std::vector<std::string>& args,
                 std::string_view version) {
  const std::string usage = usage_text(commands);
  // Only args[0] is checked. With no arguments the usage goes to stderr with kExitUsage, while
  // "--help" sends it to stdout with kExitOk.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(usage.c_str(), args.empty() ? stderr : stdout);
    return args.empty() ? kExitUsage : kExitOk;
  }
  if (args[0] == "--version") {
    // %.*s with the view's size prints the version without relying on a terminating NUL.
    std::printf("quaystep %.*s\n", static_cast<int>(version.size()), version.data());
    return kExitOk;
  }
  const auto command = std::ranges::find(commands, args[0], &Command::name);
  if (command == commands.end()) {
    std::fprintf(stderr, "quaystep: unknown command %s\n%s", args[0].c_str(), usage.c_str());
    return kExitUsage;
  }
  return run_command(**command, std::vector<std::string>(args.begin() + 1, args.end()));
}

bool is_safe_name(std::string_view name) {
  // A leading '.' rejects ".", ".." and hidden names. The ASCII ranges below reject every byte of
  // a non-ASCII UTF-8 character.
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quaystep::tool
