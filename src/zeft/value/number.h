// Arbitrary-precision numbers for the configuration language.
//
// A Number is a binary floating-point number with a 512-bit significand
// (MPFR), rounded to nearest. Integers below 2^512 in magnitude are exact.
// It may be +Inf or -Inf but is never NaN: operations without a defined
// result (0/0, Inf-Inf, 0*Inf, x%0, ...) fail with an error instead.
#pragma once

#include <inttypes.h>
#include <stdint.h>

#include <mpfr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zeft::value {

class Number {
 public:
  static constexpr mpfr_prec_t kPrecision = 512;

  Number();  // zero
  Number(int64_t v);  // NOLINT: numbers are made from integers everywhere
  Number(int v) : Number(static_cast<int64_t>(v)) {}  // NOLINT
  static Number FromUint64(uint64_t v);
  static Number FromDouble(double v);  // NaN becomes zero
  static Number Infinity(int sign);

  Number(const Number& other);
  Number(Number&& other) noexcept;
  Number& operator=(const Number& other);
  Number& operator=(Number&& other) noexcept;
  ~Number();

  // Parses a decimal number: optional sign, digits with an optional point
  // ("1", "1.5", "1.", ".5") and an optional exponent ("1e5", "1.e-3").
  // Anything else ("", "1..2", "0x10", "inf", " 1") gives std::nullopt, and
  // so does a magnitude beyond the exponent range (above about
  // 10^323228496 or, other than zero, below about 10^-323228496), which no
  // Number holds.
  static std::optional<Number> Parse(std::string_view text);

  // The decimal text: exact digits for integers below 2^512, otherwise the
  // shortest decimal that reads back to the same number. Plain notation
  // ("1000", "0.25") while the decimal exponent stays within +-1000,
  // scientific ("1e+2000") beyond. Infinities are "+Inf" and "-Inf".
  std::string String() const;

  bool IsInf() const;
  bool IsZero() const;
  int Sign() const;  // -1, 0, +1
  bool IsInteger() const;  // finite and whole
  // The value as int64 when it is whole and fits.
  std::optional<int64_t> ToInt64() const;
  double ToDouble() const;

  // Arithmetic. Results without a defined value are errors.
  base::Result<Number> Add(const Number& o) const;
  base::Result<Number> Sub(const Number& o) const;
  base::Result<Number> Mul(const Number& o) const;
  base::Result<Number> Div(const Number& o) const;
  // Remainder of the division truncated toward zero (the sign of the
  // dividend); modulo by zero or of an infinity is an error.
  base::Result<Number> Mod(const Number& o) const;
  Number Neg() const;
  Number Abs() const;

  // -1, 0, +1. Infinities compare as expected.
  int Compare(const Number& o) const;
  friend bool operator==(const Number& a, const Number& b) { return a.Compare(b) == 0; }
  friend bool operator<(const Number& a, const Number& b) { return a.Compare(b) < 0; }

  mpfr_srcptr get() const { return v_; }

 private:
  mpfr_t v_;
};

}  // namespace zeft::value
