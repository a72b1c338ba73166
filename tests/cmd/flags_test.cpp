/*
 * Checks the command line parser and its usage text. ParseFlags fills an Options and returns an
 * outcome with a message; the tests compare both, then the stored values, and last the whole usage
 * text. Each parse starts from a fresh Options, so no value carries over between cases.
 */
#include "cmd/ostrel/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel {
namespace {

struct Case {
  std::vector<std::string_view> args;
  FlagParse::Outcome outcome;
  // Compared for the other outcomes too, so success and help must leave it empty.
  std::string message;  // for errors
};

TEST(ParseFlags, OutcomesAndMessages) {
  using O = FlagParse::Outcome;
  for (const Case& c : {
           // One or two dashes introduce a flag, three are an error. A plain word, "--", "-" or an
           // empty argument ends the flags, which is why the undefined -x after it does no harm.
           Case{{}, O::kOk, ""},
           Case{{"-h"}, O::kHelp, ""},
           Case{{"--help=1"}, O::kHelp, ""},
           Case{{"-p"}, O::kError, "flag needs an argument: -p"},
           Case{{"---p=x"}, O::kError, "bad flag syntax: ---p=x"},
           Case{{"-=x"}, O::kError, "bad flag syntax: -=x"},
           Case{{"-x"}, O::kError, "flag provided but not defined: -x"},
           Case{{"-x=1"}, O::kError, "flag provided but not defined: -x"},
           Case{{"-v=yes"}, O::kError, "invalid boolean value \"yes\" for -v: parse error"},
           Case{{"-v="}, O::kError, "invalid boolean value \"\" for -v: parse error"},
           Case{{"stop", "-x"}, O::kOk, ""},
           Case{{"--", "-x"}, O::kOk, ""},
           Case{{"-", "-x"}, O::kOk, ""},
           Case{{"", "-x"}, O::kOk, ""},
       }) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    Options o;
    FlagParse p = ParseFlags(c.args, o);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(ParseFlags, Values) {
  Options o;
  std::vector<std::string_view> args = {"--p=x", "-n", "unix", "-a", "-v", "-v", "false", "-k", ""};
  ASSERT_EQ(ParseFlags(args, o).outcome, FlagParse::Outcome::kOk);
  EXPECT_EQ(o.config_path, "x");
  EXPECT_EQ(o.network, "unix");
  EXPECT_EQ(o.address, "-v");  // a text flag takes the next argument, whatever it is
  EXPECT_TRUE(o.version);      // "false" is a left-over argument
  EXPECT_EQ(o.key_file, "");

  Options last;
  // The last setting wins, in either form: T then 0 leaves version false, "a" then "b" leaves "b".
  std::vector<std::string_view> twice = {"-v=T", "-v=0", "-p", "a", "-p=b"};
  ASSERT_EQ(ParseFlags(twice, last).outcome, FlagParse::Outcome::kOk);
  EXPECT_FALSE(last.version);
  EXPECT_EQ(last.config_path, "b");
}

// -v takes no value, so its text follows on the same line.
TEST(UsageText, IsExact) {
  EXPECT_EQ(UsageText("./ostrel"),
            "Usage of ./ostrel:\n"
            "  -a string\n    \tlisten addr (default \"localhost:8742\")\n"
            "  -c string\n    \tssl proxy cert\n"
            "  -d string\n    \tdebug address\n"
            "  -k string\n    \tssl proxy key\n"
            "  -n string\n    \tlisten network (default \"tcp\")\n"
            "  -p string\n    \tproxy configration (default \"proxy.conf.json\")\n"
            "  -v\tshow version and exit\n");
}

}  // namespace
}  // namespace ostrel
