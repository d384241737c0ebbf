#pragma once
// The upgrade in place: on SIGUSR2 the running process starts the binary at
// the path it was started from, with the same command line and
// environment, and hands it its listening sockets and its registry over a
// Unix socket pair. Once the new process says it is serving, this one stops
// accepting and drains as on SIGTERM; if it fails to, this one goes on
// serving as before.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "main/handover_message.h"
#include "net/unique_fd.h"

class AdminGate;
class DataPath;
class Registry;

// What a process started to take over was handed.
struct TakenOver {
  HandoverState state;
  std::vector<UniqueFd> proxy_listeners;
  UniqueFd admin_listener;
  UniqueFd channel;  // where it says it is serving
};

// Empty unless this process was started to take over; then what it was
// handed, or, when that cannot be read or understood, the process ends
// with exit status 1 after saying why. Call before any thread starts.
std::optional<TakenOver> take_over_if_started_to();

// Tells the service manager, where NOTIFY_SOCKET names one, and the
// process before, if there was one, that this process serves.
void say_serving(std::optional<TakenOver>& taken_over);

// In a process that took over: the one before stops accepting once told
// that this one serves, and as it stops it may take the wake-up of a client
// that it then leaves queued. So the loops here look again for queued
// clients now and then for as long as the one before has to stop.
boost::asio::awaitable<void> pick_up_clients_left_queued(DataPath& data_path);

struct UpgradeSources {
  std::vector<std::string> command_line;
  Registry& registry;
  DataPath& data_path;
  AdminGate& admin;
  std::optional<std::chrono::milliseconds> drain_limit;
};

// Hands the service over on each SIGUSR2 that `upgrade` catches, one
// handover at a time. `upgrade` is made before the admin port opens, so
// that whoever sees the port may send the signal at once.
boost::asio::awaitable<void> upgrade_on_sigusr2(boost::asio::signal_set& upgrade, UpgradeSources sources);
