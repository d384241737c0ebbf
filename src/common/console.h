#pragma once
// Console prints (standard output) and log lines (standard error).
// Every call reaches its stream in one write, so lines of different tasks
// never mix.
#include <initializer_list>
#include <string_view>

namespace console {

// Writes `text` exactly as given: a text without a final newline leaves the
// line open.
void print(std::string_view text);

// Writes `text` exactly as given on standard error.
void error(std::string_view text);

// Writes the operands with one space between every two and a newline after
// the last.
void println(std::initializer_list<std::string_view> operands);

// Writes "YYYY/MM/DD HH:MM:SS " in local time, then `message`, then a newline
// unless the message ends with one.
void log(std::string_view message);

// Logs `message` and ends the process with exit status 1 at once.
[[noreturn]] void fatal(std::string_view message);

// SIGPIPE is ignored so that a write to a vanished network peer only fails;
// a write to a closed standard output or error still ends the process as the
// default SIGPIPE action would.
void ignore_sigpipe();

}  // namespace console
