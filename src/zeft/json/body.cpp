/*
 * Presents parsed JSON nodes as bodies and expressions of the configuration language. A body
 * gathers the properties of its object, or of the objects in its array, and contentOf sorts them
 * by the caller's schema into arguments and blocks, with unpackBlock going down one object level
 * per block label. Values stay nodes wrapped in an expression, which evaluates them on request.
 * PartialContent returns the rest as a new body over the same node with more names hidden.
 * Problems are gathered as diagnostics next to whatever could still be read.
 */
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/fmt.h"
#include "costscope/costscope.h"
#include "zeft/budget.h"
#include "zeft/json/json.h"
#include "zeft/value/convert.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::json {

namespace {

// The properties of an object (or of each object of an array), in order;
// they live as long as the value they were collected from.
using Props = std::vector<const objectAttr*>;

// An array is flattened by one level only, and elements that are not objects are reported and
// skipped: [{"port": 1}, 3] gives the property port and one error. Null gives no properties and no
// error. labelName only picks the wording of the errors.
std::pair<Props, Diagnostics> collectDeepAttrs(const nodePtr& v, const std::string* labelName) {
  Props attrs;
  Diagnostics diags;
  if (auto obj = as<objectVal>(v)) {
    attrs.reserve(obj->Attrs.size());
    for (const auto& a : obj->Attrs) attrs.push_back(&a);
  } else if (auto arr = as<arrayVal>(v)) {
    for (const auto& e : arr->Values) {
      if (auto eo = as<objectVal>(e)) {
        for (const auto& a : eo->Attrs) attrs.push_back(&a);
      } else if (labelName) {
        diags.Append(NewError(
            "Incorrect JSON value type",
            base::Sprintf("A JSON object is required here, to specify %s labels for this block.", *labelName),
            e->StartRange()));
      } else {
        diags.Append(NewError("Incorrect JSON value type",
                              "A JSON object is required here, to define arguments and child blocks.",
                              e->StartRange()));
      }
    }
  } else if (as<nullVal>(v)) {
    // nothing
  } else if (labelName) {
    diags.Append(NewError("Incorrect JSON value type",
                          base::Sprintf("Either a JSON object or JSON array of objects is required here, to specify "
                                        "%s labels for this block.",
                                        *labelName),
                          v->StartRange()));
  } else {
    diags.Append(NewError("Incorrect JSON value type",
                          "Either a JSON object or JSON array of objects is required here, to define arguments and "
                          "child blocks.",
                          v->StartRange()));
  }
  return {std::move(attrs), std::move(diags)};
}

// Recurses once per label: labelsLeft stays the full list and leftFrom is the index of the next
// label to read. With labels kind and id, {"web": {"a": {}, "b": {}}} first takes web, then a and
// b, and ends as two blocks. When no label is left, v is the contents.
Diagnostics unpackBlock(const nodePtr& v, const std::string& typeName, const zeft::Range& typeRange,
                        const std::vector<std::string>& labelsLeft, size_t leftFrom, std::vector<std::string> labels,
                        std::vector<zeft::Range> labelRanges, Blocks* blocks) {
  Diagnostics diags;
  if (leftFrom < labelsLeft.size()) {
    const std::string& labelName = labelsLeft[leftFrom];
    auto [props, d] = collectDeepAttrs(v, &labelName);
    diags.Extend(d);
    // Null and {} get here without an earlier error; a value of the wrong type gets this error on
    // top of the one from collectDeepAttrs.
    if (props.empty()) {
      diags.Append(NewError("Missing block label",
                            base::Sprintf("At least one object property is required, whose name represents the %s "
                                          "block's %s.",
                                          typeName, labelName),
                            v->StartRange()));
      return diags;
    }
    for (const auto& p : props) {
      auto l = labels;
      auto lr = labelRanges;
      l.push_back(p->Name);
      lr.push_back(p->NameRange);
      diags.Extend(unpackBlock(p->Value, typeName, typeRange, labelsLeft, leftFrom + 1, std::move(l), std::move(lr),
                               blocks));
    }
    return diags;
  }
  // Elements are not checked here: a number in an array still makes a block, and the error comes
  // when that block's body is read.
  auto add = [&](const nodePtr& b, const zeft::Range& def) {
    auto blk = std::make_shared<Block>();
    blk->Type = typeName;
    blk->Labels = labels;
    blk->Body = std::make_shared<body>(b);
    blk->DefRange = def;
    blk->TypeRange = typeRange;
    blk->LabelRanges = labelRanges;
    blocks->push_back(std::move(blk));
  };
  if (auto obj = as<objectVal>(v)) {
    add(v, obj->OpenRange());
  } else if (auto arr = as<arrayVal>(v)) {
    for (const auto& e : arr->Values) add(e, arr->OpenRange());
  } else if (as<nullVal>(v)) {
  } else {
    diags.Append(NewError("Incorrect JSON value type",
                          base::Sprintf("Either a JSON object or a JSON array is required, representing the contents "
                                        "of one or more %q blocks.",
                                        typeName),
                          v->StartRange()));
  }
  return diags;
}

bool hidden(const std::shared_ptr<const std::set<std::string>>& h, const std::string& name) {
  return h && h->count(name) > 0;
}

// Range runs from the start of the name to the end of the value: for {"port": 1} that is column 2
// to 11, the end being exclusive.
AttributePtr makeAttr(const std::string& name, const objectAttr& p) {
  auto a = std::make_shared<Attribute>();
  a->Name = name;
  a->Expr = std::make_shared<expression>(p.Value);
  a->Range = zeft::Range{p.NameRange.Filename, p.NameRange.Start(), p.Value->Range().End};
  a->NameRange = p.NameRange;
  return a;
}

}  // namespace

// ---------------------------------------------------------------- body

zeft::Range body::MissingItemRange() const {
  // An object gives its closing brace, where a missing property would go; an array gives its
  // opening bracket, other values their start.
  if (auto obj = as<objectVal>(val)) return obj->CloseRange();
  if (auto arr = as<arrayVal>(val)) return arr->OpenRange();
  return val->StartRange();
}

namespace {

// The schema entry named name, the last one when several are; null when none is.
template <class T, class Key>
const T* findSchema(const std::vector<T>& entries, Key key, const std::string& name) {
  for (size_t i = entries.size(); i > 0; --i) {
    if (entries[i - 1].*key == name) return &entries[i - 1];
  }
  return nullptr;
}

}  // namespace

// Names the schema does not know are not reported here but stay visible in the returned body. The
// hidden set is copied and extended, so this body is unchanged and a chain of calls adds up.
std::tuple<std::shared_ptr<BodyContent>, std::shared_ptr<body>, Diagnostics> body::partialContent(
    const BodySchema& schema) const {
  std::vector<const std::string*> used;
  auto [content, diags] = contentOf(schema, &used);
  auto newHidden = std::make_shared<std::set<std::string>>();
  if (hiddenAttrs) *newHidden = *hiddenAttrs;
  for (const std::string* n : used) newHidden->insert(*n);
  return {content, std::make_shared<body>(val, newHidden), diags};
}

// Walks the properties in source order and leaves unknown names unreported; Content finds them by
// their absence from *used, which must not be null. A name that the schema has both as an argument
// and as a block type is taken as an argument.
std::pair<std::shared_ptr<BodyContent>, Diagnostics> body::contentOf(const BodySchema& schema,
                                                                     std::vector<const std::string*>* used) const {
  auto [props, diags] = collectDeepAttrs(val, nullptr);
  auto content = std::make_shared<BodyContent>();
  content->MissingItemRange = MissingItemRange();

  for (const auto& p : props) {
    if (hidden(hiddenAttrs, p->Name)) continue;
    if (const AttributeSchema* asch = findSchema(schema.Attributes, &AttributeSchema::Name, p->Name)) {
      // The first value wins, also across the objects of an array: [{"port": 1}, {"port": 2}]
      // keeps 1 and reports the second.
      if (auto ex = content->Attributes.find(p->Name); ex != content->Attributes.end()) {
        diags.Append(NewError("Duplicate argument",
                              base::Sprintf("The argument %q was already set at %s.", p->Name,
                                            ex->second->Range.String()),
                              p->NameRange, p->NameRange));
        continue;
      }
      content->Attributes[asch->Name] = makeAttr(asch->Name, *p);
      used->push_back(&p->Name);
      continue;
    }
    if (const BlockHeaderSchema* bs = findSchema(schema.Blocks, &BlockHeaderSchema::Type, p->Name)) {
      // A block name may come again: its blocks are appended after the earlier ones instead of
      // being a duplicate.
      diags.Extend(unpackBlock(p->Value, bs->Type, p->NameRange, bs->LabelNames, 0, {}, {}, &content->Blocks));
      // Noted even when unpackBlock reported errors, so Content does not call the name extraneous
      // as well.
      used->push_back(&p->Name);
    }
  }
  // A hidden name was skipped above, so a required argument that an earlier PartialContent took
  // counts as missing here.
  for (const auto& a : schema.Attributes) {
    if (a.Required && !content->Attributes.count(a.Name)) {
      diags.Append(NewError("Missing required argument",
                            base::Sprintf("The argument %q is required, but no definition was found.", a.Name),
                            MissingItemRange()));
    }
  }
  return {content, diags};
}

std::tuple<std::shared_ptr<BodyContent>, BodyPtr, Diagnostics> body::PartialContent(const BodySchema& schema) const {
  auto [c, b, d] = partialContent(schema);
  return {c, b, d};
}

// Reads by the schema first, then walks the properties a second time to report those neither
// hidden nor taken.
std::pair<std::shared_ptr<BodyContent>, Diagnostics> body::Content(const BodySchema& schema) const {
  std::vector<const std::string*> used;
  auto [content, diags] = contentOf(schema, &used);
  // A name is left over unless it was hidden before or taken just now.
  std::unordered_set<std::string_view> taken;
  for (const std::string* n : used) taken.insert(*n);
  auto isHidden = [&](const std::string& name) { return hidden(hiddenAttrs, name) || taken.count(name) > 0; };
  // The names to suggest are gathered only once a property is left over.
  std::vector<std::string> suggestions;
  bool suggestionsReady = false;
  auto reportExtra = [&, &diags = diags](const objectAttr& p) {
    // Once the iteration budget is spent no more would be kept (see
    // Diagnostics::Append): the rest are not worked out.
    if (!diags.empty() && evalBudgetSpent()) return;
    // A property named "//" is a comment unless the schema names it, in which case contentOf has
    // taken it already.
    if (p.Name == "//" || isHidden(p.Name)) return;
    if (!suggestionsReady) {
      // Arguments already taken are left out, since setting one twice is an error; block types
      // stay in, since a block may be repeated.
      for (const auto& a : schema.Attributes) {
        if (!isHidden(a.Name)) suggestions.push_back(a.Name);
      }
      for (const auto& b : schema.Blocks) suggestions.push_back(b.Type);
      suggestionsReady = true;
    }
    std::string hint;
    if (auto s = value::NameSuggestion(p.Name, suggestions); !s.empty()) hint = base::Sprintf(" Did you mean %q?", s);
    diags.Append(NewError("Extraneous JSON object property",
                          base::Sprintf("No argument or block type is named %q.%s", p.Name, hint), p.NameRange,
                          p.NameRange));
  };
  if (auto obj = as<objectVal>(val)) {
    for (const auto& p : obj->Attrs) reportExtra(p);
  } else if (auto arr = as<arrayVal>(val)) {
    for (const auto& e : arr->Values) {
      if (auto eo = as<objectVal>(e)) {
        for (const auto& p : eo->Attrs) reportExtra(p);
      }
    }
  }
  return {content, diags};
}

// Needs a single object: unlike Content it refuses an array and also null, and returns no
// attributes then.
std::pair<zeft::Attributes, Diagnostics> body::JustAttributes() const {
  zeft::Attributes attrs;
  Diagnostics diags;
  auto obj = as<objectVal>(val);
  if (!obj) {
    diags.Append(NewError("Incorrect JSON value type",
                          "A JSON object is required here, setting the arguments for this block.", val->StartRange()));
    return {attrs, diags};
  }
  for (const auto& p : obj->Attrs) {
    if (p.Name == "//" || hidden(hiddenAttrs, p.Name)) continue;
    if (auto ex = attrs.find(p.Name); ex != attrs.end()) {
      diags.Append(NewError(
          "Duplicate attribute definition",
          base::Sprintf("The argument %q was already set at %s.", p.Name, ex->second->Range.String()), p.NameRange));
      continue;
    }
    attrs[p.Name] = makeAttr(p.Name, p);
  }
  return {attrs, diags};
}

// ---------------------------------------------------------------- expression

namespace {

value::Value numberValue(const numberVal& n) {
  auto parsed = value::Number::Parse(n.Text);
  return parsed ? value::NumberVal(std::move(*parsed)) : value::DynamicVal();
}

// Moves past the opening quote so that positions in a template line up with the source: a string
// at 1:7:6 has its text from 1:8:7.
Pos afterQuote(const zeft::Range& r) { return Pos{r.Start.Line, r.Start.Column + 1, r.Start.Byte + 1}; }

// Wraps a property name as a string node, so keys go through the same template handling as values.
std::shared_ptr<const stringVal> nameNode(const objectAttr& p) {
  auto s = std::make_shared<stringVal>();
  s->Value = p.Name;
  s->SrcRange = p.NameRange;
  return s;
}

}  // namespace

// Recurses with the same ctx. Errors below an array or object do not end the walk, so one call
// gathers them together.
std::pair<value::Value, Diagnostics> expression::Value(const EvalContextPtr& ctx) const {
  if (as<nullVal>(src)) return {value::NullVal(value::Type::Dynamic()), {}};
  if (auto b = as<booleanVal>(src)) return {value::BoolVal(b->Value), {}};
  if (auto n = as<numberVal>(src)) return {numberValue(*n), {}};
  if (auto s = as<stringVal>(src)) {
    // Without a context "a${b}" stays these five characters; with one it is parsed as a template
    // and b is looked up.
    if (!ctx) return {value::StringVal(s->Value), {}};
    auto [expr, diags] = zeftsyntax::ParseTemplate(s->Value, s->SrcRange.Filename, afterQuote(s->SrcRange));
    if (diags.HasErrors()) return {value::DynamicVal(), diags};
    auto [v, ed] = expr->Value(ctx);
    diags.Extend(ed);
    return {v, diags};
  }
  if (auto a = as<arrayVal>(src)) {
    Diagnostics diags;
    std::vector<value::Value> vals;
    vals.reserve(a->Values.size());
    for (const auto& e : a->Values) {
      // Within a decode, each element checks the decode's memory and time.
      costscope::Check();
      auto [v, d] = expression(e).Value(ctx);
      diags.Extend(d);
      vals.push_back(std::move(v));
    }
    return {value::TupleVal(std::move(vals)), diags};
  }
  if (auto o = as<objectVal>(src)) {
    Diagnostics diags;
    std::map<std::string, value::Value> attrs;
    // Where each name was first set, by the name as attrs keeps it (its keys
    // stay where they are as it grows).
    std::unordered_map<std::string_view, const compactRange*> firstAt;
    // One unknown key makes the whole result DynamicVal, since the object's names are then not
    // settled, but the loop runs on to collect the other errors.
    bool unknownKey = false;
    std::shared_ptr<expression> self;  // made only for a diagnostic
    for (const auto& p : o->Attrs) {
      costscope::Check();
      // Without a context a name is its own text; with one it may be a template.
      auto [key, kd] = ctx ? expression(nameNode(p)).Value(ctx)
                           : std::pair<value::Value, Diagnostics>{value::StringVal(p.Name), {}};
      // The value is evaluated before the key is checked, so its problems are reported even when
      // the key is rejected.
      auto [val, vd] = expression(p.Value).Value(ctx);
      diags.Extend(kd);
      diags.Extend(vd);
      // A failed conversion, null and unknown are ruled out in turn before AsString reads the
      // text; a rejected entry is left out and the others stay.
      auto ks = value::Convert(key, value::Type::String());
      if (!ks.ok()) {
        auto d = NewError("Invalid object key expression",
                          base::Sprintf("Cannot use this expression as an object key: %s.", ks.error().Message()),
                          p.NameRange);
        d->Expression = std::make_shared<expression>(p.Value);
        d->EvalContext = ctx;
        diags.Append(d);
        continue;
      }
      if (ks->IsNull()) {
        auto d = NewError("Invalid object key expression", "Cannot use null value as an object key.", p.NameRange);
        d->Expression = std::make_shared<expression>(p.Value);
        d->EvalContext = ctx;
        diags.Append(d);
        continue;
      }
      if (!ks->IsKnown()) {
        unknownKey = true;
        continue;
      }
      // keyVal is a variable of its own because k refers into it; a reference into the temporary
      // pair would dangle.
      const value::Value keyVal = ks->Unmark().first;
      const std::string& k = keyVal.AsString();
      // Names are compared after evaluation, so "${k}" with k set to "x" collides with a plain
      // "x". The first value stays.
      auto [it, inserted] = attrs.try_emplace(k, val);
      if (!inserted) {
        auto d = NewError("Duplicate object attribute",
                          base::Sprintf("An attribute named %q was already defined at %s.", k,
                                        zeft::Range(*firstAt.at(it->first)).String()),
                          p.NameRange);
        if (!self) self = std::make_shared<expression>(src);
        d->Expression = self;
        d->EvalContext = ctx;
        diags.Append(d);
        continue;
      }
      firstAt.emplace(it->first, &p.NameRange);
    }
    if (unknownKey) return {value::DynamicVal(), diags};
    return {value::ObjectVal(std::move(attrs)), diags};
  }
  return {value::DynamicVal(), {}};
}

// A string that does not parse as a template gives no variables and no error. In objects the names
// count too, those of a key before those of its value.
std::vector<Traversal> expression::Variables() const {
  std::vector<Traversal> vars;
  if (auto s = as<stringVal>(src)) {
    auto [expr, diags] = zeftsyntax::ParseTemplate(s->Value, s->SrcRange.Filename, afterQuote(s->SrcRange));
    if (diags.HasErrors() || !expr) return vars;
    return expr->Variables();
  }
  if (auto a = as<arrayVal>(src)) {
    for (const auto& e : a->Values) {
      auto v = expression(e).Variables();
      vars.insert(vars.end(), v.begin(), v.end());
    }
  } else if (auto o = as<objectVal>(src)) {
    for (const auto& p : o->Attrs) {
      auto k = expression(nameNode(p)).Variables();
      vars.insert(vars.end(), k.begin(), k.end());
      auto v = expression(p.Value).Variables();
      vars.insert(vars.end(), v.begin(), v.end());
    }
  }
  return vars;
}

// The whole string is read as a traversal, such as "a.b", not as a template. Parse errors are
// dropped and give nullopt.
std::optional<Traversal> expression::AsTraversal() const {
  auto s = as<stringVal>(src);
  if (!s) return std::nullopt;
  auto [trav, diags] = zeftsyntax::ParseTraversalAbs(s->Value, s->SrcRange.Filename, s->SrcRange.Start());
  if (diags.HasErrors()) return std::nullopt;
  return trav;
}

// The string's text must itself be a call, such as "f(x)". Failure at either step gives null and
// drops the diagnostics.
std::shared_ptr<StaticCall> expression::ExprCall() const {
  auto s = as<stringVal>(src);
  if (!s) return nullptr;
  auto [expr, diags] = zeftsyntax::ParseExpression(s->Value, s->SrcRange.Filename, s->SrcRange.Start());
  if (diags.HasErrors() || !expr) return nullptr;
  auto [call, cd] = zeft::ExprCall(zeft::ExpressionPtr(expr));
  if (cd.HasErrors()) return nullptr;
  return call;
}

// Elements are wrapped, not evaluated. An empty list means either an empty array or a node that is
// not an array.
std::vector<ExpressionPtr> expression::ExprList() const {
  std::vector<ExpressionPtr> out;
  if (auto a = as<arrayVal>(src)) {
    for (const auto& e : a->Values) out.push_back(std::make_shared<expression>(e));
  }
  return out;
}

std::vector<KeyValuePair> expression::ExprMap() const {
  std::vector<KeyValuePair> out;
  if (auto o = as<objectVal>(src)) {
    for (const auto& p : o->Attrs) {
      out.push_back(KeyValuePair{std::make_shared<expression>(nameNode(p)), std::make_shared<expression>(p.Value)});
    }
  }
  return out;
}

// ---------------------------------------------------------------- navigation

std::string navigation::ContextString(int64_t offset) const {
  // Goes down one child per round. For {"a": {"b": [{}, {"q": 2}]}} and an offset in the last
  // object, path grows as .a, .a.b, .a.b[1], and the leading dot is cut at the end.
  std::string path;
  nodePtr cur = root;
  for (;;) {
    nodePtr next;
    if (auto o = as<objectVal>(cur)) {
      for (const auto& p : o->Attrs) {
        bool nested = as<objectVal>(p.Value) ||
                      as<arrayVal>(p.Value);
        // Tests the value's range alone: an offset on the name or on a plain value belongs to the
        // object around it.
        if (nested && p.Value->Range().ContainsOffset(offset)) {
          path += "." + p.Name;
          next = p.Value;
          break;
        }
      }
    } else if (auto a = as<arrayVal>(cur)) {
      for (size_t i = 0; i < a->Values.size(); ++i) {
        const auto& e = a->Values[i];
        bool nested = as<objectVal>(e) || as<arrayVal>(e);
        if (nested && e->Range().ContainsOffset(offset)) {
          path += base::Sprintf("[%d]", i);
          next = e;
          break;
        }
      }
    }
    // No nested child holds the offset. The root itself is not tested, so an offset outside it
    // gives an empty path.
    if (!next) break;
    cur = next;
  }
  if (!path.empty() && path[0] == '.') path.erase(0, 1);
  return path;
}

}  // namespace zeft::json
