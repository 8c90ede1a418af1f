#include "base/json.h"

#include <string>
#include <type_traits>

#include "base/fmt.h"
#include "base/heapcost.h"

namespace base {

namespace {

// Builds the tree through nlohmann's own DOM builder, counting nesting on the
// way in and refusing a container deeper than the limit before it is made,
// and charging each value at what it takes in memory (the value itself, a
// container's own allocation, a member's node with its key, a text's heap),
// refusing the first one beyond the memory limit.
template <class JSON>
class BoundedDOM {
 public:
  using number_integer_t = typename JSON::number_integer_t;
  using number_unsigned_t = typename JSON::number_unsigned_t;
  using number_float_t = typename JSON::number_float_t;
  using string_t = typename JSON::string_t;
  using binary_t = typename JSON::binary_t;

  BoundedDOM(JSON& out, int max_depth, size_t max_memory)
      : dom_(out, false), max_depth_(max_depth), max_memory_(max_memory) {}

  bool null() { return Charge(sizeof(JSON)) && dom_.null(); }
  bool boolean(bool v) { return Charge(sizeof(JSON)) && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return Charge(sizeof(JSON)) && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return Charge(sizeof(JSON)) && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return Charge(sizeof(JSON)) && dom_.number_float(v, s); }
  bool string(string_t& v) {
    return Charge(sizeof(JSON) + HeapBlockBytes(sizeof(string_t)) + StringHeapBytes(v.size())) && dom_.string(v);
  }
  bool binary(binary_t& v) { return Charge(sizeof(JSON) + HeapBlockBytes(sizeof(binary_t)) + v.size()) && dom_.binary(v); }
  bool key(string_t& v) { return Charge(kMemberCost + StringHeapBytes(v.size())) && dom_.key(v); }

  bool start_object(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep_ = true, false;
    return Charge(sizeof(JSON) + HeapBlockBytes(sizeof(typename JSON::object_t))) && dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep_ = true, false;
    return Charge(sizeof(JSON) + HeapBlockBytes(sizeof(typename JSON::array_t))) && dom_.start_array(n);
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
  bool too_large() const { return too_large_; }
  const std::string& error() const { return error_; }

 private:
  // A member beyond its value: a tree node with its key (nlohmann::json's
  // std::map) or a vector slot with its key (ordered_json's ordered_map).
  static constexpr size_t kMemberCost =
      std::is_same_v<JSON, nlohmann::ordered_json> ? sizeof(string_t) : sizeof(string_t) + 48;

  bool Charge(size_t bytes) {
    charged_ += bytes;
    if (charged_ <= max_memory_) return true;
    too_large_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<JSON> dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  size_t max_memory_;
  size_t charged_ = 0;
  bool too_large_ = false;
  std::string error_;
};

template <class JSON>
Result<JSON> Parse(std::string_view text, JSONLimits limits) {
  if (text.size() > limits.max_bytes) {
    return Wrap(Sprintf("JSON text of %d bytes is over the limit of %d bytes", text.size(), limits.max_bytes),
                ErrJSONLimit);
  }
  JSON out;
  BoundedDOM<JSON> sax(out, limits.max_depth, MemoryLimit(limits));
  bool ok = JSON::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, !limits.allow_trailing);
  if (sax.too_deep()) return Wrap(Sprintf("JSON nested deeper than %d levels", limits.max_depth), ErrJSONLimit);
  if (sax.too_large()) {
    return Wrap(Sprintf("JSON value would take more than %d bytes of memory", MemoryLimit(limits)), ErrJSONLimit);
  }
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
