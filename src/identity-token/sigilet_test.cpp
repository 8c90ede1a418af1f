/*
 * Checks FromContext from token text to decoded message, using tokens signed by a separate
 * implementation. A Python script makes the tokens and keys once per process, relative to the
 * current time; the fixture loads the keys into a MapKeySource and captures the log, and Request
 * builds a fresh context for a named token. Tests then compare status codes, texts, log lines,
 * recorded ages, key lookups and spans. Tokens with extreme times are signed in the test process
 * with the fixture keys.
 */
#include "identity-token/sigilet.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <thread>
#include <map>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "identity-api/internal/sigilet/fixtures.h"
#include "service-support/metrics/stats.h"
#include "service-support/tracing/trace.h"
#include "zeftlog/zeftlog.h"

namespace identitytoken {
namespace {

namespace metrics = servicesupport::metrics;
using IdentityPrincipal = quillmarn::cloud::internal::iam::Principal;

// Any public key, read without the reader's own checks, so the verifier's
// checks are what refuses a weak or unsuitable key.
EVPKey RawKey(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem must outlive it, as it does here.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // A PEM that cannot be read gives a null key, not an error.
  return EVPKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

// An in-memory key source whose members are open to tests: they change keys between reads to alter
// what is known, and read lookups to tell a cached read from a verified one.
class MapKeySource : public KeySource {
 public:
  base::Result<PublicKey> Get(const base::Context&, const std::string& kid) override {
    // Counted before the search, so unknown ids count too; atomic because reads of one request may
    // run on several threads.
    lookups.fetch_add(1);
    auto it = keys.find(kid);
    if (it == keys.end()) return base::Errorf("no public key with id %q", kid);
    return it->second;
  }
  std::map<std::string, PublicKey> keys;
  std::atomic<int> lookups{0};
};

Sigilet UserSigilet() {
  Sigilet s;
  auto* p = s.mutable_principal();
  p->set_id("user-1");
  p->set_type(IdentityPrincipal::TYPE_USER);
  p->mutable_user()->set_email("ann@example.com");
  p->mutable_user()->set_full_name("Ann Lee");
  return s;
}

std::string Subject(const Sigilet& s) { return base::Base64Encode(s.SerializeAsString()); }

// Tokens and keys made by /usr/bin/python3 (PyJWT, cryptography), once.
struct Peer {
  std::map<std::string, std::string> tokens;
  std::map<std::string, std::string> keys;
};

// Runs the script on first use and keeps its result for the process, so the tokens age as the
// tests run. A failure to start it or to read its output gives an empty Peer, which SetUp reports.
const Peer& Python() {
  static const Peer* peer = [] {
    auto* p = new Peer;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    // The script gets the current time and the expected subject, so the tokens carry the same
    // message the tests compare with.
    std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR +
                      "/src/identity-token/testdata/make_tokens.py " + std::to_string(now) + " " +
                      Subject(UserSigilet());
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return p;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    // With exceptions off, invalid output yields a discarded value instead of throwing out of the
    // static initialiser.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return p;
    for (auto& [k, v] : j["tokens"].items()) p->tokens[k] = v.get<std::string>();
    for (auto& [k, v] : j["keys"].items()) p->keys[k] = v.get<std::string>();
    return p;
  }();
  return *peer;
}

class SigiletReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Python().tokens.empty()) << "the python token maker failed";
    keys_ = std::make_shared<MapKeySource>();
    for (const auto& [name, pem] : Python().keys) {
      // Every key but ec-other is primary, so that one alone triggers the secondary key warning.
      keys_->keys[name] = PublicKey{RawKey(pem), name != "ec-other"};
    }
    log_ = std::make_shared<base::StringWriter>();
    zeftlog::LoggerOptions o;
    o.Output = log_;
    o.Level = zeftlog::Level::Info;
    ctx_ = zeftlog::WithContext(base::Context::Background(), zeftlog::New(o));
  }

  // Builds what a request layer would: cache, token, key source. Each call makes a new cache, so
  // one request does not answer from another's, and sharing keys_ means later edits to the map
  // reach contexts already built.
  base::Context Request(const std::string& token_name) {
    auto it = Python().tokens.find(token_name);
    // Not fatal, because ASSERT cannot be used in a function returning a value; an unknown name
    // goes on with an empty token rather than reading past the map's end.
    EXPECT_NE(it, Python().tokens.end()) << token_name;
    base::Context ctx = WithTokenCache(ctx_);
    ctx = WithToken(ctx, it == Python().tokens.end() ? "" : it->second);
    return WithKeySource(ctx, keys_);
  }

  std::shared_ptr<MapKeySource> keys_;
  std::shared_ptr<base::StringWriter> log_;
  base::Context ctx_;
};

TEST_F(SigiletReaderTest, ValidTokensOfEachAlgorithmAreDecoded) {
  for (const char* name : {"es256", "rs256", "eddsa", "aud_string", "expired_within_leeway", "no_iat"}) {
    auto s = FromContext(Request(name));
    ASSERT_TRUE(s.ok()) << name << ": " << s.error().Message();
    EXPECT_EQ((*s)->principal().id(), "user-1") << name;
    EXPECT_EQ((*s)->principal().type(), IdentityPrincipal::TYPE_USER) << name;
    EXPECT_EQ((*s)->principal().user().email(), "ann@example.com") << name;
    EXPECT_EQ((*s)->principal().user().full_name(), "Ann Lee") << name;
  }
  // An empty log shows that none of these tokens, including the one within the leeway, caused an
  // expiry or secondary key warning.
  EXPECT_EQ(log_->str(), "");
}

TEST_F(SigiletReaderTest, BadTokensAreRefusedWithTheirText) {
  // Error texts nest as the failure passes up: VerifyJWT adds the deserialize part,
  // ParseSigiletJWT the part before it. A refusal in ParseCompactJWS has neither and is Internal,
  // not Unauthenticated.
  const std::string extract = "sigilet: failed to extract claims: ";
  const std::string deserialize = extract + "failed to deserialize token: ";
  struct Case {
    const char* token;
    base::Code code;
    std::string message;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"expired", base::Code::Unauthenticated, "sigilet: JWT expired"},
      {"wrong_key", base::Code::Unauthenticated, deserialize + "signature verification failed"},
      {"alg_none", base::Code::Internal,
       "sigilet: failed to parse JWT: unsupported signature algorithm \"none\" (ES256, RS256 or EdDSA expected)"},
      {"hs256_ec_public_key", base::Code::Internal,
       "sigilet: failed to parse JWT: unsupported signature algorithm \"HS256\" (ES256, RS256 or EdDSA expected)"},
      {"hs256_rsa_public_key", base::Code::Internal,
       "sigilet: failed to parse JWT: unsupported signature algorithm \"HS256\" (ES256, RS256 or EdDSA expected)"},
      {"es384", base::Code::Internal,
       "sigilet: failed to parse JWT: unsupported signature algorithm \"ES384\" (ES256, RS256 or EdDSA expected)"},
      {"rs256_with_ec_kid", base::Code::Unauthenticated,
       deserialize + "algorithm RS256 does not fit the verification key (another kind of key)"},
      {"rs256_weak_key", base::Code::Unauthenticated,
       deserialize + "algorithm RS256 does not fit the verification key (RSA key of 1024 bits (at least 2048 are needed))"},
      {"truncated_signature", base::Code::Unauthenticated, deserialize + "invalid ES256 signature length"},
      {"truncated_two_parts", base::Code::Internal,
       "sigilet: failed to parse JWT: compact JWS format must have three parts"},
      {"truncated_header", base::Code::Internal,
       "sigilet: failed to parse JWT: compact JWS format must have three parts"},
      {"crit_header", base::Code::Internal,
       "sigilet: failed to parse JWT: unsupported critical header parameters (crit)"},
      {"wrong_issuer", base::Code::Unauthenticated, "sigilet: invalid issuer claim (iss)"},
      {"wrong_audience", base::Code::Unauthenticated, "sigilet: invalid audience claim (aud)"},
      {"no_audience", base::Code::Unauthenticated, "sigilet: invalid audience claim (aud)"},
      {"not_yet_valid", base::Code::Internal, "sigilet: token not valid yet (nbf)"},
      {"issued_in_future", base::Code::Internal, "sigilet: token issued in the future (iat)"},
      {"sub_url_alphabet", base::Code::Internal,
       "sigilet: failed to base64 decode JWT subject: illegal base64 data at input byte 2"},
      {"sub_no_padding", base::Code::Internal, "sigilet: failed to base64 decode JWT subject: illegal base64 data..."},
      {"sub_not_sigilet", base::Code::Internal, "sigilet: failed to unmarshal Sigilet: ..."},
  };
  for (const auto& c : cases) {
    auto s = FromContext(Request(c.token));
    ASSERT_FALSE(s.ok()) << c.token;
    auto st = base::StatusOf(s.error());
    ASSERT_NE(st, nullptr) << c.token << ": " << s.error().Message();
    EXPECT_EQ(st->code(), c.code) << c.token << ": " << st->message();
    // The last three characters are just the marker, so they are cut off before the prefix is
    // compared.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(st->message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.token << ": " << st->message();
    } else {
      EXPECT_EQ(st->message(), c.message) << c.token;
    }
  }
}

TEST_F(SigiletReaderTest, ContextWithoutTokenIsUnauthenticatedAndRecordsNoAge) {
  metrics::ScopedTestExporter rows;
  auto s = FromContext(base::Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrNoSigilet());
  EXPECT_EQ(base::CodeOf(s.error()), base::Code::Unauthenticated);
  EXPECT_EQ(base::StatusOf(s.error())->message(), "no sigilet attached to the given context");
  // A cache and a key source without a token are no Sigilet either.
  s = FromContext(WithKeySource(WithTokenCache(ctx_), keys_));
  EXPECT_EQ(s.error(), ErrNoSigilet());
  EXPECT_TRUE(rows->Rows("sigilet_age").empty());
}

TEST_F(SigiletReaderTest, TestIdentityWinsOverToken) {
  Sigilet other;
  other.mutable_principal()->set_id("test-identity");
  // The wrong_key token would be refused if read, so success shows it was not looked at.
  auto s = FromContext(NewContext(Request("wrong_key"), other));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->principal().id(), "test-identity");
}

TEST_F(SigiletReaderTest, TokenWithoutKeySource) {
  base::Context ctx = WithToken(WithTokenCache(ctx_), Python().tokens.at("es256"));
  auto s = FromContext(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(base::CodeOf(s.error()), base::Code::Unauthenticated);
  EXPECT_TRUE(base::StatusOf(s.error())->message().starts_with(
                              "sigilet: failed to extract claims: unable to retrieve JWT verification keys because no "
                              "key source was found in the context."))
      << s.error().Message();
}

TEST_F(SigiletReaderTest, BypassStillNeedsTheKeyID) {
  // Signed by a key the source holds under another id: the signature is not
  // checked, but the id must be known.
  auto s = FromContext(Request("wrong_key"), {Option::UnsafeBypassVerification});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->principal().id(), "user-1");

  // Request makes a new cache below, so the missing id is noticed rather than hidden by the
  // earlier read.
  keys_->keys.erase("ec");
  s = FromContext(Request("wrong_key"), {Option::UnsafeBypassVerification});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(base::StatusOf(s.error())->message(), "sigilet: failed to extract claims: no public key with id \"ec\"");
  // Bypassing never lets "none" through.
  s = FromContext(Request("alg_none"), {Option::UnsafeBypassVerification});
  // The algorithm is refused while parsing, before the bypass flag is looked at, hence Internal.
  EXPECT_EQ(base::CodeOf(s.error()), base::Code::Internal);
}

TEST_F(SigiletReaderTest, ExpiredTokenIsLoggedAndAcceptedOnlyOnRequest) {
  auto s = FromContext(Request("expired"));
  EXPECT_EQ(base::StatusOf(s.error())->message(), "sigilet: JWT expired");
  std::string line = log_->str();
  EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
  EXPECT_NE(line.find("expired Sigilet JWT"), std::string::npos) << line;
  EXPECT_NE(line.find("jwt_id=jti-old"), std::string::npos) << line;
  EXPECT_NE(line.find("accepted=false"), std::string::npos) << line;
  // The seconds after the minutes depend on how long the tests have run, so they are left out.
  EXPECT_NE(line.find("jwt_age=11m"), std::string::npos) << line;

  log_->clear();
  s = FromContext(Request("expired"), {Option::UnsafeAcceptExpired});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  line = log_->str();
  EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
  EXPECT_NE(line.find("accepted=true"), std::string::npos) << line;
}

TEST_F(SigiletReaderTest, SecondaryKeyIsAcceptedWithAWarning) {
  auto s = FromContext(Request("secondary"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string line = log_->str();
  EXPECT_NE(line.find("sigilet JWT was verified with a secondary public key"), std::string::npos) << line;
  EXPECT_NE(line.find("kid=ec-other"), std::string::npos) << line;
  EXPECT_NE(line.find("jti=jti-2"), std::string::npos) << line;
}

TEST_F(SigiletReaderTest, RequestCacheSparesTheSecondCheckButNotTheTimeCheck) {
  base::Context ctx = Request("es256");
  ASSERT_TRUE(FromContext(ctx).ok());
  // One lookup for the first read; the count staying at one below proves that the next two reads
  // came from the cache.
  EXPECT_EQ(keys_->lookups, 1);
  // Later reads of the same request use the cached claims: a new token or
  // key source changes nothing, and each read decodes a new message.
  auto a = FromContext(WithKeySource(WithToken(ctx, "garbage"), nullptr));
  auto b = FromContext(ctx);
  ASSERT_TRUE(a.ok() && b.ok());
  // Both messages are alive at once, so different addresses mean different objects.
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(keys_->lookups, 1);

  // A failed read leaves the cache empty, so the next read tries again.
  base::Context failing = WithKeySource(WithToken(WithTokenCache(ctx_), Python().tokens.at("es256")), nullptr);
  // A null source counts as no source, so verification fails before anything is cached.
  EXPECT_FALSE(FromContext(failing).ok());
  // The new source hides the null one, while the cache is the same shared object.
  EXPECT_TRUE(FromContext(WithKeySource(failing, keys_)).ok());
}

// Eight threads make 20 reads each, 160 in all, through one cache that starts empty, so first
// reads may race to fill it.
TEST_F(SigiletReaderTest, ConcurrentReadsOfOneRequest) {
  base::Context ctx = Request("eddsa");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ok += FromContext(ctx).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST_F(SigiletReaderTest, AgeIsRecordedOnEveryRead) {
  metrics::ScopedTestExporter rows;
  base::Context ctx = Request("es256");
  // The first read parses and the second comes from the cache; both must give a row.
  ASSERT_TRUE(FromContext(ctx).ok());
  ASSERT_TRUE(FromContext(ctx).ok());
  auto got = rows->Rows("sigilet_age");
  ASSERT_EQ(got.size(), 2u);
  // Issued 10 s before the tokens were made.
  EXPECT_GE(got[0].value, 10000);
  // The upper bound of two minutes leaves room for slow runs, as the tokens may have been made
  // well before this test began.
  EXPECT_LT(got[0].value, 120000);
  // Ages are recorded in whole milliseconds, so dropping the fraction changes nothing.
  EXPECT_EQ(got[0].value, static_cast<int64_t>(got[0].value));
  EXPECT_EQ(SigiletAgeView().name, "sigilet_age");
  EXPECT_EQ(SigiletAgeView().description, "The age of Sigilet JWTs at the time of access");
  EXPECT_EQ(SigiletAgeView().aggregation.bounds.size(), 61u);
  EXPECT_EQ(SigiletAgeMeasure()->Unit(), "ms");
}

// Times far from now are held at the clock's ends: the age of a token issued
// in the distant past is the longest duration, never an overflow.
TEST_F(SigiletReaderTest, AbsurdTimesAreHeldAtTheClockEnds) {
  using namespace identityapi::sigilettest;
  keys_->keys[kTestKeyID] = PublicKey{PublicKey1(), true};
  // The clock counts nanoseconds in 64 bits; dividing by a million in integers gives 9223372036854
  // whole milliseconds, about 292 years.
  const double kLongestAgeMs = static_cast<double>(std::numeric_limits<int64_t>::max() / 1000000);
  // An iat of -8e9 is at least 9.7e9 seconds before now, past the limit of about 9.22e9, so the
  // age is pinned at the longest. With -7.46e9 the distance lies close to that limit, so its exact
  // age is left unchecked.
  struct Case {
    nlohmann::json times;
    std::string error;  // "" when the token is accepted
    double age_ms;      // the recorded age; 0: not checked
  } cases[] = {
      {{{"iat", -8e9}}, "", kLongestAgeMs},
      {{{"iat", -7.46e9}, {"exp", 9e9}, {"nbf", -9e9}}, "", 0},
      {{{"iat", -9e9}, {"exp", -9e9}}, "sigilet: JWT expired", kLongestAgeMs},
      {{{"exp", -9e9}}, "sigilet: JWT expired", 0},
      {{{"nbf", 9e9}}, "sigilet: token not valid yet (nbf)", 0},
      {{{"iat", 9e9}}, "sigilet: token issued in the future (iat)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times.dump());
    nlohmann::json claims = {{"iss", kIssuer}, {"aud", {kAudience}}, {"sub", Subject(UserSigilet())}, {"jti", "j"}};
    // The base claims hold no times, so each case adds just the ones it is about.
    claims.update(c.times);
    auto token = SignES256(PrivateKey1(), claims.dump());
    ASSERT_TRUE(token.ok()) << token.error().Message();
    // A new exporter and an empty log per case keep earlier rows and lines out of the checks.
    metrics::ScopedTestExporter rows;
    log_->clear();
    auto s = FromContext(WithKeySource(WithToken(WithTokenCache(ctx_), *token), keys_));
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(base::StatusOf(s.error())->message(), c.error);
    }
    auto got = rows->Rows("sigilet_age");
    // Refused tokens record an age too, since recording comes before the time check.
    ASSERT_EQ(got.size(), 1u);
    // An overflowing subtraction could wrap round to a negative age.
    if (c.times.contains("iat") && c.times["iat"].get<double>() < 0) {
      EXPECT_GT(got[0].value, 0);
    }
    if (c.age_ms != 0) {
      EXPECT_EQ(got[0].value, c.age_ms);
    }
    EXPECT_EQ(log_->str().find("jwt_age=-"), std::string::npos) << log_->str();
  }
}

TEST_F(SigiletReaderTest, ParseIsTraced) {
  servicesupport::tracing::ScopedTestExporter spans;
  ASSERT_TRUE(FromContext(Request("es256")).ok());
  EXPECT_FALSE(FromContext(Request("alg_none")).ok());
  auto got = spans->Spans();
  // The refused token has a span as well, because the guard in ParseSigiletJWT ends it on failure.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "parseSigiletJWT");
  EXPECT_EQ(got[1].name, "parseSigiletJWT");
}

TEST(SigiletFixtureTest, FixtureKeysSignAndVerifySigilets) {
  using namespace identityapi::sigilettest;
  auto sub = Subject(UserSigilet());
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json claims = {{"iss", kIssuer}, {"aud", {kAudience}}, {"sub", sub},
                           {"iat", now},     {"exp", now + 60},     {"jti", "j"}};
  auto token = SignES256(PrivateKey1(), claims.dump());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  auto keys = std::make_shared<MapKeySource>();
  keys->keys[kTestKeyID] = PublicKey{PublicKey1(), true};
  // No token cache is placed here, so each read verifies anew; the second read below depends on
  // this to notice the changed key.
  base::Context ctx = WithKeySource(WithToken(base::Context::Background(), *token), keys);
  auto s = FromContext(ctx);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->principal().user().email(), "ann@example.com");
  // The second pair has the same id but another key.
  keys->keys[kTestKeyID] = PublicKey{PublicKey2(), true};
  // The kid is still found, so the refusal comes from the signature check.
  EXPECT_EQ(base::CodeOf(FromContext(ctx).error()), base::Code::Unauthenticated);
}

}  // namespace
}  // namespace identitytoken
