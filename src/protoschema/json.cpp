#include "protoschema/json.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "protoschema/registry.h"

namespace protoschema {

namespace pb = google::protobuf;

namespace {

// Well-known types have JSON forms of their own (Timestamp as text, Struct as
// any object, ...): their content is neither reordered nor checked here.
bool IsWellKnown(const pb::Descriptor* d) {
  return d->file()->package() == "google.protobuf";
}

// A value's span in protobuf's compact JSON output, which is well formed and
// has no white space outside strings.
class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return AtEnd() ? '\0' : in_[pos_]; }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error(base::Sprintf("unexpected JSON from the encoder at %d", pos_));
    ++pos_;
  }
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  std::string_view String() {
    size_t start = pos_;
    Expect('"');
    while (!AtEnd() && in_[pos_] != '"') pos_ += in_[pos_] == '\\' ? 2 : 1;
    Expect('"');
    return in_.substr(start, pos_ - start);
  }

  std::string_view Value() {
    size_t start = pos_;
    int depth = 0;
    do {
      char c = Peek();
      if (c == '"') {
        String();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      if (depth < 0 || AtEnd()) throw std::runtime_error("unbalanced JSON from the encoder");
      ++pos_;
      if (depth == 0) {
        // A scalar runs up to the next delimiter.
        if (c != '}' && c != ']') {
          while (!AtEnd() && in_[pos_] != ',' && in_[pos_] != '}' && in_[pos_] != ']') ++pos_;
        }
      }
    } while (depth > 0);
    return in_.substr(start, pos_ - start);
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

std::string Unquote(std::string_view quoted) {
  return nlohmann::json::parse(quoted.begin(), quoted.end()).get<std::string>();
}

struct Member {
  std::string_view key;  // quoted, as written
  std::string name;      // unquoted
  std::string_view value;
};

std::vector<Member> Members(std::string_view object) {
  Scanner s(object);
  std::vector<Member> out;
  s.Expect('{');
  if (s.Accept('}')) return out;
  do {
    Member m;
    m.key = s.String();
    m.name = Unquote(m.key);
    s.Expect(':');
    m.value = s.Value();
    out.push_back(std::move(m));
  } while (s.Accept(','));
  s.Expect('}');
  return out;
}

std::vector<std::string_view> Elements(std::string_view array) {
  Scanner s(array);
  std::vector<std::string_view> out;
  s.Expect('[');
  if (s.Accept(']')) return out;
  do {
    out.push_back(s.Value());
  } while (s.Accept(','));
  s.Expect(']');
  return out;
}

void WriteMessage(const pb::Descriptor* d, std::string_view object, std::string* out);

// A single value of field f (an element, for a repeated field).
void WriteSingle(const pb::FieldDescriptor* f, std::string_view value, std::string* out) {
  if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && !IsWellKnown(f->message_type()) && value != "null") {
    WriteMessage(f->message_type(), value, out);
  } else {
    out->append(value);
  }
}

bool MapKeyLess(const pb::FieldDescriptor* key, const Member& a, const Member& b) {
  switch (key->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::stoll(a.name) < std::stoll(b.name);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::stoull(a.name) < std::stoull(b.name);
    default:  // strings byte-wise; "false" before "true"
      return a.name < b.name;
  }
}

void WriteMap(const pb::FieldDescriptor* f, std::string_view object, std::string* out) {
  std::vector<Member> members = Members(object);
  const pb::FieldDescriptor* key = f->message_type()->map_key();
  const pb::FieldDescriptor* value = f->message_type()->map_value();
  std::stable_sort(members.begin(), members.end(),
                   [key](const Member& a, const Member& b) { return MapKeyLess(key, a, b); });
  out->push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(members[i].key);
    out->push_back(':');
    WriteSingle(value, members[i].value, out);
  }
  out->push_back('}');
}

void WriteField(const pb::FieldDescriptor* f, std::string_view value, std::string* out) {
  if (f->is_map()) {
    WriteMap(f, value, out);
  } else if (f->is_repeated()) {
    out->push_back('[');
    bool first = true;
    for (std::string_view e : Elements(value)) {
      if (!first) out->push_back(',');
      first = false;
      WriteSingle(f, e, out);
    }
    out->push_back(']');
  } else {
    WriteSingle(f, value, out);
  }
}

void WriteMessage(const pb::Descriptor* d, std::string_view object, std::string* out) {
  std::vector<Member> members = Members(object);
  std::vector<bool> written(members.size(), false);
  out->push_back('{');
  bool first = true;
  auto emit = [&](size_t i, const pb::FieldDescriptor* f) {
    if (!first) out->push_back(',');
    first = false;
    written[i] = true;
    out->append(members[i].key);
    out->push_back(':');
    if (f != nullptr) {
      WriteField(f, members[i].value, out);
    } else {
      out->append(members[i].value);
    }
  };
  // Declaration order: field(i) lists the fields as the schema declares them.
  for (int fi = 0; fi < d->field_count(); ++fi) {
    const pb::FieldDescriptor* f = d->field(fi);
    for (size_t i = 0; i < members.size(); ++i) {
      if (!written[i] && (members[i].name == f->json_name() || members[i].name == f->name())) {
        emit(i, f);
        break;
      }
    }
  }
  // Anything else (extensions) keeps the encoder's order, after the fields.
  for (size_t i = 0; i < members.size(); ++i) {
    if (!written[i]) emit(i, nullptr);
  }
  out->push_back('}');
}

// Walks the JSON input with the message's descriptors and refuses what the
// protobuf parser would take silently: a field named twice (by JSON name or
// schema name), a map key given twice, two members of one oneof.
class DuplicateCheck : public nlohmann::json::json_sax_t {
 public:
  explicit DuplicateCheck(const pb::Descriptor* root) : root_(root) {}

  base::Error error;
  bool syntax_error = false;

  bool null() override { return Scalar(true); }
  bool boolean(bool) override { return Scalar(false); }
  bool number_integer(number_integer_t) override { return Scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(false); }
  bool string(string_t&) override { return Scalar(false); }
  bool binary(binary_t&) override { return Scalar(false); }

  bool start_object(std::size_t) override {
    if (!ClaimOneof()) return false;
    Target t = TakeTarget();
    Frame fr;
    if (t.root) {
      fr.kind = Frame::kMessage;
      fr.msg = root_;
    } else if (t.field != nullptr && t.field->is_map() && !t.element) {
      fr.kind = Frame::kMap;
    } else if (t.field != nullptr && t.field->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
               (t.element || !t.field->is_repeated()) && !IsWellKnown(t.field->message_type())) {
      fr.kind = Frame::kMessage;
      fr.msg = t.field->message_type();
    }
    fr.field = t.field;
    return Push(std::move(fr));
  }

  bool key(string_t& k) override {
    Frame& fr = stack_.back();
    fr.pending = nullptr;
    fr.pending_oneof = nullptr;
    if (fr.kind == Frame::kMap) {
      if (!fr.keys.insert(k).second) return Fail(base::Errorf("duplicate map key %q", k));
      fr.pending = fr.field->message_type()->map_value();
      fr.pending_element = true;
      return true;
    }
    if (fr.kind != Frame::kMessage) return true;
    const pb::FieldDescriptor* f = FindField(fr.msg, k);
    if (f == nullptr) return true;  // unknown keys are the parser's business
    if (!fr.seen.insert(f).second) {
      return Fail(base::Errorf("duplicate field %q of %s", f->name(), fr.msg->full_name()));
    }
    // A oneof member counts as set once its value is not null.
    fr.pending_oneof = f->real_containing_oneof();
    fr.pending = f;
    fr.pending_element = false;
    return true;
  }

  bool end_object() override { return Pop(); }

  bool start_array(std::size_t) override {
    if (!ClaimOneof()) return false;
    Target t = TakeTarget();
    Frame fr;
    if (t.field != nullptr && t.field->is_repeated() && !t.field->is_map() && !t.element) fr.kind = Frame::kList;
    fr.field = t.field;
    return Push(std::move(fr));
  }

  bool end_array() override { return Pop(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    syntax_error = true;
    return Fail(base::New(ex.what()));
  }

 private:
  struct Frame {
    enum Kind { kOpaque, kMessage, kMap, kList } kind = kOpaque;
    const pb::Descriptor* msg = nullptr;
    const pb::FieldDescriptor* field = nullptr;
    std::set<const pb::FieldDescriptor*> seen;
    std::set<const pb::OneofDescriptor*> oneofs;
    std::set<std::string> keys;
    const pb::FieldDescriptor* pending = nullptr;
    const pb::OneofDescriptor* pending_oneof = nullptr;
    bool pending_element = false;
  };
  struct Target {
    bool root = false;
    const pb::FieldDescriptor* field = nullptr;
    bool element = false;  // a single value of a repeated or map field
  };

  // The JSON parser's own nesting limit is far lower; this only bounds the
  // walk on input that the parser will refuse anyway.
  static constexpr size_t kMaxDepth = 10000;

  static const pb::FieldDescriptor* FindField(const pb::Descriptor* d, const std::string& k) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->json_name() == k || f->name() == k) return f;
    }
    return nullptr;
  }

  Target TakeTarget() {
    Target t;
    if (stack_.empty()) {
      t.root = true;
      return t;
    }
    Frame& fr = stack_.back();
    if (fr.kind == Frame::kList) {
      t.field = fr.field;
      t.element = true;
    } else if (fr.kind == Frame::kMessage || fr.kind == Frame::kMap) {
      t.field = fr.pending;
      t.element = fr.pending_element;
      fr.pending = nullptr;
    }
    return t;
  }

  bool Scalar(bool is_null) {
    if (!is_null && !ClaimOneof()) return false;
    if (!stack_.empty()) {
      stack_.back().pending = nullptr;
      stack_.back().pending_oneof = nullptr;
    }
    return true;
  }
  // The value about to be read sets a member of a oneof: refuse a second one.
  bool ClaimOneof() {
    if (stack_.empty()) return true;
    Frame& fr = stack_.back();
    const pb::OneofDescriptor* o = fr.pending_oneof;
    fr.pending_oneof = nullptr;
    if (o != nullptr && !fr.oneofs.insert(o).second) {
      return Fail(base::Errorf("more than one member of oneof %q of %s", o->name(), fr.msg->full_name()));
    }
    return true;
  }
  bool Push(Frame fr) {
    if (stack_.size() >= kMaxDepth) return Fail(base::New("JSON nesting too deep"));
    stack_.push_back(std::move(fr));
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    return true;
  }
  bool Fail(base::Error e) {
    error = std::move(e);
    return false;
  }

  const pb::Descriptor* root_;
  std::vector<Frame> stack_;
};

}  // namespace

base::Result<std::string> MarshalJSON(const pb::Message& m) {
  std::string raw;
  pb::util::JsonPrintOptions opts;  // every option at its default
  auto st = pb::util::MessageToJsonString(m, &raw, opts);
  if (!st.ok()) {
    return base::Errorf("cannot write %s as JSON: %s", m.GetDescriptor()->full_name(), std::string(st.message()));
  }
  std::string out;
  out.reserve(raw.size());
  try {
    WriteMessage(m.GetDescriptor(), raw, &out);
  } catch (const std::exception& e) {
    return base::Errorf("cannot write %s as JSON: %s", m.GetDescriptor()->full_name(), e.what());
  }
  return out;
}

UnknownKeys UnknownKeysPolicy(const pb::Descriptor* type) {
  return DiscardsUnknownJSON(type->file()->name()) ? UnknownKeys::kDiscard : UnknownKeys::kReject;
}

base::Error UnmarshalJSON(std::string_view json, pb::Message* m, UnknownKeys unknown) {
  const pb::Descriptor* d = m->GetDescriptor();
  if (unknown == UnknownKeys::kPackageDefault) unknown = UnknownKeysPolicy(d);
  m->Clear();

  DuplicateCheck check(d);
  nlohmann::json::sax_parse(json.begin(), json.end(), &check);
  if (check.error && !check.syntax_error) {
    return base::Errorf("invalid JSON for %s: %w", d->full_name(), check.error);
  }

  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = unknown == UnknownKeys::kDiscard;
  auto st = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), m, opts);
  if (!st.ok()) {
    return base::Errorf("invalid JSON for %s: %s", d->full_name(), std::string(st.message()));
  }
  if (check.error) {
    // The protobuf parser took what the strict reader refused (bad UTF-8,
    // text after the value, ...).
    m->Clear();
    return base::Errorf("invalid JSON for %s: %w", d->full_name(), check.error);
  }
  return nullptr;
}

std::string EnumText(const pb::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const pb::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

}  // namespace protoschema
