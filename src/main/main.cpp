// Melzo: a TCP load balancer. Start-up reads the environment and the command
// line, fills the backend registry and hands over to the proxy.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "backends/registry.h"
#include "common/console.h"
#include "common/handover_counts.h"
#include "common/task_count.h"
#include "main/cluster_manager.h"
#include "main/debug_monitor.h"
#include "main/environment.h"
#include "main/first_process.h"
#include "main/options.h"
#include "main/start_up.h"

namespace {

// Started with a standard descriptor closed (`>&-`), the process would hand
// that number to its first event descriptor or socket, and console lines
// would be written into it. open() takes the lowest free number, so closed
// ones are filled in order.
void fill_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

// Every relay costs two descriptors; the soft limit is often far below what
// the system allows this process.
void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_standard_descriptors();
  end_on_stop_signals_as_first_process();
  TaskCount main_task;
  console::ignore_sigpipe();
  raise_open_files_limit();

  const CommandLine command_line = parse_command_line(std::vector<std::string>(argv, argv + argc));
  switch (command_line.outcome) {
    case CommandLine::Outcome::kHelp:
      console::error(usage(argv[0]));
      return 2;
    case CommandLine::Outcome::kError:
      console::error(command_line.error + "\n" + usage(argv[0]));
      return 2;
    case CommandLine::Outcome::kRun:
      break;
  }
  const Options& options = command_line.options;
  // Read once, before any thread starts, and kept for the process's life.
  static const EnvironmentReading reading = read_environment([](const char* name) { return std::getenv(name); });
  if (!reading.environment) {
    console::error(reading.error + "\n");
    return 2;
  }
  const Environment& environment = *reading.environment;
  if (environment.proxy.access_log != AccessLog::kOff) {
    console::outlive_reader(environment.proxy.access_log == AccessLog::kStdout ? STDOUT_FILENO : STDERR_FILENO);
  }

  if (!options.backends.empty() && !options.url.empty()) {
    console::print("The parameter '-backend' and '-url' can not be specified together!!!\n");
    return 2;
  }

  Succession succession;
  if (environment.upgrade) {
    succession.command_line.assign(argv, argv + argc);
    succession.taken_over = take_over_if_started_to();
    handover_counts().enabled = true;
  }
  Registry registry;
  if (environment.connection_cap) registry.cap_connections(*environment.connection_cap);
  if (succession.taken_over) {
    // The backends and their states come from the process before, whatever
    // the command line lists.
    const HandoverState& state = succession.taken_over->state;
    registry.restore(state.backends);
    handover_counts().succeeded = state.succeeded + 1;
    handover_counts().failed = state.failed;
  } else {
    std::vector<std::string> initial_backends = options.backends;
    if (!options.url.empty()) {
      std::optional<std::vector<std::string>> fetched = fetch_backends(options.url, environment.token);
      if (!fetched) return 1;
      initial_backends = std::move(*fetched);
    }
    registry.add_list(initial_backends);
  }

  if (options.debug) std::thread(run_debug_monitor).detach();

  run_server(environment, options.port, options.webport, registry, std::move(succession));
  return 1;
}
