#include "qorv-sdk/restruntime/model.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"

namespace qorvsdk::restruntime {

namespace {

std::string KindName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::string: return "string";
    case JSON::value_t::boolean: return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: return "number";
    case JSON::value_t::array: return "array";
    case JSON::value_t::object: return "object";
    default: return "null";
  }
}

base::Error TypeErr(const JSON& v, const char* key, const char* want) {
  return base::Errorf("json: cannot unmarshal %s into Go struct field .%s of type %s", KindName(v), key, want);
}

}  // namespace

base::Result<JSON> ParseModelJSON(std::string_view data) {
  while (!data.empty() && data.front() == '\0') data.remove_prefix(1);
  while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  JSON j = JSON::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return base::New("invalid character in JSON input: malformed JSON");
  return j;
}

base::Error ReadString(const JSON& j, const char* key, std::string* out) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return TypeErr(*it, key, "string");
  *out = it->get<std::string>();
  return nullptr;
}

base::Error ReadInt32(const JSON& j, const char* key, int32_t* out) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX)
      return base::Errorf("json: cannot unmarshal number %d into Go struct field .%s of type int32", v, key);
    *out = static_cast<int32_t>(v);
    return nullptr;
  }
  if (it->is_number_unsigned()) {
    return base::Errorf("json: cannot unmarshal number %s into Go struct field .%s of type int32", it->dump(), key);
  }
  if (it->is_number_float()) {
    return base::Errorf("json: cannot unmarshal number %s into Go struct field .%s of type int32", it->dump(), key);
  }
  return TypeErr(*it, key, "int32");
}

base::Error ReadBool(const JSON& j, const char* key, bool* out) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return TypeErr(*it, key, "bool");
  *out = it->get<bool>();
  return nullptr;
}

bool DecodeStdBase64(std::string_view in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i < in.size() - 2) return false;
      pad++;
    } else if (!alpha || pad > 0) {
      return false;
    }
  }
  return base::Base64Decode(in, out);
}

base::Error ReadBytes(const JSON& j, const char* key, std::string* out) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return TypeErr(*it, key, "[]uint8");
  std::string decoded;
  if (!DecodeStdBase64(it->get<std::string>(), &decoded)) return base::New("illegal base64 data in field " + std::string(key));
  *out = std::move(decoded);
  return nullptr;
}

base::Error ReadStringList(const JSON& j, const char* key, std::optional<std::vector<std::string>>* out) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return TypeErr(*it, key, "[]string");
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (e.is_null()) {
      v.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeErr(e, key, "string");
    v.push_back(e.get<std::string>());
  }
  *out = std::move(v);
  return nullptr;
}

std::string PointerText(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

std::string DateTime::String() const {
  if (zero) return "0001-01-01T00:00:00.000Z";
  return base::FormatTime(instant, "2006-01-02T15:04:05.000Z07:00", offset_seconds);
}

namespace {

// The zone offset written at the end of an RFC 3339 text ("Z", "+02:00", "+0200").
int TrailingOffset(const std::string& text) {
  if (text.empty() || text.back() == 'Z' || text.back() == 'z') return 0;
  size_t pos = text.find_last_of("+-");
  if (pos == std::string::npos || pos < 10) return 0;
  std::string z = text.substr(pos + 1);
  z.erase(std::remove(z.begin(), z.end(), ':'), z.end());
  if (z.size() != 4) return 0;
  int h = std::stoi(z.substr(0, 2)), m = std::stoi(z.substr(2, 2));
  int off = h * 3600 + m * 60;
  return text[pos] == '-' ? -off : off;
}

}  // namespace

base::Result<DateTime> DateTime::Parse(const std::string& text) {
  if (text.empty()) return DateTime::At(base::SystemTime{});
  struct Layout {
    const char* layout;
    bool zoned;
  };
  static const Layout kLayouts[] = {
      {"2006-01-02T15:04:05.000000Z07:00", true}, {"2006-01-02T15:04:05.000000Z0700", true},
      {"2006-01-02T15:04:05.000Z07:00", true},    {"2006-01-02T15:04:05.000Z0700", true},
      {"2006-01-02T15:04:05Z07:00", true},        {"2006-01-02T15:04:05.999999999Z07:00", true},
      {"2006-01-02T15:04:05", false},             {"2006-01-02T15:04Z", false},
      {"2006-01-02T15:04", false},                {"2006-01-02 15:04:05", false},
      {"2006-01-02", false},
  };
  base::Error last;
  for (const auto& l : kLayouts) {
    auto t = base::ParseTime(l.layout, text);
    if (t.ok()) return DateTime::At(*t, l.zoned ? TrailingOffset(text) : 0);
    last = t.error();
  }
  return last;
}

base::Error ReadDateTime(const JSON& j, const char* key, DateTime* out) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return TypeErr(*it, key, "strfmt.DateTime");
  ASSIGN_OR_RETURN(*out, DateTime::Parse(it->get<std::string>()));
  return nullptr;
}

void WriteBytes(OrderedJSON& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = base::Base64Encode(v);
}

}  // namespace qorvsdk::restruntime
