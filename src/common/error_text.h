#pragma once
#include <string>

#include <boost/system/error_code.hpp>

// A system error as operators read it in messages: "connection refused".
std::string error_text(const boost::system::error_code& ec);
