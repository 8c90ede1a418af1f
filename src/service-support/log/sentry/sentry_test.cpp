/*
 * Tests the reporting logger end to end, with a recorder standing behind it as the log and a
 * recording transport bound to the process-wide hub. Each test logs through the wrapper and then
 * compares two outputs: the entries the recorder kept and the events the transport received.
 * FieldsOf gives a third view, the pairs the wrapper remembers.
 */
#include "service-support/log/sentry/sentry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service-support/log/sentry/hub.h"
#include "service-support/log/zapzeftlog/zapzeftlog.h"

namespace servicesupport::sentry {
namespace {

using Strings = std::vector<std::string>;

// The hub outlives each test, so SetUp binds a fresh transport and TearDown puts the previous one
// back. Events counted in a test are therefore its own, and later tests do not report into its
// transport.
class SentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<structlog::Recorder>();
    transport_ = std::make_shared<RecordingTransport>();
    previous_ = CurrentHub().BindTransport(transport_);
  }
  void TearDown() override { CurrentHub().BindTransport(previous_); }
  zeftlog::LoggerIfacePtr Logger() { return NewLogger(zapzeftlog::NewLogger(rec_)); }

  std::shared_ptr<structlog::Recorder> rec_;
  std::shared_ptr<RecordingTransport> transport_;
  std::shared_ptr<Transport> previous_;
};

// The marker keeps a missing field distinct from one whose text is empty.
std::string Text(const Fields& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? "<absent>" : it->second.Text();
}

TEST_F(SentryTest, WithKeepsTextKeyedPairsAsFields) {
  // Five values: the lone "K" gets the key EXTRA_ARG, and the pair keyed by the number 7 is no
  // field because its key is not text. That leaves two fields.
  auto l = Logger()->With("error_type", "T", 7, "X", "K");
  Fields f = FieldsOf(l);
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(Text(f, "error_type"), "T");
  EXPECT_EQ(Text(f, "EXTRA_ARG"), "K");
  // Later pairs override, fields are copied into the new wrapper only.
  auto l2 = l->With("error_type", "U", "a", 1);
  EXPECT_EQ(Text(FieldsOf(l2), "error_type"), "U");
  EXPECT_EQ(Text(FieldsOf(l2), "a"), "1");
  EXPECT_EQ(Text(FieldsOf(l), "error_type"), "T");
  // Named shares the fields.
  EXPECT_EQ(Text(FieldsOf(l2->Named("n")), "a"), "1");
  // The wrapped logger got the pairs too.
  l2->Info("m");
  auto es = rec_->Entries();
  ASSERT_EQ(es.size(), 1u);
  // The log, unlike the fields, keeps the pair with key 7 and both error_type pairs, in the order
  // in which the With calls added them.
  EXPECT_EQ(es[0].PairTexts(), (Strings{"error_type=T", "7=X", "EXTRA_ARG=K", "error_type=U", "a=1"}));
}

// Each case sets the organization through the logger's fields. A number under organization_id
// falls through to resource_organization_id, but an empty text does not, so that case expects no
// user at all.
TEST_F(SentryTest, ErrorReportsWithTheOrganizationAsUser) {
  base::Error e = base::New("boom");
  struct Case {
    std::string name;
    std::vector<zeftlog::Value> fields;
    std::string want_user;
  } cases[] = {
      {"organization_id", zeftlog::Values("organization_id", "org-1", "resource_organization_id", "org-2"), "org-1"},
      {"resource_organization_id only", zeftlog::Values("resource_organization_id", "org-2"), "org-2"},
      {"organization_id not a text", zeftlog::Values("organization_id", 5, "resource_organization_id", "org-2"),
       "org-2"},
      {"empty organization_id", zeftlog::Values("organization_id", "", "resource_organization_id", "org-2"), ""},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    // The transport is shared by all cases, so each one checks that the count grew by exactly one.
    auto before = transport_->Events().size();
    auto l = Logger()->WithValues(c.fields);
    l->Error("failed", "error", e);
    auto evs = transport_->Events();
    ASSERT_EQ(evs.size(), before + 1) << c.name;
    const Event& ev = evs.back();
    EXPECT_EQ(ev.user.id, c.want_user) << c.name;
    ASSERT_FALSE(ev.exceptions.empty());
    EXPECT_EQ(ev.exceptions.back().value, "boom");
    // Every field travels as an extra, including the ones used to pick the user.
    EXPECT_EQ(ev.extras.size(), FieldsOf(l).size()) << c.name;
  }
}

// Four ways to miss: a text after "error", the different key "err", an "error" with nothing after
// it, and an empty list. Each must still produce its one log entry.
TEST_F(SentryTest, ErrorWithoutAnErrorValueOnlyLogs) {
  struct Case {
    std::string name;
    std::vector<zeftlog::Value> pairs;
  } cases[] = {
      {"text after error", zeftlog::Values("error", "boom")},
      {"no error key", zeftlog::Values("err", base::New("x"))},
      {"error last", zeftlog::Values("k", "v", "error")},
      {"none", {}},
  };
  for (const auto& c : cases) {
    rec_->Clear();
    Logger()->ErrorValues("failed", c.pairs);
    EXPECT_EQ(rec_->Entries().size(), 1u) << c.name;
  }
  EXPECT_TRUE(transport_->Events().empty());
  // Even a proper error value is not reported below error level, because WarnValues only masks and
  // forwards.
  Logger()->Warn("warned", "error", base::New("x"));
  EXPECT_TRUE(transport_->Events().empty());
}

// The list is {"k", "error", err}: a scan by pairs would see only the key "k", while the scan by
// elements finds "error" at index 1.
TEST_F(SentryTest, ErrorFoundAtAnyPosition) {
  // "error" as a value position still decides.
  Logger()->Error("failed", "k", "error", base::New("found"));
  auto evs = transport_->Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].exceptions.back().value, "found");
}

// Covers who sets the type of the last exception: the field alone gives "A", a type in the call
// beats the field and gives "B", and an empty type in the call changes nothing.
TEST_F(SentryTest, ExceptionTypeFromFieldAndCall) {
  base::Error e = base::Errorf("outer: %w", base::New("inner"));
  Logger()->With("error_type", "A")->Error("failed", "error", e);
  Logger()->With("error_type", "A")->Error("failed", "error", e, "error_type", "B");
  Logger()->Error("failed", "error", e, "error_type", "");
  auto evs = transport_->Events();
  ASSERT_EQ(evs.size(), 3u);
  // The wrapped error gives two exceptions, the cause first and the captured error last; only the
  // last one has its type replaced.
  ASSERT_EQ(evs[0].exceptions.size(), 2u);
  EXPECT_EQ(evs[0].exceptions.back().type, "A");
  EXPECT_EQ(evs[0].exceptions.back().value, "outer: inner");
  EXPECT_EQ(evs[0].exceptions.front().value, "inner");
  EXPECT_EQ(evs[1].exceptions.back().type, "B");
  EXPECT_NE(evs[2].exceptions.back().type, "");  // the error's own kind
  // Nothing of a report's scope outlives it.
  CurrentHub().CaptureException(base::New("bare"));
  evs = transport_->Events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_TRUE(evs[3].user.id.empty());
  EXPECT_TRUE(evs[3].extras.empty());
}

// Follows secrets along each path: pairs given to With, pairs given to Error and Info, the
// remembered fields and the event's extras. The second half checks that the key rule does not mask
// too much.
TEST_F(SentryTest, SecretsAreMaskedEverywhere) {
  auto l = Logger()->With("password", "hunter2", "API_Key", "k-123", "organization_id", "org", "user", "bob");
  l->Error("failed", "error", base::New("x"), "Authorization", "Bearer abc", "refresh_token", "rt");
  l->Info("info", "client_secret", "s3");
  Fields f = FieldsOf(l);
  EXPECT_EQ(Text(f, "password"), kRedacted);
  EXPECT_EQ(Text(f, "API_Key"), kRedacted);
  EXPECT_EQ(Text(f, "user"), "bob");
  auto evs = transport_->Events();
  // The Info call adds no event, so the only one comes from Error.
  ASSERT_EQ(evs.size(), 1u);
  for (const auto& [k, v] : evs[0].extras) {
    EXPECT_EQ(v.Text().find("hunter2"), std::string::npos) << k;
    EXPECT_EQ(v.Text().find("k-123"), std::string::npos) << k;
  }
  for (const auto& e : rec_->Entries()) {
    for (const auto& p : e.PairTexts()) {
      for (const char* secret : {"hunter2", "k-123", "Bearer abc", "rt", "s3"}) {
        // Rebuilds the text as the key and "=" plus the secret, so it compares whole values. A
        // plain search for a short secret such as "rt" could also hit unrelated text.
        EXPECT_NE(p, std::string(p.substr(0, p.find('=') + 1)) + secret) << p;
      }
    }
  }
  // Ordinary keys that merely contain a secret word keep their values.
  l->Info("usage", "monkey", "george", "tokens_used", "42");
  const auto entries = rec_->Entries();
  ASSERT_FALSE(entries.empty());
  // The usage record was written last, so it is the final entry.
  auto pairs = entries.back().PairTexts();
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), "monkey=george"), pairs.end());
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), "tokens_used=42"), pairs.end());
  struct Case {
    std::string key;
    bool secret;
  } keys[] = {{"password", true},       {"db_Password", true},   {"token", true},          {"secret", true},
              {"key", true},            {"Authorization", true}, {"error", false},         {"organization_id", false},
              {"error_type", false},    {"user", false},         {"api_key", true},        {"accessToken", true},
              {"client_secret", true},  {"APIKey", true},        {"SECRET_KEY", true},     {"x-api-key", true},
              {"Proxy-Authorization", true}, {"refresh.token", true}, {"apikey", true},    {"passwd", true},
              {"key2", true},           {"monkey", false},       {"tokens_used", false},   {"keyboard", false},
              {"secretary", false},     {"turkeyCount", false},  {"TokenizerName", false}, {"", false},
              // A secret word that only qualifies an identifier, a type or a policy.
              {"secret_id", false},     {"secret_name", false},  {"secret_version", false}, {"key_id", false},
              {"public_key", false},    {"cache_key", false},    {"next_page_token", false}, {"token_type", false},
              {"password_policy", false}, {"access_key_id", false},
              // Names of secret values.
              {"private_key", true},    {"aws_secret_access_key", true}, {"cookie", true}, {"Set-Cookie", true},
              {"credentials", true},    {"client_credential", true}, {"id_token", true}, {"passphrase", true}};
  // Checks the rule directly, printing the key on a mismatch. The table sets near neighbours
  // against each other, such as "api_key" and "key_id", or "id_token" and "token_type".
  for (const auto& k : keys) EXPECT_EQ(SecretKey(k.key), k.secret) << k.key;
}

TEST_F(SentryTest, NullWrappedLoggerUsesTheProcessLogger) {
  // The recorder has to be installed before NewLogger(nullptr) is used, so that the entry lands in
  // it. The former global logger is put back so that later tests do not write into this recorder.
  auto prev = structlog::ReplaceGlobal(rec_);
  NewLogger(nullptr)->Error("failed", "error", base::New("x"));
  structlog::ReplaceGlobal(prev);
  EXPECT_EQ(rec_->Entries().size(), 1u);
  EXPECT_EQ(transport_->Events().size(), 1u);
}

// Name and level answers come from the wrapped logger, so the values expected here are that
// logger's, not the wrapper's.
TEST_F(SentryTest, DelegatesEverythingElse) {
  auto l = Logger();
  EXPECT_EQ(l->GetLevel(), zeftlog::Level::NoLevel);
  EXPECT_EQ(l->Named("a")->Name(), "a");
  auto reset = l->Named("a")->ResetNamed("b");
  EXPECT_EQ(reset->Name(), "a.b");
  EXPECT_TRUE(FieldsOf(reset).empty());  // the wrapped logger's result, unwrapped
  EXPECT_TRUE(l->IsError());
}

}  // namespace
}  // namespace servicesupport::sentry
