// Melzo: a TCP load balancer. Start-up reads the environment and the command
// line, fills the backend registry and hands over to the proxy.
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "backends/backends.h"
#include "common/console.h"
#include "common/tasks.h"
#include "main/debug_routine.h"
#include "main/options.h"
#include "server/start_server.h"

namespace {

// Every relay costs two descriptors; the soft limit is often far below what
// the system allows this process.
void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string env_token() {
  const char* value = std::getenv("MELZO_TOKEN");
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  TaskCount main_task;
  console::ignore_sigpipe();
  raise_open_files_limit();

  const std::string token = env_token();
  const CommandLine command_line = parse_command_line(std::vector<std::string>(argv, argv + argc));
  switch (command_line.outcome) {
    case CommandLine::Outcome::help:
      console::error(usage(argv[0]));
      return 2;
    case CommandLine::Outcome::error:
      console::error(command_line.error + "\n" + usage(argv[0]));
      return 2;
    case CommandLine::Outcome::run:
      break;
  }
  const Options& options = command_line.options;

  if (!options.backends_input.values().empty() && !options.url.empty()) {
    console::print("The parameter '-backend' and '-url' can not be specified together!!!\n");
    return 2;
  }

  std::unique_ptr<Backends> backends = NewBackends();
  backends->AddList(options.backends_input.values());

  if (options.debug) std::thread(debugRoutine).detach();

  startServer(token, options.port, options.webport, *backends);
  return 1;
}
