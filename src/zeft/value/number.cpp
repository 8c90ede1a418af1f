#include "zeft/value/number.h"

#include <cstring>

#include "costscope/costscope.h"

namespace zeft::value {

namespace {
constexpr mpfr_rnd_t kRnd = MPFR_RNDN;

struct MpfrStr {
  char* p = nullptr;
  ~MpfrStr() {
    if (p) mpfr_free_str(p);
  }
};

// A text GMP made, given back through GMP's own functions (which count it).
struct GmpStr {
  char* p = nullptr;
  ~GmpStr() {
    if (!p) return;
    void (*gmpFree)(void*, size_t) = nullptr;
    mp_get_memory_functions(nullptr, nullptr, &gmpFree);
    gmpFree(p, std::strlen(p) + 1);
  }
};

// Decimal exponent limit for plain notation.
constexpr long kMaxPlainExp = 1000;

// The significand a moved-from number points at: zero, never written. A
// zero reads nothing of its significand, so every method works on it, and a
// move costs no allocation. Only assignment writes into an existing number;
// it gives such a number storage of its own first.
mp_limb_t gMovedFromLimbs[(Number::kPrecision + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS];

void InitMovedFrom(mpfr_ptr v) {
  mpfr_custom_init_set(v, MPFR_ZERO_KIND, 0, Number::kPrecision, gMovedFromLimbs);
}

bool IsMovedFrom(mpfr_srcptr v) {
  return mpfr_custom_get_significand(v) == static_cast<const void*>(gMovedFromLimbs);
}
}  // namespace

Number::Number() {
  mpfr_init2(v_, kPrecision);
  mpfr_set_zero(v_, 1);
}

Number::Number(int64_t v) {
  mpfr_init2(v_, kPrecision);
  mpfr_set_sj(v_, v, kRnd);
}

Number Number::FromUint64(uint64_t v) {
  Number n;
  mpfr_set_uj(n.v_, v, kRnd);
  return n;
}

Number Number::FromDouble(double v) {
  Number n;
  if (v == v) mpfr_set_d(n.v_, v, kRnd);
  return n;
}

Number Number::Infinity(int sign) {
  Number n;
  mpfr_set_inf(n.v_, sign < 0 ? -1 : 1);
  return n;
}

Number::Number(const Number& other) {
  mpfr_init2(v_, kPrecision);
  mpfr_set(v_, other.v_, kRnd);
}

Number::Number(Number&& other) noexcept {
  InitMovedFrom(v_);
  mpfr_swap(v_, other.v_);
}

Number& Number::operator=(const Number& other) {
  if (this == &other) return *this;
  if (IsMovedFrom(v_)) mpfr_init2(v_, kPrecision);
  mpfr_set(v_, other.v_, kRnd);
  return *this;
}

Number& Number::operator=(Number&& other) noexcept {
  if (this != &other) mpfr_swap(v_, other.v_);
  return *this;
}

Number::~Number() {
  if (!IsMovedFrom(v_)) mpfr_clear(v_);
}

std::optional<Number> Number::Parse(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) i++;
  const size_t signLen = i;
  size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') i++, digits++;
  if (i < n && text[i] == '.') {
    i++;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++, digits++;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++, expDigits++;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  Number out;
  if (digits == n - signLen && digits <= 19) {
    // A whole number of at most 19 digits fits in 64 bits and is exact:
    // set it directly, without a copy of the text or MPFR's scratch space.
    uint64_t u = 0;
    for (size_t k = signLen; k < n; ++k) u = u * 10 + static_cast<uint64_t>(text[k] - '0');
    mpfr_set_uj(out.v_, u, kRnd);
    if (signLen && text[0] == '-') mpfr_neg(out.v_, out.v_, kRnd);
    return out;
  }
  std::string s(text);
  char* end = nullptr;
  mpfr_clear_overflow();
  mpfr_clear_underflow();
  mpfr_strtofr(out.v_, s.c_str(), &end, 10, kRnd);
  if (end != s.c_str() + s.size() || mpfr_nan_p(out.v_)) return std::nullopt;
  // A magnitude beyond the exponent range would read as an infinity or as
  // zero: not the number written.
  if (mpfr_overflow_p() || mpfr_underflow_p()) return std::nullopt;
  return out;
}

bool Number::IsInf() const { return mpfr_inf_p(v_) != 0; }
bool Number::IsZero() const { return mpfr_zero_p(v_) != 0; }
int Number::Sign() const { return mpfr_sgn(v_) < 0 ? -1 : (mpfr_sgn(v_) > 0 ? 1 : 0); }
bool Number::IsInteger() const { return mpfr_integer_p(v_) != 0; }

std::optional<int64_t> Number::ToInt64() const {
  if (!IsInteger() || !mpfr_fits_intmax_p(v_, kRnd)) return std::nullopt;
  // Whole numbers up to 2^53 convert exactly through a double, which needs
  // no scratch space; larger ones take MPFR's general conversion.
  if (mpfr_cmpabs_ui(v_, uint64_t{1} << 53) <= 0) return static_cast<int64_t>(mpfr_get_d(v_, kRnd));
  intmax_t r = mpfr_get_sj(v_, kRnd);
  return static_cast<int64_t>(r);
}

double Number::ToDouble() const { return mpfr_get_d(v_, kRnd); }

std::string Number::String() const {
  // Writing out a number of a huge exponent takes long: within a decode,
  // each one checks the decode's memory and time.
  costscope::Check();
  if (mpfr_inf_p(v_)) return mpfr_sgn(v_) < 0 ? "-Inf" : "+Inf";
  if (mpfr_zero_p(v_)) return "0";
  const bool neg = mpfr_sgn(v_) < 0;
  std::string digits;
  long exp10 = 0;  // value = 0.digits * 10^exp10
  if (mpfr_integer_p(v_) && mpfr_get_exp(v_) <= kPrecision) {
    // Exact integer digits.
    mpz_t z;
    mpz_init(z);
    mpfr_get_z(z, v_, MPFR_RNDZ);
    mpz_abs(z, z);
    GmpStr s{mpz_get_str(nullptr, 10, z)};
    mpz_clear(z);
    digits = s.p;
    exp10 = static_cast<long>(digits.size());
  } else {
    // The fewest significant digits that read back to this number.
    size_t lo = 1, hi = mpfr_get_str_ndigits(10, kPrecision);
    Number back;
    auto roundTrips = [&](size_t nd, std::string* out, long* e) {
      costscope::Check();
      mpfr_exp_t ex = 0;
      MpfrStr str{mpfr_get_str(nullptr, &ex, 10, nd, v_, kRnd)};
      if (!str.p) return false;
      std::string d = str.p;
      if (!d.empty() && d[0] == '-') d.erase(0, 1);
      std::string text = "0." + d + "e" + std::to_string(static_cast<long>(ex));
      mpfr_strtofr(back.v_, text.c_str(), nullptr, 10, kRnd);
      if (neg) mpfr_neg(back.v_, back.v_, kRnd);
      if (mpfr_equal_p(back.v_, v_) == 0) return false;
      *out = d;
      *e = static_cast<long>(ex);
      return true;
    };
    std::string best;
    long bestExp = 0;
    roundTrips(hi, &best, &bestExp);
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      std::string d;
      long e;
      if (roundTrips(mid, &d, &e)) {
        hi = mid;
        best = d;
        bestExp = e;
      } else {
        lo = mid + 1;
      }
    }
    if (best.size() > hi) {
      std::string d;
      long e;
      if (roundTrips(hi, &d, &e)) best = d, bestExp = e;
    }
    digits = best;
    exp10 = bestExp;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  const long nd = static_cast<long>(digits.size());
  if (exp10 > kMaxPlainExp || exp10 < -kMaxPlainExp) {
    // d.ddde+X
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    long e = exp10 - 1;
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
    return out;
  }
  if (exp10 <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10), '0');
    out += digits;
  } else if (exp10 >= nd) {
    out += digits;
    out.append(static_cast<size_t>(exp10 - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp10));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp10));
  }
  return out;
}

base::Result<Number> Number::Add(const Number& o) const {
  Number r;
  mpfr_add(r.v_, v_, o.v_, kRnd);
  if (mpfr_nan_p(r.v_)) return base::New("can't compute the sum of opposing infinities");
  return r;
}

base::Result<Number> Number::Sub(const Number& o) const {
  Number r;
  mpfr_sub(r.v_, v_, o.v_, kRnd);
  if (mpfr_nan_p(r.v_)) return base::New("can't subtract infinity from itself");
  return r;
}

base::Result<Number> Number::Mul(const Number& o) const {
  Number r;
  mpfr_mul(r.v_, v_, o.v_, kRnd);
  if (mpfr_nan_p(r.v_)) return base::New("can't multiply zero by infinity");
  return r;
}

base::Result<Number> Number::Div(const Number& o) const {
  Number r;
  mpfr_div(r.v_, v_, o.v_, kRnd);
  if (mpfr_nan_p(r.v_)) return base::New("can't divide zero by zero or infinity by infinity");
  return r;
}

base::Result<Number> Number::Mod(const Number& o) const {
  if (o.IsZero()) return base::New("can't compute the remainder of a division by zero");
  if (IsInf()) return base::New("can't compute the remainder of an infinite number");
  if (o.IsInf()) return *this;
  Number r;
  // mpfr_fmod: x - n*y with n = trunc(x/y), computed exactly then rounded.
  mpfr_fmod(r.v_, v_, o.v_, kRnd);
  if (mpfr_nan_p(r.v_)) return base::New("can't compute the remainder of this division");
  return r;
}

Number Number::Neg() const {
  Number r;
  mpfr_neg(r.v_, v_, kRnd);
  return r;
}

Number Number::Abs() const {
  Number r;
  mpfr_abs(r.v_, v_, kRnd);
  return r;
}

int Number::Compare(const Number& o) const {
  int c = mpfr_cmp(v_, o.v_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace zeft::value
