#include "server/form.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

Values parsed(std::string_view encoded) {
  Form form;
  form.add_pairs(encoded);
  return form.values();
}

struct PairsCase {
  std::string_view encoded;
  Values expected;
  friend std::ostream& operator<<(std::ostream& os, const PairsCase& c) { return os << c.encoded; }
};

class FormPairs : public testing::TestWithParam<PairsCase> {};

TEST_P(FormPairs, Decodes) { EXPECT_EQ(parsed(GetParam().encoded), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, FormPairs,
    testing::Values(
        PairsCase{"", {}},
        PairsCase{"token=abc&backend=10.0.0.1:80", {{"token", {"abc"}}, {"backend", {"10.0.0.1:80"}}}},
        PairsCase{"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        PairsCase{"&&a=1;;&", {{"a", {"1"}}}},
        PairsCase{"key", {{"key", {""}}}},
        PairsCase{"key=", {{"key", {""}}}},
        PairsCase{"=value", {{"", {"value"}}}},
        PairsCase{"a=b=c", {{"a", {"b=c"}}}},
        PairsCase{"t=a+b", {{"t", {"a b"}}}},
        PairsCase{"t=a%2Bb", {{"t", {"a+b"}}}},
        PairsCase{"t=a%3bb", {{"t", {"a;b"}}}},
        PairsCase{"t=a;b", {{"t", {"a"}}, {"b", {""}}}},
        PairsCase{"t%6Fken=x", {{"token", {"x"}}}},
        PairsCase{"t=%00%ff", {{"t", {std::string("\0\xff", 2)}}}},
        PairsCase{"a=1&a=2&a=3", {{"a", {"1", "2", "3"}}}},
        PairsCase{"t=%zz&b=1", {{"b", {"1"}}}},
        PairsCase{"t=abc%&b=1", {{"b", {"1"}}}},
        PairsCase{"t=abc%4&b=1", {{"b", {"1"}}}},
        PairsCase{"%g0=x&b=1", {{"b", {"1"}}}},
        PairsCase{"t=100%&t=ok", {{"t", {"ok"}}}}));

TEST(Form, FirstValueOrEmpty) {
  Form form;
  form.add_pairs("token=one&token=two");
  EXPECT_EQ(form.first("token"), "one");
  EXPECT_EQ(form.first("backend"), "");
}

struct BodyCase {
  std::string_view method;
  std::string_view content_type;
  bool read;
  friend std::ostream& operator<<(std::ostream& os, const BodyCase& c) {
    return os << c.method << " " << c.content_type;
  }
};

class FormBody : public testing::TestWithParam<BodyCase> {};

TEST_P(FormBody, ReadOnlyForUrlEncodedPostPutPatch) {
  EXPECT_EQ(body_is_form(GetParam().method, GetParam().content_type), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormBody,
    testing::Values(BodyCase{"POST", "application/x-www-form-urlencoded", true},
                    BodyCase{"PUT", "application/x-www-form-urlencoded", true},
                    BodyCase{"PATCH", "application/x-www-form-urlencoded", true},
                    BodyCase{"POST", "Application/X-WWW-Form-URLEncoded", true},
                    BodyCase{"POST", " application/x-www-form-urlencoded ; charset=utf-8", true},
                    BodyCase{"POST", "application/x-www-form-urlencoded;charset=utf-8", true},
                    BodyCase{"post", "application/x-www-form-urlencoded", false},
                    BodyCase{"GET", "application/x-www-form-urlencoded", false},
                    BodyCase{"DELETE", "application/x-www-form-urlencoded", false},
                    BodyCase{"POST", "", false},
                    BodyCase{"POST", "multipart/form-data; boundary=x", false},
                    BodyCase{"POST", "application/json", false},
                    BodyCase{"POST", "application/x-www-form-urlencoded-not", false}));

constexpr std::string_view url_encoded = "application/x-www-form-urlencoded";

TEST(RequestForm, BodyValuesComeBeforeQueryValues) {
  Form form = request_form("POST", url_encoded, "token=body&x=1", "token=query&y=2");
  EXPECT_EQ(form.values(), (Values{{"token", {"body", "query"}}, {"x", {"1"}}, {"y", {"2"}}}));
  EXPECT_EQ(form.first("token"), "body");
}

TEST(RequestForm, BodyThatIsNotAFormIsIgnored) {
  Form form = request_form("DELETE", url_encoded, "token=body", "backend=b");
  EXPECT_EQ(form.values(), (Values{{"backend", {"b"}}}));
}

// "token=t&pad=xxx...", `size` bytes long.
std::string padded_body(size_t size) {
  std::string body(size, 'x');
  body.replace(0, 12, "token=t&pad=");
  return body;
}

TEST(RequestForm, BodyOfTheLimitStillCounts) {
  EXPECT_EQ(request_form("POST", url_encoded, padded_body(max_form_body), "").first("token"), "t");
}

TEST(RequestForm, BodyOverTheLimitGivesNoValuesButTheQueryStillCounts) {
  std::string body = padded_body(max_form_body + 1);
  Form form = request_form("POST", url_encoded, body, "backend=b");
  EXPECT_EQ(form.values(), (Values{{"backend", {"b"}}}));
}

}  // namespace
