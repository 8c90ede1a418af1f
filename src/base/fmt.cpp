/*
 * Formats and parses text in Go's style: printf verbs, quoted strings, floats, durations and times
 * described by a layout. Format turns each directive into a Spec and hands the argument to
 * FormatArg, which picks a formatter by kind; width is applied by Pad. Most floats pass through
 * Digits, a digit string with a point position, before FmtE or FmtF lays them out. Times pass
 * through Civil, and DaysFromCivil serves both formatting and parsing. A bad format string leaves
 * a %! marker in the output, while the parsers return a Result.
 */
#include "base/fmt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/unicode.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendQuotedRune(std::string& out, int32_t r, char quote, bool ascii_only) {
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r >= ' ' && r < 0x7f) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Only the ASCII control characters take two hex digits, as in \x1b. From U+0080 up the
  // four-digit form is used, because \x stands for a single byte when Unquote reads it back.
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xf]);
    out.push_back(kHex[r & 0xf]);
  } else if (r < 0x10000) {
    out += "\\u";
    // Takes four bits at a time from the top, so leading zeros are kept: 0xe9 gives 0, 0, e, 9.
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 0xf]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 0xf]);
  }
}

namespace {

// ---- floats -------------------------------------------------------------

struct Digits {
  std::string d;  // significant digits, no leading zeros (a lone "0" for zero)
  // 123.45 is held as d "12345" with dp 3, and 0.00123 as d "123" with dp -2.
  int dp = 0;     // decimal point position: value = 0.d * 10^dp
  bool neg = false;
};

// Reads the scientific text that std::to_chars writes. From "-1.2345e+02" it takes the sign, the
// digits "12345" without the point, and the exponent 2, which becomes dp 3 because dp puts the
// point before the first digit.
Digits ParseSci(const char* b, const char* e) {
  Digits out;
  const char* p = b;
  if (p < e && *p == '-') {
    out.neg = true;
    ++p;
  }
  int exp = 0;
  for (; p < e && *p != 'e'; ++p) {
    if (*p != '.') out.d.push_back(*p);
  }
  if (p < e && *p == 'e') {
    // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), e, exp);
  }
  // trim trailing zeros
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // Zero is left with no digits and dp 0. FmtE, FmtF and FormatFloat recognize it by the empty
  // string and print a 0 of their own.
  if (out.d == "0") {
    out.dp = 0;
    out.d = "";
  } else {
    out.dp = exp + 1;
  }
  return out;
}

Digits ShortestDigits(double f, int bits) {
  char buf[64];
  // The cast makes to_chars look for the shortest text that identifies the float. As a double, the
  // float nearest 0.1 would print as 0.10000000149011612.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return ParseSci(buf, r.ptr);
}

Digits PrecDigits(double f, int sig) {
  char buf[512];
  // to_chars counts the digits after the point, one fewer than the significant digits asked for.
  // ParseSci then trims trailing zeros, so the result may hold fewer than sig digits.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, std::max(sig - 1, 0));
  return ParseSci(buf, r.ptr);
}

// Writes one digit, then prec digits after the point, filling with zeros where d runs out. For
// 120, held as d "12" with dp 3, a prec of 3 gives 1.200e+02.
std::string FmtE(const Digits& dg, int prec, char ech) {
  std::string out;
  if (dg.neg) out.push_back('-');
  char first = dg.d.empty() ? '0' : dg.d[0];
  out.push_back(first);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(dg.d.size()), prec + 1);
    for (; i < m; ++i) out.push_back(dg.d[static_cast<size_t>(i)]);
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(ech);
  int exp = dg.d.empty() ? 0 : dg.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits: e+05, but e+100.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// Writes dp digits before the point and prec after it, with zeros wherever the position lies
// outside d. d "5" with dp 3 and prec 0 gives 500. d "123" with dp -2 and prec 5 gives 0.00123.
std::string FmtF(const Digits& dg, int prec) {
  std::string out;
  if (dg.neg) out.push_back('-');
  int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    int m = std::min(nd, dg.dp);
    out.append(dg.d, 0, static_cast<size_t>(m));
    for (; m < dg.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = dg.dp + i - 1;
      char ch = (j < 0 || j >= nd) ? '0' : dg.d[static_cast<size_t>(j)];
      out.push_back(ch);
    }
  }
  return out;
}

// ---- durations ---------------------------------------------------------

std::string FmtFrac(uint64_t& v, int prec, char* buf, int& w) {
  // The buffer is filled from its end towards its start, and w is the index of the first byte in
  // use. The lowest prec digits of v are taken off, trailing zeros are skipped, and the point is
  // written only if a digit was. For v 1500000 and prec 6 it writes ".5" and leaves 1 in v for
  // FmtInt. The results are in v, buf and w; the returned string is empty.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      --w;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    --w;
    buf[w] = '.';
  }
  return {};
}

void FmtInt(char* buf, int& w, uint64_t v) {
  // Zero needs its own branch, because the loop below would write no digit for it.
  if (v == 0) {
    --w;
    buf[w] = '0';
  } else {
    while (v > 0) {
      --w;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
}

// ---- printf engine ------------------------------------------------------

struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0: %d of zero prints 0, while %.0d of zero prints
  // nothing.
  int width = -1, prec = -1;
  char verb = 'v';
};

// Pads s to the width, which is a minimum, so longer text is returned whole. The minus flag is
// tested first and therefore wins over the zero flag, and text that is not numeric gets spaces
// even when zeros were asked for.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  // width counts runes
  size_t runes = 0;
  // Skips UTF-8 continuation bytes, whose top two bits are 10, so a two-byte letter counts once.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  if (static_cast<int>(runes) >= sp.width) return s;
  size_t pad = static_cast<size_t>(sp.width) - runes;
  if (sp.minus) return s + std::string(pad, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind a sign, so -5 in width 4 becomes -005.
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(at, std::string(pad, '0'));
    return s;
  }
  return std::string(pad, ' ') + s;
}

std::string FormatUnsigned(uint64_t u, int base, bool upper) {
  if (u == 0) return "0";
  std::string s;
  const char* digs = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The lowest digit comes out first, hence the reversal after the loop.
  while (u) {
    s.push_back(digs[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Declared here because BadVerb and FormatArg call each other.
std::string FormatArg(const fmt_detail::Arg& a, const Spec& sp);

// Describes an argument that does not fit its verb by type name and value: %d of the text hi gives
// %!d(T=hi), with T the type name. The value is printed with a default Spec, whose verb v is
// accepted for each kind, so the mutual recursion ends.
std::string BadVerb(const fmt_detail::Arg& a, char verb) {
  Spec v;
  std::string val = a.kind == fmt_detail::Arg::Kind::Nil ? "<nil>" : FormatArg(a, v);
  if (a.kind == fmt_detail::Arg::Kind::Nil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + a.type_name + "=" + val + ")";
}

// Takes sign and magnitude apart, so the lowest int64 needs no special case. The verbs c, q and U
// return from inside the switch and leave out the sign and the precision.
std::string FormatInteger(bool neg, uint64_t mag, const Spec& sp, const fmt_detail::Arg& a) {
  std::string body;
  switch (sp.verb) {
    case 'v':
    case 'd': body = FormatUnsigned(mag, 10, false); break;
    case 'x': body = FormatUnsigned(mag, 16, false); if (sp.sharp) body = "0x" + body; break;
    case 'X': body = FormatUnsigned(mag, 16, true); if (sp.sharp) body = "0X" + body; break;
    case 'o': body = FormatUnsigned(mag, 8, false); if (sp.sharp) body = "0" + body; break;
    case 'b': body = FormatUnsigned(mag, 2, false); break;
    case 'c': {
      std::string s;
      AppendRune(s, static_cast<int32_t>(mag));
      return Pad(s, sp, false);
    }
    case 'q': {
      std::string s = "'";
      AppendQuotedRune(s, static_cast<int32_t>(mag), '\'');
      s += "'";
      return Pad(s, sp, false);
    }
    case 'U': {
      // Code points have at least four digits, so 65 prints as U+0041.
      std::string h = FormatUnsigned(mag, 16, true);
      while (h.size() < 4) h = "0" + h;
      return Pad("U+" + h, sp, false);
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 's': case 't':
    default:
      return BadVerb(a, sp.verb);
  }
  // For integers the precision is the least number of digits: %.3d of 7 gives 007.
  if (sp.prec >= 0) {
    while (static_cast<int>(body.size()) < sp.prec) body = "0" + body;
    if (sp.prec == 0 && mag == 0) body.clear();
  }
  // A minus sign always shows. For other values the plus flag wins over the space flag.
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  Spec p = sp;
  // A given precision turns zero padding off, so %05.3d of 7 gives two spaces and then 007.
  if (sp.prec >= 0) p.zero = false;
  return Pad(sign + body, p, true);
}

// Without a precision, v and g print the shortest text that identifies the value, while e and f
// use 6 places: 0.1 is 0.1 under %v and 0.100000 under %f.
std::string FormatFloatArg(double f, int bits, const Spec& sp, const fmt_detail::Arg& a) {
  std::string s;
  switch (sp.verb) {
    case 'v':
    case 'g': s = FormatFloat(f, 'g', sp.prec, bits); break;
    case 'G': s = FormatFloat(f, 'G', sp.prec, bits); break;
    case 'e': s = FormatFloat(f, 'e', sp.prec < 0 ? 6 : sp.prec, bits); break;
    case 'E': s = FormatFloat(f, 'E', sp.prec < 0 ? 6 : sp.prec, bits); break;
    case 'f':
    case 'F': s = FormatFloat(f, 'f', sp.prec < 0 ? 6 : sp.prec, bits); break;
    default: return BadVerb(a, sp.verb);
  }
  if (sp.plus && s[0] != '-' && s[0] != '+') s = "+" + s;
  else if (sp.space && s[0] != '-' && s[0] != '+') s = " " + s;
  // Go does not print "+Inf" for %v unless the plus flag is set
  if (!sp.plus && s == "+Inf") s = "+Inf";
  // Infinities and NaN are padded with spaces even when the zero flag is set.
  bool numeric = std::isfinite(f);
  return Pad(s, sp, numeric);
}

std::string FormatText(std::string_view s, const Spec& sp, const fmt_detail::Arg& a) {
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'w': {
      std::string t(s);
      if (sp.prec >= 0) {
        // precision truncates runes
        size_t i = 0;
        int n = 0;
        // Each round steps over one lead byte and its continuation bytes, so the cut never splits
        // a well-formed character.
        while (i < t.size() && n < sp.prec) {
          ++i;
          while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
          ++n;
        }
        t.resize(i);
      }
      return Pad(t, sp, false);
    }
    case 'q': {
      // The sharp flag asks for backquotes, which allow no escapes. They are used only if the text
      // has no backquote and each rune is printable or a tab; otherwise the normal quoting below
      // applies.
      if (sp.sharp && s.find('`') == std::string_view::npos) {
        bool ok = true;
        for (size_t i = 0; i < s.size();) {
          size_t n;
          int32_t r = DecodeRune(s, i, &n);
          // kRuneError with length 1 marks an invalid byte. A real U+FFFD in the text is three
          // bytes long and is kept.
          if ((r == kRuneError && n == 1) || (r != '\t' && !IsPrint(r))) { ok = false; break; }
          i += n;
        }
        if (ok) return Pad("`" + std::string(s) + "`", sp, false);
      }
      return Pad(sp.plus ? QuoteToASCII(s) : Quote(s), sp, false);
    }
    case 'x':
    case 'X': {
      std::string out;
      const char* digs = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      // Works on bytes, not runes: "hi" gives 6869, or 68 69 with the space flag.
      for (size_t i = 0; i < s.size(); ++i) {
        if (sp.space && i > 0) out.push_back(' ');
        unsigned char c = static_cast<unsigned char>(s[i]);
        out.push_back(digs[c >> 4]);
        out.push_back(digs[c & 0xf]);
      }
      return Pad(out, sp, false);
    }
    default:
      return BadVerb(a, sp.verb);
  }
}

// Chooses the formatter by kind and passes the argument along, so that BadVerb can name its type.
// Lists come back here once for each element.
std::string FormatArg(const fmt_detail::Arg& a, const Spec& sp) {
  using K = fmt_detail::Arg::Kind;
  switch (a.kind) {
    case K::Bool:
      if (sp.verb == 'v' || sp.verb == 't') return Pad(a.b ? "true" : "false", sp, false);
      return BadVerb(a, sp.verb);
    case K::Int: {
      bool neg = a.i < 0;
      // Negating the lowest int64 would overflow, so the subtraction is done unsigned, where it
      // wraps to the right magnitude of 2 to the 63rd.
      uint64_t mag = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
      return FormatInteger(neg, mag, sp, a);
    }
    case K::Uint:
      return FormatInteger(false, a.u, sp, a);
    case K::Float32:
      return FormatFloatArg(a.f, 32, sp, a);
    case K::Float64:
      return FormatFloatArg(a.f, 64, sp, a);
    case K::Str:
      return FormatText(a.owned.empty() ? a.s : std::string_view(a.owned), sp, a);
    case K::Err: {
      std::string m = a.err.Message();
      // The copy lets w print as v, while sp keeps the verb that BadVerb reports.
      Spec s2 = sp;
      if (s2.verb == 'w') s2.verb = 'v';
      if (s2.verb == 'v' || s2.verb == 's' || s2.verb == 'q' || s2.verb == 'x' || s2.verb == 'X') {
        return FormatText(m, s2, a);
      }
      return BadVerb(a, sp.verb);
    }
    case K::Duration:
      if (sp.verb == 'v' || sp.verb == 's') return Pad(FormatDuration(std::chrono::nanoseconds(a.nanos)), sp, false);
      if (sp.verb == 'q') return Pad(Quote(FormatDuration(std::chrono::nanoseconds(a.nanos))), sp, false);
      {
        // Any other verb treats the duration as its count of nanoseconds: %d of 1.5s gives
        // 1500000000.
        bool neg = a.nanos < 0;
        uint64_t mag = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.nanos) : static_cast<uint64_t>(a.nanos);
        return FormatInteger(neg, mag, sp, a);
      }
    case K::Nil:
      if (sp.verb == 'v' || sp.verb == 'w') return Pad("<nil>", sp, false);
      return "%!" + std::string(1, sp.verb) + "(<nil>)";
    case K::Custom: {
      // The callback gets v in place of w. Padding, and quoting for q, are applied here to the
      // text it returns.
      std::string t = a.custom(sp.verb == 'w' ? 'v' : sp.verb, sp.plus, sp.sharp);
      if (sp.verb == 'q') return Pad(Quote(t), sp, false);
      return Pad(t, sp, false);
    }
    case K::List: {
      std::string out = "[";
      Spec inner = sp;
      // The width applies to the bracketed list as a whole. Verb, flags and precision go on to the
      // elements, so %x of the integers 10 and 11 gives [a b].
      inner.width = -1;
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out.push_back(' ');
        out += FormatArg(a.list[i], inner);
      }
      out += "]";
      return Pad(out, sp, false);
    }
  }
  return {};
}

}  // namespace

namespace fmt_detail {

// Copies literal text up to each percent sign, then reads flags, width, precision and verb in that
// order. argi counts the arguments used so far, including those taken by a star, and whatever is
// left over is reported at the end.
std::string Format(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and may repeat. A 0 here is always a flag, so the width starts
    // at the first digit from 1 to 9.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else break;
    }
    auto read_num = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == Arg::Kind::Int) *dst = static_cast<int>(args[argi].i);
        else if (argi < args.size() && args[argi].kind == Arg::Kind::Uint) *dst = static_cast<int>(args[argi].u);
        // The star uses up an argument even if it is not an integer or is absent, so argi may pass
        // the end of args. The later tests use >= and < for that reason.
        ++argi;
        return;
      }
      // Starting at -1 tells no digits from a written 0. Without digits dst keeps what the caller
      // put there.
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        // The cap also keeps the next multiplication by 10 within int.
        if (n > 1000000) n = 1000000;
        ++i;
      }
      if (n >= 0) *dst = n;
    };
    read_num(&sp.width);
    // A negative width can only come from a star and means left alignment: -5 becomes the minus
    // flag with width 5.
    if (sp.width < -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f of 2.7 gives 3.
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // A doubled percent sign uses no argument, so it is handled before argi is looked at.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    // Formatting "%d of %d" with the single argument 1 gives "1 of %!d(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (sp.verb == 'T') {
      out += Pad(a.kind == Arg::Kind::Nil ? "<nil>" : a.type_name, sp, false);
      continue;
    }
    // Tested before FormatArg, because FormatText and the Custom branch would accept w and print
    // it like v.
    if (sp.verb == 'w' && a.kind != Arg::Kind::Err && a.kind != Arg::Kind::Nil) {
      out += BadVerb(a, 'w');
      continue;
    }
    out += FormatArg(a, sp);
  }
  // Formatting "a" with an unused argument 1 gives "a%!(EXTRA T=1)", with T the type name.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      Spec v;
      out += args[k].kind == Arg::Kind::Nil ? std::string("<nil>") : std::string(args[k].type_name) + "=" + FormatArg(args[k], v);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmt_detail

namespace {

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t r = DecodeRune(s, i, &n);
    // A byte that is not valid UTF-8 is written as \x and two digits, so Unquote restores the same
    // byte. A genuine U+FFFD has length 3 and goes through AppendQuotedRune.
    if (r == kRuneError && n == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      ++i;
      continue;
    }
    AppendQuotedRune(out, r, '"', ascii_only);
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

// Accepts text in double quotes, single quotes or backquotes and returns what stands between them.
// Backquoted text has no escapes; in the other two forms, escapes are decoded from left to right
// and the first bad one fails the whole text.
Result<std::string> Unquote(std::string_view s) {
  // One shared error, so failed calls return the same identity and can be matched with Is.
  static const Error kSyntax = New("invalid syntax");
  // A lone quote mark would otherwise serve as both the opening and the closing one.
  if (s.size() < 2) return kSyntax;
  char q = s.front();
  if (q != s.back() || (q != '"' && q != '`' && q != '\'')) return kSyntax;
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return kSyntax;
    std::string out;
    // Raw text keeps its backslashes and loses its carriage returns.
    for (char c : body)
      if (c != '\r') out.push_back(c);
    return out;
  }
  std::string out;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == q || c == '\n') return kSyntax;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Catches a body that ends in a backslash with nothing to escape.
    if (++i >= body.size()) return kSyntax;
    char e = body[i++];
    // Reads exactly n hex digits and moves i past them. It fails if the body is too short or a
    // character is not a hex digit.
    auto hexval = [&](int n, uint32_t* v) {
      *v = 0;
      if (i + static_cast<size_t>(n) > body.size()) return false;
      for (int k = 0; k < n; ++k) {
        char h = body[i++];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) return false;
        *v = *v * 16 + static_cast<uint32_t>(d);
      }
      return true;
    };
    uint32_t v = 0;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': case '"':
        // Only the surrounding quote may be escaped, so \' inside double quotes is a syntax error.
        if (e != q) return kSyntax;
        out.push_back(e);
        break;
      case 'x':
        if (!hexval(2, &v)) return kSyntax;
        out.push_back(static_cast<char>(v));
        break;
      case 'u':
      case 'U':
        if (!hexval(e == 'u' ? 4 : 8, &v)) return kSyntax;
        // Refuses values above the Unicode range and the surrogates, which are not characters by
        // themselves.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return kSyntax;
        AppendRune(out, static_cast<int32_t>(v));
        break;
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape has exactly three digits, and the first is already in e. \101 gives 64
          // + 1 = 65, the letter A, while \400 would be 256 and is refused.
          if (i + 2 > body.size()) return kSyntax;
          v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            char o = body[i++];
            if (o < '0' || o > '7') return kSyntax;
            v = v * 8 + static_cast<uint32_t>(o - '0');
          }
          if (v > 255) return kSyntax;
          out.push_back(static_cast<char>(v));
          break;
        }
        return kSyntax;
    }
  }
  return out;
}

// Formats f in the style of the letter fmt. A negative prec asks for the fewest digits that read
// back as the same value at bit_size. A fixed-point request with a precision is answered directly
// by to_chars; the other cases go through Digits and the switch at the end.
std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  bool shortest = prec < 0;
  Digits dg;
  // Setting bit 0x20 turns an ASCII capital into its small letter, so E and G share the branches
  // of e and g. ech keeps the capital for the output.
  char lower = static_cast<char>(fmt | 0x20);
  char ech = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  if (shortest) {
    dg = ShortestDigits(f, bit_size);
  } else if (lower == 'e') {
    dg = PrecDigits(f, prec + 1);
  } else if (lower == 'g') {
    dg = PrecDigits(f, prec == 0 ? 1 : prec);
  } else {
    // 'f': exact decimal rounding at prec places
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, std::min(prec, 300));
    std::string s(buf, r.ptr);
    if (prec > 300) s += std::string(static_cast<size_t>(prec - 300), '0');
    return s;
  }
  dg.neg = std::signbit(f);
  int nd = static_cast<int>(dg.d.size());
  switch (lower) {
    case 'e':
      // In shortest form one digit stands before the point and the others after it: 12345 gives
      // 1.2345e+04.
      return FmtE(dg, shortest ? std::max(nd - 1, 0) : prec, ech);
    case 'f':
      // Only the shortest form gets here. The places are the digits beyond the point: d "12345"
      // with dp 3 leaves 2, giving 123.45.
      return FmtF(dg, std::max(nd - dg.dp, 0));
    case 'g': {
      int p = shortest ? nd : (prec == 0 ? 1 : prec);
      int eprec = p;
      if (eprec > nd && nd >= dg.dp) eprec = nd;
      // In shortest form the switch to an exponent comes at 6, whatever the number of digits:
      // 100000 stays as it is, 1000000 becomes 1e+06.
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      if (nd == 0) exp = 0;  // zero
      // Small values change form below 1e-4: 0.0001 stays plain, 0.00001 becomes 1e-05.
      if (exp < -4 || exp >= eprec) {
        if (p > nd) p = nd;
        return FmtE(dg, std::max(p - 1, 0), ech);
      }
      // Cutting p to the digits present avoids trailing zeros: 1.5 at precision 6 has p 2 and dp
      // 1, so one place is printed.
      if (p > dg.dp) p = nd;
      return FmtF(dg, std::max(p - dg.dp, 0));
    }
    default:
      return "%" + std::string(1, fmt);
  }
}

// Writes into buf from the end, so the parts come in reverse order: unit, fraction, whole number,
// larger units, sign. Below one second a single unit is used, as in 1.5ms; from there on it is
// seconds with minutes and hours in front.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = static_cast<int>(sizeof buf);
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    --w;
    buf[w] = 's';
    // Leaves a place in front of the s for the prefix that the branches below fill in.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      // Each prec is the number of decimal digits between nanoseconds and the unit. 1500000 with
      // prec 6 splits into 1 and .5.
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 'µ' micro sign == 0xC2 0xB5
      --w;  // need room for 2 bytes
      std::memcpy(&buf[w], "\xC2\xB5", 2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    FmtFrac(u, prec, buf, w);
    FmtInt(buf, w, u);
  } else {
    --w;
    buf[w] = 's';
    // Takes the nine digits of the fraction off u, which then counts whole seconds.
    FmtFrac(u, 9, buf, w);
    FmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes appear only from 60 seconds on, but once hours are printed the zero parts stay: one
    // hour is 1h0m0s. Hours do not roll over into days, so a day and a half is 36h0m0s.
    if (u > 0) {
      --w;
      buf[w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    --w;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

// Adds up pairs of number and unit after an optional sign: "1h30m" is 3600e9 + 1800e9 nanoseconds.
// The units may come in any order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // s is shortened as it is read, so a copy of the whole text is kept for the messages.
  std::string orig(s);
  auto bad = [&] { return New("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    // Digits on either side of the point are enough: ".5s" and "1.s" are accepted, a point alone
    // is not.
    bool any = false;
    long double v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return bad();
    // The unit reaches to the next digit or point, which begins the next pair.
    size_t j = i;
    while (j < s.size() && !(s[j] == '.' || (s[j] >= '0' && s[j] <= '9'))) ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return New("time: missing unit in duration " + Quote(orig));
    else return New("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    total += v * mult;
    // Checked after each pair, so that a sum beyond the int64 range is refused before the
    // conversion below.
    if (total > 9.223372036854775807e18L) return bad();
    s.remove_prefix(j);
  }
  // The sum is not negative here, so adding a half and truncating rounds to the nearest
  // nanosecond. This absorbs small errors from the decimal fractions. The sign is applied last.
  auto n = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -n : n);
}

// ---- time ---------------------------------------------------------------

namespace {

// Calendar fields as they read at the offset given to ToCivil. month, day and yday count from 1,
// wday counts from 0 for Sunday, and nanos lies between 0 and 999999999.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second, yday, wday;
  int64_t nanos;
};

// Counts the days from 1970-01-01 to a Gregorian date, negative before it. Years are taken to
// start in March, which puts the leap day at the end, so January and February belong to the year
// before.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The days before a month counted from March follow (153 * m + 2) / 5: 0 for March, 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080
  // - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

Civil ToCivil(SystemTime t, int offset) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Moves times before 1970 to a fraction that is not negative: -1 nanosecond becomes second -1
  // with 999999999 nanoseconds.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  secs += offset;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Does the same for days: second -1 is 23:59:59 on day -1.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c{};
  c.nanos = frac;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  // From here the steps of DaysFromCivil are undone, starting with the same shift to an era that
  // begins in March.
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Taking away the leap days passed so far makes the years equally long, so dividing by 365 gives
  // the year within the era, 0 to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March, so 9 is December and 10 is January. The next line gives January and
  // February back to the following calendar year.
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = y + (c.month <= 2);
  // The remainder lies between -6 and 6, and adding 11 makes it positive while putting day 0 on 4.
  // Day -1 gives 10 % 7 = 3, a Wednesday.
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

const char* const kMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                               "August", "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string Two(int v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}

// substr throws if i is beyond the end of s. The loops below call this only while their index is
// inside the layout.
bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

}  // namespace

// Replaces each piece of the reference time in the layout with the matching part of t and copies
// other characters. off is in seconds east of UTC and shifts the fields, while zone is only the
// text printed for MST.
std::string FormatTime(SystemTime t, std::string_view layout, int off, std::string_view zone) {
  Civil c = ToCivil(t, off);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    // Moves i only on a match, so a failed test leaves the position for the next one.
    auto take = [&](std::string_view tok) {
      if (StartsWith(layout, i, tok)) {
        i += tok.size();
        return true;
      }
      return false;
    };
    // Prints the offset as sign, hours and minutes: -19800 gives -05:30. With z set, a zero offset
    // becomes a single Z.
    auto zoneout = [&](bool z, bool colon, bool hours_only) {
      if (z && off == 0) {
        out.push_back('Z');
        return;
      }
      int o = off;
      out.push_back(o < 0 ? '-' : '+');
      if (o < 0) o = -o;
      out += Two(o / 3600);
      if (!hours_only) {
        if (colon) out.push_back(':');
        out += Two(o % 3600 / 60);
      }
    };
    // The order of the tests matters: a longer token comes before its own beginning, so January is
    // tried before Jan, and 2006, 15 and 05 are tried before the single digits.
    if (take("January")) out += kMonths[c.month - 1];
    else if (take("Jan")) out += std::string(kMonths[c.month - 1]).substr(0, 3);
    else if (take("Monday")) out += kDays[c.wday];
    else if (take("Mon")) out += std::string(kDays[c.wday]).substr(0, 3);
    else if (take("MST")) out += zone;
    else if (take("2006")) {
      char b[24];
      std::snprintf(b, sizeof b, "%04lld", static_cast<long long>(c.year));
      out += b;
    } else if (take("01")) out += Two(c.month);
    else if (take("02")) out += Two(c.day);
    else if (take("_2")) out += (c.day < 10 ? " " : "") + std::to_string(c.day);
    else if (take("06")) out += Two(static_cast<int>(c.year % 100));
    else if (take("15")) out += Two(c.hour);
    else if (take("03")) out += Two(c.hour % 12 == 0 ? 12 : c.hour % 12);
    else if (take("04")) out += Two(c.minute);
    else if (take("05")) out += Two(c.second);
    else if (take("PM")) out += c.hour >= 12 ? "PM" : "AM";
    else if (take("pm")) out += c.hour >= 12 ? "pm" : "am";
    else if (take("Z07:00")) zoneout(true, true, false);
    else if (take("Z0700")) zoneout(true, false, false);
    else if (take("Z07")) zoneout(true, false, true);
    else if (take("-07:00")) zoneout(false, true, false);
    else if (take("-0700")) zoneout(false, false, false);
    else if (take("-07")) zoneout(false, false, true);
    else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
             (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      // Zeros ask for a fixed number of places, nines drop trailing zeros and, if nothing is left,
      // the separator too. For 120 milliseconds .000 gives .120 and .999 gives .12. Digits beyond
      // the places asked for are cut, not rounded.
      char sep = layout[i];
      char kind = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == kind) ++j;
      // only a fraction when not followed by a digit
      if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') {
        out.push_back(layout[i++]);
        continue;
      }
      size_t n = j - i - 1;
      char digs[16];
      std::snprintf(digs, sizeof digs, "%09lld", static_cast<long long>(c.nanos));
      std::string frac(digs, std::min<size_t>(n, 9));
      if (kind == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) {
          out.push_back(sep);
          out += frac;
        }
      } else {
        out.push_back(sep);
        out += frac;
      }
      i = j;
    } else if (take("1")) out += std::to_string(c.month);
    else if (take("2")) out += std::to_string(c.day);
    else if (take("3")) out += std::to_string(c.hour % 12 == 0 ? 12 : c.hour % 12);
    else if (take("4")) out += std::to_string(c.minute);
    else if (take("5")) out += std::to_string(c.second);
    else out.push_back(layout[i++]);
  }
  return out;
}

std::string FormatLocalTime(SystemTime t, std::string_view layout) {
  // The whole seconds serve only to look up the zone. FormatTime still gets t with its
  // nanoseconds.
  std::time_t secs = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  // Looks up the offset in force at t itself, so a summer date prints with summer time even in
  // winter.
  localtime_r(&secs, &tm);
  return FormatTime(t, layout, static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : "UTC");
}

// Walks the layout and the value side by side, with li and vi as positions. A token reads its
// field from the value, and any other layout character must match exactly. Fields without a token
// keep their defaults: January 1 of year 1, midnight, offset zero. Ranges are checked after the
// walk, since a day may be read before its month and year.
Result<SystemTime> ParseTime(std::string_view layout, std::string_view value) {
  std::string orig_v(value);
  auto bad = [&](std::string_view what) {
    return New("parsing time " + Quote(orig_v) + " as " + Quote(layout) + ": cannot parse " + Quote(what));
  };
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, off = 0;
  int64_t nanos = 0;
  bool pm_set = false, pm = false;
  size_t li = 0, vi = 0;
  // Reads from mn to mx digits at vi. On failure vi may already have moved, so the callers return
  // at once, and they quote rest, taken before the read.
  auto num = [&](size_t mn, size_t mx, int64_t* out) {
    size_t st = vi;
    int64_t v = 0;
    while (vi < value.size() && vi - st < mx && value[vi] >= '0' && value[vi] <= '9') v = v * 10 + (value[vi++] - '0');
    if (vi - st < mn) return false;
    *out = v;
    return true;
  };
  while (li < layout.size()) {
    auto take = [&](std::string_view tok) {
      if (StartsWith(layout, li, tok)) {
        li += tok.size();
        return true;
      }
      return false;
    };
    int64_t v = 0;
    std::string_view rest = value.substr(vi);
    if (take("2006")) {
      if (!num(4, 4, &v)) return bad(rest);
      year = v;
    } else if (take("01")) {
      if (!num(2, 2, &v)) return bad(rest);
      month = static_cast<int>(v);
    } else if (take("02")) {
      if (!num(2, 2, &v)) return bad(rest);
      day = static_cast<int>(v);
    } else if (take("15")) {
      // An hour may be written with one digit here, unlike the minutes and seconds.
      if (!num(1, 2, &v)) return bad(rest);
      hour = static_cast<int>(v);
    } else if (take("04")) {
      if (!num(2, 2, &v)) return bad(rest);
      minute = static_cast<int>(v);
    } else if (take("05")) {
      if (!num(2, 2, &v)) return bad(rest);
      second = static_cast<int>(v);
      // Go accepts a fraction after seconds even when the layout has none
      if (vi < value.size() && value[vi] == '.' && !(li < layout.size() && layout[li] == '.')) {
        ++vi;
        size_t st = vi;
        int64_t f = 0;
        while (vi < value.size() && value[vi] >= '0' && value[vi] <= '9') {
          if (vi - st < 9) f = f * 10 + (value[vi] - '0');
          ++vi;
        }
        // Scales the digits to nanoseconds: .25 is read as 25 and multiplied by 10 seven times,
        // giving 250000000. Digits after the ninth are read and dropped.
        for (size_t k = std::min<size_t>(vi - st, 9); k < 9; ++k) f *= 10;
        nanos = f;
      }
    } else if (take("PM") || take("pm")) {
      std::string_view ap = value.substr(vi, 2);
      pm_set = true;
      pm = ap == "PM" || ap == "pm";
      vi += 2;
    } else if (take("Z07:00") || take("-07:00") || take("Z0700") || take("-0700")) {
      // A Z in the value is accepted for each of these tokens, and the colon between hours and
      // minutes is optional. +05:30 gives 5 * 3600 + 30 * 60 = 19800.
      if (vi < value.size() && value[vi] == 'Z') {
        ++vi;
        off = 0;
      } else {
        if (vi >= value.size() || (value[vi] != '+' && value[vi] != '-')) return bad(rest);
        int sign = value[vi++] == '-' ? -1 : 1;
        int64_t hh = 0, mm = 0;
        if (!num(2, 2, &hh)) return bad(rest);
        if (vi < value.size() && value[vi] == ':') ++vi;
        if (!num(2, 2, &mm)) return bad(rest);
        off = sign * static_cast<int>(hh * 3600 + mm * 60);
      }
    } else if (take("MST")) {
      while (vi < value.size() && value[vi] >= 'A' && value[vi] <= 'Z') ++vi;
    } else if ((layout[li] == '.' || layout[li] == ',') && li + 1 < layout.size() &&
               (layout[li + 1] == '0' || layout[li + 1] == '9')) {
      char kind = layout[li + 1];
      size_t j = li + 1;
      while (j < layout.size() && layout[j] == kind) ++j;
      li = j;
      // The number of digits need not agree with the layout. A run of zeros makes the fraction
      // required, a run of nines makes it optional.
      if (vi < value.size() && (value[vi] == '.' || value[vi] == ',')) {
        ++vi;
        size_t st = vi;
        int64_t f = 0;
        while (vi < value.size() && value[vi] >= '0' && value[vi] <= '9') {
          if (vi - st < 9) f = f * 10 + (value[vi] - '0');
          ++vi;
        }
        if (vi == st) return bad(rest);
        for (size_t k = std::min<size_t>(vi - st, 9); k < 9; ++k) f *= 10;
        nanos = f;
      } else if (kind == '0') {
        return bad(rest);
      }
    } else if (take("1")) {
      if (!num(1, 2, &v)) return bad(rest);
      month = static_cast<int>(v);
    } else if (take("2")) {
      if (!num(1, 2, &v)) return bad(rest);
      day = static_cast<int>(v);
    } else if (take("3") || take("03")) {
      if (!num(1, 2, &v)) return bad(rest);
      hour = static_cast<int>(v);
    } else {
      if (vi >= value.size() || value[vi] != layout[li]) return bad(rest);
      ++vi;
      ++li;
    }
  }
  if (vi != value.size()) return New("parsing time " + Quote(orig_v) + ": extra text: " + Quote(value.substr(vi)));
  if (pm_set) {
    // Done after the walk because the marker may stand before the hour. 12 PM stays 12, 12 AM
    // becomes 0, and 3 PM becomes 15.
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  if (month < 1 || month > 12) return New("parsing time " + Quote(orig_v) + ": month out of range");
  // February is listed with 29 days, and the test below refuses the 29th outside leap years, as in
  // 1900 but not in 2000.
  static const int kDim[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDim[month - 1] || (month == 2 && day == 29 && !leap))
    return New("parsing time " + Quote(orig_v) + ": day out of range");
  if (hour > 23 || minute > 59 || second > 59) return New("parsing time " + Quote(orig_v) + ": hour out of range");
  int64_t days = DaysFromCivil(year, month, day);
  // The fields are local to the parsed offset, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - off;
  // A SystemTime counts nanoseconds in 64 bits, about the years 1678 to 2262:
  // a time outside (the zero time of year 1, a far-off expiry) is held as the
  // nearest end of that range rather than wrapped.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // Both bounds are tested before the multiplication below, which could overflow. kMaxSecs is one
  // second short of the limit, which leaves room for adding nanos.
  if (secs > kMaxSecs) return SystemTime::max();
  if (secs < -kMaxSecs) return SystemTime::min();
  return SystemTime(std::chrono::nanoseconds(secs * 1000000000 + nanos));
}

}  // namespace base
