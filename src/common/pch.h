#pragma once
// Heavy library headers, precompiled once for every translation unit.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
