#include "zeft/gozeft/gozeft.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include "base/fmt.h"
#include "zeft/json/json.h"
#include "zeft/value/convert.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/eval_budget.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::gozeft {

namespace {

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

bool canHoldBody(const TypeDesc& t) { return t.kind == TypeKind::kBody; }
bool canHoldExpression(const TypeDesc& t) { return t.kind == TypeKind::kExpression; }
bool canHoldAttributeRef(const TypeDesc& t) { return t.kind == TypeKind::kAttributeRef; }
bool canHoldAttributes(const TypeDesc& t) { return t.kind == TypeKind::kAttributes; }

Diagnostics decodeBodyToValue(const BodyPtr& body, const EvalContextPtr& ctx, const TypeDesc& type, void* place);

}  // namespace

namespace detail {
TypeDesc* makeDesc(TypeKind kind, std::string name) {
  auto* d = new TypeDesc;
  d->kind = kind;
  d->name = std::move(name);
  return d;
}
}  // namespace detail

fieldTags getFieldTags(const RecordDesc& rec) {
  fieldTags ret;
  for (size_t i = 0; i < rec.fields.size(); ++i) {
    const FieldDesc& f = rec.fields[i];
    if (f.tag.empty()) continue;
    std::string name = f.tag;
    std::string kind = "attr";
    if (auto comma = f.tag.find(','); comma != std::string::npos) {
      name = f.tag.substr(0, comma);
      kind = f.tag.substr(comma + 1);
    }
    if (kind == "attr") {
      ret.Attributes[name] = i;
    } else if (kind == "optional") {
      ret.Attributes[name] = i;
      ret.Optional[name] = true;
    } else if (kind == "block") {
      ret.Blocks[name] = i;
    } else if (kind == "label") {
      ret.Labels.push_back(labelField{i, name});
    } else if (kind == "remain") {
      if (ret.Remain) fatal("only one 'remain' tag is permitted");
      ret.Remain = i;
    } else if (kind == "body") {
      if (ret.Body) fatal("only one 'body' tag is permitted");
      ret.Body = i;
    } else {
      fatal(base::Sprintf("invalid zeft field tag kind %q on %s %q", kind, f.type()->name, f.name));
    }
  }
  return ret;
}

// What decoding into a record needs of its field tags, worked out once.
struct recordPlan {
  fieldTags tags;
  BodySchema schema;
  bool partial = false;
};

namespace {

std::pair<BodySchema, bool> buildBodySchema(const RecordDesc& rec, const fieldTags& tags) {
  BodySchema schema;
  // std::map iterates in ascending byte order already.
  for (const auto& [name, idx] : tags.Attributes) {
    const TypeDesc& ft = *rec.fields[idx].type();
    bool required = !(canHoldExpression(ft) || ft.kind == TypeKind::kOptional || tags.Optional.count(name));
    schema.Attributes.push_back(AttributeSchema{name, required});
  }
  for (const auto& [name, idx] : tags.Blocks) {
    const FieldDesc& f = rec.fields[idx];
    const TypeDesc* ft = f.type();
    if (ft->kind == TypeKind::kList) ft = ft->elem();
    if (ft->kind == TypeKind::kOptional) ft = ft->elem();
    if (ft->kind != TypeKind::kRecord) {
      fatal(base::Sprintf("zeft 'block' tag kind cannot be applied to %s field %s: struct required", f.type()->name,
                          f.name));
    }
    fieldTags inner = getFieldTags(*ft->record());
    BlockHeaderSchema bs;
    bs.Type = name;
    for (const auto& l : inner.Labels) bs.LabelNames.push_back(l.Name);
    schema.Blocks.push_back(std::move(bs));
  }
  return {schema, tags.Remain.has_value()};
}

// The record's plan, worked out once; a plan is never replaced, so the
// reference stays good as long as the record.
const recordPlan& planOf(const RecordDesc& rec) {
  std::shared_ptr<const recordPlan> have = rec.plan.plan.load(std::memory_order_acquire);
  if (have) return *have;
  auto fresh = std::make_shared<recordPlan>();
  fresh->tags = getFieldTags(rec);
  std::tie(fresh->schema, fresh->partial) = buildBodySchema(rec, fresh->tags);
  std::shared_ptr<const recordPlan> expected;
  if (rec.plan.plan.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  return *expected;
}

const RecordDesc& recordOf(const TypeDesc& given) {
  const TypeDesc* t = &given;
  if (t->kind == TypeKind::kOptional) t = t->elem();
  if (t->kind != TypeKind::kRecord) fatal(base::Sprintf("given value must be struct, not %s", given.name));
  return *t->record();
}

}  // namespace

const fieldTags& FieldTagsOf(const RecordDesc& rec) { return planOf(rec).tags; }
const BodySchema& BodySchemaOf(const RecordDesc& rec) { return planOf(rec).schema; }

std::pair<BodySchema, bool> ImpliedBodySchema(const TypeDesc& given) {
  const recordPlan& plan = planOf(recordOf(given));
  return {plan.schema, plan.partial};
}

// ---------------------------------------------------------------- native-record mapping

base::Result<value::Type> ImpliedType(const TypeDesc& t) {
  switch (t.kind) {
    case TypeKind::kString:
      return value::Type::String();
    case TypeKind::kBool:
      return value::Type::Bool();
    case TypeKind::kInt:
    case TypeKind::kFloat:
      return value::Type::Number();
    case TypeKind::kValue:
      return value::Type::Dynamic();
    case TypeKind::kOptional:
      return ImpliedType(*t.elem());
    case TypeKind::kList: {
      ASSIGN_OR_RETURN(auto et, ImpliedType(*t.elem()));
      return value::Type::List(et);
    }
    case TypeKind::kMap: {
      ASSIGN_OR_RETURN(auto et, ImpliedType(*t.elem()));
      return value::Type::Map(et);
    }
    case TypeKind::kRecord: {
      const RecordDesc& rec = *t.record();
      std::map<std::string, value::Type> attrs;
      for (const auto& [name, idx] : planOf(rec).tags.Attributes) {
        ASSIGN_OR_RETURN(auto at, ImpliedType(*rec.fields[idx].type()));
        attrs[name] = at;
      }
      return value::Type::Object(std::move(attrs));
    }
    default:
      return base::New(base::Sprintf("no cty.Type for %s", t.name));
  }
}

namespace {

base::Error storeKnown(const value::Value& v, const TypeDesc& t, void* place);

// Stores v into place; on failure place keeps its earlier content for
// scalars and optionals (collections may be partly filled).
base::Error store(const value::Value& v, const TypeDesc& t, void* place) {
  if (t.kind == TypeKind::kValue) {
    t.setValue(place, v);
    return nullptr;
  }
  if (!v.IsWhollyKnown()) return base::New("value must be known");
  auto [val, marks] = v.UnmarkDeep();
  (void)marks;
  if (t.kind == TypeKind::kOptional) {
    if (val.IsNull()) {
      t.reset(place);
      return nullptr;
    }
    bool had = t.has(place);
    void* inner = t.emplace(place);
    base::Error err = store(val, *t.elem(), inner);
    if (err && !had) t.reset(place);
    return err;
  }
  if (val.IsNull()) return base::New("null value is not allowed");
  return storeKnown(val, t, place);
}

base::Error storeKnown(const value::Value& v, const TypeDesc& t, void* place) {
  switch (t.kind) {
    case TypeKind::kString:
      if (!v.type().IsString()) return base::New("string value is required");
      t.setString(place, v.AsString());
      return nullptr;
    case TypeKind::kBool:
      if (!v.type().IsBool()) return base::New("bool value is required");
      t.setBool(place, v.True());
      return nullptr;
    case TypeKind::kInt: {
      if (!v.type().IsNumber()) return base::New("number value is required");
      const value::Number& n = v.AsNumber();
      auto rangeErr = [&] {
        return base::New(base::Sprintf("value must be a whole number, between %d and %d", t.imin, t.imax));
      };
      if (!n.IsInteger()) return rangeErr();
      if (n.Sign() < 0) {
        auto i = n.ToInt64();
        if (!i || *i < t.imin) return rangeErr();
        t.setInt(place, *i);
      } else {
        if (mpfr_cmp_ui(n.get(), t.imax) > 0) return rangeErr();
        uint64_t u = 0;
        if (auto i = n.ToInt64()) {
          u = static_cast<uint64_t>(*i);
        } else {
          u = static_cast<uint64_t>(mpfr_get_uj(n.get(), MPFR_RNDN));
        }
        t.setUint(place, u);
      }
      return nullptr;
    }
    case TypeKind::kFloat:
      if (!v.type().IsNumber()) return base::New("number value is required");
      t.setFloat(place, v.AsNumber().ToDouble());
      return nullptr;
    case TypeKind::kList: {
      if (!(v.type().IsList() || v.type().IsSet() || v.type().IsTuple())) return base::New("list value is required");
      const auto& elems = v.Elements();
      t.resize(place, 0);
      t.resize(place, elems.size());
      for (size_t i = 0; i < elems.size(); ++i) {
        if (auto err = store(elems[i], *t.elem(), t.at(place, i))) {
          return base::New(base::Sprintf("element %d: %s", i, err.Message()));
        }
      }
      return nullptr;
    }
    case TypeKind::kMap: {
      if (!(v.type().IsMap() || v.type().IsObject())) return base::New("map value is required");
      t.clear(place);
      for (const auto& [k, e] : v.Attributes()) {
        if (auto err = store(e, *t.elem(), t.insert(place, k))) {
          return base::New(base::Sprintf("element %q: %s", k, err.Message()));
        }
      }
      return nullptr;
    }
    case TypeKind::kRecord: {
      if (!v.type().IsObject()) return base::New("object value is required");
      const RecordDesc& rec = *t.record();
      for (const auto& [name, idx] : planOf(rec).tags.Attributes) {
        const FieldDesc& f = rec.fields[idx];
        auto it = v.Attributes().find(name);
        if (it == v.Attributes().end()) continue;
        if (auto err = store(it->second, *f.type(), f.at(place))) {
          return base::New(base::Sprintf("attribute %q: %s", name, err.Message()));
        }
      }
      return nullptr;
    }
    default:
      return base::New(base::Sprintf("can't store a value in %s", t.name));
  }
}

}  // namespace

base::Error StoreValue(const value::Value& v, const TypeDesc& type, void* place) { return store(v, type, place); }

// ---------------------------------------------------------------- JSON literals

// A JSON value read without an evaluation context is what it says: it can be
// stored straight into the common kinds of field, without building a value,
// when the stored result is the same as evaluating, converting and storing it
// would give. canStoreJSON tells whether that holds (it changes nothing);
// storeJSON then stores. Everything else takes the general way.
namespace {

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A plain decimal integer ("0", "8080", "-12") within the field's range.
// Fractions, exponents, "-0" and out-of-range numbers take the general way.
bool jsonInt(std::string_view text, const TypeDesc& t, bool* negative, int64_t* i, uint64_t* u) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text[0] == '-') {
    auto [ptr, ec] = std::from_chars(first, last, *i);
    if (ec != std::errc() || ptr != last || *i == 0 || *i < t.imin) return false;
    *negative = true;
    return true;
  }
  auto [ptr, ec] = std::from_chars(first, last, *u);
  if (ec != std::errc() || ptr != last || *u > t.imax) return false;
  *negative = false;
  return true;
}

bool canStoreJSON(const json::node* n, const TypeDesc& t, int depth) {
  if (depth > 64) return false;
  switch (t.kind) {
    case TypeKind::kOptional:
      return json::as<json::nullVal>(n) || canStoreJSON(n, *t.elem(), depth + 1);
    case TypeKind::kString:
      return json::as<json::stringVal>(n) != nullptr;
    case TypeKind::kBool:
      return json::as<json::booleanVal>(n) != nullptr;
    case TypeKind::kInt: {
      const auto* num = json::as<json::numberVal>(n);
      bool negative = false;
      int64_t i = 0;
      uint64_t u = 0;
      return num && jsonInt(num->Text, t, &negative, &i, &u);
    }
    case TypeKind::kList: {
      const auto* arr = json::as<json::arrayVal>(n);
      if (!arr) return false;
      for (const auto& e : arr->Values) {
        if (!canStoreJSON(e.get(), *t.elem(), depth + 1)) return false;
      }
      return true;
    }
    case TypeKind::kMap: {
      const auto* obj = json::as<json::objectVal>(n);
      if (!obj) return false;
      // Names as they are (no normalising) and no name twice.
      std::vector<const std::string*> names;
      names.reserve(obj->Attrs.size());
      for (const auto& a : obj->Attrs) {
        if (!isASCII(a.Name) || !canStoreJSON(a.Value.get(), *t.elem(), depth + 1)) return false;
        names.push_back(&a.Name);
      }
      std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      return std::adjacent_find(names.begin(), names.end(),
                                [](const std::string* a, const std::string* b) { return *a == *b; }) == names.end();
    }
    default:
      return false;
  }
}

void storeJSON(const json::node* n, const TypeDesc& t, void* place) {
  switch (t.kind) {
    case TypeKind::kOptional:
      if (json::as<json::nullVal>(n)) {
        t.reset(place);
      } else {
        storeJSON(n, *t.elem(), t.emplace(place));
      }
      return;
    case TypeKind::kString: {
      const std::string& s = json::as<json::stringVal>(n)->Value;
      if (isASCII(s)) {
        t.setString(place, s);
      } else {
        t.setString(place, value::NormalizeNFC(s));
      }
      return;
    }
    case TypeKind::kBool:
      t.setBool(place, json::as<json::booleanVal>(n)->Value);
      return;
    case TypeKind::kInt: {
      bool negative = false;
      int64_t i = 0;
      uint64_t u = 0;
      jsonInt(json::as<json::numberVal>(n)->Text, t, &negative, &i, &u);
      if (negative) {
        t.setInt(place, i);
      } else {
        t.setUint(place, u);
      }
      return;
    }
    case TypeKind::kList: {
      const auto& values = json::as<json::arrayVal>(n)->Values;
      t.resize(place, 0);
      t.resize(place, values.size());
      for (size_t i = 0; i < values.size(); ++i) storeJSON(values[i].get(), *t.elem(), t.at(place, i));
      return;
    }
    case TypeKind::kMap: {
      const auto& attrs = json::as<json::objectVal>(n)->Attrs;
      std::vector<const json::objectAttr*> sorted;
      sorted.reserve(attrs.size());
      for (const auto& a : attrs) sorted.push_back(&a);
      std::sort(sorted.begin(), sorted.end(),
                [](const json::objectAttr* a, const json::objectAttr* b) { return a->Name < b->Name; });
      t.clear(place);
      for (const auto* a : sorted) storeJSON(a->Value.get(), *t.elem(), t.insert(place, a->Name));
      return;
    }
    default:
      return;  // never reached: canStoreJSON refused it
  }
}

}  // namespace

// ---------------------------------------------------------------- native literals

// A native literal (a quoted string of plain text, a number, true or false,
// or a list or map of those) is what it says whatever the context, so it is
// stored straight into the common kinds of field when that gives what
// evaluating, converting and storing would, with the evaluation budget
// charged as evaluating would charge it. canStoreNative tells whether that
// holds (it changes nothing) and works out the charge; storeNative stores.
namespace {

namespace zs = zeft::zeftsyntax;

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// e as a node of the final class T, or null: one comparison of dynamic
// types, where a cast across the node classes' several bases walks them all.
template <class T>
const T* nodeAs(const zeft::Expression* e) {
  static_assert(std::is_final_v<T>);
  return e && typeid(*e) == typeid(T) ? static_cast<const T*>(e) : nullptr;
}

// The text of a quoted string of plain text: what it evaluates to without
// joining.
const value::Value* nativeString(const zeft::Expression* e) {
  const auto* t = nodeAs<zs::TemplateExpr>(e);
  const value::Value* text = t ? t->LiteralValue() : nullptr;
  if (!text) return nullptr;
  const value::Value& v = *text;
  if (!v.IsKnown() || v.IsNull() || v.IsMarked() || !v.type().IsString()) return nullptr;
  return &v;
}

// A literal number or boolean.
const value::Value* nativeScalar(const zeft::Expression* e) {
  const auto* lit = nodeAs<zs::LiteralValueExpr>(e);
  if (!lit) return nullptr;
  const value::Value& v = lit->Val;
  if (!v.IsKnown() || v.IsNull() || v.IsMarked() || !(v.type().IsNumber() || v.type().IsBool())) return nullptr;
  return &v;
}

// A whole number within the integer field's range, as storing checks it.
// Upper bounds of integer fields are compared as unsigned long, which
// takes no scratch number.
static_assert(sizeof(unsigned long) == sizeof(uint64_t));

bool intFits(const value::Number& n, const TypeDesc& t) {
  if (!n.IsInteger()) return false;
  if (n.Sign() < 0) {
    auto i = n.ToInt64();
    return i && *i >= t.imin;
  }
  return mpfr_cmp_ui(n.get(), t.imax) <= 0;
}

// The key of an object item that names a plain ASCII text, or nullopt.
// *charge grows by what evaluating the key charges.
std::optional<std::string> nativeKey(const zs::ObjectConsItem& item, uint64_t* charge) {
  const zs::ObjectConsKeyExpr& key = *item.KeyExpr;
  if (key.ForceNonLiteral) return std::nullopt;
  if (key.IsBareName()) {
    std::string name = key.literalName();
    if (!isASCII(name)) return std::nullopt;
    return name;
  }
  const zeft::ExpressionPtr wrapped = key.Wrapped();
  if (const auto* ref = nodeAs<zs::ScopeTraversalExpr>(wrapped.get()); ref && ref->Traversal.size() > 1) {
    return std::nullopt;
  }
  if (std::string name = key.literalName(); !name.empty()) {
    if (!isASCII(name)) return std::nullopt;
    return name;
  }
  const value::Value* v = nativeString(wrapped.get());
  if (!v || !isASCII(v->AsString())) return std::nullopt;
  *charge = saturatingAdd(*charge, 1 + v->AsString().size());
  return v->AsString();
}

bool canStoreNative(const zeft::Expression* e, const TypeDesc& t, int depth, uint64_t* charge, uint64_t* weight) {
  if (depth > 64) return false;
  switch (t.kind) {
    case TypeKind::kOptional:
      return canStoreNative(e, *t.elem(), depth + 1, charge, weight);
    case TypeKind::kString: {
      const value::Value* v = nativeString(e);
      if (!v) return false;
      *charge = saturatingAdd(*charge, 1 + v->AsString().size());
      *weight = v->Weight();
      return true;
    }
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat: {
      const value::Value* v = nativeScalar(e);
      if (!v) return false;
      *weight = v->Weight();
      if (t.kind == TypeKind::kBool) return v->type().IsBool();
      if (!v->type().IsNumber()) return false;
      return t.kind == TypeKind::kFloat || intFits(v->AsNumber(), t);
    }
    case TypeKind::kList: {
      const auto* tuple = nodeAs<zs::TupleConsExpr>(e);
      if (!tuple) return false;
      uint64_t w = 1;
      for (const auto& item : tuple->Exprs) {
        uint64_t iw = 0;
        if (!canStoreNative(item.get(), *t.elem(), depth + 1, charge, &iw)) return false;
        w = saturatingAdd(w, iw);
      }
      *charge = saturatingAdd(*charge, w);
      *weight = w;
      return true;
    }
    case TypeKind::kMap: {
      const auto* obj = nodeAs<zs::ObjectConsExpr>(e);
      if (!obj) return false;
      uint64_t w = 1;
      std::vector<std::string> keys;
      keys.reserve(obj->Items.size());
      for (const auto& item : obj->Items) {
        auto key = nativeKey(item, charge);
        if (!key) return false;
        uint64_t iw = 0;
        if (!canStoreNative(item.ValueExpr.get(), *t.elem(), depth + 1, charge, &iw)) return false;
        w = saturatingAdd(w, saturatingAdd(key->size(), iw));
        keys.push_back(std::move(*key));
      }
      // A key given twice takes the general way.
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
      *charge = saturatingAdd(*charge, w);
      *weight = w;
      return true;
    }
    default:
      return false;
  }
}

void storeNative(const zeft::Expression* e, const TypeDesc& t, void* place) {
  switch (t.kind) {
    case TypeKind::kOptional:
      storeNative(e, *t.elem(), t.emplace(place));
      return;
    case TypeKind::kString:
      (void)store(*nativeString(e), t, place);
      return;
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat:
      (void)store(*nativeScalar(e), t, place);
      return;
    case TypeKind::kList: {
      const auto& items = nodeAs<zs::TupleConsExpr>(e)->Exprs;
      t.resize(place, 0);
      t.resize(place, items.size());
      for (size_t i = 0; i < items.size(); ++i) storeNative(items[i].get(), *t.elem(), t.at(place, i));
      return;
    }
    case TypeKind::kMap: {
      t.clear(place);
      uint64_t unused = 0;
      for (const auto& item : nodeAs<zs::ObjectConsExpr>(e)->Items) {
        storeNative(item.ValueExpr.get(), *t.elem(), t.insert(place, *nativeKey(item, &unused)));
      }
      return;
    }
    default:
      return;  // never reached: canStoreNative refused it
  }
}

}  // namespace

// ---------------------------------------------------------------- decoding

Diagnostics DecodeExpression(const ExpressionPtr& expr, const EvalContextPtr& ctx, const TypeDesc& type, void* place) {
  if (!ctx) {
    if (const auto* j = nodeAs<json::expression>(expr.get());
        j && canStoreJSON(j->src.get(), type, 0)) {
      storeJSON(j->src.get(), type, place);
      return {};
    }
  }
  {
    // Evaluating opens a budget scope of its own when none is open.
    zs::EvalBudgetScope budget;
    uint64_t charge = 0, weight = 0;
    if (canStoreNative(expr.get(), type, 0, &charge, &weight) && zs::canChargeEval(charge)) {
      zs::chargeEval(charge);
      storeNative(expr.get(), type, place);
      return {};
    }
  }
  auto [val, diags] = expr->Value(ctx);
  auto want = ImpliedType(type);
  if (!want.ok()) fatal(base::Sprintf("unsuitable DecodeExpression target: %s", want.error().Message()));
  auto converted = value::Convert(val, *want);
  if (!converted.ok()) {
    diags.Append(NewError("Unsuitable value type", base::Sprintf("Unsuitable value: %s", converted.error().Message()),
                          expr->StartRange(), expr->Range()));
    return diags;
  }
  if (auto err = store(*converted, type, place)) {
    diags.Append(NewError("Unsuitable value type", base::Sprintf("Unsuitable value: %s", err.Message()),
                          expr->StartRange(), expr->Range()));
  }
  return diags;
}

namespace {

// Stores label text into a label field.
void storeLabel(const TypeDesc& t, void* place, const std::string& label) {
  if (t.kind == TypeKind::kString) {
    t.setString(place, label);
  } else if (t.kind == TypeKind::kOptional && t.elem()->kind == TypeKind::kString) {
    t.elem()->setString(t.emplace(place), label);
  } else {
    fatal(base::Sprintf("zeft 'label' tag kind cannot be applied to %s field: string required", t.name));
  }
}

Diagnostics decodeBlockToValue(const BlockPtr& block, const EvalContextPtr& ctx, const TypeDesc& type,
                               void* place) {
  Diagnostics diags = decodeBodyToValue(block->Body, ctx, type, place);
  if (!block->Labels.empty() && type.kind == TypeKind::kRecord) {
    const RecordDesc& rec = *type.record();
    const fieldTags& tags = planOf(rec).tags;
    for (size_t i = 0; i < block->Labels.size() && i < tags.Labels.size(); ++i) {
      const FieldDesc& f = rec.fields[tags.Labels[i].FieldIndex];
      storeLabel(*f.type(), f.at(place), block->Labels[i]);
    }
  }
  return diags;
}

Diagnostics decodeBodyToStruct(const BodyPtr& body, const EvalContextPtr& ctx, const TypeDesc& type, void* place) {
  const RecordDesc& rec = recordOf(type);
  const recordPlan& plan = planOf(rec);
  const BodySchema& schema = plan.schema;
  const bool partial = plan.partial;
  std::shared_ptr<BodyContent> content;
  BodyPtr leftovers;
  Diagnostics diags;
  // A body that can leave its blocks undescribed does: each block's
  // description is made when its record fills and let go after, so a file
  // of many blocks never holds descriptions of all of them at once.
  const auto* deferring = dynamic_cast<const DeferredBlocksCap*>(body.get());
  std::vector<size_t> deferredBlocks;
  if (deferring) {
    auto [c, d] = deferring->ContentDeferringBlocks(schema, partial, &leftovers, &deferredBlocks);
    content = std::move(c);
    diags = std::move(d);
  } else if (partial) {
    auto [c, rest, d] = body->PartialContent(schema);
    content = c;
    leftovers = rest;
    diags = d;
  } else {
    auto [c, d] = body->Content(schema);
    content = c;
    diags = d;
  }
  if (!content) return diags;

  const fieldTags& tags = plan.tags;

  if (tags.Body) {
    const FieldDesc& f = rec.fields[*tags.Body];
    const TypeDesc& ft = *f.type();
    if (canHoldBody(ft)) {
      ft.setBody(f.at(place), body);
    } else {
      diags.Extend(decodeBodyToValue(body, ctx, ft, f.at(place)));
    }
  }

  if (tags.Remain && leftovers) {
    const FieldDesc& f = rec.fields[*tags.Remain];
    const TypeDesc& ft = *f.type();
    if (canHoldBody(ft)) {
      ft.setBody(f.at(place), leftovers);
    } else if (canHoldAttributes(ft)) {
      auto [attrs, d] = leftovers->JustAttributes();
      diags.Extend(d);
      ft.setAttrs(f.at(place), attrs);
    } else {
      diags.Extend(decodeBodyToValue(leftovers, ctx, ft, f.at(place)));
    }
  }

  for (const auto& [name, idx] : tags.Attributes) {
    const FieldDesc& f = rec.fields[idx];
    const TypeDesc& ft = *f.type();
    auto it = content->Attributes.find(name);
    if (it == content->Attributes.end() || !it->second) {
      if (canHoldExpression(ft)) {
        ft.setExpr(f.at(place), StaticExpr(value::NullVal(value::Type::Dynamic()), body->MissingItemRange()));
      }
      continue;
    }
    const AttributePtr& attr = it->second;
    if (canHoldAttributeRef(ft)) {
      ft.setAttr(f.at(place), attr);
    } else if (canHoldExpression(ft)) {
      ft.setExpr(f.at(place), attr->Expr);
    } else {
      diags.Extend(DecodeExpression(attr->Expr, ctx, ft, f.at(place)));
    }
  }

  // The blocks of each type in order, as indexes into the deferred list or
  // into the content's blocks, each description let go once decoded.
  const size_t blockCount = deferring ? deferredBlocks.size() : content->Blocks.size();
  // (A block of the content already decoded is gone; it was of another type.)
  auto isOfType = [&](size_t i, const std::string& typeName) {
    if (deferring) return deferring->DeferredBlockType(deferredBlocks[i]) == typeName;
    return content->Blocks[i] && content->Blocks[i]->Type == typeName;
  };
  auto describe = [&](size_t i) -> BlockPtr {
    return deferring ? deferring->DescribeDeferredBlock(deferredBlocks[i]) : std::move(content->Blocks[i]);
  };
  std::vector<size_t> blocks;
  for (const auto& [typeName, idx] : tags.Blocks) {
    const FieldDesc& f = rec.fields[idx];
    const TypeDesc* ft = f.type();
    void* fplace = f.at(place);
    blocks.clear();
    for (size_t i = 0; i < blockCount; ++i) {
      if (isOfType(i, typeName)) blocks.push_back(i);
    }

    bool isList = ft->kind == TypeKind::kList;
    const TypeDesc* et = isList ? ft->elem() : ft;
    bool byRef = et->kind == TypeKind::kOptional;

    if (blocks.size() > 1 && !isList) {
      const BlockPtr first = describe(blocks[0]);
      const BlockPtr second = describe(blocks[1]);
      diags.Append(NewError(base::Sprintf("Duplicate %s block", typeName),
                            base::Sprintf("Only one %s block is allowed. Another was defined at %s.", typeName,
                                          first->DefRange.String()),
                            second->DefRange));
      continue;
    }
    if (blocks.empty()) {
      if (isList || byRef) continue;
      diags.Append(NewError(base::Sprintf("Missing %s block", typeName),
                            base::Sprintf("A %s block is required.", typeName), body->MissingItemRange()));
      continue;
    }
    if (isList) {
      size_t have = ft->size(fplace);
      if (have < blocks.size()) ft->resize(fplace, blocks.size());
      for (size_t i = 0; i < blocks.size(); ++i) {
        void* elem = ft->at(fplace, i);
        const BlockPtr block = describe(blocks[i]);
        if (byRef) {
          void* rec = et->emplace(elem);
          diags.Extend(decodeBlockToValue(block, ctx, *et->elem(), rec));
        } else {
          diags.Extend(decodeBlockToValue(block, ctx, *et, elem));
        }
      }
      if (ft->size(fplace) > blocks.size()) ft->resize(fplace, blocks.size());
      continue;
    }
    if (byRef) {
      void* rec = et->emplace(fplace);
      diags.Extend(decodeBlockToValue(describe(blocks[0]), ctx, *et->elem(), rec));
      continue;
    }
    diags.Extend(decodeBlockToValue(describe(blocks[0]), ctx, *et, fplace));
  }
  return diags;
}

Diagnostics decodeBodyToMap(const BodyPtr& body, const EvalContextPtr& ctx, const TypeDesc& type, void* place) {
  auto [attrs, diags] = body->JustAttributes();
  // A body that could not be read as attributes at all leaves the map alone.
  if (attrs.empty() && diags.HasErrors()) return diags;
  const TypeDesc& et = *type.elem();
  type.clear(place);
  for (const auto& [name, attr] : attrs) {
    if (!attr) continue;
    void* elem = type.insert(place, name);
    if (canHoldAttributeRef(et)) {
      et.setAttr(elem, attr);
    } else if (canHoldExpression(et)) {
      et.setExpr(elem, attr->Expr);
    } else {
      diags.Extend(DecodeExpression(attr->Expr, ctx, et, elem));
    }
  }
  return diags;
}

Diagnostics decodeBodyToValue(const BodyPtr& body, const EvalContextPtr& ctx, const TypeDesc& type, void* place) {
  switch (type.kind) {
    case TypeKind::kRecord:
      return decodeBodyToStruct(body, ctx, type, place);
    case TypeKind::kMap:
      return decodeBodyToMap(body, ctx, type, place);
    default:
      fatal(base::Sprintf("target value must be pointer to struct or map, not %s", type.name));
  }
}

}  // namespace

Diagnostics DecodeBody(const BodyPtr& body, const EvalContextPtr& ctx, const TypeDesc& type, void* place) {
  return decodeBodyToValue(body, ctx, type, place);
}

}  // namespace zeft::gozeft
