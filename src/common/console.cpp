#include "common/console.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <unistd.h>

namespace console {
namespace {

[[noreturn]] void die_of_broken_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  _exit(141);
}

void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) die_of_broken_pipe();
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string log_prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void print(std::string_view text) { write_whole(STDOUT_FILENO, text); }

void error(std::string_view text) { write_whole(STDERR_FILENO, text); }

void println(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line += ' ';
    line += op;
    first = false;
  }
  line += '\n';
  write_whole(STDOUT_FILENO, line);
}

void log(std::string_view message) {
  std::string line = log_prefix();
  line += message;
  if (line.back() != '\n') line += '\n';
  write_whole(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
  log(message);
  _exit(1);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace console
