#pragma once
// The one completion token of every coroutine: results come back as a tuple
// with the error first, so a failure is a value to look at, never an
// exception.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
