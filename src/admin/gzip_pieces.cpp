#include "admin/gzip_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <boost/beast/core/string.hpp>

namespace {

std::string_view trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The weight of one element of the list, "gzip;q=0.5": 1 without a q,
// 0 for a q that is not a number.
double weight(std::string_view parameters) {
  for (size_t at = 0; at < parameters.size();) {
    const size_t end = std::min(parameters.find(';', at), parameters.size());
    const std::string_view parameter = trimmed(parameters.substr(at, end - at));
    at = end + 1;
    if (parameter.size() < 2 || !boost::beast::iequals(parameter.substr(0, 2), "q=")) continue;
    const std::string_view number = parameter.substr(2);
    double q = 0;
    auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), q);
    return error == std::errc() && rest == number.data() + number.size() ? q : 0;
  }
  return 1;
}

// Level 1: a scrape costs Melzo little CPU, and metrics text, being
// repetitive, still shrinks about twentyfold.
constexpr int kLevel = 1;
constexpr int kGzipWindow = 15 + 16;  // the largest window, with a gzip header
constexpr size_t kOutputStep = 16 * 1024;

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&stream_); }

  // The compressed bytes of `input`; `finish` ends the stream with it.
  std::string add(std::string_view input, bool finish) {
    std::string output;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const size_t had = output.size();
      output.resize(had + kOutputStep);
      stream_.next_out = reinterpret_cast<Bytef*>(output.data() + had);
      stream_.avail_out = static_cast<uInt>(kOutputStep);
      const int result = deflate(&stream_, flush);
      output.resize(had + kOutputStep - stream_.avail_out);
      if (result == Z_STREAM_END) break;
      if (stream_.avail_out != 0 && stream_.avail_in == 0) break;
    }
    return output;
  }

 private:
  z_stream stream_{};
};

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<double> gzip, any;
  for (size_t at = 0; at <= accept_encoding.size();) {
    const size_t end = std::min(accept_encoding.find(',', at), accept_encoding.size());
    const std::string_view element = accept_encoding.substr(at, end - at);
    at = end + 1;
    const size_t semicolon = std::min(element.find(';'), element.size());
    const std::string_view coding = trimmed(element.substr(0, semicolon));
    const double q = weight(element.substr(semicolon));
    if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) gzip = q;
    if (coding == "*") any = q;
  }
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

BodyPieces gzipped(BodyPieces pieces) {
  auto deflater = std::make_shared<Deflater>();
  auto done = std::make_shared<bool>(false);
  return [pieces = std::move(pieces), deflater, done]() -> std::string {
    // Small pieces may compress to nothing yet, which would read as the
    // end: more are taken until there is output or the stream is done.
    while (!*done) {
      const std::string piece = pieces();
      *done = piece.empty();
      std::string output = deflater->add(piece, *done);
      if (!output.empty()) return output;
    }
    return "";
  };
}
