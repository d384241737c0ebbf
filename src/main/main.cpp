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
#include "common/quote.h"
#include "common/task_count.h"
#include "main/cluster_manager.h"
#include "main/debug_monitor.h"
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

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_standard_descriptors();
  TaskCount main_task;
  console::ignore_sigpipe();
  raise_open_files_limit();

  const std::string token = env_text("MELZO_TOKEN");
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
  const std::string io_engine = env_text("MELZO_IO");
  const std::optional<IoRequest> io_request = parse_io_request(io_engine);
  if (!io_request) {
    console::error("invalid value " + quote(io_engine) + " for MELZO_IO: io_uring or epoll\n");
    return 2;
  }

  if (!options.backends.empty() && !options.url.empty()) {
    console::print("The parameter '-backend' and '-url' can not be specified together!!!\n");
    return 2;
  }

  std::vector<std::string> initial_backends = options.backends;
  if (!options.url.empty()) {
    std::optional<std::vector<std::string>> fetched = fetch_backends(options.url, token);
    if (!fetched) return 1;
    initial_backends = std::move(*fetched);
  }
  Registry registry;
  registry.add_list(initial_backends);

  if (options.debug) std::thread(run_debug_monitor).detach();

  run_server(token, options.port, options.webport, *io_request, registry);
  return 1;
}
