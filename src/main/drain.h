#pragma once
// A stop that spares open relays: on SIGTERM the data path stops accepting
// at once (its listeners close, so another process can take the port), the
// relays open go on until they end or the limit passes, and then the
// process ends with exit status 0. The admin service answers meanwhile. A
// second SIGTERM, or SIGINT, ends the process at once, as without a limit.
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

class DataPath;

// `terminate` catches SIGTERM from before the proxy port listens.
boost::asio::awaitable<void> drain_on_sigterm(boost::asio::signal_set& terminate, std::chrono::milliseconds limit,
                                             DataPath& data_path);

// Stops accepting, lets the open relays go on for at most `limit` (without
// one, not at all), then ends the process with exit status 0.
boost::asio::awaitable<void> drain_and_exit(std::optional<std::chrono::milliseconds> limit,
                                            DataPath& data_path);
