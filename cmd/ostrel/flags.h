// The command line: seven single-letter flags with the conventional
// "-name value" / "-name=value" syntax, and the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ostrel {

struct Options {
  bool version = false;
  std::string config_path = "proxy.conf.json";
  std::string network = "tcp";
  std::string address = "localhost:8742";
  std::string key_file;
  std::string cert_file;
  std::string debug_address;
};

struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string message;  // set for kError
};

// Parses `args` (without the program name) into `options`. Left-over
// arguments after the flags are ignored.
FlagParse ParseFlags(std::span<const std::string_view> args, Options& options);

// The usage text, beginning "Usage of <program>:" and listing every flag.
std::string UsageText(std::string_view program);

}  // namespace ostrel
