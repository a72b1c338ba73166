/*
 * Turns the argument list into Options and prints the usage text, both from one table that ties a
 * flag's name to the member it fills. ParseFlags goes left to right and stops at the first
 * non-flag, error or help request; values stored before that stay in `options`. The defaults in
 * the table are for display, while the ones in effect are the initializers in Options, so the two
 * must change together.
 */
#include "cmd/ostrel/flags.h"

#include <array>
#include <optional>

#include "base/quote.h"

namespace ostrel {
namespace {

struct FlagDef {
  std::string_view name;
  // ParseFlags stores any boolean flag in options.version, so a second one would need a target of
  // its own.
  bool is_bool;
  std::string_view usage;
  std::string_view default_value;  // shown when not empty
  // Null is allowed for a boolean flag alone: ParseFlags writes text values through it without a
  // check.
  std::string Options::*text = nullptr;
};

// Sorted by name: the usage text lists them in this order.
const std::array<FlagDef, 7> kFlags{{
    {"a", false, "listen addr", "localhost:8742", &Options::address},
    {"c", false, "ssl proxy cert", "", &Options::cert_file},
    {"d", false, "debug address", "", &Options::debug_address},
    {"k", false, "ssl proxy key", "", &Options::key_file},
    {"n", false, "listen network", "tcp", &Options::network},
    {"p", false, "proxy configration", "proxy.conf.json", &Options::config_path},
    {"v", true, "show version and exit", "", nullptr},
}};

const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name)
      return &f;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True")
    return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::nullopt;
}

FlagParse Fail(std::string message) {
  return {FlagParse::Outcome::kError, std::move(message)};
}

}  // namespace

FlagParse ParseFlags(std::span<const std::string_view> args, Options& options) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-')
      break;  // "", "-" and non-flags end the flags
    if (arg == "--")
      break;
    ++i;
    std::string_view name = arg.substr(1);
    // One dash or two mean the same; a third is refused below.
    if (name[0] == '-')
      name.remove_prefix(1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    bool has_value = false;
    std::string_view value;
    // The first "=" splits, so "-a=b=c" gives the value "b=c", and "-a=" gives an empty value
    // without taking the next argument.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h")
        return {FlagParse::Outcome::kHelp, {}};
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->is_bool) {
      // A boolean never takes the next argument: "-v false" sets version, then parsing ends at
      // "false".
      if (!has_value) {
        options.version = true;
        continue;
      }
      std::optional<bool> b = ParseBool(value);
      if (!b) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      options.version = *b;
      continue;
    }
    if (!has_value) {
      if (i >= args.size())
        return Fail("flag needs an argument: -" + std::string(name));
      // Taken even when it starts with a dash: "-a -v" makes "-v" the address.
      value = args[i++];
    }
    options.*(flag->text) = std::string(value);
  }
  return {};
}

std::string UsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef& f : kFlags) {
    std::string entry = "  -" + std::string(f.name);
    if (!f.is_bool)
      entry += " string";
    // "  -v" is 4 characters, so its usage follows on the same line; "  -a string" is longer and
    // gets a new one.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += f.usage;
    if (!f.default_value.empty())
      entry += " (default " + Quote(f.default_value) + ")";
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace ostrel
