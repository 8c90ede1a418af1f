// Against a real PostgreSQL server (TRESK_PG_PORT / TRESK_PG_ADMIN_DSN); psql
// is the independent client that sets roles up and checks logins.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <google/protobuf/util/message_differencer.h>

#include "credentialprovider/builtin/postgres/postgres.h"
#include "zeftlog/zeftlog.h"

// POSIX leaves the declaration of environ to the program. Psql passes it on so that the child gets
// the environment of the test.
extern char** environ;

namespace credentialprovider::builtin::postgres {
namespace {

google::protobuf::Struct ToStruct(const nlohmann::json& j) { return *JSONToStruct(j); }

// Runs psql without a shell; returns its exit status and output.
std::pair<int, std::string> Psql(const std::string& conninfo, const std::string& sql) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams of the child go into the one pipe, so a psql error message comes back as
  // the returned text. The child closes the read end, which it has no use for.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {"psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-c", sql};
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so args must stay unchanged until the spawn.
  // The list ends with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "psql", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its copy of the write end before reading; while it is open, read
  // would never report end of file and the loop below would hang.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // After a failed spawn there is no child and pid holds no value, so waitpid must not be reached.
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  // Waiting comes after the pipe is read to its end: a child blocked on a full pipe would
  // otherwise never exit.
  waitpid(pid, &status, 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing newlines and spaces are gone by now, so a count printed as "1\n" compares equal to
  // "1". A child ended by a signal has no exit code and yields -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Quotes a value for a libpq keyword/value string, where a backslash escapes both the quote and
// the backslash: it's becomes 'it\'s'. SQL literals follow other rules and go through
// QuoteLiteral.
std::string QuoteValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Ident(const std::string& name) { return *QuoteIdentifier(name); }

// Each test gets a fresh rotator role with CREATEROLE, the integration identity the provider
// connects as. Roles are set up and dropped by the admin through psql, so the state a test checks
// does not depend on the provider's own connection code. The provider uses the real client
// factory. Without the two environment variables the tests are skipped.
class PostgresServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("TRESK_PG_PORT");
    const char* admin = std::getenv("TRESK_PG_ADMIN_DSN");
    if (!port || !admin) GTEST_SKIP() << "TRESK_PG_PORT / TRESK_PG_ADMIN_DSN not set";
    port_ = port;
    admin_ = admin;
    // The process id separates concurrent runs and the counter separates the tests of one run:
    // process 4711 uses 4711_1, then 4711_2, and so on.
    static int counter = 0;
    sfx_ = std::to_string(getpid()) + "_" + std::to_string(++counter);
    rotator_ = "rotator_" + sfx_;
    CreateRole(rotator_, "rot-pw", "CREATEROLE");
  }
  void TearDown() override {
    // Newest first, so the rotator made in SetUp goes last. After a skipped SetUp the list is
    // empty and psql is not run.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      Psql(admin_, "DROP ROLE IF EXISTS " + Ident(*it));
    }
  }

  // The ASSERT needs a void function, and it leaves only this helper, not the calling test. A role
  // is recorded for TearDown once its creation has succeeded. The password must hold no backslash,
  // since QuoteLiteral refuses one and its result is dereferenced unchecked.
  void CreateRole(const std::string& name, const std::string& password, const std::string& extra = "") {
    auto [rc, out] = Psql(admin_, "CREATE ROLE " + Ident(name) + " LOGIN " + extra + " PASSWORD " +
                                      *QuoteLiteral(password));
    ASSERT_EQ(rc, 0) << out;
    created_.push_back(name);
  }
  std::string DSN(const std::string& user, const std::string& password) const {
    return "host=127.0.0.1 port=" + port_ + " dbname=postgres sslmode=disable connect_timeout=10 user=" +
           QuoteValue(user) + " password=" + QuoteValue(password);
  }
  bool CanLogin(const std::string& user, const std::string& password) const {
    auto [rc, out] = Psql(DSN(user, password), "SELECT current_user");
    return rc == 0 && out == user;
  }
  google::protobuf::Struct Integration(const std::string& user, const std::string& pw) const {
    return ToStruct({{"connection_string", DSN(user, pw)}});
  }
  static google::protobuf::Struct Names(const std::vector<std::string>& names) {
    return ToStruct({{"usernames", names}});
  }

  std::string port_, admin_, sfx_, rotator_;
  std::vector<std::string> created_;
  postgresRotationProvider provider_{std::make_shared<postgresClientFactoryImpl>()};
  base::Context ctx_ = base::Context::Background();
};

// A statement of 30 seconds is cancelled from a second thread after 300 ms. The caller must get
// ErrCanceled promptly, and the server must stop the work as well instead of sleeping on for an
// abandoned client.
TEST_F(PostgresServer, CancelledStatementStopsOnTheServer) {
  auto cfg = ConnConfig::Parse(DSN(rotator_, "rot-pw"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto conn = Conn::Connect(ctx_, *cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // Used as the column alias at the very end of the statement, so the query can be found again in
  // pg_stat_activity.
  const std::string marker = "slow_" + sfx_;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::TimePoint cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = base::Clock::now();
    cancel();
  });
  std::string out;
  base::Error err = (*conn)->QueryRow(ctx, "SELECT pg_sleep(30)::text AS " + marker, {}).Scan(&out);
  auto returned_at = base::Clock::now();
  // The join comes before cancelled_at is read: it makes the other thread's write visible.
  // returned_at is taken earlier so that the join does not count as response time.
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << (err ? err.Message() : "no error");
  EXPECT_LT(returned_at - cancelled_at, std::chrono::milliseconds(100));
  // The server gave the statement up too.
  std::string running;
  // The server ends the statement in its own time, so it is polled up to 50 times, 100 ms apart,
  // about five seconds in all.
  for (int i = 0; i < 50; ++i) {
    // The pattern has no trailing %, so it matches only texts that end in the marker. The counting
    // query's own text ends in a quote after the marker and therefore does not count itself.
    running = Psql(admin_, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%AS " +
                               marker + "'").second;
    if (running == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(running, "0");
}

// Table test of Validate against real roles: login, the CREATEROLE privilege, then the configured
// names.
TEST_F(PostgresServer, Validate) {
  const std::string a = "app_a_" + sfx_, b = "app_b_" + sfx_, weak = "weak_" + sfx_;
  CreateRole(a, "a-pw");
  CreateRole(b, "b-pw");
  CreateRole(weak, "weak-pw");
  const std::string m1 = "missing_1_" + sfx_, m2 = "missing_2_" + sfx_;
  struct Case {
    std::string name;
    google::protobuf::Struct integration;
    // nullopt leaves the credential config out of the request, so that only the login and the
    // privilege are checked.
    std::optional<std::vector<std::string>> usernames;
    base::Code code;
    std::string message;
  };
  // The weak role also asks for a missing name, yet the privilege error is expected, so the
  // privilege is checked first. The two missing-name texts differ on purpose: with some names
  // present, m2, a, m1, m2 is reported sorted and without duplicates as [m1 m2]; with none
  // present, m2, m1, m2 is reported just as configured. In the last case a second dbname follows
  // the one from DSN, and libpq takes the later one.
  const std::vector<Case> cases = {
      {"all present", Integration(rotator_, "rot-pw"), std::vector<std::string>{a, b}, base::Code::OK, ""},
      {"privilege only", Integration(rotator_, "rot-pw"), std::nullopt, base::Code::OK, ""},
      {"no createrole", Integration(weak, "weak-pw"), std::vector<std::string>{m1}, base::Code::PermissionDenied,
       "missing 'rolcreaterole' privilege to allow altering roles"},
      {"some missing", Integration(rotator_, "rot-pw"), std::vector<std::string>{m2, a, m1, m2},
       base::Code::NotFound, "missing configured usernames: [" + m1 + " " + m2 + "]"},
      {"none present", Integration(rotator_, "rot-pw"), std::vector<std::string>{m2, m1, m2}, base::Code::NotFound,
       "missing configured usernames: [" + m2 + " " + m1 + " " + m2 + "]"},
      {"wrong integration password", Integration(rotator_, "nope"), std::nullopt, base::Code::Unauthenticated,
       "password authentication failed for user \"" + rotator_ + "\""},
      {"unknown database", ToStruct({{"connection_string", DSN(rotator_, "rot-pw") + " dbname=nodb_" + sfx_}}),
       std::nullopt, base::Code::InvalidArgument, ""},
  };
  for (const auto& c : cases) {
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = c.integration;
    if (c.usernames) *req.mutable_credential_config() = Names(*c.usernames);
    auto r = provider_.Validate(ctx_, req);
    if (c.code == base::Code::OK) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(base::CodeOf(r.error()), c.code) << c.name << ": " << r.error().Message();
    // An empty message in the table means that only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(base::StatusOf(r.error())->message(), c.message) << c.name;
    }
    EXPECT_EQ(r.error().Message().find("rot-pw"), std::string::npos);
  }
}

// Four rounds of Stage, Commit and Test over three roles: a full cycle plus the wrap to the first.
// Each round feeds the CredentialID of the staged set into the next Stage, as a platform that
// stores it would.
TEST_F(PostgresServer, RotationRoundTrip) {
  const std::vector<std::string> names = {"app_a_" + sfx_, "app_b_" + sfx_, "app_c_" + sfx_};
  for (const auto& n : names) CreateRole(n, "old-" + n);

  std::optional<std::string> current;
  std::vector<std::string> handed_out;
  for (int step = 0; step < 4; ++step) {
    credentials::StageRequest stage;
    stage.set_operation_id("op-" + std::to_string(step));
    *stage.mutable_provider_config() = Integration(rotator_, "rot-pw");
    *stage.mutable_credential_config() = Names(names);
    // The first round sends no id, which makes Stage begin with the first name.
    if (current) stage.set_credential_id(*current);
    auto staged = provider_.Stage(ctx_, stage);
    ASSERT_TRUE(staged.ok()) << staged.error().Message();
    const auto& set = staged->credential_set();
    const std::string user = set.values().at("username");
    const std::string password = set.values().at("password");
    handed_out.push_back(user);

    credentials::CommitRequest commit;
    commit.set_operation_id(stage.operation_id());
    *commit.mutable_provider_config() = stage.provider_config();
    *commit.mutable_credential_config() = stage.credential_config();
    *commit.mutable_credential_set() = set;
    auto committed = provider_.Commit(ctx_, commit);
    ASSERT_TRUE(committed.ok()) << committed.error().Message();
    // Commit hands back the staged set unchanged, internal data included; the next round depends
    // on the CredentialID in it.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(committed->credential_set(), set));

    // The server stores our verifier, and the role logs in with the new password only.
    auto [rc, stored] = Psql(admin_, "SELECT rolpassword FROM pg_authid WHERE rolname = " + *QuoteLiteral(user));
    ASSERT_EQ(rc, 0) << stored;
    // pg_authid shows the stored form: SCRAM-SHA-256 with 4096 iterations, not an MD5 hash.
    EXPECT_EQ(stored.rfind("SCRAM-SHA-256$4096:", 0), 0u) << stored;
    EXPECT_TRUE(CanLogin(user, password)) << user;
    // The fourth round reaches names[0] again, whose "old-" password was already replaced in the
    // first, so the check would prove nothing new there.
    if (step < 3) {
      EXPECT_FALSE(CanLogin(user, "old-" + user)) << user;
    }

    credentials::TestRequest test;
    *test.mutable_provider_config() = stage.provider_config();
    *test.mutable_credential_set() = set;
    auto tested = provider_.Test(ctx_, test);
    ASSERT_TRUE(tested.ok()) << tested.error().Message();
    EXPECT_TRUE(tested->active());
    current = set.internal_data().fields().at("CredentialID").string_value();
  }
  // No id gives names[0], then each id gives its successor, and names[2] wraps back to names[0].
  EXPECT_EQ(handed_out, (std::vector<std::string>{names[0], names[1], names[2], names[0]}));
}

// Test logs in twice, first with the integration's connection string and then with the staged user
// and password. The prefix of the error tells which login failed, and the code differs too:
// Unauthenticated for the integration, Unknown for the staged credentials.
TEST_F(PostgresServer, TestFailures) {
  const std::string app = "app_t_" + sfx_;
  CreateRole(app, "right-pw");
  credentials::TestRequest req;
  *req.mutable_provider_config() = Integration(rotator_, "rot-pw");
  (*req.mutable_credential_set()->mutable_values())["username"] = app;
  (*req.mutable_credential_set()->mutable_values())["password"] = "wrong-pw";
  auto wrong = provider_.Test(ctx_, req);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(base::CodeOf(wrong.error()), base::Code::Unknown);
  EXPECT_EQ(wrong.error().Message().rfind("can't connect to postgres using new credentials: ", 0), 0u)
      << wrong.error().Message();
  EXPECT_EQ(wrong.error().Message().find("wrong-pw"), std::string::npos);

  *req.mutable_provider_config() = Integration(rotator_, "bad-admin-pw");
  auto admin = provider_.Test(ctx_, req);
  ASSERT_FALSE(admin.ok());
  EXPECT_EQ(base::CodeOf(admin.error()), base::Code::Unauthenticated);
  EXPECT_EQ(admin.error().Message().rfind("can't connect to postgres using integration credentials: ", 0), 0u)
      << admin.error().Message();

  // The staged user and password replace those of the connection string.
  *req.mutable_provider_config() = Integration(rotator_, "rot-pw");
  (*req.mutable_credential_set()->mutable_values())["password"] = "right-pw";
  auto ok = provider_.Test(ctx_, req);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->active());

  // The same with a URL connection string.
  *req.mutable_provider_config() = ToStruct(
      {{"connection_string", "postgresql://" + rotator_ + ":rot-pw@127.0.0.1:" + port_ + "/postgres?sslmode=disable"}});
  auto url = provider_.Test(ctx_, req);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_TRUE(url->active());

  // With the provider config still valid, the missing credential set alone has to give
  // InvalidArgument.
  req.clear_credential_set();
  EXPECT_EQ(base::CodeOf(provider_.Test(ctx_, req).error()), base::Code::InvalidArgument);
}

// Role names that would break out of naive quoting are committed and validated on a live server,
// with a bystander role to show any damage.
TEST_F(PostgresServer, HostileRoleNameChangesOnlyThatRole) {
  const std::string victim = "y_" + sfx_;
  // With suffix 7_1 this is x_7_1"; DROP ROLE y_7_1; -- so pasted between bare double quotes it
  // would end the identifier and run a second statement. Doubling the inner quote keeps it one
  // name.
  const std::string evil = "x_" + sfx_ + "\"; DROP ROLE " + victim + "; --";
  // Holds a single quote, a backslash and a double quote, the characters that SQL literals, libpq
  // strings and identifiers each treat specially.
  const std::string quotes = "q_" + sfx_ + "'\\\"";
  CreateRole(victim, "victim-pw");
  CreateRole(evil, "evil-old");
  CreateRole(quotes, "quotes-old");
  for (const auto& name : {evil, quotes}) {
    credentials::CommitRequest commit;
    commit.set_operation_id("op");
    *commit.mutable_provider_config() = Integration(rotator_, "rot-pw");
    *commit.mutable_credential_config() = Names({name});
    (*commit.mutable_credential_set()->mutable_values())["username"] = name;
    (*commit.mutable_credential_set()->mutable_values())["password"] = "new-pw-for-hostile-name";
    auto r = provider_.Commit(ctx_, commit);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The login uses the full hostile name, so it succeeds only if the password went to exactly
    // that role.
    EXPECT_TRUE(CanLogin(name, "new-pw-for-hostile-name"));
  }
  auto [rc, out] = Psql(admin_, "SELECT count(*) FROM pg_roles WHERE rolname = " + *QuoteLiteral(victim));
  ASSERT_EQ(rc, 0) << out;
  // The bystander must still exist, and the login below shows that its password was not touched
  // either.
  EXPECT_EQ(out, "1");
  EXPECT_TRUE(CanLogin(victim, "victim-pw"));

  // Validate passes the list as one array value.
  credentials::ValidateRequest v;
  *v.mutable_provider_config() = Integration(rotator_, "rot-pw");
  *v.mutable_credential_config() = Names({evil, quotes, victim});
  auto r = provider_.Validate(ctx_, v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
}


// The server cuts names to 63 bytes: a longer name must never reach a
// statement, or the role named by its prefix would get the password.
TEST_F(PostgresServer, CommitRefusesNamesLongerThanTheServerKeeps) {
  std::string prefix = "p_" + sfx_ + "_";
  // Pads to exactly the limit: the prefix p_4711_7_ is 9 bytes long and gets 54 x's, which makes
  // 63.
  prefix += std::string(kMaxIdentifierBytes - prefix.size(), 'x');
  ASSERT_EQ(prefix.size(), 63u);
  CreateRole(prefix, "prefix-old-pw");
  // 64 bytes, one over the limit, and its first 63 are the role that exists. Cut by the server,
  // the name would hit that role.
  const std::string long_name = prefix + "y";
  credentials::CommitRequest commit;
  commit.set_operation_id("op");
  *commit.mutable_provider_config() = Integration(rotator_, "rot-pw");
  *commit.mutable_credential_config() = Names({long_name});
  (*commit.mutable_credential_set()->mutable_values())["username"] = long_name;
  (*commit.mutable_credential_set()->mutable_values())["password"] = "taken-over-pw";
  auto r = provider_.Commit(ctx_, commit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
  EXPECT_NE(r.error().Message().find("longer than 63 bytes"), std::string::npos) << r.error().Message();
  // Two checks, since the refusal alone does not show that nothing ran: the old password still
  // works and the new one does not.
  EXPECT_TRUE(CanLogin(prefix, "prefix-old-pw"));
  EXPECT_FALSE(CanLogin(prefix, "taken-over-pw"));

  credentials::ValidateRequest v;
  *v.mutable_provider_config() = Integration(rotator_, "rot-pw");
  *v.mutable_credential_config() = Names({long_name});
  // Validate refuses the name too, so a bad configuration comes to light before any rotation.
  auto vr = provider_.Validate(ctx_, v);
  ASSERT_FALSE(vr.ok());
  EXPECT_EQ(base::CodeOf(vr.error()), base::Code::InvalidArgument);
}

// libpq clients send SASLprep(password) in the SCRAM exchange, so the stored
// verifier must be built from the same normalised form.
TEST_F(PostgresServer, NonAsciiPasswordsLogInAfterCommit) {
  // One role takes each password in turn. psql logs in through libpq, which normalises the
  // password itself, so a verifier built from the raw bytes would fail: U+2168, for instance, is
  // sent as the two letters IX.
  const std::string app = "app_u_" + sfx_;
  CreateRole(app, "old-pw");
  auto logs = std::make_shared<base::StringWriter>();
  auto ctx = zeftlog::WithContext(
      ctx_, zeftlog::New(zeftlog::LoggerOptions{.Name = "pg-test", .Level = zeftlog::Level::Trace, .Output = logs}));
  const std::vector<std::string> passwords = {
      "no\u00a0break\u00a0space",          // non-ASCII space, mapped to a space
      "\uff50\uff41\uff53\uff53\uff11\uff12",  // fullwidth letters and digits
      "roman-\u2168-\u216b",               // Roman numerals IX and XII
      "soft\u00adhyphen",                  // mapped to nothing
      "plain-ascii-pw",
  };
  for (const auto& pw : passwords) {
    credentials::CommitRequest commit;
    commit.set_operation_id("op");
    *commit.mutable_provider_config() = Integration(rotator_, "rot-pw");
    *commit.mutable_credential_config() = Names({app});
    (*commit.mutable_credential_set()->mutable_values())["username"] = app;
    (*commit.mutable_credential_set()->mutable_values())["password"] = pw;
    auto r = provider_.Commit(ctx, commit);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(CanLogin(app, pw)) << pw;

    credentials::TestRequest test;
    *test.mutable_provider_config() = commit.provider_config();
    *test.mutable_credential_set() = commit.credential_set();
    // The same login once more through the provider, which must pass the original password to
    // libpq and not a normalised one that differs from the staged value.
    auto t = provider_.Test(ctx, test);
    ASSERT_TRUE(t.ok()) << pw << ": " << t.error().Message();
    EXPECT_TRUE(t->active());
  }
  const std::string text = logs->str();
  // Shows that the logger really received the steps' lines; with an empty log the searches for
  // passwords below would pass without meaning anything.
  EXPECT_NE(text.find("updated password"), std::string::npos) << text;
  for (const auto& pw : passwords) EXPECT_EQ(text.find(pw), std::string::npos) << text;
  EXPECT_EQ(text.find("rot-pw"), std::string::npos) << text;
}

// Host lists: every entry a network address; the real server is reached
// through a hostaddr list, and socket forms are refused before any connection.
TEST_F(PostgresServer, HostLists) {
  auto logs = std::make_shared<base::StringWriter>();
  auto ctx = zeftlog::WithContext(
      ctx_, zeftlog::New(zeftlog::LoggerOptions{.Name = "pg-test", .Level = zeftlog::Level::Trace, .Output = logs}));
  // Begins with a space because it is appended to the host part of each case.
  const std::string login = " port=" + port_ + " dbname=postgres sslmode=disable user=" + rotator_ + " password=rot-pw";
  struct Case {
    std::string conninfo;
    base::Code code;
  };
  // A value of "," is a list of two empty entries, so libpq would fall back to the host entries,
  // here /tmp. The last two cases do not parse: an IPv6 bracket is left open, and the unquoted
  // password leaves pw as a word of its own without an equals sign.
  const std::vector<Case> cases = {
      {"hostaddr=127.0.0.1,127.0.0.1" + login, base::Code::OK},
      {"host=localhost,localhost hostaddr=127.0.0.1,127.0.0.1" + login, base::Code::OK},
      {"hostaddr=, host=/tmp,/tmp" + login, base::Code::InvalidArgument},
      {"hostaddr=127.0.0.1, host=localhost,/tmp" + login, base::Code::InvalidArgument},
      {"host=127.0.0.1,@abstract" + login, base::Code::InvalidArgument},
      {"postgresql://127.0.0.1:" + port_ + "/postgres?hostaddr=,&host=/tmp,/tmp&user=" + rotator_ +
           "&password=rot-pw", base::Code::InvalidArgument},
      {"postgresql://" + rotator_ + ":rot-pw@[::1/postgres", base::Code::InvalidArgument},
      {"host=127.0.0.1 password=rot pw" + login, base::Code::InvalidArgument},
  };
  for (const auto& c : cases) {
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = ToStruct({{"connection_string", c.conninfo}});
    auto r = provider_.Validate(ctx, req);
    // The code of an empty error is OK, so accepted and refused strings share this one comparison.
    EXPECT_EQ(base::CodeOf(r.error()), c.code) << c.conninfo << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message().find("rot-pw"), std::string::npos) << r.error().Message();
    // The misparsed password has to stay out of the message as a whole, even though only its
    // second word is at fault.
    EXPECT_EQ(r.error().Message().find("rot pw"), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(logs->str().find("rot-pw"), std::string::npos) << logs->str();
}

}  // namespace
}  // namespace credentialprovider::builtin::postgres
