// Checks that need no database server.
#include "credentialprovider/builtin/postgres/postgres.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "base/io.h"
#include "base/strings.h"
#include "credentialprovider/builtin/factory/factory.h"
#include "credentialprovider/builtin/identifier.h"
#include "credentialprovider/builtin/postgres/echo_pg_server.h"
#include "helpers/errorfmt/errorfmt.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::postgres {
namespace {

google::protobuf::Struct ToStruct(const nlohmann::json& j) { return *JSONToStruct(j); }

// Checks the complete verifier for a fixed salt, then the properties that hold for a random one.
TEST(HashPassword, VerifierForm) {
  // Independently computed (Python hashlib/hmac) for the password "pencil" and salt 00 01 .. 0f.
  std::string salt;
  for (int i = 0; i < 16; ++i) salt.push_back(static_cast<char>(i));
  // The parts are the iteration count, the salt in base64, then the stored key and the server key,
  // also in base64. PostgreSQL takes a string of this form as a ready verifier, so any deviation
  // would make it hash the string as a plain password.
  EXPECT_EQ(hashPassword("pencil", salt, 4096, 32),
            "SCRAM-SHA-256$4096:AAECAwQFBgcICQoLDA0ODw==$zHCdol2044/ZyWzPLi7oxApCkamKw9Z+E4U/QApd/5Y=:"
            "dd5peBOitVnLNFu7VmwP+HiDaaw4OUCv396eVCWhYiE=");
  auto a = HashPassword("same password");
  auto b = HashPassword("same password");
  ASSERT_TRUE(a.ok() && b.ok());
  // The length is fixed: 19 characters for "SCRAM-SHA-256$4096:", 24 for a 16-byte salt in base64,
  // a "$", 44 for the first 32-byte key, a ":", and 44 for the second, together 133.
  EXPECT_EQ(a->size(), 133u);
  EXPECT_EQ(a->rfind("SCRAM-SHA-256$4096:", 0), 0u);
  // Equal passwords must give different verifiers, because each call draws its own salt.
  EXPECT_NE(*a, *b);
}

TEST(Quoting, IdentifiersAndLiterals) {
  struct Case {
    std::string in, ident;
  };
  // Only the double quote is special inside a quoted identifier, so it is doubled while the
  // backslash and the single quote pass unchanged. An empty name is quoted, not refused, so a
  // check for emptiness has to happen elsewhere.
  for (const auto& c : std::vector<Case>{{"app", "\"app\""},
                                         {"x\"; DROP ROLE y; --", "\"x\"\"; DROP ROLE y; --\""},
                                         {"back\\slash'quote", "\"back\\slash'quote\""},
                                         {"", "\"\""}}) {
    EXPECT_EQ(*QuoteIdentifier(c.in), c.ident);
  }
  // The explicit length keeps the NUL inside the string. It is refused because a C string would
  // end there and the statement would name the role a.
  EXPECT_FALSE(QuoteIdentifier(std::string("a\0b", 3)).ok());
  EXPECT_EQ(*QuoteLiteral("it's"), "'it''s'");
  // A backslash in a plain literal means different things depending on the server's
  // standard_conforming_strings setting, so the function refuses it instead of choosing one
  // reading.
  EXPECT_FALSE(QuoteLiteral("a\\b").ok());
}

// libpq takes entry i of hostaddr when it is not empty and entry i of host
// otherwise: every entry of both lists must be a network address.
TEST(ConnectionString, EveryHostAndHostaddrEntryIsChecked) {
  struct Case {
    std::string conninfo;
    bool ok;
  };
  // The check goes by entry, not by what libpq would end up using: /socket/dir is refused even
  // beside two usable hostaddr entries. An empty entry also counts as local, as in "db.example,",
  // since libpq falls back to its default there. Values are judged after decoding, so %2Ftmp is
  // /tmp and %40abstract is @abstract, and spaces around an entry do not hide a path.
  const std::vector<Case> cases = {
      {"hostaddr=10.0.0.5,10.0.0.6 user=u", true},
      {"host=a.example,b.example hostaddr=10.0.0.5,10.0.0.6 user=u", true},
      {"postgresql://u@db.example/d?hostaddr=10.0.0.5", true},
      {"hostaddr=, host=/socket/dir,/socket/dir user=postgres", false},
      {"hostaddr=',' host='/socket/dir,/socket/dir' user=postgres", false},
      {"hostaddr=10.0.0.5, host=db.example,/socket/dir user=postgres", false},
      {"hostaddr=10.0.0.5,10.0.0.6 host=db.example,/socket/dir user=postgres", false},
      {"hostaddr=10.0.0.5 host=@abstract user=postgres", false},
      {"hostaddr=10.0.0.5 host='' user=postgres", false},
      {"host=db.example, user=u", false},
      {"host=' db.example , /tmp' user=u", false},
      {"hostaddr='' user=u", false},
      {"postgresql:///d?hostaddr=,&host=/tmp,/tmp", false},
      {"postgresql://db.example/d?hostaddr=10.0.0.5,&host=db.example,%2Ftmp", false},
      {"postgresql://[::1],%40abstract/d", false},
  };
  for (const auto& c : cases) {
    auto err = CheckConnectionString(c.conninfo);
    EXPECT_EQ(!err, c.ok) << c.conninfo << ": " << (err ? err.Message() : "");
    if (err) {
      // All these refusals carry the same reason, which sets them apart from a parse error that
      // happens to hit the same string.
      EXPECT_NE(err.Message().find("local socket connections are not allowed"), std::string::npos) << c.conninfo;
    }
  }
}

// libpq's parse messages quote the string or the word at fault; ours name the
// kind of fault and a byte offset only.
TEST(ConnectionString, ParseErrorsNeverQuoteAValue) {
  const std::string pw = "S3cr3tPW";
  struct Case {
    std::string conninfo;
    std::string message;
  };
  // Positions count bytes from zero. "host=db.example " takes 16 bytes and "password=ab " 12 more,
  // so the stray word starts at 28. An unterminated value is reported at its opening quote: 16
  // plus the 9 of "password=" is 25, and with spaces around the equals sign 16 plus 8 plus 3 is
  // 27. In that last case the backslash escapes the final quote, so the value stays open.
  const std::vector<Case> cases = {
      {"postgresql://user:" + pw + "@[::1/db",
       "cannot parse connection string: malformed URI: unterminated IPv6 address"},
      {"postgresql://user:" + pw + "%zz@db.example/db",
       "cannot parse connection string: malformed URI: invalid percent-encoded token"},
      {"postgresql://user:" + pw + "%00@db.example/db",
       "cannot parse connection string: malformed URI: percent-encoded NUL byte"},
      {"postgresql://db.example/db?password=" + pw + "&" + pw,
       "cannot parse connection string: malformed URI: missing \"=\" in a query parameter"},
      {"postgresql://db.example/db?password=" + pw + "=x",
       "cannot parse connection string: malformed URI: extra \"=\" in a query parameter"},
      {"postgresql://db.example/db?" + pw + "=x",
       "cannot parse connection string: malformed URI: invalid query parameter"},
      {"host=db.example password=ab " + pw + " user=u",
       "cannot parse connection string: missing \"=\" after the keyword at position 28"},
      {"host=db.example password=ab " + pw + "=x user=u",
       "cannot parse connection string: unknown keyword at position 28"},
      {"host=db.example password='" + pw, "cannot parse connection string: unterminated quoted value at position 25"},
      {"host=db.example\npassword = '" + pw + "\\'",
       "cannot parse connection string: unterminated quoted value at position 27"},
  };
  for (const auto& c : cases) {
    auto err = CheckConnectionString(c.conninfo);
    ASSERT_TRUE(err) << c.conninfo;
    EXPECT_EQ(err.Message(), c.message) << c.conninfo;
    // Searching for the first four characters also catches a message that quotes only the
    // beginning of the password.
    EXPECT_EQ(err.Message().find(pw.substr(0, 4)), std::string::npos) << err.Message();
  }
  // Through the provider: the answer and every log line are free of it too.
  auto logs = std::make_shared<base::StringWriter>();
  // Trace level lets every log line through, so the search below covers the most talkative
  // setting.
  auto logger = zeftlog::New(zeftlog::LoggerOptions{.Name = "pg-test", .Level = zeftlog::Level::Trace, .Output = logs});
  auto ctx = zeftlog::WithContext(base::Context::Background(), logger);
  postgresRotationProvider p(std::make_shared<postgresClientFactoryImpl>());
  for (const auto& c : cases) {
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = *JSONToStruct({{"connection_string", c.conninfo}});
    auto r = p.Validate(ctx, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
    EXPECT_EQ(r.error().Message().find(pw.substr(0, 4)), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(logs->str().find(pw.substr(0, 4)), std::string::npos) << logs->str();
}

TEST(ConnectionString, RefusesLocalFilesServicesAndSockets) {
  struct Case {
    std::string conninfo;
    bool ok;
  };
  // Keywords that make libpq read a local file or a service entry are refused whatever their
  // value. sslrootcert is the exception: "system" passes, because libpq treats it as the
  // platform's trust store, while a path does not. A string without a host is refused as well as
  // an explicit socket directory, since both would reach a local server.
  const std::vector<Case> cases = {
      {"host=db.example port=5432 user=u password=p dbname=d", true},
      {"postgresql://u:p@db.example:5432/d?sslmode=verify-full&sslrootcert=system", true},
      {"hostaddr=10.0.0.5 user=u", true},
      {"host=a.example,b.example user=u", true},
      {"host=db.example passfile=/etc/shadow", false},
      {"host=db.example service=prod", false},
      {"host=db.example sslkey=/root/.ssh/id_rsa", false},
      {"host=db.example sslcert=/etc/ssl/private/x.pem", false},
      {"host=db.example sslcrl=/x", false},
      {"host=db.example sslcrldir=/x", false},
      {"host=db.example sslrootcert=/etc/passwd", false},
      {"postgresql://db.example/d?sslrootcert=/etc/passwd", false},
      {"host=/var/run/postgresql user=postgres", false},
      {"host=@abstract user=postgres", false},
      {"postgresql://%2Fvar%2Frun%2Fpostgresql/d", false},
      {"postgresql:///d?host=/tmp", false},
      {"host=db.example,/tmp user=u", false},
      {"user=postgres dbname=postgres", false},  // no host: the local socket
      {"host='unterminated", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckConnectionString(c.conninfo).ok(), c.ok) << c.conninfo;
  }
  auto err = CheckConnectionString("host=db.example passfile=/etc/shadow");
  // The message names the keyword but not its value.
  EXPECT_EQ(err.Message(), "connection string keyword \"passfile\" is not allowed");

  // Through the provider: InvalidArgument naming connection_string, before any connection.
  postgresRotationProvider p(std::make_shared<postgresClientFactoryImpl>());
  credentials::ValidateRequest req;
  *req.mutable_provider_config() = ToStruct({{"connection_string", "host=/tmp user=postgres password=secret-pw"}});
  auto r = p.Validate(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
  auto violations = helpers::errorfmt::FieldViolations(r.error());
  // Exactly one field violation, so a caller can point at the setting that is wrong.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].first, "connection_string");
  EXPECT_EQ(r.error().Message().find("secret-pw"), std::string::npos);
}

TEST(TextArray, LiteralAndParse) {
  std::vector<std::string> items = {"a", "b c", "q\"uote", "back\\slash", "", "x,y", "{z}"};
  auto lit = TextArrayLiteral(items);
  // Every item is quoted, even where it is not needed. That keeps the empty string an item, keeps
  // commas and braces from splitting one, and lets an item spelled NULL stay text. Quotes and
  // backslashes inside get a backslash.
  EXPECT_EQ(lit, R"({"a","b c","q\"uote","back\\slash","","x,y","{z}"})");
  auto parsed = ParseTextArray(lit);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(*parsed, items);
  // The server quotes only items that need it, so the parser has to accept both forms in one
  // array.
  EXPECT_EQ(*ParseTextArray("{plain,\"with space\"}"), (std::vector<std::string>{"plain", "with space"}));
  EXPECT_TRUE(ParseTextArray("{}")->empty());
  // An unquoted NULL is a missing value, which a vector of strings cannot represent, so the parse
  // fails instead of returning the word.
  EXPECT_FALSE(ParseTextArray("{a,NULL}").ok());
  EXPECT_FALSE(ParseTextArray("nope").ok());
  EXPECT_FALSE(ParseTextArray("{\"open}").ok());
}

// Builds a request that is valid except for what a test changes. No id leaves the field unset,
// which is a different request from one with an empty id.
credentials::StageRequest StageReq(const std::vector<std::string>& names, std::optional<std::string> id) {
  credentials::StageRequest req;
  req.set_operation_id("op-1");
  *req.mutable_provider_config() = ToStruct({{"connection_string", "host=db.example"}});
  *req.mutable_credential_config() = ToStruct({{"usernames", names}});
  if (id) req.set_credential_id(*id);
  return req;
}

// Stage chooses a name and makes a password without touching the server: the real factory is in
// place, yet the calls succeed with a host that nothing listens on.
TEST(Stage, RoundRobin) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> current;
    std::string want;
  };
  // An unset id, an empty one and one that is no longer configured all start at the first name.
  // With A, B, A and current A the first match counts, giving B; going by the last match would
  // wrap to A, and B would never get its turn. A single name follows itself.
  const std::vector<Case> cases = {
      {{"A", "B", "C"}, std::nullopt, "A"}, {{"A", "B", "C"}, "", "A"},  {{"A", "B", "C"}, "A", "B"},
      {{"A", "B", "C"}, "B", "C"},          {{"A", "B", "C"}, "C", "A"}, {{"A", "B", "C"}, "Z", "A"},
      {{"A", "B", "A"}, "A", "B"},          {{"solo"}, "solo", "solo"},
  };
  postgresRotationProvider p(std::make_shared<postgresClientFactoryImpl>());
  std::set<std::string> passwords;
  for (const auto& c : cases) {
    auto r = p.Stage(base::Context::Background(), StageReq(c.names, c.current));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const auto& set = r->credential_set();
    EXPECT_EQ(set.values().at("username"), c.want);
    EXPECT_EQ(set.internal_data().fields().at("CredentialID").string_value(), c.want);
    ASSERT_EQ(set.values().at("password").size(), 64u);
    passwords.insert(set.values().at("password"));
  }
  // The set drops duplicates, so equal sizes mean that each call produced a new password, also
  // where the same name was chosen.
  EXPECT_EQ(passwords.size(), cases.size());

  auto empty = p.Stage(base::Context::Background(), StageReq({}, std::nullopt));
  EXPECT_EQ(base::CodeOf(empty.error()), base::Code::DataLoss);
  EXPECT_EQ(base::StatusOf(empty.error())->message(), "no usernames configured for rotation");

  // This request has two faults, an empty operation id and a list of the wrong type. The id error
  // must win, which fixes the order of the checks.
  auto no_op = StageReq({"A"}, std::nullopt);
  no_op.set_operation_id("");
  *no_op.mutable_credential_config() = ToStruct({{"usernames", "not a list"}});
  auto r = p.Stage(base::Context::Background(), no_op);
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "operation id cannot be empty");

  // With the id filled in, the same request gets as far as the parameters and fails there.
  no_op.set_operation_id("op");
  auto bad = p.Stage(base::Context::Background(), no_op);
  EXPECT_EQ(base::CodeOf(bad.error()), base::Code::DataLoss);
  EXPECT_EQ(base::StatusOf(bad.error())->message().rfind("could not unmarshal rotation parameters: ", 0), 0u);
}

TEST(Steps, WithoutADatabase) {
  auto made = NewPostgresRotationProvider();
  ASSERT_TRUE(made.ok());
  auto p = *made;
  // An empty request is enough, so Revoke depends on none of the fields that the other steps
  // insist on.
  EXPECT_TRUE(p->Revoke(base::Context::Background(), credentials::RevokeRequest()).ok());
  auto d = p->Describe(base::Context::Background(), credentials::DescribeRequest());
  EXPECT_EQ(base::CodeOf(d.error()), base::Code::Unimplemented);
  EXPECT_EQ(base::StatusOf(d.error())->message(), "method Describe not implemented");

  struct Case {
    // Each case spoils one part of an otherwise valid Commit request, so the error can only come
    // from that part.
    std::function<void(credentials::CommitRequest&)> edit;
    base::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.set_operation_id(""); }, base::Code::InvalidArgument, "operation id cannot be empty"},
      {[](auto& r) { r.clear_credential_set(); }, base::Code::InvalidArgument, "no credentials provided"},
      {[](auto& r) { r.mutable_credential_set()->mutable_values()->erase("username"); }, base::Code::InvalidArgument,
       "Username cannot be empty"},
      {[](auto& r) { (*r.mutable_credential_set()->mutable_values())["password"] = ""; }, base::Code::InvalidArgument,
       "Password cannot be empty"},
      {[](auto& r) { *r.mutable_provider_config() = ToStruct({{"connection_string", 5}}); }, base::Code::DataLoss, ""},
      // Only configured roles are rotated.
      {[](auto& r) { (*r.mutable_credential_set()->mutable_values())["username"] = "postgres"; },
       base::Code::InvalidArgument, "username is not one of the configured usernames"},
      {[](auto& r) { r.clear_credential_config(); }, base::Code::InvalidArgument,
       "username is not one of the configured usernames"},
  };
  for (const auto& c : cases) {
    credentials::CommitRequest req;
    req.set_operation_id("op");
    *req.mutable_provider_config() = ToStruct({{"connection_string", "host=127.0.0.1 port=1"}});
    *req.mutable_credential_config() = ToStruct({{"usernames", {"app"}}});
    (*req.mutable_credential_set()->mutable_values())["username"] = "app";
    (*req.mutable_credential_set()->mutable_values())["password"] = "pw";
    // The request built above is complete, and its connection string points at port 1. A check
    // made too late would therefore show up as a connection error instead of the expected code.
    c.edit(req);
    auto r = p->Commit(base::Context::Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), c.code) << r.error().Message();
    // An empty message limits the case to its code; for the wrongly typed connection string the
    // wording is left open.
    if (!c.message.empty()) {
      EXPECT_EQ(base::StatusOf(r.error())->message(), c.message);
    }
  }

  // A server that is not there: Unavailable, with "failed to connect" in the text.
  credentials::ValidateRequest v;
  *v.mutable_provider_config() = ToStruct({{"connection_string", "host=127.0.0.1 port=1 user=x connect_timeout=5"}});
  auto r = p->Validate(base::Context::Background(), v);
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unavailable) << r.error().Message();
  EXPECT_NE(r.error().Message().find("failed to connect"), std::string::npos);
}

// Counts the connections it is asked for and opens none.
class CountingFactory : public postgresClientFactory {
 public:
  base::Result<std::shared_ptr<postgresClient>> NewPostgresClient(const base::Context&, const std::string&) override {
    ++calls;
    // Failing the first connection makes the step stop there, so a step that gets past its name
    // check counts exactly one call, even Test, which would otherwise open a second connection.
    return base::StatusErr(base::Code::Unavailable, "no server here");
  }
  int calls = 0;
};

// Role names are quoted SQL identifiers, which hold anything but NUL: a name
// padded with white space or holding a control or format character names
// no role anyone meant and is refused before any connection, with the text
// of the identifiers the other providers refuse. Inner spaces and letters of
// any script stay role names.
TEST(Steps, PaddedOrInvisibleRoleNamesAreRefusedBeforeAnyConnection) {
  const base::Context ctx = base::Context::Background();
  const auto conn = ToStruct({{"connection_string", "host=127.0.0.1 sslmode=disable user=u password=p port=1"}});
  // The name under test comes second, after a good one, so a check of only the first entry would
  // not pass.
  auto validate = [&](postgresRotationProvider& p, const std::string& name) {
    credentials::ValidateRequest r;
    *r.mutable_provider_config() = conn;
    *r.mutable_credential_config() = ToStruct({{"usernames", {"alice", name}}});
    return p.Validate(ctx, r).error();
  };
  // The name is configured as well as staged; otherwise Commit would refuse it as not configured
  // and the test would not reach the fault in the name.
  auto commit = [&](postgresRotationProvider& p, const std::string& name) {
    credentials::CommitRequest r;
    r.set_operation_id("op-1");
    *r.mutable_provider_config() = conn;
    *r.mutable_credential_config() = ToStruct({{"usernames", {name}}});
    (*r.mutable_credential_set()->mutable_values())["username"] = name;
    (*r.mutable_credential_set()->mutable_values())["password"] = "pw";
    return p.Commit(ctx, r).error();
  };
  auto test = [&](postgresRotationProvider& p, const std::string& name) {
    credentials::TestRequest r;
    *r.mutable_provider_config() = conn;
    (*r.mutable_credential_set()->mutable_values())["username"] = name;
    (*r.mutable_credential_set()->mutable_values())["password"] = "pw";
    return p.Test(ctx, r).error();
  };
  // field is the request field that the error must name. Validate reports the list, the other two
  // the single username.
  struct Step {
    std::string name, field;
    std::function<base::Error(postgresRotationProvider&, const std::string&)> run;
  };
  const std::vector<Step> steps = {{"Validate", "usernames", validate}, {"Commit", "username", commit},
                                   {"Test", "username", test}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // Inner spaces and UTF-8 letters, an accented one and two Chinese characters, must pass. The
    // step still fails, since the factory refuses, so only the call count matters here.
    for (const std::string& good : {std::string("bob"), std::string("bob smith"), std::string("Jos\xc3\xa9"),
                                    std::string("\xe5\x90\x8d\xe5\x89\x8d")}) {
      auto factory = std::make_shared<CountingFactory>();
      postgresRotationProvider p(factory);
      (void)st.run(p, good);
      EXPECT_EQ(factory->calls, 1) << "\"" << good << "\" did not reach the server";
    }
    // Besides blanks and controls the list holds a no-break space, a zero width space alone and
    // inside a name, and a byte order mark. Two literals are split because a hex escape would
    // otherwise swallow the b that follows. The explicit length 4 keeps the trailing NUL.
    for (const std::string& bad : {std::string(" bob"), std::string("bob "), std::string("\tbob"),
                                   std::string("bob\xc2\xa0"), std::string("\xe2\x80\x8b"),
                                   std::string("b\xe2\x80\x8bob"), std::string("\xef\xbb\xbf" "bob"),
                                   std::string("bob\0", 4), std::string("b\nob"), std::string("bo\x7f" "b")}) {
      auto factory = std::make_shared<CountingFactory>();
      postgresRotationProvider p(factory);
      base::Error err = st.run(p, bad);
      EXPECT_EQ(factory->calls, 0) << "\"" << bad << "\" reached the server";
      ASSERT_TRUE(err) << "\"" << bad << "\"";
      EXPECT_EQ(base::CodeOf(err), base::Code::InvalidArgument) << err.Message();
      // Guards the dereference on the next line.
      ASSERT_NE(base::StatusOf(err), nullptr);
      // The whole text is the field, a space and what IdentifierFault says about the name, so the
      // wording stays in step with the shared function.
      EXPECT_EQ(base::StatusOf(err)->message(), st.field + " " + std::string(IdentifierFault(bad)));
    }
  }
}

TEST(Connect, EndsWithTheRequestContext) {
  // A peer that takes the connection and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept: the kernel completes the handshake from the backlog, so the client
  // connects, sends its start-up packet and waits for an answer that does not come.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // The port was left at 0 for the kernel to choose, so it has to be read back before the
  // connection string can name it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string conninfo = "host=127.0.0.1 sslmode=disable user=u password=p port=" + std::to_string(ntohs(a.sin_port));

  // The string sets no connect_timeout, so it is the 100 ms deadline of the context that has to
  // end the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto start = base::Clock::now();
  postgresClientFactoryImpl factory;
  auto r = factory.NewPostgresClient(ctx, conninfo);
  cancel();
  close(fd);
  ASSERT_FALSE(r.ok());
  // A loose bound, fifty times the deadline, that tells a wait that was ended from one that hangs
  // without failing on a slow machine.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unavailable) << r.error().Message();
  EXPECT_NE(r.error().Message().find("context deadline exceeded"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("password=p"), std::string::npos);
}

// A server that answers a connection's start-up packet with one FATAL error
// of the given code and primary text, then closes.
class FatalServer {
 public:
  // The socket listens and its port is known before the thread starts, so ConnInfo is valid as
  // soon as the constructor returns, and a client that is quicker than accept waits in the
  // backlog.
  FatalServer(std::string code, std::string text) : code_(std::move(code)), text_(std::move(text)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FatalServer() {
    // Wakes an accept that is still waiting, so the join below also returns when no client ever
    // came.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // Turning off both SSL and GSS encryption makes the start-up packet the first thing libpq sends.
  // With either on, it would first ask for encryption, and Serve would take that request for the
  // start-up packet.
  std::string ConnInfo() const {
    return "host=127.0.0.1 sslmode=disable gssencmode=disable user=u password=hunter2-secret connect_timeout=10 port=" +
           std::to_string(port_);
  }

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    unsigned char len[4];
    if (recv(c, len, 4, MSG_WAITALL) == 4) {
      // The first four bytes are a big-endian length that counts itself, so a packet announced as
      // 41 bytes has 37 left. They are read so that the reply follows a complete packet.
      std::string rest((len[0] << 24 | len[1] << 16 | len[2] << 8 | len[3]) - 4, '\0');
      recv(c, rest.data(), rest.size(), MSG_WAITALL);
      // Each field is a type byte, its text and a NUL, and one more NUL ends the list. S and V
      // both carry the severity, V being the form that is not translated; C is the code and M the
      // primary text.
      std::string fields = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C" + code_ + '\0' + "M" + text_ + '\0' + '\0';
      // The length covers itself and the fields but not the leading E: 40 bytes of fields are
      // announced as 44.
      uint32_t n = htonl(static_cast<uint32_t>(fields.size() + 4));
      std::string msg = "E" + std::string(reinterpret_cast<const char*>(&n), 4) + fields;
      // MSG_NOSIGNAL turns a client that has already hung up into a failed send instead of a
      // SIGPIPE that would end the test process.
      send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
    }
    close(c);
  }

  std::string code_, text_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The server's error text is parsed for its severity and code, whatever its
// length (libpq takes up to 30000 bytes of it at start-up); what reaches the
// error is cut to a few KiB.
TEST(Connect, ServerStartUpErrors) {
  // 28P01, the server's code for a wrong password, has to become Unauthenticated, while 53300
  // becomes InvalidArgument. Of a text with two lines only the first is kept. In the long case the
  // code must survive the cut, so it cannot simply be read from the end of a shortened text.
  struct Case {
    std::string code, text;
    base::Code want_code;
    std::string want;
  } cases[] = {
      {"28P01", "password authentication failed for user \"u\"", base::Code::Unauthenticated,
       "password authentication failed for user \"u\""},
      {"53300", "first line\nsecond line", base::Code::InvalidArgument,
       "server error (FATAL: first line (SQLSTATE 53300))"},
      {"53300", std::string(29000, 'x'), base::Code::InvalidArgument, "bytes cut) (SQLSTATE 53300))"},
      // The password is taken out of the text, which stays one status.
      {"53300", "no room for hunter2-secret today", base::Code::InvalidArgument,
       "server error (FATAL: no room for [redacted] today (SQLSTATE 53300))"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, since Serve handles one connection and then ends.
    FatalServer server(c.code, c.text);
    postgresClientFactoryImpl factory;
    auto r = factory.NewPostgresClient(base::Context::Background(), server.ConnInfo());
    ASSERT_FALSE(r.ok());
    const std::string msg = r.error().Message();
    EXPECT_EQ(base::CodeOf(r.error()), c.want_code) << msg.substr(0, 200);
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg.substr(0, 200);
    // With 29000 bytes of text this holds only if the quote was cut; the bound leaves room for the
    // words around it.
    EXPECT_LT(msg.size(), 5000u);
    EXPECT_EQ(msg.find("hunter2"), std::string::npos);
    EXPECT_EQ(msg.rfind("rpc error:"), 0u) << msg.substr(0, 200);
    // The prefix stands at the start and nowhere else, so one status was not wrapped as text
    // inside another.
    EXPECT_EQ(msg.find("rpc error:", 1), std::string::npos) << msg.substr(0, 200);
  }
}

// Differs from the deadline test above in two ways: the context is cancelled by hand, and the wait
// is entered through Validate, so the provider must pass its context on to the connection.
TEST(Connect, ValidateStopsWhenTheCallIsCancelled) {
  // A host that takes the connection and never speaks; the platform gives up
  // after 300 ms.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  credentials::ValidateRequest v;
  *v.mutable_provider_config() = ToStruct(
      {{"connection_string", "host=127.0.0.1 sslmode=disable user=u password=p port=" + std::to_string(ntohs(a.sin_port))}});

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TimePoint cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = base::Clock::now();
    cancel();
  });
  postgresRotationProvider p(std::make_shared<postgresClientFactoryImpl>());
  auto r = p.Validate(ctx, v);
  auto returned_at = base::Clock::now();
  // cancelled_at is written by the other thread and may be read only after this join. returned_at
  // was taken before it, so waiting for the thread is not counted.
  canceller.join();
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(returned_at - cancelled_at, std::chrono::milliseconds(100));
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unavailable) << r.error().Message();
  // Also needed for the time check to mean something: had Validate failed before the cancel, the
  // difference would be negative and pass, but the text would not speak of a cancelled context.
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace credentialprovider::builtin::postgres

namespace credentialprovider::builtin::postgres {
namespace {

// Every step that talks to a server that quotes what it receives answers and
// logs without any password of the request: the integration's own, the one
// staged for the role, or one of a connection string that does not parse.
TEST(Redaction, NoPasswordOfTheRequestLeavesAnyStep) {
  testing::EchoPostgresServer server;
  ASSERT_GT(server.Port(), 0);
  const std::string admin_pw = "ADMIN-pw-0ld";
  const std::string staged_pw = "staged-NEW-s3cret";
  auto conn = [&](const std::string& user) { return server.ConnInfo(user, admin_pw); };
  // Takes the provider from the table by its name, so the test covers the same construction that
  // the process uses.
  auto made = factory::ProviderFactories().at("postgres")();
  ASSERT_TRUE(made.ok());
  auto p = *made;

  // Each step that connects, with the connection string it is given.
  struct Case {
    // step selects the provider method and conn the point of failure. As the expected texts show,
    // the user someone is refused at login, whereas rotator gets in and fails later, at its first
    // statement or at the login of the staged user.
    std::string name, step, conn;
    std::string want;  // a part of the answer that must survive
  } cases[] = {
      {"validate, login refused", "Validate", conn("someone"),
       "password authentication failed for someone with password [redacted]"},
      {"validate, query refused", "Validate", conn("rotator"), "failed to query current role: "},
      {"commit, statement refused", "Commit", conn("rotator"), "unable to update postgres role"},
      {"test, integration login refused", "Test", conn("someone"),
       "can't connect to postgres using integration credentials: "},
      {"test, staged login refused", "Test", conn("rotator"), "can't connect to postgres using new credentials: "},
      {"test, connection string that does not parse", "Test", "password='" + admin_pw,
       "can't connect to postgres using integration credentials: "},
  };
  auto run = [&](const Case& c, const base::Context& ctx) -> base::Error {
    // Generic because the three request types are unrelated classes that share these fields.
    auto fill = [&](auto& r) {
      r.set_operation_id("op");
      *r.mutable_provider_config() = ToStruct({{"connection_string", c.conn}});
      *r.mutable_credential_config() = ToStruct({{"usernames", {"alice"}}});
    };
    auto set = [&](credentials::CredentialSet* s) {
      (*s->mutable_values())["username"] = "alice";
      (*s->mutable_values())["password"] = staged_pw;
    };
    if (c.step == "Validate") {
      credentials::ValidateRequest r;
      fill(r);
      return p->Validate(ctx, r).error();
    }
    if (c.step == "Commit") {
      credentials::CommitRequest r;
      fill(r);
      set(r.mutable_credential_set());
      return p->Commit(ctx, r).error();
    }
    // Whatever is neither Validate nor Commit is run as Test.
    credentials::TestRequest r;
    fill(r);
    set(r.mutable_credential_set());
    return p->Test(ctx, r).error();
  };
  for (const auto& c : cases) {
    auto logs = std::make_shared<base::StringWriter>();
    auto logger = zeftlog::New(zeftlog::LoggerOptions{.Name = "pg", .Level = zeftlog::Level::Trace, .Output = logs});
    base::Error err = run(c, zeftlog::WithContext(base::Context::Background(), logger));
    ASSERT_TRUE(err) << c.name;
    const std::string msg = err.Message();
    // Redaction must take out the password alone: the part that explains the failure has to
    // remain.
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    // Both passwords are looked for in each case, also in the steps that receive only one of them.
    for (const std::string& secret : {admin_pw, staged_pw}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << c.name << ": " << msg;
      EXPECT_EQ(logs->str().find(secret), std::string::npos) << c.name << ": " << logs->str();
    }
  }
}

// What the process writes to its standard error while fn runs.
std::string StandardErrorOf(const std::function<void()>& fn) {
  // Text buffered earlier goes to the real standard error first, so it is not counted as output of
  // fn.
  std::fflush(stderr);
  char path[] = "/tmp/pg-stderr-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "(no temporary file)";
  // Redirecting descriptor 2 itself, and not a C++ stream, also catches what a C library such as
  // libpq prints. The copy is what allows the old target to be restored.
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  // Flushed while descriptor 2 still points at the file; after the switch back the buffered rest
  // would land in the real output and be missed.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  // The descriptors share one file offset, which stands at the end after the writes, so reading
  // has to start with a rewind.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

// Notices and warnings the server sends, at start-up and with a statement,
// are lines of the step's logger at debug, one each and redacted; none
// reaches standard error.
TEST(Redaction, ServerNoticesAreDebugLinesOfTheStep) {
  testing::EchoPostgresServer server;
  ASSERT_GT(server.Port(), 0);
  const std::string pw = "ADMIN-pw-0ld";
  auto made = factory::ProviderFactories().at("postgres")();
  ASSERT_TRUE(made.ok());
  // The same call at two levels: at debug the notices have to appear, at info none of them may.
  for (zeftlog::Level level : {zeftlog::Level::Debug, zeftlog::Level::Info}) {
    auto logs = std::make_shared<base::StringWriter>();
    auto logger = zeftlog::New(zeftlog::LoggerOptions{.Name = "pg", .Level = level, .Output = logs});
    credentials::ValidateRequest r;
    *r.mutable_provider_config() = ToStruct({{"connection_string", server.ConnInfo("rotator", pw)}});
    base::Error err;
    const std::string stderr_text = StandardErrorOf(
        [&] { err = (*made)->Validate(zeftlog::WithContext(base::Context::Background(), logger), r).error(); });
    // The step fails on this server, but the notices arrive before that and have to be logged all
    // the same.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find(pw), std::string::npos) << err.Message();
    EXPECT_EQ(stderr_text, "");
    std::vector<std::string> notices;
    // Splitting at newlines makes the count below a count of lines, so a notice spread over
    // several lines would lose its later fields here.
    for (const std::string& line : base::Split(logs->str(), "\n")) {
      EXPECT_EQ(line.find(pw), std::string::npos) << line;
      if (line.find("notice from the postgres server") != std::string::npos) notices.push_back(line);
    }
    if (level == zeftlog::Level::Info) {
      EXPECT_TRUE(notices.empty()) << logs->str();
      continue;
    }
    // One notice from start-up, one warning and one sent with a statement, in that order. A notice
    // handler attached only after the connection was made would miss the first.
    ASSERT_EQ(notices.size(), 3u) << logs->str();
    EXPECT_NE(notices[0].find("[DEBUG]"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("severity=NOTICE code=00000 message=\"welcome, your password is [redacted]\""),
              std::string::npos)
        << notices[0];
    // The line break inside the message has become a space, and the detail field is redacted as
    // well as the message.
    EXPECT_NE(notices[1].find("severity=WARNING code=00000 message=\"first line second line with [redacted]\" "
                              "detail=\"detail with [redacted] too\""),
              std::string::npos)
        << notices[1];
    EXPECT_NE(notices[2].find("message=\"statement seen with login password [redacted]\""), std::string::npos)
        << notices[2];
  }
}

// A server error padded so that the password falls where the quote of it
// is cut: wherever the cut falls, no character of the password is left.
TEST(Redaction, APasswordCutAtTheQuoteLimitLeavesNoPart) {
  testing::EchoPostgresServer server;
  ASSERT_GT(server.Port(), 0);
  // 25 characters. Since none of these capitals occurs in the rest of the texts, finding a single
  // one is enough to prove a leak.
  const std::string pw = "ZXJVKWPYHGZXJVKWPYHGZXJVK";  // letters no other part of the texts holds
  auto made = factory::ProviderFactories().at("postgres")();
  ASSERT_TRUE(made.ok());
  int cut_inside = 0;
  // 101 paddings, one byte apart, move the 25-character password step by step across the place
  // where the quote is cut, so the cut falls before it, at each position inside it and after it.
  // The user name tells the server how much to pad.
  for (int pad = 3960; pad <= 4060; ++pad) {
    auto logs = std::make_shared<base::StringWriter>();
    auto logger = zeftlog::New(zeftlog::LoggerOptions{.Name = "pg", .Level = zeftlog::Level::Trace, .Output = logs});
    credentials::ValidateRequest r;
    *r.mutable_provider_config() =
        ToStruct({{"connection_string", server.ConnInfo("pad" + std::to_string(pad), pw)}});
    auto res = (*made)->Validate(zeftlog::WithContext(base::Context::Background(), logger), r);
    ASSERT_FALSE(res.ok());
    const std::string msg = res.error().Message();
    EXPECT_EQ(base::CodeOf(res.error()), base::Code::Unauthenticated) << pad;
    // Looks for any one letter, not for the whole password: redacting after the cut would miss a
    // password whose end is already gone and leave its first letters standing.
    EXPECT_EQ(msg.find_first_of("ZXJVKWPYHG"), std::string::npos) << pad << ": " << msg.substr(msg.size() - 80);
    EXPECT_EQ(logs->str().find_first_of("ZXJVKWPYHG"), std::string::npos) << pad;
    // The redaction mark directly followed by the dots of the cut shows a quote that ended at the
    // password.
    if (msg.find("[redacted]... (") != std::string::npos) ++cut_inside;
  }
  // Should the limit move out of the padded range, the checks above would pass without testing
  // anything; this count then stays 0 and fails.
  EXPECT_GT(cut_inside, 0);  // some quotes were cut inside the password
}

}  // namespace
}  // namespace credentialprovider::builtin::postgres
