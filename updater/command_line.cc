/*
 * Turns the argument vectors of the two UpdateNix commands into ApplyOptions and PatchOptions,
 * stopping at the first problem with a CommandLine failure. Each reader walks the arguments once
 * and hands every valued option to take_value, which steps the index past the value and refuses
 * repeats. Checks that need the whole line (required options, empty values, the process id) run
 * only after the walk. So an unknown or repeated option is reported before a missing one.
 */
#include "updater/command_line.h"

#include <charconv>
#include <optional>

namespace quaystep::updater {

namespace {

// Every refusal from either reader is built here, so all of them carry FailureKind::CommandLine.
std::unexpected<Failure> not_understood(std::string message) {
  return fail(FailureKind::CommandLine, std::move(message));
}

// Reads the value after option `args[i]`, advancing `i`; refuses a missing
// value and a second occurrence.
std::expected<void, Failure> take_value(const std::vector<std::string>& args, std::size_t& i,
                                        std::optional<std::string>& slot) {
  // The repeat check comes first, so `--id A --id` reports a second occurrence, not a missing
  // value.
  if (slot) return not_understood(args[i] + " given twice");
  // True when the option is the last argument.
  if (i + 1 >= args.size()) return not_understood(args[i] + " needs a value");
  slot = args[++i];
  return {};
}

std::expected<pid_t, Failure> read_pid(const std::string& text) {
  long value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or '+', and the text must be used up entirely: "12x" is
  // refused by at != end, and an empty text fails with an error.
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // The round trip through pid_t refuses values that fit in long but not in pid_t, such as
  // 99999999999 where long has 64 bits. Zero and negative values name no process to wait for.
  if (error != std::errc{} || at != end || value <= 0 || value != static_cast<pid_t>(value)) {
    return not_understood("--waitPid needs a process id, not \"" + text + "\"");
  }
  return static_cast<pid_t>(value);
}

}  // namespace

std::expected<ApplyOptions, Failure> read_apply_options(const std::vector<std::string>& args) {
  ApplyOptions options;
  std::optional<std::string> package, pid, root, package_dir, id;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Default-constructed as success, so the flag branches pass the check below untouched.
    std::expected<void, Failure> taken;
    if (arg == "--") {
      // The words after the separator are copied as they are, including empty ones and ones that
      // look like options, and the walk stops.
      options.restart_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (arg == "--silent") {
      // Flags take no value and may repeat without complaint.
      options.silent = true;
    } else if (arg == "--norestart") {
      options.restart = false;
    } else if (arg == "--package") {
      taken = take_value(args, i, package);
    } else if (arg == "--waitPid") {
      taken = take_value(args, i, pid);
    } else if (arg == "--root") {
      taken = take_value(args, i, root);
    } else if (arg == "--packageDir") {
      taken = take_value(args, i, package_dir);
    } else if (arg == "--id") {
      taken = take_value(args, i, id);
    } else {
      return not_understood("unknown apply option \"" + arg + "\"");
    }
    if (!taken) return std::unexpected(taken.error());
  }
  if (!package || !pid || !root || !package_dir || !id) {
    return not_understood("apply needs --package, --waitPid, --root, --packageDir and --id");
  }
  if (package->empty() || root->empty() || package_dir->empty()) {
    return not_understood("apply needs non-empty paths");
  }
  if (id->empty()) return not_understood("apply needs a non-empty --id");
  // Parsed last, so a bad process id is reported only when every option is present and non-empty.
  std::expected<pid_t, Failure> wait_pid = read_pid(*pid);
  if (!wait_pid) return std::unexpected(wait_pid.error());
  options.package = *package;
  options.wait_pid = *wait_pid;
  options.root = *root;
  options.package_dir = *package_dir;
  options.id = *id;
  return options;
}

std::expected<PatchOptions, Failure> read_patch_options(const std::vector<std::string>& args) {
  PatchOptions options;
  std::optional<std::string> old_package, output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::expected<void, Failure> taken;
    if (args[i] == "--old") {
      taken = take_value(args, i, old_package);
    } else if (args[i] == "--output") {
      taken = take_value(args, i, output);
    } else if (args[i] == "--delta") {
      // A fresh slot on each pass, so take_value never sees a repeat and every --delta is appended
      // in order.
      std::optional<std::string> delta;
      taken = take_value(args, i, delta);
      if (taken) options.deltas.emplace_back(*delta);
    } else {
      return not_understood("unknown patch option \"" + args[i] + "\"");
    }
    if (!taken) return std::unexpected(taken.error());
  }
  // Values are not checked for emptiness here, and a line with no --delta leaves deltas empty.
  if (!old_package || !output) return not_understood("patch needs --old and --output");
  options.old_package = *old_package;
  options.output = *output;
  return options;
}

}  // namespace quaystep::updater
