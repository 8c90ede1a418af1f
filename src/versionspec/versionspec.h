// Version texts such as 2.3 or v1.2.3-beta.1+build.5: parsing, ordering,
// canonical text, text and database-column conversion, and the constraint
// operators ("=", "!=", ">", "<", ">=", "<=", "~>").
//
//     auto v = versionspec::NewVersion("v1.2");   // loose pattern
//     v->String();                                  // "1.2.0"
//     v->LessThan(*versionspec::NewVersion("1.2.1-rc.1"));  // true
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace versionspec {

// The compiled version patterns: the loose one accepts a pre-release that
// begins with a letter without a hyphen before it (1.2.3beta), the strict one
// does not.
const re2::RE2& LoosePattern();
const re2::RE2& StrictPattern();

// A value of a database column as a driver hands it over or takes it.
struct Null {
  bool operator==(const Null&) const = default;
};
using ColumnValue = std::variant<Null, std::string, std::vector<uint8_t>, int64_t, double, bool>;

class Version {
 public:
  Version() = default;

  // -1, 0 or 1: this version is smaller, equal or greater. Build metadata
  // never counts.
  //
  // Compare and the relations below are no sort order, and must not be given
  // to std::sort, std::set or the like (a sort may then read out of bounds):
  // pre-release parts of equal value written differently ("1.0.0-01" and
  // "1.0.0-1") each compare below the other; pre-release parts go round in a
  // circle (-x.1 < -x.beta < -x < -x.1); and a pre-release is ignored between
  // versions whose numbers differ only by trailing zeros (1.2.3-beta equals
  // 1.2.3.0, which equals 1.2.3, while 1.2.3-beta is below 1.2.3). Sort with
  // SortLess.
  int Compare(const Version& other) const;
  // Both absent, or both present and comparing equal.
  static bool Equal(const Version* a, const Version* b);
  bool Equal(const Version& other) const { return Compare(other) == 0; }
  bool GreaterThan(const Version& o) const { return Compare(o) > 0; }
  bool GreaterThanOrEqual(const Version& o) const { return Compare(o) >= 0; }
  bool LessThan(const Version& o) const { return Compare(o) < 0; }
  bool LessThanOrEqual(const Version& o) const { return Compare(o) <= 0; }

  // The first three numbers alone.
  Version Core() const;
  // Copies of the numbers (at least three; zeros added to a shorter text).
  std::vector<long> Segments() const;
  std::vector<int64_t> Segments64() const;
  const std::string& Metadata() const { return metadata_; }
  const std::string& Prerelease() const { return pre_; }
  const std::string& Original() const { return original_; }
  // How many numbers the text itself held.
  int WrittenSegments() const { return si_; }

  // Canonical text: the numbers joined by ".", then "-" and the pre-release
  // and "+" and the metadata when present (v1.2 prints as 1.2.0).
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses text with the loose pattern; on failure the version is unchanged.
  base::Error UnmarshalText(std::string_view text);
  // Reads a column value: null leaves the version unchanged, text is parsed,
  // anything else fails with "cannot scan <type> as Version".
  base::Error Scan(const ColumnValue& value);
  // The column value: the canonical text.
  ColumnValue Value() const { return String(); }

 private:
  friend base::Result<Version> NewVersion(std::string_view text, const re2::RE2& pattern);

  std::string metadata_;
  std::string pre_;
  std::vector<int64_t> segments_;
  int si_ = 0;
  std::string original_;
};

// Parses text with the given pattern (LoosePattern() or StrictPattern()).
base::Result<Version> NewVersion(std::string_view text, const re2::RE2& pattern);
// Parses text with the loose pattern.
base::Result<Version> NewVersion(std::string_view text);

// Order of two pre-release texts (dot-separated parts; numeric parts below
// text parts, a missing part between the two).
int ComparePrereleases(std::string_view x, std::string_view y);

// A total order of versions for sorting, Semantic Versioning precedence:
// the numbers, compared one by one with missing ones taken as 0; then a
// version with a pre-release below the same numbers without one; then the
// pre-release parts one by one, an absent (or empty) part below a numeric
// part (by value) below any other part (by bytes; digit strings beyond 64
// bits count as such), so "alpha" < "alpha.1" < "alpha.beta"; last the
// canonical text (String, metadata included), so that only versions of the
// same text are equivalent. Answers -1, 0 or 1.
//
// Its answer is Compare's except where Compare answers 0 for different texts
// (1.2 and 1.2.0.0, 1.2.3+a and 1.2.3+b, 1.2.3-beta and 1.2.3.0), where
// Compare contradicts itself (see there), and for an absent part against a
// text part or a digit string beyond 64 bits against a text part, which
// Compare ranks the other way.
int SortCompare(const Version& a, const Version& b);
// SortCompare(a, b) < 0: a strict weak ordering for std::sort, std::map...
struct SortLess {
  bool operator()(const Version& a, const Version& b) const { return SortCompare(a, b) < 0; }
};

// Constraint predicates over (version under test, constraint version); a null
// pointer is an absent version.
using ConstraintFunc = std::function<bool(const Version* v, const Version* c)>;
bool PrereleaseCheck(const Version* v, const Version* c);
bool ConstraintEqual(const Version* v, const Version* c);
bool ConstraintNotEqual(const Version* v, const Version* c);
bool ConstraintGreaterThan(const Version* v, const Version* c);
bool ConstraintLessThan(const Version* v, const Version* c);
bool ConstraintGreaterThanEqual(const Version* v, const Version* c);
bool ConstraintLessThanEqual(const Version* v, const Version* c);
bool ConstraintPessimistic(const Version* v, const Version* c);

// A constraint operator, named by a code point ('=', 0x2260 for "!=", ...).
using Operator = char32_t;
struct ConstraintOperation {
  Operator op = 0;
  ConstraintFunc f;
};
// Operator text ("" "=" "!=" ">" "<" ">=" "<=" "~>") to its operation.
const std::map<std::string, ConstraintOperation>& OperatorTable();
// "^\s*(<operators>)\s*(<version>)\s*$"
const re2::RE2& ConstraintPattern();

// One constraint such as ">= 1.2" or "~> 1.2.3".
struct Constraint {
  std::string op_text;
  ConstraintOperation operation;
  Version version;
  std::string original;

  bool Check(const Version& v) const { return operation.f(&v, &version); }
};
// Fails with "Malformed constraint: <text>" when the text is no constraint.
base::Result<Constraint> ParseConstraint(std::string_view text);

}  // namespace versionspec
