// libFuzzer target: any input parses as a configuration body, an expression,
// a template and a traversal without crashing, and every tree can be walked.
#include <cstdint>
#include <string_view>

#include "zeft/zeftsyntax/body.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zeft::zeftsyntax;
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  const zeft::Pos start{1, 1, 0};

  auto [file, fileDiags] = ParseConfig(src, "fuzz.zeft", start);
  auto body = std::dynamic_pointer_cast<Body>(file->Body);
  for (const auto& [name, attr] : body->Attributes->items) {
    (void)attr->Expr->Variables();
    (void)attr->Expr->Value(nullptr);
  }
  zeft::BodySchema schema;
  schema.Attributes.push_back({"a", true});
  schema.Blocks.push_back({"b", {"x"}});
  (void)body->Content(schema);
  (void)fileDiags.Error();

  auto [expr, exprDiags] = ParseExpression(src, "fuzz.zeft", start);
  (void)expr->Variables();
  (void)expr->Value(nullptr);
  (void)exprDiags.Error();

  auto [tmpl, tmplDiags] = ParseTemplate(src, "fuzz.zeft", start);
  (void)tmpl->Variables();

  auto [trav, travDiags] = ParseTraversalAbs(src, "fuzz.zeft", start);
  (void)trav.SourceRange();
  return 0;
}
