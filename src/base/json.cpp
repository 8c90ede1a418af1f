#include "base/json.h"

#include <string>

#include "base/fmt.h"

namespace base {

namespace {

// Builds the tree through nlohmann's own DOM builder, counting nesting on the
// way in and refusing a container deeper than the limit before it is made.
template <class JSON>
class BoundedDOM {
 public:
  using number_integer_t = typename JSON::number_integer_t;
  using number_unsigned_t = typename JSON::number_unsigned_t;
  using number_float_t = typename JSON::number_float_t;
  using string_t = typename JSON::string_t;
  using binary_t = typename JSON::binary_t;

  BoundedDOM(JSON& out, int max_depth) : dom_(out, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }

  bool start_object(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep_ = true, false;
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep_ = true, false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<JSON> dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

template <class JSON>
Result<JSON> Parse(std::string_view text, JSONLimits limits) {
  if (text.size() > limits.max_bytes) {
    return Wrap(Sprintf("JSON text of %d bytes is over the limit of %d bytes", text.size(), limits.max_bytes),
                ErrJSONLimit);
  }
  JSON out;
  BoundedDOM<JSON> sax(out, limits.max_depth);
  bool ok = JSON::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, !limits.allow_trailing);
  if (sax.too_deep()) return Wrap(Sprintf("JSON nested deeper than %d levels", limits.max_depth), ErrJSONLimit);
  if (!ok) {
    std::string why = sax.error().empty() ? std::string("parse failed") : ParserMessage(sax.error());
    return New("invalid JSON: " + QuoteBody(why, 512));
  }
  return out;
}

// Length of the longest prefix of s[0:max] that ends on a UTF-8 character
// boundary (a cut never splits a multi-byte sequence).
size_t CutAtBoundary(std::string_view s, size_t max) {
  size_t n = max;
  // Step back over continuation bytes, at most three.
  for (int i = 0; i < 3 && n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}

}  // namespace

// nlohmann's exception texts start with "[json.exception.parse_error.101] "
// and end with "; last read: '<the token so far>'". The token is the
// answer's own bytes (possibly megabytes, possibly not UTF-8): it is left out.
std::string ParserMessage(std::string what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    size_t end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  size_t last = what.find("; last read: ");
  if (last != std::string::npos) what.erase(last);
  return what;
}

Result<nlohmann::json> ParseJSON(std::string_view text, JSONLimits limits) {
  return Parse<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, JSONLimits limits) {
  return Parse<nlohmann::ordered_json>(text, limits);
}

std::string QuoteBody(std::string_view body, size_t max) {
  if (body.size() <= max) return std::string(body);
  size_t n = CutAtBoundary(body, max);
  return std::string(body.substr(0, n)) + Sprintf("... (%d more bytes cut)", body.size() - n);
}

std::string QuoteBodyStart(std::string_view start, size_t max) {
  size_t n = start.size() <= max ? start.size() : CutAtBoundary(start, max);
  std::string out(start.substr(0, n));
  if (n == start.size()) return out + "... (more bytes cut)";
  return out + Sprintf("... (more than %d bytes cut)", start.size() - n);
}

}  // namespace base
