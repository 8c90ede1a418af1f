// Versions stored in and read from a real PostgreSQL server through libpq
// (TRESK_PG_ADMIN_DSN), as a column value and back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "versionspec/versionspec.h"

namespace versionspec {
namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Res = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The column value a driver hands over for field (row, col) of a result.
ColumnValue FromResult(PGresult* r, int row, int col) {
  // Null has to be settled first: PQgetvalue hands back an empty string for a null field, which a
  // text column could also hold.
  if (PQgetisnull(r, row, col)) return Null{};
  std::string text(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  switch (PQftype(r, col)) {
    case 20: case 21: case 23:  // int8, int2, int4
      return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
    case 17: {  // bytea, in hex text form
      std::vector<uint8_t> bytes;
      // Skips the two characters "\x", then reads two hex digits per byte, so "\x312e32" gives
      // 0x31, 0x2e, 0x32. The bound i + 1 keeps a lone last digit from being read as a pair.
      for (size_t i = 2; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      }
      return bytes;
    }
    default:
      return text;
  }
}

TEST(VersionColumn, RoundTripThroughPostgres) {
  const char* dsn = std::getenv("TRESK_PG_ADMIN_DSN");
  if (dsn == nullptr) GTEST_SKIP() << "TRESK_PG_ADMIN_DSN not set";
  Conn conn(PQconnectdb(dsn), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // A temporary table belongs to this session alone, so the test leaves nothing behind and cannot
  // collide with another run.
  Res created(PQexec(conn.get(),
                     "CREATE TEMP TABLE releases (id int4, version text, note bytea)"),
              &PQclear);
  ASSERT_EQ(PQresultStatus(created.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());

  const char* inputs[] = {"v1.2", "1.0.0-rc.1+build.5", "2.3.4.5"};
  int id = 0;
  for (const char* in : inputs) {
    auto v = NewVersion(in);
    ASSERT_TRUE(v.ok());
    // Value holds the canonical text, so "v1.2" is stored as "1.2.0".
    std::string text = std::get<std::string>(v->Value());
    std::string ids = std::to_string(++id);
    const char* params[] = {ids.c_str(), text.c_str()};
    // The note bytes spell "1.2", a text that would parse, so its refusal further down rests on
    // the column type and not on the content.
    Res ins(PQexecParams(conn.get(), "INSERT INTO releases (id, version, note) VALUES ($1, $2, '\\x312e32')", 2,
                         nullptr, params, nullptr, nullptr, 0),
            &PQclear);
    ASSERT_EQ(PQresultStatus(ins.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
  }
  Res nul(PQexec(conn.get(), "INSERT INTO releases (id, version) VALUES (4, NULL)"), &PQclear);
  ASSERT_EQ(PQresultStatus(nul.get()), PGRES_COMMAND_OK);

  // The order matters: row r is matched with want[r] and inputs[r], and row 3 must be the null
  // one.
  Res rows(PQexec(conn.get(), "SELECT id, version, note FROM releases ORDER BY id"), &PQclear);
  ASSERT_EQ(PQresultStatus(rows.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  ASSERT_EQ(PQntuples(rows.get()), 4);
  const char* want[] = {"1.2.0", "1.0.0-rc.1+build.5", "2.3.4.5"};
  for (int r = 0; r < 3; ++r) {
    Version v;
    // An error converts to true when something failed, so ASSERT_FALSE means the scan worked.
    ASSERT_FALSE(v.Scan(FromResult(rows.get(), r, 1)));
    EXPECT_EQ(v.String(), want[r]);
    EXPECT_EQ(v.Compare(*NewVersion(inputs[r])), 0);
  }
  // A null column leaves the version as it was; other kinds are refused.
  Version kept = *NewVersion("9.9");
  EXPECT_FALSE(kept.Scan(FromResult(rows.get(), 3, 1)));
  EXPECT_EQ(kept.String(), "9.9.0");
  // The int4 id arrives as int64_t, since FromResult widens the three integer types to one.
  EXPECT_EQ(kept.Scan(FromResult(rows.get(), 0, 0)).Message(), "cannot scan int64 as Version");
  EXPECT_EQ(kept.Scan(FromResult(rows.get(), 0, 2)).Message(), "cannot scan []uint8 as Version");
  EXPECT_EQ(kept.String(), "9.9.0");
}

}  // namespace
}  // namespace versionspec
