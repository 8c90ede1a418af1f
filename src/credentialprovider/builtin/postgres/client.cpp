/*
 * Wraps libpq for talking to a PostgreSQL server. A connection string is parsed by libpq, screened
 * so that it names only network hosts and no local files, and kept as keyword/value pairs; these
 * start a non-blocking connection driven by a poll loop that watches the caller's context.
 * Statements then go through one shared path that sends parameters apart from the SQL, waits,
 * drains the results and turns failures into errors. Text from the server or libpq passes a
 * redactor, or a plain quoting step, before it enters an error or a log. A cancelled statement
 * closes the connection, and later calls on it fail.
 */
#include "credentialprovider/builtin/postgres/client.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"

namespace credentialprovider::builtin::postgres {
namespace {

// Keywords through which a connection string could make us read local files
// or service definitions.
const std::set<std::string> kRefusedKeywords = {"passfile", "service", "sslkey", "sslcert", "sslcrl", "sslcrldir"};

// Paths that can never exist: libpq then skips its per-user defaults
// (~/.pgpass, ~/.postgresql/postgresql.crt and .key) silently.
constexpr const char* kNoFile = "/dev/null/none";

// The system's trusted roots, for "sslrootcert=system" with a libpq that
// predates that value.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// libpq's or the server's text on one line, redacted of the work's secrets
// (when there is a redactor), then cut to a few KiB: it reaches error
// messages and logs.
std::string OneLine(const base::Redactor* secrets, std::string s) {
  // Redaction must see the raw text: collapsing whitespace first would change a secret that holds
  // a tab or two spaces, and it would no longer match.
  s = secrets ? secrets->Quote(s) : base::QuoteBody(s);
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return std::string(base::TrimSpace(out));
}

// Reads from res but does not free it; the caller clears it afterwards.
base::Error ResultError(PGresult* res, PGconn* conn, const base::Redactor* secrets) {
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  // The server's texts reach error messages and logs: each is redacted, then
  // cut to a few KiB.
  auto quote = [&](const char* text, size_t max) {
    return secrets ? secrets->Quote(text, max) : base::QuoteBody(text, max);
  };
  // Without both an SQLSTATE and a primary message there is nothing to build a PgError from, so
  // the plain text is used: the result's own, or the connection's when that is empty.
  if (code && primary) {
    return base::Error(std::make_shared<PgError>(quote(severity ? severity : "ERROR", 64), quote(code, 64),
                                                 quote(primary, base::kMaxQuotedBody), ""));
  }
  const char* msg = PQresultErrorMessage(res);
  if (!msg || !*msg) msg = PQerrorMessage(conn);
  return base::New(OneLine(secrets, msg ? msg : "unknown error"));
}

// Waits until the socket is ready, ctx ends, or the deadline passes.
// Returns 1 when ready, 0 on the deadline, -1 when ctx ended.
int Wait(int fd, bool for_write, const base::Context& ctx, std::optional<base::TimePoint> deadline) {
  while (true) {
    if (ctx.Done()) return -1;
    auto now = base::Clock::now();
    if (deadline && now >= *deadline) return 0;
    // poll cannot watch ctx, so it sleeps at most 50 ms at a time and a cancellation is noticed
    // within about that delay.
    int slice = 50;
    if (deadline) {
      // The cast truncates, so 0.4 ms left would become 0 and poll would return at once, spinning
      // until the deadline. Adding 1 makes it wait 1 ms instead.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
      slice = static_cast<int>(std::min<int64_t>(slice, left));
    }
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, slice);
    // An error or hang-up on the socket also counts as ready; the libpq call that follows finds
    // out. A timeout or an interrupted poll goes round again and rechecks ctx and the deadline.
    if (r > 0) return 1;
  }
}

}  // namespace

// With a context the server's part is wrapped, as in "<context>server error (FATAL: text (SQLSTATE
// 28P01))"; without one it is just "ERROR: text (SQLSTATE 42601)".
std::string PgError::Message() const {
  return context_ + (context_.empty() ? "" : "server error (") + severity_ + ": " + message_ + " (SQLSTATE " + code_ +
         ")" + (context_.empty() ? "" : ")");
}

namespace {

bool IsURI(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

// Says what is wrong with a connection string that libpq refused, by kind and
// byte offset only. libpq's own texts quote the string or the word at fault,
// which may be (part of) a password, so they are never passed on.
std::string ParseFault(const std::string& s, const std::string& libpq_text) {
  if (IsURI(s)) {
    static const std::pair<const char*, const char*> kKinds[] = {
        {"invalid percent-encoded token", "invalid percent-encoded token"},
        {"forbidden value %00", "percent-encoded NUL byte"},
        {"extra key/value separator", "extra \"=\" in a query parameter"},
        {"missing key/value separator", "missing \"=\" in a query parameter"},
        {"invalid URI query parameter", "invalid query parameter"},
        {"looking for matching \"]\"", "unterminated IPv6 address"},
        {"IPv6 host address may not be empty", "empty IPv6 address"},
        {"unexpected character", "unexpected character"},
    };
    // The first needle found wins, and the output is built from the table's fixed text. Only
    // decimal digits are ever copied out of libpq's message.
    for (const auto& [needle, kind] : kKinds) {
      if (libpq_text.find(needle) == std::string::npos) continue;
      std::string out = std::string("malformed URI: ") + kind;
      auto at = libpq_text.find("at position ");
      if (at != std::string::npos) {
        // 12 is the length of "at position ", so i lands on the first digit.
        size_t i = at + 12, j = i;
        while (j < libpq_text.size() && libpq_text[j] >= '0' && libpq_text[j] <= '9') ++j;
        if (j > i) out += " at position " + libpq_text.substr(i, j - i);
      }
      return out;
    }
    return "malformed URI";
  }
  // keyword = value pairs; values unquoted (backslash escapes) or in single quotes.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  PQconninfoOption* defaults = PQconndefaults();
  auto known = [&](const std::string& k) {
    // PQconndefaults returns null when it runs out of memory; every keyword then counts as known,
    // so none is blamed wrongly.
    if (defaults == nullptr) return true;
    for (PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
      if (k == o->keyword) return true;
    }
    return false;
  };
  std::string fault;
  size_t i = 0;
  const size_t n = s.size();
  // Walks the pairs until the first fault. Positions are byte offsets from 0: in "host=db foo=1"
  // the unknown keyword foo is reported at position 8.
  while (fault.empty()) {
    while (i < n && space(s[i])) ++i;
    if (i >= n) break;
    const size_t kw_at = i;
    while (i < n && s[i] != '=' && !space(s[i])) ++i;
    std::string keyword = s.substr(kw_at, i - kw_at);
    while (i < n && space(s[i])) ++i;
    // In "host db" the scan skips the blank, meets "d" where "=" should be, and reports the
    // keyword at position 0.
    if (i >= n || s[i] != '=') {
      fault = "missing \"=\" after the keyword at position " + std::to_string(kw_at);
      break;
    }
    ++i;
    while (i < n && space(s[i])) ++i;
    if (i < n && s[i] == '\'') {
      // Remembers the opening quote for the message: "password='ab" gives position 9. The loop
      // below steps over a backslash and the character after it together, so \' does not end the
      // value.
      const size_t q_at = i++;
      while (i < n && s[i] != '\'') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i >= n) {
        fault = "unterminated quoted value at position " + std::to_string(q_at);
        break;
      }
      ++i;
    } else {
      while (i < n && !space(s[i])) i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    // Tested only once the value has been skipped, so an unterminated quote is reported ahead of
    // an unknown keyword in the same pair.
    if (!known(keyword)) fault = "unknown keyword at position " + std::to_string(kw_at);
  }
  if (defaults != nullptr) PQconninfoFree(defaults);
  if (!fault.empty()) return fault;
  // Reached when the scan found nothing wrong although libpq refused the string.
  if (libpq_text.find("out of memory") != std::string::npos) return "out of memory";
  return "malformed keyword/value list";
}

// Every entry of a comma-separated host or hostaddr list.
std::vector<std::string> Entries(const std::string& list) {
  std::vector<std::string> out;
  // An empty list still yields one empty entry, so that Parse's loops run once and refuse "host=".
  if (list.empty()) return {std::string()};
  for (const auto& e : base::Split(list, ",")) out.emplace_back(base::TrimSpace(e));
  return out;
}

}  // namespace

base::Result<ConnConfig> ConnConfig::Parse(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string libpq_text = errmsg ? errmsg : "out of memory";
    if (errmsg) {
      // libpq's message can quote part of the password, so its buffer is wiped before it is freed.
      // The copy is wiped below, once ParseFault has read it.
      OPENSSL_cleanse(errmsg, libpq_text.size());
      PQfreemem(errmsg);
    }
    std::string why = ParseFault(conninfo, libpq_text);
    OPENSSL_cleanse(libpq_text.data(), libpq_text.size());
    return base::New("cannot parse connection string: " + why);
  }
  ConnConfig cfg;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists every option it knows, with a null value for those not given. Keeping only the
    // set ones lets Get tell "not given" from "given but empty".
    if (o->val != nullptr) cfg.options_.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);

  for (const auto& [k, v] : cfg.options_) {
    // Runs on the parsed options, so URI and keyword/value strings meet the same rules. The error
    // names the keyword, not its value.
    if (kRefusedKeywords.count(k) || (k == "sslrootcert" && v != "system")) {
      return base::New(base::Sprintf("connection string keyword %q is not allowed", k));
    }
  }
  // libpq takes entry i of hostaddr when it is not empty and entry i of host
  // otherwise, and a host that is empty, a path or an abstract socket name
  // means a local socket, where peer authentication may let our own OS user
  // in. Every entry of both lists must therefore name a network address.
  auto host = cfg.Get("host");
  auto hostaddr = cfg.Get("hostaddr");
  // With neither keyword libpq would pick its own default host, which can be a local socket.
  if (!host && !hostaddr) {
    return base::New("connection string must name a host: local socket connections are not allowed");
  }
  // Checked even when hostaddr is given, because an entry there does not excuse a bad one here:
  // "db,/tmp" fails on its second entry.
  if (host) {
    for (const std::string& t : Entries(*host)) {
      if (t.empty() || t.front() == '/' || t.front() == '@') {
        return base::New("connection string host must be a network address: local socket connections are not allowed");
      }
    }
  }
  if (hostaddr) {
    // libpq accepts only numeric addresses in hostaddr, so a path cannot pass as one and emptiness
    // is all that needs testing.
    for (const std::string& t : Entries(*hostaddr)) {
      if (t.empty()) {
        return base::New(
            "connection string hostaddr entries must not be empty: local socket connections are not allowed");
      }
    }
  }
  return cfg;
}

// Applies exactly Parse's rules and opens no connection; a null error means the string was
// accepted.
base::Error CheckConnectionString(const std::string& conninfo) { return ConnConfig::Parse(conninfo).error(); }

// Replaces the value in place, so a keyword is not added twice. The checks in Parse are not rerun
// on the new value.
void ConnConfig::Set(const std::string& keyword, const std::string& value) {
  for (auto& [k, v] : options_) {
    if (k == keyword) {
      v = value;
      return;
    }
  }
  options_.emplace_back(keyword, value);
}

std::optional<std::string> ConnConfig::Get(const std::string& keyword) const {
  for (const auto& [k, v] : options_) {
    if (k == keyword) return v;
  }
  return std::nullopt;
}

// Goes into error messages, so it picks from a fixed list of keys that leaves the password out. A
// typical result is "host=db port=5432 user=app database=main"; unset and empty values are
// skipped.
std::string ConnConfig::Describe() const {
  std::vector<std::string> parts;
  auto add = [&](const char* label, const char* key) {
    if (auto v = Get(key); v && !v->empty()) parts.push_back(std::string(label) + "=" + *v);
  };
  add("host", "host");
  add("hostaddr", "hostaddr");
  add("port", "port");
  add("user", "user");
  add("database", "dbname");
  return base::Join(parts, " ");
}

// Quotes every element, so commas, braces, empty strings and the word NULL stay plain text. The
// items a and b"c become {"a","b\"c"}, and no items give {}.
std::string TextArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"";
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "}";
}

// Reads a one-dimensional array in the server's text form, the reverse of TextArrayLiteral:
// {a,"b,c"} gives a and b,c.
base::Result<std::vector<std::string>> ParseTextArray(const std::string& text) {
  std::vector<std::string> out;
  auto bad = [&] { return base::New(base::Sprintf("cannot parse text array %q", text)); };
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return bad();
  size_t i = 1;
  // Index of the closing brace, which the scans below treat as their limit.
  const size_t end = text.size() - 1;
  if (i == end) return out;
  while (i <= end) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < end && text[i] != '"') {
        // Drops the backslash and takes the next character literally; the bound keeps an escape
        // from swallowing the closing brace.
        if (text[i] == '\\' && i + 1 < end) ++i;
        item += text[i++];
      }
      // Reached the brace without a closing quote, as in {"a}.
      if (i >= end) return bad();
      ++i;  // closing quote
    } else {
      size_t start = i;
      while (i < end && text[i] != ',') ++i;
      item = text.substr(start, i - start);
      // Only the unquoted word means SQL NULL; "NULL" in quotes took the branch above and is an
      // ordinary string.
      if (item == "NULL") return base::New("cannot scan a NULL element into a text list");
      // A brace in an unquoted item means a nested array such as {{a},{b}}, which a flat list
      // cannot hold.
      if (item.find_first_of("{}\"") != std::string::npos) return bad();
    }
    out.push_back(std::move(item));
    if (i == end) break;
    // After an item only a comma or the end may follow, so {"a"b} is refused.
    if (text[i] != ',') return bad();
    ++i;
  }
  return out;
}

// An empty optional in cols_ stands for SQL NULL. The index is used directly, so i must be a valid
// column; on error *out keeps its old value.
base::Error Row::ScanOne(size_t i, std::string* out) const {
  if (!cols_[i]) return base::New(base::Sprintf("can't scan into dest[%d]: cannot scan NULL into *string", i));
  *out = *cols_[i];
  return nullptr;
}

// Run asks for results in text format, where the server writes booleans as "t" and "f"; other
// spellings are errors.
base::Error Row::ScanOne(size_t i, bool* out) const {
  if (!cols_[i]) return base::New(base::Sprintf("can't scan into dest[%d]: cannot scan NULL into *bool", i));
  if (*cols_[i] == "t") {
    *out = true;
  } else if (*cols_[i] == "f") {
    *out = false;
  } else {
    return base::New(base::Sprintf("can't scan into dest[%d]: invalid boolean %q", i, *cols_[i]));
  }
  return nullptr;
}

// Unlike the string and bool versions, NULL is accepted here and gives an empty list, so callers
// cannot tell it from {}.
base::Error Row::ScanOne(size_t i, std::vector<std::string>* out) const {
  if (!cols_[i]) {
    out->clear();
    return nullptr;
  }
  auto r = ParseTextArray(*cols_[i]);
  if (!r.ok()) return base::Errorf("can't scan into dest[%d]: %w", i, r.error());
  *out = std::move(*r);
  return nullptr;
}

Conn::~Conn() { Close(); }

// libpq calls this while it processes input. The arg is the raw Conn pointer registered in
// Connect, valid because the destructor finishes the PGconn. The notice belongs to libpq and is
// not cleared here.
void Conn::OnNotice(void* arg, const PGresult* notice) {
  const auto* self = static_cast<const Conn*>(arg);
  // Leaves before any field is redacted when debug logging is off.
  if (!self || !self->logger_ || !self->logger_->Enabled(zeftlog::Level::Debug)) return;
  auto field = [&](int code) {
    const char* v = PQresultErrorField(notice, code);
    return v ? OneLine(self->secrets_.get(), v) : std::string();
  };
  std::vector<zeftlog::Value> pairs;
  auto add = [&](const char* key, std::string v) {
    if (v.empty()) return;
    pairs.push_back(zeftlog::MakeValue(key));
    pairs.push_back(zeftlog::MakeValue(std::move(v)));
  };
  add("severity", field(PG_DIAG_SEVERITY));
  add("code", field(PG_DIAG_SQLSTATE));
  add("message", field(PG_DIAG_MESSAGE_PRIMARY));
  add("detail", field(PG_DIAG_MESSAGE_DETAIL));
  add("hint", field(PG_DIAG_MESSAGE_HINT));
  // None of the five fields was present, so the whole message is logged instead.
  if (pairs.empty()) add("message", OneLine(self->secrets_.get(), PQresultErrorMessage(notice)));
  self->logger_->LogValues(zeftlog::Level::Debug, "notice from the postgres server", std::move(pairs));
}

// Clearing the pointer makes a second call harmless and makes Run and EncryptPassword answer "conn
// closed".
base::Error Conn::Close() {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  return nullptr;
}

base::Result<std::shared_ptr<Conn>> Conn::Connect(const base::Context& ctx, const ConnConfig& cfg) {
  const std::string where = "failed to connect to `" + cfg.Describe() + "`: ";
  std::vector<std::pair<std::string, std::string>> opts = cfg.Options();
  // Overrides an option in the local copy; cfg itself stays unchanged.
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& [kk, vv] : opts) {
      if (kk == k) {
        vv = v;
        return;
      }
    }
    opts.emplace_back(k, v);
  };
  set("passfile", kNoFile);
  set("sslcert", kNoFile);
  set("sslkey", kNoFile);
  if (auto root = cfg.Get("sslrootcert"); root && *root == "system" && PQlibVersion() < 160000) {
    set("sslrootcert", kSystemRoots);
  }
  // These arrays point into the strings of opts, so opts must not change from here until libpq has
  // been started.
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  for (const auto& [k, v] : opts) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);

  std::optional<base::TimePoint> deadline;
  // libpq does not enforce connect_timeout for non-blocking connects, so it is applied here, as
  // one deadline for the whole attempt across all hosts.
  if (auto t = cfg.Get("connect_timeout"); t && !t->empty()) {
    long secs = std::strtol(t->c_str(), nullptr, 10);
    // Zero, negative or non-numeric values set no deadline, and 1 is raised to 2 seconds.
    if (secs > 0) deadline = base::Clock::now() + std::chrono::seconds(std::max(2L, secs));
  }
  if (ctx.Done()) return base::Errorf("%s%w", where, ctx.Err());

  // Registered before the connection starts, so that the password is known as a secret before any
  // server text is quoted.
  if (auto pw = cfg.Get("password")) base::AddSecret(ctx, *pw);
  // The final 0 turns off dbname expansion. Otherwise a dbname that looks like a connection string
  // would be expanded into options that Parse never checked.
  PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (c == nullptr) return base::New(where + "out of memory");
  // Conn owns the PGconn from here, so each early return below also closes it.
  std::shared_ptr<Conn> conn(new Conn(c));
  // The logger and redactor are set before the notice receiver, which uses both.
  conn->logger_ = zeftlog::FromContext(ctx);
  conn->secrets_ = base::RedactorFromContext(ctx);
  PQsetNoticeReceiver(c, &Conn::OnNotice, conn.get());
  PQsetErrorVerbosity(c, PQERRORS_VERBOSE);  // puts the SQLSTATE into startup failures
  // libpq's protocol for this loop: before the first PQconnectPoll, wait as if it had asked for
  // writing.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  if (PQstatus(c) == CONNECTION_BAD) st = PGRES_POLLING_FAILED;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    // The socket is fetched anew on each turn, since libpq may open another one when it moves to
    // the next address.
    if (PQsocket(c) < 0) return base::New(where + "invalid socket");
    int w = Wait(PQsocket(c), st == PGRES_POLLING_WRITING, ctx, deadline);
    if (w < 0) return base::Errorf("%s%w", where, ctx.Err());
    if (w == 0) return base::New(where + "timeout: context deadline exceeded");
    st = PQconnectPoll(c);
  }
  if (st == PGRES_POLLING_FAILED) {
    // Redacted and cut before matching too: the server's text may be
    // megabytes long.
    std::string msg = conn->secrets_ ? conn->secrets_->Quote(PQerrorMessage(c)) : base::QuoteBody(PQerrorMessage(c));
    // Matches the verbose form, in which the code follows the severity and two spaces: "FATAL:
    // 28P01: text". Anything else falls through to the plain error below.
    static const re2::RE2* kServerError = [] {
      re2::RE2::Options o;
      o.set_encoding(re2::RE2::Options::EncodingLatin1);  // byte by byte, whatever the server's encoding
      o.set_log_errors(false);
      return new re2::RE2(R"((FATAL|ERROR|PANIC):  ([0-9A-Z]{5}): ([^\n]*))", o);
    }();  // lives as long as the process
    std::string severity, code, text;
    if (re2::RE2::PartialMatch(msg, *kServerError, &severity, &code, &text)) {
      return base::Error(std::make_shared<PgError>(severity, code, text, where));
    }
    // Already redacted above, so OneLine gets no redactor and mainly folds the lines into one.
    return base::New(where + OneLine(nullptr, msg));
  }
  PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
  return conn;
}

// Shared by Exec and QueryRow. On success the caller owns the PGresult and must PQclear it; on
// failure nothing is left to free.
base::Result<PGresult*> Conn::Run(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args) {
  if (conn_ == nullptr) return base::New("conn closed");
  if (ctx.Done()) return ctx.Err();
  std::vector<std::string> texts;
  std::vector<Oid> types;
  texts.reserve(args.size());
  for (const Arg& a : args) {
    if (const auto* s = std::get_if<std::string>(&a)) {
      texts.push_back(*s);
      types.push_back(0);  // the server infers the type
    } else if (const auto* l = std::get_if<std::vector<std::string>>(&a)) {
      texts.push_back(TextArrayLiteral(*l));
      types.push_back(1009);  // text[]
    } else if (const auto* b = std::get_if<bool>(&a)) {
      texts.push_back(*b ? "t" : "f");
      types.push_back(16);  // bool
    } else {
      texts.push_back(std::to_string(std::get<int64_t>(a)));
      types.push_back(20);  // int8
    }
  }
  std::vector<const char*> values;
  // Taken only once texts is complete, because a growing vector could move its strings and leave
  // these pointers dangling.
  for (const auto& t : texts) values.push_back(t.c_str());
  // The extended protocol: one statement only, parameters never spliced in.
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), types.data(), values.data(), nullptr,
                         nullptr, 0)) {
    return base::New(OneLine(secrets_.get(), PQerrorMessage(conn_)));
  }
  // Reads until a result can be fetched without blocking. There is no deadline here; a slow
  // statement is ended only through ctx.
  while (PQisBusy(conn_)) {
    if (PQsocket(conn_) < 0) return base::New(OneLine(secrets_.get(), PQerrorMessage(conn_)));
    int w = Wait(PQsocket(conn_), false, ctx, std::nullopt);
    if (w < 0) {
      // Asks the server to stop the statement, since closing the socket alone may leave it
      // running. This must come before Close, which frees the connection it is taken from.
      if (PGcancel* cancel = PQgetCancel(conn_)) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
      // The connection is in an unknown state now; it is not used again.
      Close();
      return ctx.Err();
    }
    if (!PQconsumeInput(conn_)) return base::New(OneLine(secrets_.get(), PQerrorMessage(conn_)));
  }
  PGresult* first = nullptr;
  // libpq accepts no new command until PQgetResult has returned null, so all results are drained;
  // the first is kept and the others are freed.
  while (PGresult* r = PQgetResult(conn_)) {
    if (first == nullptr) {
      first = r;
    } else {
      PQclear(r);
    }
  }
  if (first == nullptr) return base::New(OneLine(secrets_.get(), PQerrorMessage(conn_)));
  ExecStatusType st = PQresultStatus(first);
  // Any other status is a failure, including the one libpq gives for an empty query.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    // Built before the clear, because it reads its fields out of the result.
    base::Error err = ResultError(first, conn_, secrets_.get());
    PQclear(first);
    return err;
  }
  return first;
}

// Returns the server's command tag, such as "UPDATE 3". It is copied before PQclear because it
// points into the result.
base::Result<std::string> Conn::Exec(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args) {
  ASSIGN_OR_RETURN(PGresult * res, Run(ctx, sql, args));
  std::string tag = PQcmdStatus(res);
  PQclear(res);
  return tag;
}

// Failures travel inside the Row rather than as a separate result. Only the first row is copied;
// further rows are ignored.
Row Conn::QueryRow(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args) {
  auto res = Run(ctx, sql, args);
  if (!res.ok()) return Row(res.error());
  PGresult* r = *res;
  if (PQntuples(r) == 0) {
    PQclear(r);
    return Row(base::New("no rows in result set"));
  }
  std::vector<std::optional<std::string>> cols;
  for (int i = 0; i < PQnfields(r); ++i) {
    // Must be asked separately: PQgetvalue gives an empty string for NULL too.
    if (PQgetisnull(r, 0, i)) {
      cols.emplace_back(std::nullopt);
    } else {
      cols.emplace_back(std::string(PQgetvalue(r, 0, i), static_cast<size_t>(PQgetlength(r, 0, i))));
    }
  }
  PQclear(r);
  return Row(std::move(cols));
}

base::Result<std::string> Conn::EncryptPassword(const std::string& password, const std::string& user) {
  if (conn_ == nullptr) return base::New("conn closed");
  // The C string below would end at the NUL, giving a verifier for a shorter password than the
  // caller passed.
  if (password.find('\0') != std::string::npos) return base::New("password holds a NUL byte");
  // libpq's own SCRAM-SHA-256 verifier: the password goes through SASLprep
  // first, as every libpq client does with the password it logs in with, so
  // a password with non-ASCII spaces or compatibility characters can log in.
  char* v = PQencryptPasswordConn(conn_, password.c_str(), user.c_str(), "scram-sha-256");
  if (v == nullptr) return base::New("cannot compute the password verifier");
  std::string out(v);
  // Wiped before it is freed, so the verifier does not linger in libpq's released memory.
  OPENSSL_cleanse(v, out.size());
  PQfreemem(v);
  return out;
}

// shared_from_this needs a Conn held by a shared_ptr, as Connect returns it. No Tx is created when
// BEGIN fails.
base::Result<std::unique_ptr<Tx>> Conn::Begin(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::string tag, Exec(ctx, "BEGIN"));
  (void)tag;
  return std::make_unique<Tx>(shared_from_this());
}

base::Error Tx::Commit(const base::Context& ctx) {
  if (done_) return base::New("tx is closed");
  // Set before sending, so a failed COMMIT also ends the Tx and a later Rollback just returns "tx
  // is closed".
  done_ = true;
  return conn_->Exec(ctx, "COMMIT").error();
}

// Needs a context that is still live: if ctx has already ended, Run returns before ROLLBACK is
// sent, yet the Tx counts as done.
base::Error Tx::Rollback(const base::Context& ctx) {
  if (done_) return base::New("tx is closed");
  done_ = true;
  return conn_->Exec(ctx, "ROLLBACK").error();
}

}  // namespace credentialprovider::builtin::postgres
