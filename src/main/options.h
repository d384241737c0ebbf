#pragma once
// The command line: five options, read the way operators expect from
// single-dash flags ("-port 80", "--port=80").
#include <cstdint>
#include <string>
#include <vector>

// The values of an option that may be repeated, in the order given.
using StringList = std::vector<std::string>;

struct Options {
  int64_t port = 5435;
  int64_t webport = 8082;
  bool debug = false;
  std::string url;
  StringList backends;  // every -backend value, as written
};

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string error;  // the message line without its newline, for Outcome::kError
};

// Reads args[1..]; args[0] is the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage listing: "Usage of <program>:" and two lines per option.
std::string usage(const std::string& program);
