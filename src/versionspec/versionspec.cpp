/*
 * Parses version texts, orders them and tests them against constraints such as "~> 1.2".
 * NewVersion matches a pattern and splits the text into numbers, pre-release and metadata, which
 * the comparisons then work on. ParseConstraint pairs an operator from OperatorTable with a
 * version parsed the same way. Constraint functions rest on Version::Compare, and the ordering
 * ones first pass PrereleaseCheck. SortCompare is a separate, stricter order that also separates
 * versions Compare calls equal.
 */
#include "versionspec/versionspec.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/fmt.h"
#include "base/strings.h"

namespace versionspec {

namespace {

// The hyphen before a pre-release that begins with a letter is optional here and required in
// kStrict: "1.2beta" parses loosely, with pre-release "beta", and is refused strictly. NewVersion
// reads groups by number, so both patterns must keep the same group layout.
constexpr char kLoose[] =
    R"(^v?([0-9]+(\.[0-9]+)*?)(-([0-9]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)|(-?([A-Za-z\-~]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)))?(\+([0-9A-Za-z\-~]+(\.[0-9A-Za-z\-~]+)*))??$)";
constexpr char kStrict[] =
    R"(^v?([0-9]+(\.[0-9]+)*?)(-([0-9]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)|(-([A-Za-z\-~]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)))?(\+([0-9A-Za-z\-~]+(\.[0-9A-Za-z\-~]+)*))??$)";

// A pattern that does not compile ends the process, so callers can use the reference without
// checking it.
const re2::RE2& Compile(const std::string& pattern) {
  auto* re = new re2::RE2(pattern);  // lives as long as the process
  if (!re->ok()) {
    std::fprintf(stderr, "versionspec: pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return *re;
}

// strconv.ParseInt-like reading of a signed decimal: optional sign, digits.
// `numeric` is false for anything else; an out-of-range digit string gives
// the bound it passes.
struct IntPart {
  bool numeric = false;
  int64_t value = 0;
};

IntPart ReadInt(std::string_view s) {
  IntPart p;
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return p;
  // A negative number may reach 2^63, one more than a positive one.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : d) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + digit > limit without overflowing. For the positive limit 9223372036854775807
    // and v = 922337203685477580, a digit of 7 gives a quotient of 922337203685477580 and passes,
    // while 8 gives 922337203685477579 and is out of range.
    if (v > (limit - digit) / 10) {
      p.value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return p;
    }
    v = v * 10 + digit;
  }
  p.numeric = true;
  // Negating while unsigned lets 2^63 become the smallest int64_t with no signed overflow.
  p.value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return p;
}

// Compares one dot-separated piece of two pre-releases. An absent piece ranks below a number but
// above other text, so "beta" is less than "beta.2" and greater than "beta.x". A number ranks
// below text.
int ComparePart(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  IntPart xi = ReadInt(x), yi = ReadInt(y);
  if (x.empty()) return yi.numeric ? -1 : 1;
  if (y.empty()) return xi.numeric ? 1 : -1;
  if (xi.numeric && !yi.numeric) return -1;
  if (!xi.numeric && yi.numeric) return 1;
  if (!xi.numeric && !yi.numeric && x > y) return 1;
  if (xi.value > yi.value) return 1;
  return -1;
}

std::string ColumnTypeName(const ColumnValue& v) {
  // The cases are positions in ColumnValue's list of alternatives, so reordering that list means
  // changing them too.
  switch (v.index()) {
    case 2: return "[]uint8";
    case 3: return "int64";
    case 4: return "float64";
    case 5: return "bool";
    default: return "<nil>";
  }
}

}  // namespace

const re2::RE2& LoosePattern() {
  static const re2::RE2& re = Compile(kLoose);
  return re;
}

const re2::RE2& StrictPattern() {
  static const re2::RE2& re = Compile(kStrict);
  return re;
}

base::Result<Version> NewVersion(std::string_view text, const re2::RE2& pattern) {
  // Groups: 1 numbers, 4 pre-release after a required "-", 7 pre-release
  // that begins with a letter, "-" or "~", 10 metadata.
  constexpr int kGroups = 11;
  re2::StringPiece groups[kGroups + 1];
  // A caller's pattern with too few groups is reported as a malformed version, since the group
  // numbers used below would not exist in it.
  if (pattern.NumberOfCapturingGroups() < kGroups ||
      !pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::ANCHOR_BOTH, groups,
                     kGroups + 1)) {
    return base::New(base::Sprintf("Malformed version: %s", text));
  }
  Version v;
  std::string_view numbers(groups[1].data(), groups[1].size());
  for (const std::string& piece : base::Split(numbers, ".")) {
    IntPart p = ReadInt(piece);
    // The pattern lets only digits through, so a piece that is not numeric here can only be out of
    // range.
    if (!p.numeric) {
      return base::New(base::Sprintf(
          "Error parsing version: strconv.ParseInt: parsing %s: value out of range", base::Quote(piece)));
    }
    v.segments_.push_back(p.value);
  }
  // The count is taken before padding: "1.2" records 2, while its segments become 1, 2, 0.
  v.si_ = static_cast<int>(v.segments_.size());
  while (v.segments_.size() < 3) v.segments_.push_back(0);
  std::string_view pre7(groups[7].data(), groups[7].size());
  std::string_view pre4(groups[4].data(), groups[4].size());
  // Groups 4 and 7 belong to different alternatives of the pattern, so at most one of them has
  // text.
  v.pre_ = std::string(!pre7.empty() ? pre7 : pre4);
  v.metadata_ = std::string(groups[10].data(), groups[10].size());
  v.original_ = std::string(text);
  return v;
}

base::Result<Version> NewVersion(std::string_view text) { return NewVersion(text, LoosePattern()); }

// Returns exactly -1, 0 or 1, which ConstraintGreaterThan and ConstraintLessThan rely on. Metadata
// does not count: 1.0.0+a and 1.0.0+b compare equal.
int Version::Compare(const Version& other) const {
  if (String() == other.String()) return 0;
  const auto& a = segments_;
  const auto& b = other.segments_;
  if (a == b) {
    if (pre_.empty() && other.pre_.empty()) return 0;
    // With equal numbers a release ranks above its pre-releases, so 1.2.0 is greater than
    // 1.2.0-beta.
    if (pre_.empty()) return 1;
    if (other.pre_.empty()) return -1;
    return ComparePrereleases(pre_, other.pre_);
  }
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (i >= a.size()) {
      for (size_t j = i; j < b.size(); ++j)
        if (b[j] != 0) return -1;
      return 0;
    }
    if (i >= b.size()) {
      for (size_t j = i; j < a.size(); ++j)
        if (a[j] != 0) return 1;
      return 0;
    }
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool Version::Equal(const Version* a, const Version* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Compare(*b) == 0;
}

Version Version::Core() const {
  int64_t s[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < segments_.size(); ++i) s[i] = segments_[i];
  auto v = NewVersion(base::Sprintf("%d.%d.%d", s[0], s[1], s[2]));
  return v.ok() ? *v : Version();
}

std::vector<long> Version::Segments() const { return std::vector<long>(segments_.begin(), segments_.end()); }

std::vector<int64_t> Version::Segments64() const { return segments_; }

// Builds the normal form from the parsed numbers, not the original text: "v1.02" gives "1.2.0".
std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string(segments_[i]);
  }
  if (!pre_.empty()) out += "-" + pre_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

base::Error Version::UnmarshalText(std::string_view text) {
  // A parse failure returns here, before the assignment below, so the old value survives.
  ASSIGN_OR_RETURN(Version v, NewVersion(text));
  *this = std::move(v);
  return nullptr;
}

base::Error Version::Scan(const ColumnValue& value) {
  // A null column succeeds and leaves the version as it was.
  if (std::holds_alternative<Null>(value)) return nullptr;
  if (const auto* s = std::get_if<std::string>(&value)) return UnmarshalText(*s);
  return base::New(base::Sprintf("cannot scan %s as Version", ColumnTypeName(value)));
}

int ComparePrereleases(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  auto xs = base::Split(x, ".");
  auto ys = base::Split(y, ".");
  // The shorter list is filled out with empty pieces, which ComparePart ranks. "beta.2" comes
  // before "beta.10" because the second pieces compare as numbers.
  size_t n = std::max(xs.size(), ys.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view a = i < xs.size() ? std::string_view(xs[i]) : std::string_view();
    std::string_view b = i < ys.size() ? std::string_view(ys[i]) : std::string_view();
    if (int c = ComparePart(a, b); c != 0) return c;
  }
  return 0;
}

namespace {

// Pre-release parts in sort order: absent or empty, then numeric by value,
// then anything else by bytes. Numeric parts of equal value tie.
int SortComparePart(std::string_view x, std::string_view y) {
  IntPart xi = ReadInt(x), yi = ReadInt(y);
  int xr = x.empty() ? 0 : xi.numeric ? 1 : 2;
  int yr = y.empty() ? 0 : yi.numeric ? 1 : 2;
  if (xr != yr) return xr < yr ? -1 : 1;
  if (xr == 1) return xi.value < yi.value ? -1 : xi.value > yi.value ? 1 : 0;
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// Missing numbers count as zero before pre-releases are looked at. An absent pre-release piece
// ranks lowest here, unlike in ComparePart, so "beta" sorts before "beta.x".
int SortCompare(const Version& a, const Version& b) {
  const std::vector<int64_t> as = a.Segments64(), bs = b.Segments64();
  for (size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    int64_t x = i < as.size() ? as[i] : 0, y = i < bs.size() ? bs[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  const std::string& ap = a.Prerelease();
  const std::string& bp = b.Prerelease();
  if (ap.empty() != bp.empty()) return ap.empty() ? 1 : -1;
  if (!ap.empty()) {
    auto xs = base::Split(ap, ".");
    auto ys = base::Split(bp, ".");
    for (size_t i = 0; i < std::max(xs.size(), ys.size()); ++i) {
      std::string_view x = i < xs.size() ? std::string_view(xs[i]) : std::string_view();
      std::string_view y = i < ys.size() ? std::string_view(ys[i]) : std::string_view();
      if (int c = SortComparePart(x, y); c != 0) return c;
    }
  }
  // Breaks the remaining ties by text, so 1.0.0+a comes before 1.0.0+b, and 1.0.0-01 before
  // 1.0.0-1. The result is 0 only when both normal forms are the same.
  int c = a.String().compare(b.String());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Constraints.

bool PrereleaseCheck(const Version* v, const Version* c) {
  if (v == nullptr || c == nullptr) return false;
  bool vp = !v->Prerelease().empty(), cp = !c->Prerelease().empty();
  if (!cp) return !vp;
  if (!vp) return true;
  return v->Segments64() == c->Segments64();
}

bool ConstraintEqual(const Version* v, const Version* c) {
  if (v == nullptr || c == nullptr) return v == nullptr && c == nullptr;
  return v->Compare(*c) == 0;
}

// Equality and inequality skip PrereleaseCheck, so 1.1.0-beta satisfies "!=1.0.0".
bool ConstraintNotEqual(const Version* v, const Version* c) {
  if (v == nullptr || c == nullptr) return (v == nullptr) != (c == nullptr);
  return v->Compare(*c) != 0;
}

bool ConstraintGreaterThan(const Version* v, const Version* c) { return PrereleaseCheck(v, c) && v->Compare(*c) == 1; }

bool ConstraintLessThan(const Version* v, const Version* c) { return PrereleaseCheck(v, c) && v->Compare(*c) == -1; }

bool ConstraintGreaterThanEqual(const Version* v, const Version* c) {
  return PrereleaseCheck(v, c) && v->Compare(*c) >= 0;
}

bool ConstraintLessThanEqual(const Version* v, const Version* c) {
  return PrereleaseCheck(v, c) && v->Compare(*c) <= 0;
}

// Accepts versions at or above c that share all but the last of its written numbers. "~>1.2"
// admits 1.9.0 but not 2.0.0, and "~>1.2.3" admits 1.2.9 but not 1.3.0. With a single written
// number nothing is held fixed, so "~>1" admits 2.0.0.
bool ConstraintPessimistic(const Version* v, const Version* c) {
  if (!PrereleaseCheck(v, c)) return false;
  // A constraint with a pre-release takes no releases here, although PrereleaseCheck lets them
  // pass.
  if (!c->Prerelease().empty() && v->Prerelease().empty()) return false;
  if (v->Compare(*c) < 0) return false;
  auto vs = v->Segments64();
  auto cs = c->Segments64();
  // Also keeps the indexing of vs below in range, since cs is then no longer than vs.
  if (vs.size() < cs.size()) return false;
  int si = c->WrittenSegments();
  for (int i = 0; i < si - 1; ++i) {
    if (vs[static_cast<size_t>(i)] != cs[static_cast<size_t>(i)]) return false;
  }
  // The constraint's last number, counting the zeros added to it.
  if (!cs.empty() && vs[cs.size() - 1] < cs.back()) return false;
  return true;
}

const std::map<std::string, ConstraintOperation>& OperatorTable() {
  static const auto* table = new std::map<std::string, ConstraintOperation>{
      {"", {U'=', ConstraintEqual}},
      {"=", {U'=', ConstraintEqual}},
      {"!=", {U'\u2260', ConstraintNotEqual}},
      {">", {U'>', ConstraintGreaterThan}},
      {"<", {U'<', ConstraintLessThan}},
      {">=", {U'\u2265', ConstraintGreaterThanEqual}},
      {"<=", {U'\u2264', ConstraintLessThanEqual}},
      {"~>", {U'~', ConstraintPessimistic}},
  };
  return *table;
}

const re2::RE2& ConstraintPattern() {
  static const re2::RE2& re = [] () -> const re2::RE2& {
    std::vector<std::string> ops;
    // Map order puts "<" ahead of "<=", which does no harm: the whole text must match and no
    // version begins with "=", so "<=1.0" can only take the longer operator.
    for (const auto& [text, op] : OperatorTable()) ops.push_back(re2::RE2::QuoteMeta(text));
    // sizeof counts the closing NUL, so 3 covers that, the "^" and the "$".
    std::string version(kLoose + 1, sizeof kLoose - 3);  // without "^" and "$"
    return Compile(base::Sprintf(R"(^\s*(%s)\s*(%s)\s*$)", base::Join(ops, "|"), version));
  }();
  return re;
}

base::Result<Constraint> ParseConstraint(std::string_view text) {
  re2::StringPiece op, ver;
  // Only the first two groups are taken, the operator and the whole version; the version's inner
  // groups are left for NewVersion to work out again.
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ConstraintPattern(), &op, &ver)) {
    return base::New(base::Sprintf("Malformed constraint: %s", text));
  }
  Constraint c;
  c.op_text = std::string(op.data(), op.size());
  auto it = OperatorTable().find(c.op_text);
  if (it == OperatorTable().end()) return base::New(base::Sprintf("Malformed constraint: %s", text));
  c.operation = it->second;
  // This can still fail after the match, because the pattern does not limit how large a number is.
  ASSIGN_OR_RETURN(c.version, NewVersion(std::string_view(ver.data(), ver.size())));
  c.original = std::string(text);
  return c;
}

}  // namespace versionspec
