// Parsing texts that must be a static variable reference.
#include "base/fmt.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsyntax {

// Consumes tokens until TokenEOF or the first error. For `a.b[0]` the steps are Root a, Attr b and
// an index step with the number 0. A failed parse still returns the steps gathered so far, so
// callers must check the diagnostics rather than whether the traversal is empty.
std::pair<zeft::Traversal, Diagnostics> parser::parseTraversal() {
  Diagnostics diags;
  std::vector<TraverserPtr> steps;
  // Captures by reference, so each return builds the traversal from the steps and diagnostics as
  // they stand at that moment.
  auto result = [&]() { return std::pair<zeft::Traversal, Diagnostics>{zeft::Traversal(steps), diags}; };

  const Token root = Read();
  if (root.Type != TokenIdent) {
    diags.Append(NewError("Variable name required", "Must begin with a variable name.", root.Range));
    return result();
  }
  steps.push_back(Root(std::string(root.Bytes), root.Range));

  for (;;) {
    // Only peeked, so each case decides what to consume; the EOF and default cases leave the token
    // unread.
    const Token next = Peek();
    switch (next.Type) {
      case TokenEOF:
        return result();
      case TokenDot: {
        const Token dot = Read();
        const Token name = Read();
        if (name.Type == TokenIdent) {
          steps.push_back(Attr(std::string(name.Bytes), RangeBetween(dot.Range, name.Range)));
          continue;
        }
        // For `a.` or `a.*` nothing is pushed for the dot, so the returned traversal ends at the
        // step before it.
        diags.Append(NewError("Attribute name required",
                              name.Type == TokenStar ? "Splat expressions (.*) may not be used here."
                                                     : "Dot must be followed by attribute name.",
                              name.Range, RangeBetween(root.Range, name.Range)));
        return result();
      }
      case TokenOBrack: {
        const Token open = Read();
        const Token key = Peek();
        value::Value keyVal;
        if (key.Type == TokenNumberLit) {
          Skip();
          auto n = value::ParseNumberVal(key.Bytes);
          if (n.ok()) {
            keyVal = *n;
          } else {
            diags.Append(NewError("Invalid number literal", "Failed to recognize the value of this number literal.",
                                  key.Range));
            // An unknown number stands in for the key, which lets the closing bracket still be
            // checked and the step keep its place in the traversal.
            keyVal = value::UnknownVal(value::Type::Number());
          }
        } else if (key.Type == TokenOQuote) {
          // The opening quote has only been peeked at here, so it is still the next token when
          // this call begins.
          auto [text, rng, strDiags] = parseQuotedStringLiteral();
          diags.Extend(strDiags);
          keyVal = value::StringVal(text);
        } else if (key.Type == TokenStar) {
          diags.Append(NewError("Attribute name required", "Splat expressions ([*]) may not be used here.", key.Range,
                                RangeBetween(root.Range, key.Range)));
          return result();
        } else {
          diags.Append(NewError("Index value required",
                                "Index brackets must contain either a literal number or a literal string.", key.Range,
                                RangeBetween(root.Range, key.Range)));
          return result();
        }
        const Token close = Read();
        if (close.Type != TokenCBrack) {
          diags.Append(NewError("Unclosed index brackets", "Index key must be followed by a closing bracket.",
                                close.Range, RangeBetween(open.Range, close.Range)));
        }
        steps.push_back(IndexStep(keyVal, RangeBetween(open.Range, close.Range)));
        // Tested after the push, so a bad number, a string error or a missing bracket ends the
        // parse with the index step included: `a["x"` yields both a and the "x" index.
        if (diags.HasErrors()) return result();
        continue;
      }
      default:
        diags.Append(NewError("Invalid character", "Expected an attribute access or an index operator.", next.Range,
                              RangeBetween(root.Range, next.Range)));
        return result();
    }
  }
}

std::pair<zeft::Traversal, Diagnostics> ParseTraversalAbs(std::string_view src, const zeft::FileName& filename,
                                                          Pos start) {
  // Parsing goes ahead even if lexing reported errors; the lexer's diagnostics come first in the
  // result.
  auto [tokens, diags] = LexExpression(src, filename, start);
  parser p(std::move(tokens));
  zeft::Traversal traversal;
  {
    // The inner block destroys this scope before the assertion below checks that the newline stack
    // is empty.
    includeNewlinesScope newlines(p.Peeker(), false);
    auto [t, parseDiags] = p.parseTraversal();
    traversal = std::move(t);
    diags.Extend(parseDiags);
  }
  p.Peeker().AssertEmptyIncludeNewlinesStack();
  return {std::move(traversal), std::move(diags)};
}

}  // namespace zeft::zeftsyntax
