/*
 * Checks three parts of form handling. Form decodes URL-encoded pairs but keeps only the keys it
 * was built with, and only the first value of each. body_is_form decides from the method and
 * content type whether a body holds such pairs. request_form reads a qualifying body no longer
 * than kMaxFormBody before the query, so body values come first.
 */
#include "admin/form.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"

namespace {

// The first value of each key found.
using Values = std::map<std::string, std::string, std::less<>>;

// Every key the cases below use, so that each case also shows which keys it
// leaves without a value.
constexpr std::string_view kKeys[] = {"", "a", "b", "t", "key", "token", "backend"};

// Collects the value of every key in kKeys that the form holds and skips keys without one, so each
// comparison also shows which keys stayed empty.
Values found(const Form& form) {
  Values values;
  for (std::string_view key : kKeys)
    if (const std::string* value = form.find(key)) values.emplace(key, *value);
  return values;
}

// Builds a form over all of kKeys and decodes one text into it.
Values parsed(std::string_view encoded) {
  Form form(kKeys);
  form.add_pairs(encoded);
  return found(form);
}

struct PairsCase {
  const char* name;
  std::string_view encoded;
  Values expected;
  // Lets gtest print the encoded text when a row fails.
  friend std::ostream& operator<<(std::ostream& os, const PairsCase& c) { return os << c.encoded; }
};

class FormPairs : public testing::TestWithParam<PairsCase> {};

// The rows show pieces split on & and ;, with empty pieces skipped. Only the first '=' splits key
// from value. '+' and %HH are decoded in both keys and values. A bad escape anywhere drops its
// whole pair, and later pairs still count.
TEST_P(FormPairs, Decodes) { EXPECT_EQ(parsed(GetParam().encoded), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, FormPairs,
    testing::Values(
        PairsCase{"Empty", "", {}},
        PairsCase{"TwoPairs", "token=abc&backend=10.0.0.1:80", {{"token", "abc"}, {"backend", "10.0.0.1:80"}}},
        PairsCase{"SemicolonSplits", "a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        PairsCase{"EmptyPiecesSkipped", "&&a=1;;&", {{"a", "1"}}},
        PairsCase{"KeyWithoutEquals", "key", {{"key", ""}}},
        PairsCase{"KeyWithEmptyValue", "key=", {{"key", ""}}},
        PairsCase{"EmptyKey", "=value", {{"", "value"}}},
        PairsCase{"SecondEqualsBelongsToValue", "a=b=c", {{"a", "b=c"}}},
        PairsCase{"PlusIsSpace", "t=a+b", {{"t", "a b"}}},
        PairsCase{"EncodedPlus", "t=a%2Bb", {{"t", "a+b"}}},
        PairsCase{"EncodedSemicolon", "t=a%3bb", {{"t", "a;b"}}},
        PairsCase{"BareSemicolonEndsValue", "t=a;b", {{"t", "a"}, {"b", ""}}},
        PairsCase{"EncodedKey", "t%6Fken=x", {{"token", "x"}}},
        PairsCase{"PlusInKeyIsSpace", "+a=x&a=y", {{"a", "y"}}},
        PairsCase{"KeyIsComparedWhole", "tokens=x&toke=y&token=z", {{"token", "z"}}},
        PairsCase{"AnyByteDecodes", "t=%00%ff", {{"t", std::string("\0\xff", 2)}}},
        PairsCase{"RepeatedKeyFirstWins", "a=1&a=2&a=3", {{"a", "1"}}},
        PairsCase{"BadHexDropsPair", "t=%zz&b=1", {{"b", "1"}}},
        PairsCase{"PercentAtEnd", "t=abc%&b=1", {{"b", "1"}}},
        PairsCase{"PercentWithOneDigit", "t=abc%4&b=1", {{"b", "1"}}},
        PairsCase{"BadHexInKey", "%g0=x&b=1", {{"b", "1"}}},
        PairsCase{"BadHexInKeyThatWouldMatch", "t%6=x&t=1", {{"t", "1"}}},
        PairsCase{"DroppedPairLeavesLaterOne", "t=100%&t=ok", {{"t", "ok"}}}),
    kCaseName);

// first gives "" for a key with no value, where find gives nullptr.
TEST(Form, FirstValueOrEmpty) {
  Form form(kKeys);
  form.add_pairs("token=one&token=two");
  EXPECT_EQ(form.first("token"), "one");
  EXPECT_EQ(form.first("backend"), "");
}

// Keys not named at construction are dropped even when the text holds them.
TEST(Form, KeepsOnlyItsKeys) {
  constexpr std::string_view kOnlyToken[] = {"token"};
  Form form(kOnlyToken);
  form.add_pairs("backend=b&token=t&x=1");
  EXPECT_EQ(form.first("token"), "t");
  EXPECT_EQ(form.find("backend"), nullptr);
  EXPECT_EQ(form.find("x"), nullptr);
}

// A second add_pairs fills only keys that are still empty: a keeps 1 and b takes 2.
TEST(Form, LaterTextFillsOnlyKeysStillWithoutAValue) {
  Form form(kKeys);
  form.add_pairs("a=1");
  form.add_pairs("a=2&b=2");
  EXPECT_EQ(found(form), (Values{{"a", "1"}, {"b", "2"}}));
}

struct BodyCase {
  const char* name;
  std::string_view method;
  std::string_view content_type;
  bool read;
  friend std::ostream& operator<<(std::ostream& os, const BodyCase& c) {
    return os << c.method << " " << c.content_type;
  }
};

class FormBody : public testing::TestWithParam<BodyCase> {};

// The method must be exactly upper-case POST, PUT or PATCH. The media type is compared ignoring
// case, after trimming blanks and dropping parameters after ';', and it must match whole.
TEST_P(FormBody, ReadOnlyForUrlEncodedPostPutPatch) {
  EXPECT_EQ(body_is_form(GetParam().method, GetParam().content_type), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormBody,
    testing::Values(BodyCase{"Post", "POST", "application/x-www-form-urlencoded", true},
                    BodyCase{"Put", "PUT", "application/x-www-form-urlencoded", true},
                    BodyCase{"Patch", "PATCH", "application/x-www-form-urlencoded", true},
                    BodyCase{"MediaTypeInAnyCase", "POST", "Application/X-WWW-Form-URLEncoded", true},
                    BodyCase{"BlanksAndParameters", "POST", " application/x-www-form-urlencoded ; charset=utf-8", true},
                    BodyCase{"ParametersWithoutBlank", "POST", "application/x-www-form-urlencoded;charset=utf-8", true},
                    BodyCase{"LowerCaseMethod", "post", "application/x-www-form-urlencoded", false},
                    BodyCase{"Get", "GET", "application/x-www-form-urlencoded", false},
                    BodyCase{"Delete", "DELETE", "application/x-www-form-urlencoded", false},
                    BodyCase{"NoContentType", "POST", "", false},
                    BodyCase{"Multipart", "POST", "multipart/form-data; boundary=x", false},
                    BodyCase{"Json", "POST", "application/json", false},
                    BodyCase{"LongerMediaType", "POST", "application/x-www-form-urlencoded-not", false}),
    kCaseName);

constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";

// The body is decoded first, so its token wins over the query's, and keys found only in the query
// still fill.
TEST(RequestForm, BodyValuesComeBeforeQueryValues) {
  Form form = request_form(kKeys, "POST", kUrlEncoded, "token=body&a=1", "token=query&b=2");
  EXPECT_EQ(found(form), (Values{{"token", "body"}, {"a", "1"}, {"b", "2"}}));
}

// A DELETE body is not a form, so only query values count.
TEST(RequestForm, BodyThatIsNotAFormIsIgnored) {
  Form form = request_form(kKeys, "DELETE", kUrlEncoded, "token=body", "backend=b");
  EXPECT_EQ(found(form), (Values{{"backend", "b"}}));
}

// "token=t&pad=xxx...", `size` bytes long.
std::string padded_body(size_t size) {
  // 12 is the length of "token=t&pad=", which overwrites the start so the token is present and 'x'
  // pads the rest out to size bytes. size must be at least 12.
  std::string body(size, 'x');
  body.replace(0, 12, "token=t&pad=");
  return body;
}

// A body of exactly kMaxFormBody bytes is still decoded.
TEST(RequestForm, BodyOfTheLimitStillCounts) {
  EXPECT_EQ(request_form(kKeys, "POST", kUrlEncoded, padded_body(kMaxFormBody), "").first("token"),
            "t");
}

// One byte over the limit drops the whole body, not just its tail.
TEST(RequestForm, BodyOverTheLimitGivesNoValuesButTheQueryStillCounts) {
  std::string body = padded_body(kMaxFormBody + 1);
  Form form = request_form(kKeys, "POST", kUrlEncoded, body, "backend=b");
  EXPECT_EQ(found(form), (Values{{"backend", "b"}}));
}

}  // namespace
