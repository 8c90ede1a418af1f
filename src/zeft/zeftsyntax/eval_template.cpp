// Evaluation of string templates: joined parts, lone interpolations and the
// results of for directives.
#include <stdexcept>
#include <string>

#include "costscope/costscope.h"
#include "zeft/value/convert.h"
#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {
namespace {

// How much of the text before the first unknown part is kept as the known
// prefix of an unknown result.
constexpr size_t kMaxPrefixBytes = 128;

}  // namespace

// Joins the parts from left to right. After an error or an unknown part the loop goes on, so later
// errors and marks are still gathered, but no more text is added. "x${null}" therefore gives "x"
// with one error.
std::pair<value::Value, Diagnostics> TemplateExpr::Value(const EvalContextPtr& ctx) const {
  // A quoted string of plain text is its own literal: no joining needed.
  if (const value::Value* lit = LiteralValue()) {
    const value::Value& v = *lit;
    if (v.IsKnown() && !v.IsNull() && v.type().IsString() && !v.IsMarked()) return {v, {}};
  }
  std::string buf;
  Diagnostics diags;
  value::MarkSet marks;
  bool isKnown = true;

  // A template stored as an inline literal has its part list built on demand. The named local
  // keeps that list alive for the whole loop.
  const std::vector<ExpressionPtr> made = inlineLiteral() ? Parts() : std::vector<ExpressionPtr>();
  for (const auto& part : inlineLiteral() ? made : parts()) {
    // Within a decode, each part checks the decode's memory and time.
    costscope::Check();
    auto [partVal, partDiags] = part->Value(ctx);
    diags.Extend(partDiags);

    if (partVal.IsNull()) {
      diags.Append(evalError("Invalid template interpolation value",
                             "The expression result is null. Cannot include a null value in a string template.",
                             part->Range(), &SrcRange, part, ctx));
      continue;
    }
    // Marks are lifted off the part here and returned on the whole string at the end.
    auto [bare, partMarks] = partVal.Unmark();
    marks.insert(partMarks.begin(), partMarks.end());
    if (!bare.IsKnown()) {
      isKnown = false;
      continue;
    }
    auto strVal = value::Convert(bare, value::Type::String());
    if (!strVal.ok()) {
      diags.Append(evalError("Invalid template interpolation value",
                             "Cannot include the given value in a string template: " + strVal.error().Message() + ".",
                             part->Range(), &SrcRange, part, ctx));
      continue;
    }
    // Only text that every possible result begins with is collected.
    if (isKnown && !diags.HasErrors()) buf += strVal->AsString();
  }

  value::Value result;
  if (isKnown) {
    result = value::StringVal(buf);
  } else {
    result = value::UnknownVal(value::Type::String());
    // "id-${unk}" keeps the prefix "id-", but "id${unk}" keeps only "i", as the last letter might
    // combine with the text that follows. Cutting at the byte limit may split a character;
    // StringPrefix drops the broken tail.
    if (!diags.HasErrors() && !buf.empty()) {
      std::string_view prefix(buf);
      if (prefix.size() > kMaxPrefixBytes) prefix = prefix.substr(0, kMaxPrefixBytes);
      result = result.Refine().StringPrefix(prefix).NewValue();
    }
  }
  // A template yields a string or an error but no null, so even an unknown result is refined as
  // not null.
  result = result.Refine().NotNull().NewValue().WithMarks(marks);
  return {std::move(result), std::move(diags)};
}

// No conversion to string takes place, so "${true}" stays a bool and "${null}" stays null.
std::pair<value::Value, Diagnostics> TemplateWrapExpr::Value(const EvalContextPtr& ctx) const {
  return Wrapped->Value(ctx);
}

// Joins the elements of one tuple. Elements that are null or have no string form are reported and
// skipped, and the others are kept: "x", null, "z" gives "xz".
std::pair<value::Value, Diagnostics> TemplateJoinExpr::Value(const EvalContextPtr& ctx) const {
  auto [tuple, diags] = Tuple->Value(ctx);
  // A null or a non-tuple means the tree was built wrongly, so it is thrown and not reported as a
  // diagnostic.
  if (tuple.IsNull()) throw std::logic_error("TemplateJoinExpr got null tuple");
  // Has to precede the tuple test: a loop that failed returns the dynamic unknown, which is not of
  // a tuple type.
  if (tuple.type().IsDynamic()) return {value::UnknownVal(value::Type::String()), std::move(diags)};
  if (!tuple.type().IsTuple()) throw std::logic_error("TemplateJoinExpr got non-tuple tuple");
  if (!tuple.IsKnown()) return {value::UnknownVal(value::Type::String()), std::move(diags)};

  auto [bare, tupleMarks] = tuple.Unmark();
  value::MarkSet marks = tupleMarks;
  std::string buf;
  const zeft::Range rng = Range();
  for (const auto& elem : bare.Elements()) {
    costscope::Check();
    if (elem.IsNull()) {
      diags.Append(evalError("Invalid template interpolation value",
                             "An iteration result is null. Cannot include a null value in a string template.", rng,
                             nullptr, this, ctx));
      continue;
    }
    // Follows the null test because a null can have the dynamic type too. The text collected so
    // far is dropped, and later elements are not looked at.
    if (elem.type().IsDynamic()) {
      return {value::UnknownVal(value::Type::String()).WithMarks(tupleMarks), std::move(diags)};
    }
    auto strVal = value::Convert(elem, value::Type::String());
    if (!strVal.ok()) {
      diags.Append(evalError("Invalid template interpolation value",
                             "Cannot include one of the interpolation results into the string template: " +
                                 strVal.error().Message() + ".",
                             rng, nullptr, this, ctx));
      continue;
    }
    if (!strVal->IsKnown()) {
      return {value::UnknownVal(value::Type::String()).WithMarks(tupleMarks), std::move(diags)};
    }
    // The element was converted with its marks on; they come off only now, before its text is
    // read.
    auto [text, textMarks] = strVal->Unmark();
    marks.insert(textMarks.begin(), textMarks.end());
    buf += text.AsString();
  }
  return {value::StringVal(buf).WithMarks(marks), std::move(diags)};
}

}  // namespace zeft::zeftsyntax
