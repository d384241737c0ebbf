/*
 * parse_io_request maps the empty string to kAny and each exact engine name to its engine. Any
 * other text is refused, even if it differs only in case, spelling or surrounding blanks.
 */
#include "proxy/io_engine.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseIoRequest, NamesAnEngineOrLeavesTheChoiceOpen) {
  EXPECT_EQ(parse_io_request(""), IoRequest::kAny);
  EXPECT_EQ(parse_io_request("io_uring"), IoRequest::kIoUring);
  EXPECT_EQ(parse_io_request("epoll"), IoRequest::kEpoll);
  for (std::string_view other : {"EPOLL", "uring", "io-uring", " epoll", "epoll ", "select"}) {
    EXPECT_FALSE(parse_io_request(other)) << other;
  }
}

}  // namespace
