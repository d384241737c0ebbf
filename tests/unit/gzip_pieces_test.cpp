/*
 * Checks accepts_gzip against a table of encoding lists. Also checks that gzipped turns a source
 * of text pieces into one gzip stream, which gunzip inflates with zlib so the result can be
 * compared with the pieces joined.
 */
#include "admin/gzip_pieces.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "case_name.h"

namespace {

// One row: a name for the case, the list given to accepts_gzip, and whether that list should count
// as accepting gzip.
struct AcceptCase {
  const char* name;
  const char* value;
  bool gzip;
};

class AcceptsGzip : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptsGzip, ReadsTheListAndItsWeights) {
  EXPECT_EQ(accepts_gzip(GetParam().value), GetParam().gzip);
}

// The rows pin the rules. Names match whole and in any case once blanks are trimmed, and x-gzip
// counts. A zero weight in any spelling refuses, and so does a weight that cannot be read. An
// explicit gzip;q=0 wins over "*".
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptsGzip,
    testing::Values(AcceptCase{"none", "", false}, AcceptCase{"gzip", "gzip", true},
                    AcceptCase{"browser", "gzip, deflate, br, zstd", true},
                    AcceptCase{"any_case_and_blanks", " deflate ,\tGZip ", true},
                    AcceptCase{"x_gzip", "x-gzip", true},
                    AcceptCase{"weighted", "gzip;q=0.5", true},
                    AcceptCase{"refused", "gzip;q=0", false},
                    AcceptCase{"refused_spaced", "gzip ; q=0.000", false},
                    AcceptCase{"bad_weight", "gzip;q=x", false},
                    AcceptCase{"any", "*", true}, AcceptCase{"any_but_gzip", "*, gzip;q=0", false},
                    AcceptCase{"identity_only", "identity", false},
                    AcceptCase{"a_longer_name", "gzipped", false}),
    kCaseName);

std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  // A window of 15 plus 16 makes inflate expect a gzip header and trailer rather than a bare zlib
  // stream.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // The single inflate call with Z_FINISH must end the stream, so this buffer must hold all the
  // output: 2 + 200000 + 100000 bytes, well under 1 << 20.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out counts the bytes inflate wrote, so this drops the unused zeros.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// Pieces as small as a byte, and as large as many output steps, come out
// as one gzip stream of their text, and no piece of it is empty before the
// end.
TEST(Gzipped, CompressesPiecesIntoOneStream) {
  std::vector<std::string> pieces = {"a", "b", std::string(200000, 'x'), "", "never read"};
  std::string random;
  for (int i = 0; i < 100000; ++i) random += static_cast<char>((i * 7919) % 251);
  // After the insert the order is "a", "b", the run of x, random, "", "never read". The empty
  // piece ends the source, so "never read" must not reach the output.
  pieces.insert(pieces.begin() + 3, random);
  size_t next = 0;
  BodyPieces body = gzipped([&] { return pieces[next++]; });
  std::string compressed;
  // Stops at the first empty piece, which is how gzipped marks the end of its stream.
  for (std::string piece = body(); !piece.empty(); piece = body()) compressed += piece;
  // Once the stream has ended, further calls keep returning an empty piece.
  EXPECT_EQ(body(), "");
  EXPECT_EQ(gunzip(compressed), "ab" + std::string(200000, 'x') + random);
}

}  // namespace
