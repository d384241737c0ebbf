/*
 * Table tests for reading a bearer token out of an Authorization header value and for comparing a
 * given token with the configured one. The scheme is matched in any case and must be followed by
 * at least one space or tab. The token is everything after that run of whitespace, trailing spaces
 * included. A match needs equal, non-empty tokens.
 */
#include "admin/token.h"

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace {

struct Authorization {
  const char* name;
  std::string value;
  std::string token;  // empty: no bearer token
};

class BearerToken : public testing::TestWithParam<Authorization> {};

TEST_P(BearerToken, IsTheRestOfTheValue) {
  // The LongerSchemeName case fails because the scheme word must end exactly where the whitespace
  // begins, not merely start the value.
  EXPECT_EQ(bearer_token(GetParam().value), GetParam().token);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BearerToken,
    testing::Values(Authorization{"Plain", "Bearer secret", "secret"},
                    Authorization{"SchemeInAnyCase", "bEARER secret", "secret"},
                    Authorization{"SeveralSpacesAndTabs", "Bearer \t  secret", "secret"},
                    Authorization{"SpacesWithinKept", "Bearer se cret ", "se cret "},
                    Authorization{"Empty", "", ""},
                    Authorization{"SchemeAlone", "Bearer", ""},
                    Authorization{"SchemeAndSpaces", "Bearer   ", ""},
                    Authorization{"NoSpaceAfterScheme", "Bearersecret", ""},
                    Authorization{"OtherScheme", "Basic c2VjcmV0", ""},
                    Authorization{"LongerSchemeName", "Bearers secret", ""},
                    Authorization{"BareToken", "secret", ""}),
    kCaseName);

struct Comparison {
  const char* name;
  std::string configured;
  std::string given;
  bool matches;
};

class TokenMatches : public testing::TestWithParam<Comparison> {};

TEST_P(TokenMatches, OnlyTheSameNonEmptyToken) {
  // In the NoneConfigured case, two empty strings still compare as no match, and a prefix or a
  // longer token fails like any differing byte.
  EXPECT_EQ(token_matches(GetParam().configured, GetParam().given), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Table, TokenMatches,
                         testing::Values(Comparison{"Same", "secret", "secret", true},
                                         Comparison{"LastByteDiffers", "secret", "secreT", false},
                                         Comparison{"Prefix", "secret", "secre", false},
                                         Comparison{"Longer", "secret", "secrets", false},
                                         Comparison{"NoneGiven", "secret", "", false},
                                         Comparison{"NoneConfigured", "", "", false}),
                         kCaseName);

}  // namespace
