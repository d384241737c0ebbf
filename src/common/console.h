#pragma once
// Console prints (standard output) and log lines (standard error).
// Every call queues its text for one writer thread, which writes it to its
// stream in one write, so lines of different tasks never mix, and a stalled
// reader never stalls the caller until the bounded queue is full. Lines keep
// the order of the calls, across both streams, and those queued before main
// returns are written before the process ends.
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

// Logs `message` after every line queued before it, then ends the process
// with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Ends the process with `status` once every line queued so far is written.
[[noreturn]] void finish(int status);

// SIGPIPE is ignored so that a write to a vanished network peer only fails;
// a write to a closed standard output or error still ends the process as the
// default SIGPIPE action would.
void ignore_sigpipe();

// A write to `fd` (standard output or error) whose reader has gone is lost
// from now on, and no longer ends the process: for the stream the access
// log goes to, whose reader's going must not stop the relays.
void outlive_reader(int fd);

}  // namespace console
