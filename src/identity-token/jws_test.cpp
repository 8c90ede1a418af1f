/*
 * Exercises the token helpers of jws.h: base64 decoding, claim decoding and validation, time
 * arithmetic, PEM key reading and compact JWS parsing. Tables pair inputs with the value or error
 * expected. The tests share no state, and claim times are fixed numbers rather than the current
 * clock, so results do not depend on when they run.
 */
#include "identity-token/jws.h"

#include <gtest/gtest.h>

#include <limits>

#include "identity-api/internal/sigilet/fixtures.h"

namespace identitytoken {
namespace {

// A set out means success and nullopt means refusal with the exact text in err, so empty input,
// which decodes to an empty string, is a success. Line breaks are skipped, while a space is
// refused. The reported offset counts from zero: in YQ==YQ== it is 4, the first character after
// the complete padding.
TEST(StdBase64Test, StandardAlphabetWithPaddingOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::string err;
  } cases[] = {
      {"", "", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"YWJj\r\nZA==", "abcd", ""},
      {"+/8=", "\xfb\xff", ""},
      {"YQ", std::nullopt, "illegal base64 data at input byte 1"},
      {"YQ=", std::nullopt, "illegal base64 data at input byte 2"},
      {"-_8=", std::nullopt, "illegal base64 data at input byte 0"},
      {"YQ==YQ==", std::nullopt, "illegal base64 data at input byte 4"},
      {"Y===", std::nullopt, "illegal base64 data at input byte 1"},
      {"YW J", std::nullopt, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = DecodeStdBase64(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

TEST(ClaimsTest, DecodesRegisteredClaimsAndRefusesWrongTypes) {
  // The fraction of exp is cut off, not rounded: 20.9 becomes 20. The unregistered x is ignored
  // even though it is an object.
  auto c = DecodeClaims(R"({"iss":"i","sub":"s","aud":["a","b"],"exp":20.9,"nbf":10,"iat":5,"jti":"j","x":{}})");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->aud, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->exp, 20);
  EXPECT_EQ(c->nbf, 10);
  EXPECT_EQ(c->iat, 5);
  EXPECT_EQ(c->jti, "j");
  for (const char* bad : {R"({"iss":1})", R"({"aud":[1]})", R"({"aud":{}})", R"({"exp":"1"})", R"({"exp":1e300})",
                          R"([])", R"({"iss":"\ud800"})", "{", "not json"}) {
    EXPECT_FALSE(DecodeClaims(bad).ok()) << bad;
  }
  // Deep nesting is refused before parsing.
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(DecodeClaims(deep).error().Message(), "claims is nested too deeply");
}

TEST(ClaimsTest, ValidationRules) {
  Claims c;
  c.iss = "iss";
  c.aud = {"a", "b"};
  c.jti = "id";
  c.nbf = 1000;
  c.exp = 2000;
  c.iat = 1000;
  auto at = [](int64_t s) { return base::SystemTime(std::chrono::seconds(s)); };
  const auto leeway = std::chrono::seconds(60);
  // An empty text, an empty audience list or a missing time leaves that check out, so a row can
  // isolate one rule. Every wanted audience must be present: a and c fails against a and b. With
  // 60 seconds of leeway, exp 2000 passes at 2059 and fails at 2061, and nbf 1000 passes at 941
  // and fails at 939.
  struct Case {
    Expected e;
    base::Error want;
  } cases[] = {
      {{"iss", "", "", {"a"}, std::nullopt}, nullptr},
      {{"other", "", "", {}, std::nullopt}, ErrInvalidIssuer},
      {{"", "sub", "", {}, std::nullopt}, ErrInvalidSubject},
      {{"", "", "x", {}, std::nullopt}, ErrInvalidID},
      {{"", "", "", {"a", "c"}, std::nullopt}, ErrInvalidAudience},
      {{"", "", "", {}, at(1500)}, nullptr},
      {{"", "", "", {}, at(2059)}, nullptr},
      {{"", "", "", {}, at(2061)}, ErrExpired},
      {{"", "", "", {}, at(941)}, nullptr},
      {{"", "", "", {}, at(939)}, ErrNotValidYet},
  };
  for (const auto& cs : cases) EXPECT_EQ(Validate(c, cs.e, leeway), cs.want) << cs.want.Message();
  // In the table, 939 breaks both nbf and iat and nbf is reported, so the iat rule needs claims
  // with no nbf.
  Claims future;
  future.iat = 1000;
  EXPECT_EQ(Validate(future, {"", "", "", {}, at(939)}, leeway), ErrIssuedInTheFuture);
  EXPECT_EQ(Validate(Claims{}, {"", "", "", {}, at(0)}, leeway), nullptr);
}

// Claims and check times anywhere in the 64-bit range compare without
// overflowing: instants beyond the clock are held at its ends.
TEST(ClaimsTest, TimesSaturateAtTheClockEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(TimeOfNumericDate(kMax), base::SystemTime::max());
  EXPECT_EQ(TimeOfNumericDate(kMin), base::SystemTime::min());
  EXPECT_EQ(TimeOfNumericDate(-9000000000), base::SystemTime(std::chrono::seconds(-9000000000)));
  EXPECT_EQ(Elapsed(base::SystemTime::min(), base::SystemTime::max()), base::Duration::max());
  EXPECT_EQ(Elapsed(base::SystemTime::max(), base::SystemTime::min()), base::Duration::min());
  // The gap is 10.7 billion seconds, more than a 64-bit count of nanoseconds can hold (about 9.22
  // billion), although both ends fit.
  EXPECT_EQ(Elapsed(TimeOfNumericDate(-9000000000), TimeOfNumericDate(1700000000)), base::Duration::max());
  EXPECT_EQ(Elapsed(TimeOfNumericDate(10), TimeOfNumericDate(4)), std::chrono::seconds(-6));

  const auto leeway = std::chrono::seconds(60);
  Claims far;
  far.nbf = kMin;
  far.exp = kMax;
  far.iat = kMin;
  // Bounds at the extremes must hold whatever the leeway, including the most negative one, where
  // plain addition or subtraction would overflow.
  for (base::SystemTime t : {base::SystemTime::min(), base::SystemTime(), base::SystemTime::max()}) {
    EXPECT_EQ(Validate(far, {"", "", "", {}, t}, leeway), nullptr);
    EXPECT_EQ(Validate(far, {"", "", "", {}, t}, base::Duration::max()), nullptr);
    EXPECT_EQ(Validate(far, {"", "", "", {}, t}, base::Duration::min()), nullptr);
  }
  Claims past;
  past.exp = kMin;
  EXPECT_EQ(Validate(past, {"", "", "", {}, base::SystemTime::max()}, leeway), ErrExpired);
  Claims future;
  future.nbf = kMax;
  EXPECT_EQ(Validate(future, {"", "", "", {}, base::SystemTime::min()}, leeway), ErrNotValidYet);
}

TEST(PublicKeyTest, OnlyKeysOfTheAllowedKindsAreRead) {
  EXPECT_TRUE(PublicKeyFromPEM(identityapi::sigilettest::kPublicKey1PEM).ok());
  // A private key block is refused even though a public key could be derived from it.
  EXPECT_FALSE(PublicKeyFromPEM(identityapi::sigilettest::kPrivateKey1PEM).ok());
  EXPECT_FALSE(PublicKeyFromPEM("").ok());
  EXPECT_FALSE(PublicKeyFromPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n").ok());
}

TEST(CompactJWSTest, StructureAndHeader) {
  for (const char* bad : {"", "a.b", "a.b.c.d", "!.e30.", "e30.e30.", "W10.e30.", "eyJhbGciOjF9.e30.",
                          "eyJhbGciOiJFUzI1NiJ9.!.", "eyJhbGciOiJFUzI1NiJ9.e30.!"}) {
    EXPECT_FALSE(ParseCompactJWS(bad).ok()) << bad;
  }
  // An empty signature part is still well formed; VerifyJWS refuses it by its length.
  auto jws = ParseCompactJWS("eyJhbGciOiJFUzI1NiIsImtpZCI6ImsifQ.e30.");
  ASSERT_TRUE(jws.ok()) << jws.error().Message();
  EXPECT_EQ(jws->alg, "ES256");
  EXPECT_EQ(jws->kid, "k");
  EXPECT_EQ(jws->payload, "{}");
  EXPECT_EQ(VerifyJWS(*jws, identityapi::sigilettest::PublicKey1().get()).Message(), "invalid ES256 signature length");
}

}  // namespace
}  // namespace identitytoken
