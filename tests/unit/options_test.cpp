/*
 * Pins down the command-line grammar of parse_command_line and the text of usage. Each case puts a
 * program name in front, parses, and compares the CommandLine outcome (run, help or error), its
 * error text and the parsed options. Flags take one or two dashes and a value after "=" or as the
 * next argument. Integers accept base prefixes and signs, and booleans accept a fixed set of
 * spellings. Parsing stops at the first non-flag word or at "--".
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Outcome = CommandLine::Outcome;

// Inserts a program name as the first argument, so the cases list only what follows it.
CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "melzo");
  return parse_command_line(args);
}

// Brackets each argument so empty and space-padded ones are visible in the trace, e.g. {"",
// "-port"} prints "[][-port]".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Expected options for one accepted line. port and webport default to 5435 and 8082, the same
// defaults usage prints.
struct Accepted {
  std::vector<std::string> args;
  int64_t port = 5435;
  int64_t webport = 8082;
  bool debug = false;
  std::string url{};
  std::vector<std::string> backends{};
};

TEST(ParseCommandLine, ReadsValidArguments) {
  // Integers take 0x/0X hex, leading-0 octal ("010" is 8) and a sign, and may be any int64 with no
  // port range check; "-01000000000000000000000" is octal for -2^63. A later flag wins. A bare
  // -debug consumes no value, so in "-debug false -port 80" the word "false" ends parsing and port
  // keeps its default. Backends collect every value as given, including duplicates, commas,
  // spaces, empty strings and dash-led words. An empty -url leaves url empty. Parsing also stops
  // at "serve", a lone "-" or "".
  const std::vector<Accepted> cases = {
      {.args = {}},
      {.args = {"-port", "0x1F90"}, .port = 8080},
      {.args = {"-port", "0X1f90"}, .port = 8080},
      {.args = {"-port", "010"}, .port = 8},
      {.args = {"-port", "0"}, .port = 0},
      {.args = {"-port", "-0x10", "-webport", "+443"}, .port = -16, .webport = 443},
      {.args = {"-port", "70000"}, .port = 70000},
      {.args = {"-port", "9223372036854775807"}, .port = INT64_MAX},
      {.args = {"-port", "-9223372036854775808"}, .port = INT64_MIN},
      {.args = {"-port", "-01000000000000000000000"}, .port = INT64_MIN},
      {.args = {"--port=80"}, .port = 80},
      {.args = {"-port=80", "--port", "81"}, .port = 81},
      {.args = {"-webport", "9000"}, .webport = 9000},
      {.args = {"-debug"}, .debug = true},
      {.args = {"--debug"}, .debug = true},
      {.args = {"-debug", "false", "-port", "80"}, .debug = true},
      {.args = {"-debug", "false", "-h"}, .debug = true},
      {.args = {"-debug=false"}},
      {.args = {"-debug", "-debug=0"}},
      {.args = {"-debug=F"}},
      {.args = {"-debug=FALSE"}},
      {.args = {"-debug=False"}},
      {.args = {"-debug=1"}, .debug = true},
      {.args = {"-debug=t"}, .debug = true},
      {.args = {"-debug=T"}, .debug = true},
      {.args = {"-debug=TRUE"}, .debug = true},
      {.args = {"-debug=True"}, .debug = true},
      {.args = {"-debug=true"}, .debug = true},
      {.args = {"-backend", "a:1", "-backend", "b:2", "-backend", "a:1"},
       .backends = {"a:1", "b:2", "a:1"}},
      {.args = {"-backend", "a:1,b:2"}, .backends = {"a:1,b:2"}},
      {.args = {"-backend", " a:1 "}, .backends = {" a:1 "}},
      {.args = {"-backend", ""}, .backends = {""}},
      {.args = {"-backend=", "--backend=x=y"}, .backends = {"", "x=y"}},
      {.args = {"-backend", "-port"}, .backends = {"-port"}},
      {.args = {"-url=", "-backend", "a:1"}, .backends = {"a:1"}},
      {.args = {"-url", "http://a", "-url=http://b"}, .url = "http://b"},
      {.args = {"-url", "--"}, .url = "--"},
      {.args = {"-url", ""}},
      {.args = {"--", "-port", "80"}},
      {.args = {"-port", "80", "--", "-x"}, .port = 80},
      {.args = {"-port", "80", "serve", "-webport", "1"}, .port = 80},
      {.args = {"serve", "-port", "80"}},
      {.args = {"-port", "80", "-", "-webport", "1"}, .port = 80},
      {.args = {"", "-port", "80"}},
  };
  // SCOPED_TRACE prints the bracketed arguments, so a failure names its case.
  for (const Accepted& want : cases) {
    SCOPED_TRACE(joined(want.args));
    CommandLine line = parse(want.args);
    // ASSERT ends the whole test at the first case that does not run and shows the parser's error.
    ASSERT_EQ(line.outcome, Outcome::kRun) << line.error;
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.options.port, want.port);
    EXPECT_EQ(line.options.webport, want.webport);
    EXPECT_EQ(line.options.debug, want.debug);
    EXPECT_EQ(line.options.url, want.url);
    EXPECT_EQ(line.options.backends, want.backends);
  }
}

TEST(ParseCommandLine, AsksForHelpWithHOrHelp) {
  // -h and -help count with one or two dashes and with any value after "=", which is not checked.
  // They win even after another flag, and parsing ends before an unknown flag that follows them.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-h="},
      {"-port", "80", "-h"}, {"-h", "-x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    CommandLine line = parse(args);
    EXPECT_EQ(line.outcome, Outcome::kHelp);
    EXPECT_EQ(line.error, "");
  }
}

struct Rejected {
  std::vector<std::string> args;
  std::string error;
};

TEST(ParseCommandLine, RejectsBadArgumentsWithTheirMessage) {
  // Integer values must be whole: spaces, underscores, exponents, a 0b prefix, a bare prefix or a
  // doubled sign all fail, and "08" fails as octal. Values beyond int64 report "value out of
  // range" instead. The quoted value escapes a quote, backslash and newline. Booleans accept only
  // the spellings listed as valid. Unknown names are case sensitive and reported with one dash
  // whatever was typed. Three dashes or an empty name is bad syntax. A value-taking flag at the
  // end needs an argument, and only the first error is reported.
  const std::vector<Rejected> cases = {
      {{"-port", "8_080"}, R"(invalid value "8_080" for flag -port: parse "8_080": invalid syntax)"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse "abc": invalid syntax)"},
      {{"-webport", ""}, R"(invalid value "" for flag -webport: parse "": invalid syntax)"},
      {{"-port= 80"}, R"(invalid value " 80" for flag -port: parse " 80": invalid syntax)"},
      {{"-port", "80 "}, R"(invalid value "80 " for flag -port: parse "80 ": invalid syntax)"},
      {{"-port", "08"}, R"(invalid value "08" for flag -port: parse "08": invalid syntax)"},
      {{"-port", "0x"}, R"(invalid value "0x" for flag -port: parse "0x": invalid syntax)"},
      {{"-port", "0xg"}, R"(invalid value "0xg" for flag -port: parse "0xg": invalid syntax)"},
      {{"-port", "0b101"}, R"(invalid value "0b101" for flag -port: parse "0b101": invalid syntax)"},
      {{"-port", "+-1"}, R"(invalid value "+-1" for flag -port: parse "+-1": invalid syntax)"},
      {{"-port", "-"}, R"(invalid value "-" for flag -port: parse "-": invalid syntax)"},
      {{"-port", "1e3"}, R"(invalid value "1e3" for flag -port: parse "1e3": invalid syntax)"},
      {{"-port", "a\"b\\\n"},
       R"(invalid value "a\"b\\\n" for flag -port: parse "a\"b\\\n": invalid syntax)"},
      {{"-port", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -port: parse "9223372036854775808": value out of range)"},
      {{"-port", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -port: parse "-9223372036854775809": value out of range)"},
      {{"-webport", "0x8000000000000000"},
       R"(invalid value "0x8000000000000000" for flag -webport: parse "0x8000000000000000": value out of range)"},
      {{"-port", "99999999999999999999999"},
       R"(invalid value "99999999999999999999999" for flag -port: parse "99999999999999999999999": value out of range)"},
      {{"-debug=yes"}, R"(invalid boolean value "yes" for -debug: parse "yes": invalid syntax)"},
      {{"-debug="}, R"(invalid boolean value "" for -debug: parse "": invalid syntax)"},
      {{"--debug=tRUE"}, R"(invalid boolean value "tRUE" for -debug: parse "tRUE": invalid syntax)"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Port", "80"}, "flag provided but not defined: -Port"},
      {{"-helps"}, "flag provided but not defined: -helps"},
      {{"-port", "80", "-x", "-y"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---port=80"}, "bad flag syntax: ---port=80"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--url"}, "flag needs an argument: -url"},
      {{"-backend", "a:1", "-backend"}, "flag needs an argument: -backend"},
  };
  for (const Rejected& want : cases) {
    SCOPED_TRACE(joined(want.args));
    CommandLine line = parse(want.args);
    EXPECT_EQ(line.outcome, Outcome::kError);
    EXPECT_EQ(line.error, want.error);
  }
}

// Flags are listed alphabetically with a type word (value, int, string, none for the boolean).
// "(default N)" appears only for the two integer flags, the ones whose defaults are non-zero.
TEST(Usage, ListsTheOptionsByNameWithNonZeroDefaults) {
  EXPECT_EQ(usage("./build/melzo"),
            "Usage of ./build/melzo:\n"
            "  -backend value\n"
            "    \tList of backend servers, need at least one\n"
            "  -debug\n"
            "    \tEnable debug mode\n"
            "  -port int\n"
            "    \tThe port to listen for connections (default 5435)\n"
            "  -url string\n"
            "    \tGet load balance backends from url\n"
            "  -webport int\n"
            "    \tThe port to listen for admin web (default 8082)\n");
}

TEST(Usage, NamesTheProgramExactlyAsInvoked) {
  // The program name is inserted verbatim, so spaces and a printf-like "%s" pass through
  // unchanged.
  EXPECT_TRUE(usage("/opt/my melzo%s").starts_with("Usage of /opt/my melzo%s:\n  -backend"));
}

}  // namespace
