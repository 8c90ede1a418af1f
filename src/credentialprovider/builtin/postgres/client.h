// A small PostgreSQL client on libpq for the "postgres" provider: one
// connection opened under a request context, statements with positional
// parameters, one-row queries scanned into text, booleans and text lists.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/redact.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::postgres {

// A statement parameter: text, a list of text (sent as text[]), a boolean or an integer.
using Arg = std::variant<std::string, std::vector<std::string>, bool, int64_t>;

// A failure reported by the server: SQLSTATE and primary message kept apart.
class PgError : public base::ErrorImpl {
 public:
  PgError(std::string severity, std::string code, std::string message, std::string context)
      : severity_(std::move(severity)), code_(std::move(code)), message_(std::move(message)),
        context_(std::move(context)) {}
  std::string Message() const override;
  const std::string& Code() const { return code_; }
  const std::string& Primary() const { return message_; }

 private:
  std::string severity_;
  std::string code_;
  std::string message_;
  std::string context_;  // "failed to connect to `...`: " or empty
};

// Connection settings: libpq keywords and values, in order.
class ConnConfig {
 public:
  // Parses a keyword/value or URL connection string. Keywords that make the
  // client read local files or services, and socket-path hosts, are refused.
  static base::Result<ConnConfig> Parse(const std::string& conninfo);

  void Set(const std::string& keyword, const std::string& value);
  std::optional<std::string> Get(const std::string& keyword) const;
  // "host=... user=... database=..." without secrets, for messages.
  std::string Describe() const;

  const std::vector<std::pair<std::string, std::string>>& Options() const { return options_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;
};

// Checks a connection string the way ConnConfig::Parse does; the error text
// names the refused keyword (never a value).
base::Error CheckConnectionString(const std::string& conninfo);

class Row {
 public:
  Row() = default;
  explicit Row(base::Error err) : err_(std::move(err)) {}
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}

  // Scans the columns in order; a NULL text list scans as the empty list.
  template <class... T>
  base::Error Scan(T*... dest) const {
    if (err_) return err_;
    if (cols_.size() != sizeof...(T)) {
      return base::New("number of field descriptions must equal number of destinations, got " +
                       std::to_string(cols_.size()) + " and " + std::to_string(sizeof...(T)));
    }
    size_t i = 0;
    base::Error err;
    ((err = err ? err : ScanOne(i++, dest)), ...);
    return err;
  }

 private:
  base::Error ScanOne(size_t i, std::string* out) const;
  base::Error ScanOne(size_t i, bool* out) const;
  base::Error ScanOne(size_t i, std::vector<std::string>* out) const;

  base::Error err_;
  std::vector<std::optional<std::string>> cols_;
};

class Conn;

class Tx {
 public:
  explicit Tx(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  base::Error Commit(const base::Context& ctx);
  base::Error Rollback(const base::Context& ctx);

 private:
  std::shared_ptr<Conn> conn_;
  bool done_ = false;
};

// One open connection.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection; ends early when ctx ends or the connect_timeout passes.
  // The password is a secret of the work under ctx (base::AddSecret), and
  // every notice or warning the server sends on the connection, from the
  // start-up on, is a debug line of ctx's logger (libpq's default would
  // print it on standard error, past the logger and its redaction).
  static base::Result<std::shared_ptr<Conn>> Connect(const base::Context& ctx, const ConnConfig& cfg);

  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx);
  // Runs one statement; returns its command tag ("ALTER ROLE", "UPDATE 3"...).
  base::Result<std::string> Exec(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args = {});
  // Runs a query and keeps its first row; no row scans as "no rows in result set".
  Row QueryRow(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args = {});
  // The SCRAM-SHA-256 verifier of a password, computed on this side exactly
  // as libpq computes it (SASLprep-normalised, fresh salt); no server round trip.
  base::Result<std::string> EncryptPassword(const std::string& password, const std::string& user);
  base::Error Close();

 private:
  explicit Conn(PGconn* c) : conn_(c) {}
  base::Result<PGresult*> Run(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args);
  static void OnNotice(void* conn, const PGresult* notice);

  PGconn* conn_;
  zeftlog::LoggerPtr logger_;  // of the context that opened the connection
  // The secrets of the work that opened it (base::RedactorFromContext), or
  // null: the server's texts are redacted of them before they are cut.
  std::shared_ptr<base::Redactor> secrets_;
};

// The text[] literal of a list: {"a","b"} with quotes and backslashes escaped.
std::string TextArrayLiteral(const std::vector<std::string>& items);
// Parses a text[] value as the server writes it.
base::Result<std::vector<std::string>> ParseTextArray(const std::string& text);

}  // namespace credentialprovider::builtin::postgres
