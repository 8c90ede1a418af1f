/*
 * Fills native records and maps from configuration bodies, reaching their storage through the
 * callbacks in a TypeDesc. A record's tags are parsed once into a shared plan, whose schema is
 * what the body is asked for; the content that comes back is then spread over the body, remain,
 * attribute and block fields, and nested blocks re-enter through decodeBodyToValue. Attribute
 * expressions are evaluated, converted to the type ImpliedType derives from the field, and stored.
 * Problems in the configuration are returned as diagnostics or errors, while a target the decoder
 * cannot work with ends the process through fatal.
 */
#include "zeft/gozeft/gozeft.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "base/fmt.h"
#include "zeft/value/convert.h"

namespace zeft::gozeft {

namespace {

// For mistakes in the program's own declarations, not in its input. Since it never returns,
// callers can end a branch with it and give no result, as decodeBodyToValue does.
[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// These four match the exact kind only, so an optional wrapped around an expression or body does
// not count. Fields that match receive the language object itself, unevaluated.
bool canHoldBody(const TypeDesc& t) { return t.kind == TypeKind::kBody; }
bool canHoldExpression(const TypeDesc& t) { return t.kind == TypeKind::kExpression; }
bool canHoldAttributeRef(const TypeDesc& t) { return t.kind == TypeKind::kAttributeRef; }
bool canHoldAttributes(const TypeDesc& t) { return t.kind == TypeKind::kAttributes; }

// Declared early because decoding is mutually recursive: a record decodes its blocks, and each
// block decodes its body by coming back here.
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

// Turns tags into lookups from configuration name to index in rec.fields. "name,label" gives name
// "name" and kind "label"; "port" has no comma and so is an attr. Fields with an empty tag are
// skipped.
fieldTags getFieldTags(const RecordDesc& rec) {
  fieldTags ret;
  for (size_t i = 0; i < rec.fields.size(); ++i) {
    const FieldDesc& f = rec.fields[i];
    if (f.tag.empty()) continue;
    std::string name = f.tag;
    std::string kind = "attr";
    // Only the first comma splits, so "a,b,c" yields the kind "b,c", which ends in the fatal
    // branch below.
    if (auto comma = f.tag.find(','); comma != std::string::npos) {
      name = f.tag.substr(0, comma);
      kind = f.tag.substr(comma + 1);
    }
    if (kind == "attr") {
      ret.Attributes[name] = i;
    } else if (kind == "optional") {
      // An optional attribute goes into both maps: Attributes so that it is decoded like the
      // others, Optional so that the schema does not demand it.
      ret.Attributes[name] = i;
      ret.Optional[name] = true;
    } else if (kind == "block") {
      ret.Blocks[name] = i;
    } else if (kind == "label") {
      // Labels stay a list in declaration order because they are matched to a block's labels by
      // position, not by name.
      ret.Labels.push_back(labelField{i, name});
    } else if (kind == "remain") {
      // The test is for presence, not for the index, so a remain field at index 0 is still
      // noticed.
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
  // Holds indexes into the record's fields, so the field list must not be reordered or shortened
  // once a plan exists.
  fieldTags tags;
  BodySchema schema;
  // True when the record has a remain field, which makes decoding ask for the unmatched part of
  // the body too.
  bool partial = false;
};

namespace {

std::pair<BodySchema, bool> buildBodySchema(const RecordDesc& rec, const fieldTags& tags) {
  BodySchema schema;
  // std::map iterates in ascending byte order already.
  for (const auto& [name, idx] : tags.Attributes) {
    const TypeDesc& ft = *rec.fields[idx].type();
    // A std::string field tagged "port" is required; the same field tagged "port,optional", or a
    // std::optional one, is not. Expression fields are not required either, since decoding gives
    // them a null expression when the attribute is absent. An AttributePtr field is required
    // unless tagged optional.
    bool required = !(canHoldExpression(ft) || ft.kind == TypeKind::kOptional || tags.Optional.count(name));
    schema.Attributes.push_back(AttributeSchema{name, required});
  }
  for (const auto& [name, idx] : tags.Blocks) {
    const FieldDesc& f = rec.fields[idx];
    const TypeDesc* ft = f.type();
    // The list is peeled before the optional, so std::vector<std::optional<Server>> comes down to
    // Server. The reverse nesting, an optional around a vector, stops at the vector and is
    // refused.
    if (ft->kind == TypeKind::kList) ft = ft->elem();
    if (ft->kind == TypeKind::kOptional) ft = ft->elem();
    if (ft->kind != TypeKind::kRecord) {
      fatal(base::Sprintf("zeft 'block' tag kind cannot be applied to %s field %s: struct required", f.type()->name,
                          f.name));
    }
    // Only the inner record's labels matter here, so its tags are read directly. Calling planOf
    // instead would never finish for a record holding a list of itself, because a plan is stored
    // only after its schema is built.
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
  // The acquire load pairs with the exchange below, so a thread that sees the pointer also sees
  // the finished plan behind it.
  std::shared_ptr<const recordPlan> have = rec.plan.plan.load(std::memory_order_acquire);
  if (have) return *have;
  auto fresh = std::make_shared<recordPlan>();
  fresh->tags = getFieldTags(rec);
  std::tie(fresh->schema, fresh->partial) = buildBodySchema(rec, fresh->tags);
  std::shared_ptr<const recordPlan> expected;
  // Threads racing on first use may each build a plan, but only one exchange succeeds. The loser
  // finds the winner's plan in expected and returns that, dropping its own. The slot's shared
  // pointer keeps the plan alive after the local handles are gone.
  if (rec.plan.plan.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  return *expected;
}

// Peels at most one optional, so a schema can be asked for either a record or an optional record.
// decodeBodyToStruct arrives here with a plain record.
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
    // Width, sign and wholeness are lost in the number type, which is why storeKnown has to check
    // them again.
    case TypeKind::kInt:
    case TypeKind::kFloat:
      return value::Type::Number();
    case TypeKind::kValue:
      return value::Type::Dynamic();
    // The optional leaves no trace in the type; absence travels as a null value, which store turns
    // back into an empty optional.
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
  // Must come before the checks below, so that a value::Value target can take unknown, null and
  // marked values as they are. Inside a list, map or record the outer call has already refused
  // unknowns and removed marks, so there only nulls still get through.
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
    // emplace keeps a value already held and makes a default one otherwise. Remembering which it
    // was lets a failed store empty an optional that began empty, rather than leave it holding
    // that default.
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
    // Negative numbers are compared with imin as int64 and the rest with imax as uint64, since no
    // single built-in 64-bit type covers both ends. For int8, 200 fails against 127; for uint8, -1
    // fails against 0.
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
          // Reached by values above the int64 maximum that still fit the target, such as
          // 9223372036854775808 for a uint64. The number is whole and in range by now, so the
          // rounding mode changes nothing.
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
      // Emptying first makes every element fresh. Without it a record element would keep old field
      // values wherever the new object lacks an attribute.
      t.resize(place, 0);
      t.resize(place, elems.size());
      for (size_t i = 0; i < elems.size(); ++i) {
        // Each level prefixes its position, so a nested failure reads like a path: element 2, then
        // attribute "port", then the reason.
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
        // An attribute the object lacks leaves its field as it was, and attributes the record does
        // not name are ignored.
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

// ---------------------------------------------------------------- decoding

Diagnostics DecodeExpression(const ExpressionPtr& expr, const EvalContextPtr& ctx, const TypeDesc& type, void* place) {
  // Errors from evaluation do not stop the work: the value that came back is still converted and
  // stored, and later problems are added to the same diagnostics.
  auto [val, diags] = expr->Value(ctx);
  auto want = ImpliedType(type);
  if (!want.ok()) fatal(base::Sprintf("unsuitable DecodeExpression target: %s", want.error().Message()));
  auto converted = value::Convert(val, *want);
  if (!converted.ok()) {
    diags.Append(NewError("Unsuitable value type", base::Sprintf("Unsuitable value: %s", converted.error().Message()),
                          expr->StartRange(), expr->Range()));
    return diags;
  }
  // Storing can fail even though conversion succeeded: 300 converts to a number, but a uint8 field
  // refuses it.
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
    // Labels pair up by position and the shorter list decides: surplus labels are dropped, and
    // label fields without a counterpart keep their content.
    for (size_t i = 0; i < block->Labels.size() && i < tags.Labels.size(); ++i) {
      const FieldDesc& f = rec.fields[tags.Labels[i].FieldIndex];
      storeLabel(*f.type(), f.at(place), block->Labels[i]);
    }
  }
  return diags;
}

// Writes over whatever place already holds. Fields the body says nothing about mostly keep their
// content, so a caller can preset defaults before decoding.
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
  // Only missing content stops the decoding. Errors that come with content are kept, and the
  // fields that can be filled still are.
  if (!content) return diags;

  const fieldTags& tags = plan.tags;

  // This field sees the whole body, including the attributes and blocks that also go to their own
  // fields. Unlike a remain field, it cannot be of type Attributes.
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
      // An expression field gets a null expression located at the body's missing-item range, so
      // its user can evaluate it without first checking for absence. No diagnostic is added here
      // for other fields; the schema already told the body which attributes are required.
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
  // Without deferring, this moves the block out and leaves a null behind, so an index must be
  // described only once.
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

    // With three blocks for a single field, the error points at the second and mentions the first;
    // the third is not reported. The field is left untouched.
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
      // A list or optional with no blocks keeps what it held, so preset list elements survive
      // here.
      if (isList || byRef) continue;
      diags.Append(NewError(base::Sprintf("Missing %s block", typeName),
                            base::Sprintf("A %s block is required.", typeName), body->MissingItemRange()));
      continue;
    }
    if (isList) {
      size_t have = ft->size(fplace);
      // Grown before the loop so that element pointers stay good during it, and shrunk only
      // afterwards. Existing elements are decoded over rather than replaced: with three held and
      // two blocks, the first two are reused and the third is dropped.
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
  // Cleared only once some attributes were read or no error occurred, unlike record decoding,
  // which keeps old content. If errors came with a partial set, that set is still decoded.
  type.clear(place);
  for (const auto& [name, attr] : attrs) {
    if (!attr) continue;
    // The entry exists before its expression is decoded, so a key whose value fails still appears
    // in the map, with a default element.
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

// Optionals are not unwrapped here; block decoding passes the inner type together with the
// emplaced value.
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
