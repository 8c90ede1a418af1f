/*
 * Turns a record's field descriptions into a table and uses it to write and read the record as a
 * MessagePack map or array. BuildRecordInfo finds the record-wide options first, because Rget
 * needs them while it flattens embedded records into one field list. Name conflicts are settled
 * last, and two views are made: src in source order for the array form, sort in name order for the
 * map form and lookup. EncodeRecord and DecodeRecord reach a field through ReachField and leave
 * its value to the field's ops. An error met while building is kept in the table and raised there.
 */
#include "codec/record.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "base/stack.h"
#include "codec/codec.h"

namespace codec {

namespace {

bool IsExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

std::string_view FirstElement(std::string_view tagv) {
  size_t c = tagv.find(',');
  return c == std::string_view::npos ? tagv : tagv.substr(0, c);
}

// Looks only behind the first comma, since the text before it is the name: "s,omitempty" has the
// option, while plain "omitempty" names a field.
bool HasOption(std::string_view tagv, std::string_view opt) {
  size_t c = tagv.find(',');
  while (c != std::string_view::npos) {
    tagv = tagv.substr(c + 1);
    c = tagv.find(',');
    if ((c == std::string_view::npos ? tagv : tagv.substr(0, c)) == opt) return true;
  }
  return false;
}

// The value of the first tag key ("codec", then "json") that is present and not empty.
std::string_view StructTag(std::string_view tag) {
  std::string_view v = TagLookup(tag, "codec");
  if (!v.empty()) return v;
  return TagLookup(tag, "json");
}

// Encodes the name once while the table is built, so that writing a record only copies these
// bytes. The local handle differs from a default one in WriteExt alone, which selects the string
// form.
std::string PreEncodedKey(std::string_view name, bool str_form) {
  MsgpackHandle h;
  h.WriteExt = str_form;
  auto r = Marshal(std::string(name), h);
  return r.ok() ? *r : std::string();
}

bool AsciiAlnum(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

struct Walk {
  RecordInfo* ri;
  std::vector<const void*> inlined;
  bool done = false;
};

void ApplyOptions(RecordInfo* ri, std::string_view tag) {
  std::string_view tagv = StructTag(tag);
  size_t c = tagv.find(',');
  while (c != std::string_view::npos) {
    tagv = tagv.substr(c + 1);
    c = tagv.find(',');
    std::string_view opt = c == std::string_view::npos ? tagv : tagv.substr(0, c);
    if (opt == "omitempty") ri->omit_empty_all = true;
    else if (opt == "toarray") ri->to_array = true;
    else if (opt == "int") ri->key_type = ValueType::Int;
    else if (opt == "uint") ri->key_type = ValueType::Uint;
    else if (opt == "float") ri->key_type = ValueType::Float;
    else if (opt == "string") ri->key_type = ValueType::String;
  }
}

// The "_struct" options of the record, or of a record inlined into it.
bool FindOptions(RecordInfo* ri, const std::vector<FieldDesc>& descs, int depth) {
  for (const auto& d : descs) {
    if (d.is_options) {
      ApplyOptions(ri, d.tag);
      return true;
    }
  }
  if (depth >= 14) return false;
  // The first inlined record with options decides, searched depth first. An embedded record with a
  // name in its tag is an ordinary field, so its options do not count.
  for (const auto& d : descs) {
    if (d.embedded && d.record && FirstElement(StructTag(d.tag)).empty()) {
      if (FindOptions(ri, d.nested(), depth + 1)) return true;
    }
  }
  return false;
}

// Appends the encodable fields of descs to ri->fields in source order, with an inlined record's
// fields in its place. prefix holds the steps from the outer record to the one being walked; each
// field's path is that prefix plus its own member step. Errors go to ri->err and stop the walk.
void Rget(Walk& w, const std::vector<FieldDesc>& descs, const std::vector<StepFn>& prefix) {
  RecordInfo* ri = w.ri;
  if (ri->err) return;
  if (descs.size() > 16383) {
    ri->err = base::New(base::Sprintf("codec: types with > %v fields are not supported - has %v fields", 16383,
                                      descs.size()));
    return;
  }
  for (const auto& d : descs) {
    if (ri->err) return;
    if (d.is_options) continue;
    bool exported = IsExported(d.name);
    if (!exported && !d.embedded) continue;
    std::string_view tagv = StructTag(d.tag);
    if (tagv == "-") continue;
    if (d.embedded) {
      if (!exported && (!d.record || d.via_reference)) continue;
      if (FirstElement(tagv).empty() && d.record) {
        int seen = 0;
        for (const void* t : w.inlined)
          if (t == d.rtid) ++seen;
        // Stops endless nesting. A record that embeds itself is counted once from the start, so it
        // is inlined one more time and skipped after that. The count covers the whole walk, not
        // just the current path.
        if (seen >= 2) continue;
        w.inlined.push_back(d.rtid);
        std::vector<StepFn> p = prefix;
        p.push_back(d.into);
        Rget(w, d.nested(), p);
        continue;
      }
    }
    if (!exported) continue;
    if (d.name.empty()) {
      ri->err = base::New("no field name passed to parseStructFieldInfo");
      return;
    }
    if (prefix.size() > 13) {
      ri->err = base::New(base::Sprintf("codec: only supports up to %v depth of embedding - type has %v depth", 13,
                                        prefix.size()));
      return;
    }
    FieldInfo f;
    std::string_view first = FirstElement(tagv);
    f.enc_name = std::string(first.empty() ? d.name : first);
    f.field_name = std::string(d.name);
    f.omit_empty = HasOption(tagv, "omitempty") || ri->omit_empty_all;
    f.path = prefix;
    f.path.push_back(d.member);
    f.ops = d.ops;
    f.ready = true;
    f.ascii_alnum = AsciiAlnum(f.enc_name);
    f.key_legacy = PreEncodedKey(f.enc_name, false);
    f.key_str = PreEncodedKey(f.enc_name, true);
    ri->fields.push_back(std::move(f));
  }
}

}  // namespace

// Returns a view into tag without the quotes, so the text of tag must outlive the result.
// Malformed text ends the search, and a key behind it counts as absent. For codec:"s,omitempty"
// and the key codec the result is s,omitempty.
std::string_view TagLookup(std::string_view tag, std::string_view key) {
  // Go's reflect.StructTag.Lookup: space-separated key:"value" pairs.
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag = tag.substr(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag = tag.substr(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view qvalue = tag.substr(0, i + 1);
    tag = tag.substr(i + 1);
    if (name == key) {
      std::string_view inner = qvalue.substr(1, qvalue.size() - 2);
      if (inner.find('\\') == std::string_view::npos) return inner;
      // Escapes in tags are rare; the field names of this system have none.
      return inner;
    }
  }
  return {};
}

RecordInfo BuildRecordInfo(const std::vector<FieldDesc>& descs, const void* rtid, std::string type_name) {
  RecordInfo ri;
  ri.type_name = std::move(type_name);
  for (const auto& d : descs) {
    if (d.is_options) continue;
    // Takes in each declared member, also those that are unexported or tagged "-" and so not in
    // fields, because the zero check looks at the whole record. One member without is_zero makes
    // the record not comparable.
    ri.all_members.push_back(d.ops);
    ri.all_steps.push_back(d.member);
    if (!d.ops->is_zero) ri.comparable = false;
  }
  FindOptions(&ri, descs, 0);
  Walk w{&ri, {rtid}};
  Rget(w, descs, {});
  if (ri.err) return ri;
  // Conflicts: the shallowest field keeps a name; equal depths all stay.
  std::map<std::string, size_t> seen;
  // Example: a field ID of the outer record has a path of one step and an inlined ID has two, so
  // the inlined one loses ready, whichever of them comes first.
  for (size_t i = 0; i < ri.fields.size(); ++i) {
    auto [it, inserted] = seen.emplace(ri.fields[i].enc_name, i);
    if (inserted) continue;
    FieldInfo& old = ri.fields[it->second];
    FieldInfo& cur = ri.fields[i];
    if (cur.path.size() < old.path.size()) {
      old.ready = false;
      it->second = i;
    } else if (cur.path.size() > old.path.size()) {
      cur.ready = false;
    }
  }
  for (const auto& f : ri.fields) {
    if (!f.ready) continue;
    // src and sort point into ri.fields, so from here on the list must not grow and its elements
    // must stay where they are.
    ri.src.push_back(&f);
    if (f.omit_empty) ri.any_omit_empty = true;
  }
  ri.sort = ri.src;
  // Stable, so fields that share a name stay in source order, which IndexForEncName relies on to
  // find the first.
  std::stable_sort(ri.sort.begin(), ri.sort.end(),
                   [](const FieldInfo* a, const FieldInfo* b) { return a->enc_name < b->enc_name; });
  return ri;
}

int RecordInfo::IndexForEncName(std::string_view name) const {
  if (name.empty()) return -1;
  // sort is ordered by encoded name, bytes compared unsigned; of fields
  // sharing a name the first (in source order) is found.
  auto it = std::lower_bound(sort.begin(), sort.end(), name,
                             [](const FieldInfo* f, std::string_view n) { return std::string_view(f->enc_name) < n; });
  if (it == sort.end() || (*it)->enc_name != name) return -1;
  return static_cast<int>(it - sort.begin());
}

// Follows the path from the record to the field and gives null as soon as a step does. Encoding
// passes update as false and treats null as nil or empty; decoding a value passes true, so that
// missing references on the way can be filled in.
void* ReachField(const FieldInfo& f, void* rec, bool update) {
  void* p = rec;
  for (StepFn s : f.path) {
    p = s(p, update);
    if (!p) return nullptr;
  }
  return p;
}

// ---------------------------------------------------------------------------
namespace {
// With a numeric key type the field name is parsed and written as a number: "3" goes out as 3. The
// whole name has to parse, so "3x" fails the encode.
void EncodeKey(Encoder& e, const RecordInfo& ri, const FieldInfo& f) {
  switch (ri.key_type) {
    case ValueType::Int: {
      int64_t v = 0;
      auto r = std::from_chars(f.enc_name.data(), f.enc_name.data() + f.enc_name.size(), v);
      if (r.ec != std::errc() || r.ptr != f.enc_name.data() + f.enc_name.size())
        Failf("strconv.ParseInt: parsing %q: invalid syntax", f.enc_name);
      return e.EncodeInt(v);
    }
    case ValueType::Uint: {
      uint64_t v = 0;
      auto r = std::from_chars(f.enc_name.data(), f.enc_name.data() + f.enc_name.size(), v);
      if (r.ec != std::errc() || r.ptr != f.enc_name.data() + f.enc_name.size())
        Failf("strconv.ParseUint: parsing %q: invalid syntax", f.enc_name);
      return e.EncodeUint(v);
    }
    case ValueType::Float: {
      double v = 0;
      auto r = std::from_chars(f.enc_name.data(), f.enc_name.data() + f.enc_name.size(), v);
      if (r.ec != std::errc() || r.ptr != f.enc_name.data() + f.enc_name.size())
        Failf("strconv.ParseFloat: parsing %q: invalid syntax", f.enc_name);
      return e.EncodeFloat64(v);
    }
    default:
      e.Asis(e.handle().WriteExt ? f.key_str : f.key_legacy);
  }
}
}  // namespace

namespace {
// The map form with omitempty fields and extra entries; kept apart so that the
// common record path keeps a small stack frame.
[[gnu::noinline]] void EncodeRecordOmitEmpty(Encoder& e, const RecordInfo& ri, void* r, bool recursive) {
  const FieldInfo* small[16];
  void* smallp[16];
  std::vector<const FieldInfo*> big;
  std::vector<void*> bigp;
  const FieldInfo** kept = small;
  void** keptp = smallp;
  if (ri.sort.size() > 16) {
    big.resize(ri.sort.size());
    bigp.resize(ri.sort.size());
    kept = big.data();
    keptp = bigp.data();
  }
  size_t n = 0;
  // The entry count is written ahead of the entries, so a first pass decides which fields stay and
  // remembers their addresses. A field that is unreachable but not omitempty still counts and is
  // written as nil.
  for (const FieldInfo* f : ri.sort) {
    void* p = ReachField(*f, r, false);
    if (f->omit_empty && (!p || f->ops->empty(p, recursive))) continue;
    kept[n] = f;
    keptp[n] = p;
    ++n;
  }
  std::map<std::string, Value> extra;
  if (ri.missing_fields) {
    extra = ri.missing_fields(r);
    // An entry with an empty key is never written, and it has to go before the count is taken.
    extra.erase(std::string());
    if (ri.omit_empty_all) {
      for (auto it = extra.begin(); it != extra.end();) {
        if (IsEmpty(it->second, recursive))
          it = extra.erase(it);
        else
          ++it;
      }
    }
  }
  e.WriteMapStart(n + extra.size());
  for (size_t i = 0; i < n; ++i) {
    EncodeKey(e, ri, *kept[i]);
    if (!keptp[i])
      e.EncodeNil();
    else
      kept[i]->ops->encode(e, keptp[i]);
  }
  for (const auto& [k, v] : extra) {
    FieldInfo f;
    f.enc_name = k;
    f.key_legacy = PreEncodedKey(k, false);
    f.key_str = PreEncodedKey(k, true);
    EncodeKey(e, ri, f);
    EncodeDynamic(e, v);
  }
  e.WriteMapEnd();
}
}  // namespace

void EncodeRecord(Encoder& e, const RecordInfo& ri, const void* rec) {
  if (ri.err) Fail(ri.err);
  void* r = const_cast<void*>(rec);
  bool recursive = e.opts().RecursiveEmptyCheck;
  e.DepthIncr();
  // In an array the position identifies the field, so none can be dropped and an empty omitempty
  // field becomes nil at most. Extra entries would lose their names there, so a record with
  // missing_fields takes the map form even when toarray is set.
  if ((ri.to_array || e.opts().StructToArray) && !ri.missing_fields) {
    e.WriteArrayStart(ri.src.size());
    for (const FieldInfo* f : ri.src) {
      void* p = ReachField(*f, r, false);
      if (!p || (f->omit_empty && f->ops->nil_when_empty_in_array && f->ops->empty(p, recursive)))
        e.EncodeNil();
      else
        f->ops->encode(e, p);
    }
    e.WriteArrayEnd();
  } else if (!ri.any_omit_empty && !ri.missing_fields) {
    e.WriteMapStart(ri.sort.size());
    for (const FieldInfo* f : ri.sort) {
      EncodeKey(e, ri, *f);
      void* p = ReachField(*f, r, false);
      if (!p)
        e.EncodeNil();
      else
        f->ops->encode(e, p);
    }
    e.WriteMapEnd();
  } else {
    EncodeRecordOmitEmpty(e, ri, r, recursive);
  }
  e.DepthDecr();
}

namespace {
// index is the array position, or -1 for a map entry, in which case key names it. Without
// ErrorIfNoField the value is read and thrown away, which leaves the stream at the next entry.
void StructFieldNotFound(Decoder& d, int64_t index, std::string_view key) {
  if (d.opts().ErrorIfNoField) {
    if (index >= 0) Failf("no matching struct field found when decoding stream array at index %v", index);
    if (!key.empty()) Fail("no matching struct field found when decoding stream map with key " + std::string(key));
  }
  d.Swallow();
}

void DecodeField(Decoder& d, const FieldInfo& f, void* rec) {
  if (d.TryDecodeAsNil()) {
    // Nil resets a field that exists but does not create references just to hold a zero.
    if (void* p = ReachField(f, rec, false)) f.ops->zero(p);
    return;
  }
  f.ops->decode(d, ReachField(f, rec, true));
}
}  // namespace

// Decodes over the record as it stands: fields that the stream does not mention keep their values.
// A map is matched by name and an array by position in src.
void DecodeRecord(Decoder& d, const RecordInfo& ri, void* rec) {
  if (ri.err) Fail(ri.err);
  ValueType ct = d.ContainerType();
  if (ct == ValueType::Map) {
    int64_t n = d.ReadMapStart();
    if (n <= 0) return;
    d.DepthIncr();
    std::string keybuf;
    for (int64_t j = 0; j < n; ++j) {
      std::string_view key;
      switch (ri.key_type) {
        case ValueType::Int: keybuf = std::to_string(d.DecodeInt64()); key = keybuf; break;
        case ValueType::Uint: keybuf = std::to_string(d.DecodeUint64()); key = keybuf; break;
        case ValueType::Float: keybuf = base::FormatFloat(d.DecodeFloat64(), 'f', -1, 64); key = keybuf; break;
        default: key = d.DecodeStringAsBytes(); break;
      }
      int idx = ri.IndexForEncName(key);
      if (idx >= 0) {
        DecodeField(d, *ri.sort[static_cast<size_t>(idx)], rec);
      } else if (ri.missing_field) {
        // The name is copied before the value is read, so that the hook and the error message do
        // not depend on a view the decoder handed out earlier.
        keybuf.assign(key.data(), key.size());
        Value v;
        d.DecodeValue(v);
        if (!ri.missing_field(rec, keybuf, v) && d.opts().ErrorIfNoField)
          Failf("no matching struct field found when decoding stream map with key: %s ", keybuf);
      } else {
        keybuf.assign(key.data(), key.size());
        StructFieldNotFound(d, -1, keybuf);
      }
    }
    d.DepthDecr();
  } else if (ct == ValueType::Array) {
    int64_t n = d.ReadArrayStart();
    if (n <= 0) return;
    d.DepthIncr();
    int64_t j = 0;
    for (const FieldInfo* f : ri.src) {
      if (j >= n) break;
      DecodeField(d, *f, rec);
      ++j;
    }
    // With two fields and three elements, index 2 is left over and is skipped or fails here.
    for (; j < n; ++j) StructFieldNotFound(d, j, {});
    d.DepthDecr();
  } else {
    Fail("only encoded map or array can be decoded into a struct");
  }
}

bool IsZeroRecord(const RecordInfo& ri, const void* rec) {
  for (size_t i = 0; i < ri.all_members.size(); ++i) {
    const FieldOps* ops = ri.all_members[i];
    if (!ops->is_zero) return false;
    if (!ops->is_zero(ri.all_steps[i](const_cast<void*>(rec), false))) return false;
  }
  return true;
}

namespace {
// Stack one level of the recursive emptiness check may take, with room to spare.
constexpr size_t kEmptyCheckPerLevel = base::kSanitizedFrames ? 2048 : 512;
}  // namespace

bool IsEmptyRecord(const RecordInfo& ri, const void* rec, bool recursive) {
  // A comparable record is empty when all its members are zero, whatever recursive says. Others
  // can count as empty only in a recursive check, where just the encoded fields matter and
  // unreachable ones are passed over.
  if (ri.comparable) return IsZeroRecord(ri, rec);
  if (!recursive) return false;
  // A record nested deeper than the stack holds counts as not empty: it is
  // then written, and the encode stops at its depth limit.
  if (base::StackLevels(kEmptyCheckPerLevel) == 0) return false;
  for (const FieldInfo* f : ri.src) {
    void* p = ReachField(*f, const_cast<void*>(rec), false);
    if (!p) continue;
    if (!f->ops->empty(p, recursive)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
void EncodeDynamic(Encoder& e, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return e.EncodeNil();
    case Value::Kind::Int: return e.EncodeInt(*v.int_value());
    case Value::Kind::Uint: return e.EncodeUint(*v.uint_value());
    case Value::Kind::Float32: return e.EncodeFloat32(*v.float32_value());
    case Value::Kind::Float64: return e.EncodeFloat64(*v.float64_value());
    case Value::Kind::Bool: return e.EncodeBool(*v.bool_value());
    case Value::Kind::String: return EncodeText(e, *v.string_value());
    case Value::Kind::Bytes: return e.EncodeStringBytesRaw(*v.bytes_value());
    case Value::Kind::Array: return EncodeSeq<Value>(e, *v.array_value());
    case Value::Kind::Map: return EncodeMap(e, *v.map_value());
    case Value::Kind::Time: return e.EncodeTime(*v.time_value());
    case Value::Kind::Ext: return e.EncodeRawExt(*v.ext_value());
    // A typed value brings the ops of its own type; without an object there is nothing to hand
    // them, so nil is written.
    case Value::Kind::Typed: {
      const TypedValue& t = *v.typed_value();
      if (!t.get()) return e.EncodeNil();
      return t.ops()->encode(e, t.get());
    }
  }
}

}  // namespace codec
