/*
 * Hands the listening sockets and the saved backends to a new copy of the binary, and in that copy
 * takes them over. On SIGUSR2 the running process holds admin changes and starts the binary with
 * one end of a socketpair named in MELZO_HANDOVER_FD. It sends the encoded state, then the proxy
 * listeners followed by the admin listener, and waits up to ten seconds for one 'S' byte before it
 * shuts admin and drains. The new process reads the header, body and descriptors in that order and
 * checks them, and once it serves, say_serving sends the byte. A failure ends the new process with
 * status 1; in the old one it is logged and admin reopens.
 */
#include "main/handover.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/admin_gate.h"
#include "backends/registry.h"
#include "common/console.h"
#include "common/handover_counts.h"
#include "main/drain.h"
#include "main/service_notify.h"
#include "net/descriptor_passing.h"
#include "net/inherited_sockets.h"
#include "net/spawn.h"
#include "net/use_tuple.h"
#include "proxy/proxy_service.h"

extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Names the descriptor of the channel in the new process's environment.
constexpr const char* kChannelVariable = "MELZO_HANDOVER_FD";
constexpr char kServing = 'S';
// How long a new process has to say it serves, and each step of the
// channel to go through.
constexpr std::chrono::seconds kServingLimit{10};
constexpr int kChannelStepSeconds = 10;
// How long a new process that closed the channel has to end by itself.
constexpr std::chrono::seconds kExitLimit{2};
// How long, and how often, the loops of a process that took over look again
// for clients left queued.
constexpr std::chrono::seconds kLookAgainFor{10};
constexpr std::chrono::milliseconds kLookAgainEvery{100};

// console::finish(1) ends the process, which is what lets [[noreturn]] hold.
[[noreturn]] void refuse(const std::string& why) {
  console::error("Could not take over from the running process: " + why + "\n");
  console::finish(1);
}

std::string channel_error(const char* step) {
  // An errno of zero is reported as the running process having closed the channel.
  return std::string(step) + ": " + (errno == 0 ? "the running process closed the channel" : std::strerror(errno));
}

// Every descriptor must be a listening TCP socket, the proxy's all on one port.
void check_listeners(const TakenOver& taken) {
  std::optional<uint16_t> proxy_port;
  for (const UniqueFd& listener : taken.proxy_listeners) {
    const std::optional<uint16_t> port = listening_port(listener.get());
    // Example: listeners on 8080, 8080 and 9090 are refused at the third one.
    if (!port || (proxy_port && port != proxy_port)) refuse("a descriptor handed over is not a proxy listener");
    proxy_port = port;
  }
  if (!listening_port(taken.admin_listener.get())) refuse("the admin descriptor handed over is not a listener");
}

TakenOver receive(UniqueFd channel) {
  limit_waits(channel.get(), kChannelStepSeconds);
  const std::optional<std::string> header_bytes = receive_bytes(channel.get(), kHandoverHeaderSize);
  if (!header_bytes) refuse(channel_error("reading the handover"));
  const HandoverHeader header = decode_handover_header(*header_bytes);
  if (!header.body_size) refuse(header.error);
  const std::optional<std::string> body_bytes = receive_bytes(channel.get(), *header.body_size);
  if (!body_bytes) refuse(channel_error("reading the handover"));
  HandoverBody body = decode_handover_body(*body_bytes, header.version);
  if (!body.state) refuse(body.error);
  // Zero proxy listeners is refused before any descriptor is read.
  if (body.state->proxy_listeners == 0) refuse("no proxy listener was handed over");
  std::optional<std::vector<UniqueFd>> descriptors =
      receive_descriptors(channel.get(), size_t{body.state->proxy_listeners} + 1);
  if (!descriptors) refuse(channel_error("receiving the listeners"));
  // The last descriptor becomes the admin listener before pop_back. The rest stay proxy listeners,
  // in the order they were sent.
  TakenOver taken{std::move(*body.state), {}, std::move(descriptors->back()), std::move(channel)};
  descriptors->pop_back();
  taken.proxy_listeners = std::move(*descriptors);
  check_listeners(taken);
  return taken;
}

std::vector<std::string> environment_with_channel(int channel) {
  std::vector<std::string> variables;
  const std::string prefix = std::string(kChannelVariable) + "=";
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // Any inherited MELZO_HANDOVER_FD is dropped, so the child sees only the new channel.
    if (!std::string_view(*variable).starts_with(prefix)) variables.emplace_back(*variable);
  }
  variables.push_back(prefix + std::to_string(channel));
  return variables;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  // The pointers point into `texts`, which must stay alive and unchanged while they are used.
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A started process, and the end of the channel that talks to it.
struct Successor {
  pid_t pid = -1;
  UniqueFd channel;
};

// Starts the binary at the path the process was started from: a file
// replaced since is the new version. Empty after saying why not.
std::optional<Successor> start_successor(std::vector<std::string> command_line, std::string& failure) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    failure = std::string("could not make the channel: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Our end is marked close-on-exec so the child does not inherit it. The child's end has no such
  // flag, so it passes to the child and is closed here when `theirs` goes out of scope.
  Successor successor{-1, UniqueFd(ends[0])};
  const UniqueFd theirs(ends[1]);
  ::fcntl(successor.channel.get(), F_SETFD, FD_CLOEXEC);
  std::vector<std::string> variables = environment_with_channel(theirs.get());
  std::vector<char*> arguments = pointers_to(command_line);
  std::vector<char*> environment = pointers_to(variables);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  // The child starts with no blocked signals and SIGPIPE at its default action, whatever this
  // process set.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp searches PATH only when the first argument has no slash.
  const int error = ::posix_spawnp(&successor.pid, arguments[0], nullptr, &attributes,
                                   arguments.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    failure = "could not start " + command_line[0] + ": " + std::strerror(error);
    return std::nullopt;
  }
  return successor;
}

bool send_state(int channel, const HandoverState& state, std::vector<int> listeners) {
  limit_waits(channel, kChannelStepSeconds);
  const std::string message = encode_handover(state);
  // The state bytes go first and the descriptors after them, the same order receive reads them in.
  return send_bytes(channel, message) && send_descriptors(channel, listeners);
}

std::string how_it_ended(pid_t pid, int status) {
  const std::string who = "process " + std::to_string(pid);
  if (WIFEXITED(status)) return who + " exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return who + " was ended by signal " + std::to_string(WTERMSIG(status));
  return who + " ended";
}

// Waits a moment for a process that closed the channel to end by itself,
// then ends it; either way it is reaped.
asio::awaitable<std::string> reap(pid_t pid, std::string otherwise) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling with WNOHANG keeps the executor free. After about 100 steps of 20ms the process is
    // killed and waited for with blocking.
    if (::waitpid(pid, &status, WNOHANG) == pid) co_return how_it_ended(pid, status);
    tick.expires_after(20ms);
    co_await tick.async_wait(kUseTuple);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  co_return "process " + std::to_string(pid) + " " + otherwise;
}

// True once the new process says it serves; false when it closes the
// channel or the limit passes first.
asio::awaitable<bool> serving_said(int channel) {
  // A dup, so the reader closes its own copy and the successor still owns the original descriptor.
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, ::dup(channel));
  asio::steady_timer limit(reader.get_executor());
  limit.expires_after(kServingLimit);
  // When 10 seconds pass, the read is cancelled and ends with an error, so the answer is false.
  limit.async_wait([&reader](boost::system::error_code ec) {
    if (!ec) reader.cancel();
  });
  char reply = 0;
  auto [ec, got] = co_await asio::async_read(reader, asio::buffer(&reply, 1), kUseTuple);
  limit.cancel();
  // End of stream, an error, or any byte other than 'S' all count as not serving.
  co_return !ec && got == 1 && reply == kServing;
}

// Empty once the new process serves; otherwise why it does not.
asio::awaitable<std::optional<std::string>> hand_over(UpgradeSources& sources) {
  const HandoverCounts& counts = handover_counts();
  const std::vector<int> proxy_listeners = sources.data_path.listeners();
  HandoverState state{static_cast<uint32_t>(proxy_listeners.size()), counts.succeeded, counts.failed,
                      sources.registry.saved_backends()};
  std::string failure;
  std::optional<Successor> successor = start_successor(sources.command_line, failure);
  if (!successor) co_return failure;
  const pid_t pid = successor->pid;
  console::log("Upgrade: started " + sources.command_line[0] + " as process " + std::to_string(pid));
  std::vector<int> listeners = proxy_listeners;
  listeners.push_back(sources.admin.listener());
  if (!send_state(successor->channel.get(), state, listeners)) {
    // errno is read at once, before reap's calls can change it.
    const std::string why = std::strerror(errno);
    co_return co_await reap(pid, "could not be handed the listeners: " + why);
  }
  if (co_await serving_said(successor->channel.get())) {
    console::log("Upgrade: process " + std::to_string(pid) + " is serving; this process stops accepting");
    co_return std::nullopt;
  }
  co_return co_await reap(pid, "did not say it was serving within " +
                                   std::to_string(kServingLimit.count()) + "s and was stopped");
}

asio::awaitable<void> upgrade_once(UpgradeSources& sources, bool& under_way) {
  // No admin change may fall between the snapshot and the new process.
  sources.admin.hold();
  const std::optional<std::string> failure = co_await hand_over(sources);
  if (!failure) {
    ++handover_counts().succeeded;
    sources.admin.shut();
    co_await drain_and_exit(sources.drain_limit, sources.data_path);
    co_return;
  }
  ++handover_counts().failed;
  console::log("Upgrade failed: " + *failure + "; this process goes on serving");
  sources.admin.open();
  // Reset only on failure. After success the process drains and exits, so a later SIGUSR2 is only
  // logged.
  under_way = false;
}

}  // namespace

std::optional<TakenOver> take_over_if_started_to() {
  const char* channel = std::getenv(kChannelVariable);
  if (channel == nullptr) return std::nullopt;
  // atoi gives 0 for text that is not a number, which the check below refuses.
  const int fd = std::atoi(channel);
  ::unsetenv(kChannelVariable);
  // Descriptors 0 to 2 are refused. Close-on-exec keeps the channel out of any process started
  // later.
  if (fd <= STDERR_FILENO || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) refuse("no handover channel");
  return receive(UniqueFd(fd));
}

void say_serving(std::optional<TakenOver>& taken_over) {
  // Sent both on a fresh start and after a takeover.
  notify_service("READY=1\nMAINPID=" + std::to_string(::getpid()), 2000ms);
  if (!taken_over) return;
  // Resetting closes the channel once the byte is sent.
  send_bytes(taken_over->channel.get(), std::string_view(&kServing, 1));
  taken_over->channel.reset();
}

asio::awaitable<void> pick_up_clients_left_queued(DataPath& data_path) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + kLookAgainFor;
  while (std::chrono::steady_clock::now() < end) {
    tick.expires_after(kLookAgainEvery);
    co_await tick.async_wait(kUseTuple);
    // Called every 100ms for 10 seconds, about 100 times.
    data_path.look_again_for_clients();
  }
}

asio::awaitable<void> upgrade_on_sigusr2(asio::signal_set& upgrade, UpgradeSources sources) {
  const auto executor = co_await asio::this_coro::executor;
  bool under_way = false;
  for (;;) {
    co_await upgrade.async_wait(kUseTuple);
    if (under_way) {
      console::log("Upgrade already under way: SIGUSR2 ignored");
      continue;
    }
    under_way = true;
    // Spawned so this loop keeps waiting for signals. The loop never exits, so `sources` and
    // `under_way` stay alive while upgrade_once uses them.
    spawn(executor, upgrade_once(sources, under_way));
  }
}
