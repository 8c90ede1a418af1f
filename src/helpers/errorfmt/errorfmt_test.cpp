#include "helpers/errorfmt/errorfmt.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/io.h"
#include "base/redact.h"

namespace {

using helpers::errorfmt::FieldViolationError;
using helpers::errorfmt::FieldViolations;
using helpers::errorfmt::InternalError;

struct Captured {
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  zeftlog::LoggerPtr logger = zeftlog::New(zeftlog::LoggerOptions{.Name = "test", .Output = out});
  std::string text() const { return out->str(); }
};

TEST(InternalError, HidesCauseAndLogsIt) {
  struct Case {
    std::string name;
    base::Error cause;
    base::Code code;
    bool logged;
  };
  std::vector<Case> cases = {
      {"plain cause", base::New("db password is wrong"), base::Code::Internal, true},
      {"no cause", nullptr, base::Code::Internal, true},
      {"cancelled", base::ErrCanceled, base::Code::Canceled, false},
      {"wrapped cancel", base::Errorf("dial: %w", base::ErrCanceled), base::Code::Canceled, false},
      {"deadline is not a cancel", base::ErrDeadlineExceeded, base::Code::Internal, true},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto err = InternalError(cap.logger, "failed to create key", c.cause);
    auto st = base::StatusOf(err);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->code(), c.code) << c.name;
    EXPECT_EQ(st->message(), "failed to create key") << c.name;
    EXPECT_EQ(err.Message().find("password"), std::string::npos) << c.name;
    if (c.logged) {
      EXPECT_NE(cap.text().find("internal error: failed to create key"), std::string::npos) << cap.text();
      EXPECT_NE(cap.text().find("[ERROR]"), std::string::npos) << cap.text();
      if (c.cause) {
        EXPECT_NE(cap.text().find("error=\"" + c.cause.Message() + "\""), std::string::npos) << cap.text();
      } else {
        EXPECT_EQ(cap.text().find("error="), std::string::npos) << cap.text();
      }
    } else {
      EXPECT_EQ(cap.text(), "") << c.name;
    }
  }
}

// A cause may quote outside answers: the log line holds at most 8 KiB of it.
TEST(InternalError, LogsAtMostAFewKiBOfTheCause) {
  Captured cap;
  auto err = InternalError(cap.logger, "failed to create key", base::New(std::string(1 << 20, 'c')));
  EXPECT_EQ(base::StatusOf(err)->message(), "failed to create key");
  EXPECT_NE(cap.text().find(std::string(8192, 'c') + "... (1040384 more bytes cut)\""), std::string::npos);
  EXPECT_LT(cap.text().size(), 9000u);
}

// The cause is redacted by the logger's redactions before it is cut: a cut
// at any place of a secret (here percent-escaped, as a form body quoted in
// an answer carries it) leaves no character of it in the line.
TEST(InternalError, ACutCauseIsRedactedBeforeItIsCut) {
  base::Redactor secrets;
  secrets.Add("AZ-s3cret~.%&+ \"<>");
  const std::string sent = "AZ-s3cret~.%25%26%2B+%22%3C%3E";
  ASSERT_EQ(secrets.Redact(sent), "[redacted]");
  for (size_t at = 8192 - sent.size() - 1; at <= 8192 + 1; ++at) {
    Captured cap;
    auto logger = cap.logger->WithRedaction([&](std::string_view t) { return secrets.Redact(t); });
    const std::string cause = std::string(at, '_') + sent + std::string(4000, '_');
    (void)InternalError(logger, "failed to create key", base::New(cause));
    const size_t mark = cap.text().find("... (");
    ASSERT_NE(mark, std::string::npos) << at;
    const std::string before = cap.text().substr(mark - 20, 20);
    EXPECT_TRUE(before.ends_with("_") || before.ends_with("[redacted]")) << at << ": ..." << before;
  }
}

TEST(FieldViolationError, CarriesBadRequestDetail) {
  Captured cap;
  for (auto code : {base::Code::InvalidArgument, base::Code::FailedPrecondition}) {
    auto err = FieldViolationError(cap.logger, code, "audience", "invalid identity token audience");
    auto st = base::StatusOf(err);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code(), code);
    EXPECT_EQ(st->message(), "invalid identity token audience");
    ASSERT_EQ(st->details().size(), 1u);
    auto v = FieldViolations(err);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].first, "audience");
    EXPECT_EQ(v[0].second, "invalid identity token audience");
  }
  EXPECT_EQ(cap.text(), "");
}

}  // namespace
