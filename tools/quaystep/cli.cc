#include "tools/quaystep/cli.h"

namespace quaystep::tool {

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
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || !arg.starts_with("-") || arg == "-") {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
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
      inline_value = args[++i];
    }
    parsed.lists[name].push_back(*inline_value);
    if (!parsed.values.emplace(name, *inline_value).second && !spec.repeated.contains(name)) {
      return std::unexpected("option " + name + " given twice");
    }
  }
  return parsed;
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quaystep::tool
