#pragma once
// The command line: five options, read the way operators expect from
// single-dash flags ("-port 80", "--port=80").
#include <cstdint>
#include <string>
#include <vector>

// The repeatable -backend option: every occurrence appends its value as is.
class strlist {
 public:
  void Set(const std::string& val) { values_.push_back(val); }
  std::string String() const;  // "[a b c]"; "[]" when empty
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

struct Options {
  int64_t port = 5435;
  int64_t webport = 8082;
  bool debug = false;
  std::string url;
  strlist backends_input;
};

struct CommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  Options options;
  std::string error;  // the message line without its newline, for Outcome::error
};

// Reads args[1..]; args[0] is the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage listing: "Usage of <program>:" and two lines per option.
std::string usage(const std::string& program);
