#pragma once
// An admin request as it is read: its body keeps only its first `Kept`
// bytes, and only when the body is a form, dropping the rest, so that a body
// of any size can be read off a connection with bounded memory and the
// connection can go on with its next request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "admin/form.h"

template <size_t Kept>
struct CappedBody {
  using value_type = std::string;

  class reader {
   public:
    // Made before the header is parsed. Beast asks for requests and
    // responses alike; only requests are read.
    template <bool IsRequest, class Fields>
    reader(boost::beast::http::header<IsRequest, Fields>& header, value_type& body)
        : header_(header), body_(body) {}

    // Called once the header is whole. One allocation of the announced size,
    // where a growing string would hold its old and new copies at once.
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      bool form = body_is_form(header_.method_string(),
                               header_[boost::beast::http::field::content_type]);
      kept_ = form ? Kept : 0;
      if (length) body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kept_)));
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      size_t offered = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer piece = *it;
        size_t kept = std::min(piece.size(), kept_ - body_.size());
        body_.append(static_cast<const char*>(piece.data()), kept);
        offered += piece.size();
      }
      return offered;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    const boost::beast::http::request_header<>& header_;
    value_type& body_;
    size_t kept_ = 0;
  };
};

// One byte more than a form body may have, so that an overlong form body is
// still recognised as overlong.
using RequestBody = CappedBody<kMaxFormBody + 1>;
using Request = boost::beast::http::request<RequestBody>;
