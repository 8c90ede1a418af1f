// Parsing templates: quoted strings, heredocs and bare templates, with
// interpolations, if and for directives, strip markers and flush heredocs.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"
#include "zeft/zeftsyntax/strlit.h"
#include "zeft/zeftsyntax/unicode.h"

namespace zeft::zeftsyntax {
namespace {

// Ends the process when an internal rule is broken, such as a token kind that the caller had to
// rule out. Mistakes in the template text go into Diagnostics instead.
[[noreturn]] void Panic(const char* msg) {
  std::fprintf(stderr, "panic: %s\n", msg);
  std::abort();
}

enum class templateEndCtrlType { endif = 0, else_ = 1, endfor = 2 };

const char* EndCtrlName(templateEndCtrlType t) {
  switch (t) {
    case templateEndCtrlType::endif:
      return "endif";
    case templateEndCtrlType::else_:
      return "else";
    case templateEndCtrlType::endfor:
      return "endfor";
  }
  Panic("invalid templateEndCtrlType");
}

// One tagged record serves all the kinds, and kind decides which of the fields below hold
// something. The unique_ptr makes a token move-only.
struct templateToken {
  enum Kind { Literal, Interp, If, For, EndCtrl, End };
  explicit templateToken(Kind k) : kind(k) {}
  Kind kind;
  std::string Val;          // Literal
  ExpressionPtr Expr;       // Interp; condition of If; collection of For
  // The names of a for directive, kept apart: the other kinds, most of all
  // the literals and interpolations a long template is made of, stay small.
  struct forNames {
    std::string Key, Val;
  };
  std::unique_ptr<forNames> Names;  // For
  templateEndCtrlType Type = templateEndCtrlType::endif;  // EndCtrl
  zeft::CompactRange SrcRange;
};

// A deque: a template of a million parts grows block by block rather than
// through copies into ever larger arrays. Moving one allocates (the deque
// left behind gets a map of its own), so it may throw like any allocation.
struct templateParts {
  templateParts() = default;
  templateParts(templateParts&&) = default;
  templateParts& operator=(templateParts&&) = delete;
  std::deque<templateToken> Tokens;
  // Runs from the first token read to the end marker; an opening quote or heredoc marker lies
  // outside it.
  zeft::Range SrcRange;
};

void keepToken(templateParts& parts, templateToken&& t) { parts.Tokens.push_back(std::move(t)); }

// Stands in for an expression that could not be built, so that callers get a node and not null
// after an error. Its value is unknown.
ExpressionPtr errPlaceholderExpr(const zeft::Range& rng) {
  return NewNode<LiteralValueExpr>(value::DynamicVal(), rng);
}

// Gives an empty branch or loop body one zero-width part, which Branch needs because it reads the
// first and the last part.
ExpressionPtr EmptyStringAt(const zeft::Range& base, const Pos& at) {
  return NewNode<LiteralValueExpr>(value::StringVal(""), zeft::Range{base.Filename, at, at});
}

const char* const kInterpLongDetail =
    "Expected a closing brace to end the interpolation expression, but found extra characters.\n\nThis can happen "
    "when you include interpolation syntax for another language, such as shell scripting, but forget to escape the "
    "interpolation start token. If this is an embedded sequence for another language, escape it by starting with "
    "\"$${\" instead of just \"${\".";

// Stage 1: the flat list of template tokens, strip markers applied.
std::pair<templateParts, Diagnostics> parseTemplateParts(parser& p, TokenType end) {
  // The opening marker, if there is one, must have been read already. The result holds at least
  // two tokens, since an empty template gets an empty literal and an End token is added last.
  Diagnostics diags;
  templateParts parts;
  // Most templates are one literal and the end marker.
  const zeft::Range startRange = p.NextRange();
  // Set by a closing "~}" and used up by the literal token right after it, so a strip marker
  // reaches one token and no further. With "~}\n  yes\n" the newline token becomes empty and the
  // indentation before "yes" stays.
  bool trimNext = false;
  // True from the keeping of a literal until the next interpolation or directive, so an opener
  // trims just the text that stands directly before it.
  bool canTrimPrev = false;
  zeft::Range endRange;

  auto trimPrevious = [&](const Token& opener) {
    // "${~" and "%{~" are three bytes long, "${" and "%{" two, so the size test comes first and
    // makes reading Bytes[2] valid. For "a ${~ b" the kept "a " becomes "a".
    if (canTrimPrev && opener.Bytes.size() == 3 && opener.Bytes[2] == '~' && !parts.Tokens.empty() &&
        parts.Tokens.back().kind == templateToken::Literal) {
      std::string& v = parts.Tokens.back().Val;
      v = std::string(TrimRightWhiteSpace(v));
    }
  };
  auto closesWithStrip = [](const Token& close) { return close.Bytes.size() == 2 && close.Bytes[0] == '~'; };

  for (;;) {
    const Token next = p.Read();
    // The end marker is consumed here. parseTemplateTerm relies on that when it takes PrevRange as
    // the end of the whole term.
    if (next.Type == end) {
      endRange = next.Range;
      break;
    }
    if (next.Type == TokenQuotedLit || next.Type == TokenStringLit) {
      auto [text, litDiags] = ParseStringLiteralToken(next);
      diags.Extend(litDiags);
      // Trimming follows decoding, so it works on the characters the text stands for. The range
      // below still covers the untrimmed source.
      if (trimNext) text = std::string(TrimLeftWhiteSpace(text));
      templateToken t{templateToken::Literal};
      t.Val = std::move(text);
      t.SrcRange = next.Range;
      keepToken(parts, std::move(t));
      trimNext = false;
      canTrimPrev = true;
      continue;
    }
    if (next.Type == TokenTemplateInterp) {
      trimPrevious(next);
      // Newlines between the braces are skipped. The scope object undoes this when the block is
      // left, by continue too; ParseTemplate asserts at its end that nothing stayed on the stack.
      includeNewlinesScope newlines(p.Peeker(), false);
      // Keeps the chain lengths of neighbouring interpolations from adding up: two parts with 600
      // operators each have to parse side by side.
      chainSiblingScope sibling(p);
      auto [expr, exprDiags] = p.parseTernaryConditional();
      diags.Extend(exprDiags);
      const Token close = p.Peek();
      if (close.Type == TokenTemplateSeqEnd) {
        p.Skip();
        trimNext = closesWithStrip(close);
      } else {
        // During recovery an earlier error has already been reported, so a follow-up error at this
        // spot is held back.
        if (!p.recovery()) {
          if (close.Type == TokenEOF) {
            diags.Append(NewError("Unclosed template interpolation sequence",
                                  "There is no closing brace for this interpolation sequence before the end of the "
                                  "file. This might be caused by incorrect nesting inside the given expression.",
                                  startRange));
          } else if ((close.Type == TokenOQuote || close.Type == TokenCQuote) && end == TokenCQuote) {
            diags.Append(NewError("Unclosed template interpolation sequence",
                                  "There is no closing brace for this interpolation sequence before the end of the "
                                  "quoted template. This might be caused by incorrect nesting inside the given "
                                  "expression.",
                                  startRange));
          } else if (close.Type == TokenColon) {
            diags.Append(NewError(
                "Extra characters after interpolation expression",
                "Template interpolation doesn't expect a colon at this location. Did you intend this to be a literal "
                "sequence to be processed as part of another language? If so, you can escape it by starting with "
                "\"$${\" instead of just \"${\".",
                close.Range, RangeBetween(startRange, close.Range)));
          } else {
            diags.Append(NewError("Extra characters after interpolation expression", kInterpLongDetail, close.Range,
                                  RangeBetween(startRange, close.Range)));
          }
        }
        // Skips the rest of the sequence so that the text after it is read as template again. The
        // closer found this way does not strip, even if it is "~}".
        p.recover(TokenTemplateSeqEnd);
        trimNext = false;
      }
      // The part is kept after an error as well, with what was parsed: "${a:b}" still yields a
      // wrapped a.
      templateToken t{templateToken::Interp};
      t.Expr = expr;
      t.SrcRange = RangeBetween(next.Range, close.Range);
      keepToken(parts, std::move(t));
      canTrimPrev = false;
      continue;
    }
    if (next.Type == TokenTemplateControl) {
      trimPrevious(next);
      includeNewlinesScope newlines(p.Peeker(), false);
      chainSiblingScope sibling(p);
      // Gives up a directive without keeping a token for it. "%{iff a}" alone therefore leaves an
      // empty list, which the check after the loop fills with an empty literal.
      auto skip = [&]() {
        p.recover(TokenTemplateSeqEnd);
        trimNext = false;
        canTrimPrev = false;
      };
      const Token kw = p.Peek();
      if (kw.Type != TokenIdent) {
        if (!p.recovery()) {
          diags.Append(NewError(
              "Invalid template directive",
              "A template directive keyword (\"if\", \"for\", etc) is expected at the beginning of a %{ sequence.",
              kw.Range, RangeBetween(next.Range, kw.Range)));
        }
        skip();
        continue;
      }
      p.Skip();
      // The kind is provisional: the paths that reach keepToken below have set it to If, EndCtrl
      // or For, and the others leave by continue.
      templateToken t{templateToken::Literal};
      if (kw.Bytes == "if") {
        auto [cond, condDiags] = p.parseTernaryConditional();
        diags.Extend(condDiags);
        t.kind = templateToken::If;
        t.Expr = cond;
      } else if (kw.Bytes == "else" || kw.Bytes == "endif" || kw.Bytes == "endfor") {
        t.kind = templateToken::EndCtrl;
        t.Type = kw.Bytes == "else"    ? templateEndCtrlType::else_
                 : kw.Bytes == "endif" ? templateEndCtrlType::endif
                                       : templateEndCtrlType::endfor;
      } else if (kw.Bytes == "for") {
        auto forError = [&](const Token& bad, const char* detail) {
          if (!p.recovery()) diags.Append(NewError("Invalid 'for' directive", detail, bad.Range));
          skip();
        };
        Token n = p.Peek();
        if (n.Type != TokenIdent) {
          forError(n, "For directive requires variable name after 'for'.");
          continue;
        }
        // Whether this name is the key or the value shows in the next token: "for k, v in m" gives
        // Key k and Val v, while "for x in xs" leaves Key empty and puts x in Val.
        const Token first = p.Read();
        n = p.Peek();
        if (n.Type == TokenComma) {
          p.Skip();
          n = p.Peek();
          if (n.Type != TokenIdent) {
            forError(n, "For directive requires value variable name after comma.");
            continue;
          }
          const Token second = p.Read();
          t.Names = std::make_unique<templateToken::forNames>();
          t.Names->Key = std::string(first.Bytes);
          t.Names->Val = std::string(second.Bytes);
        } else {
          t.Names = std::make_unique<templateToken::forNames>();
          t.Names->Val = std::string(first.Bytes);
        }
        n = p.Peek();
        if (n.Type != TokenIdent || n.Bytes != "in") {
          forError(n, "For directive requires 'in' keyword after names.");
          continue;
        }
        p.Skip();
        auto [coll, collDiags] = p.parseTernaryConditional();
        diags.Extend(collDiags);
        t.kind = templateToken::For;
        t.Expr = coll;
      } else {
        if (!p.recovery()) {
          const std::string word(kw.Bytes);
          const std::string suggestion =
              value::NameSuggestion(word, {"if", "for", "else", "endif", "endfor"});
          const std::string hint = suggestion.empty() ? "" : base::Sprintf(" Did you mean %q?", suggestion);
          diags.Append(NewError("Invalid template control keyword",
                                base::Sprintf("%q is not a valid template control keyword.%s", word, hint), kw.Range,
                                RangeBetween(next.Range, kw.Range)));
        }
        skip();
        continue;
      }
      // Taken before the closing brace is read, so NextRange is that brace. For "%{if a}" starting
      // at column 2 the range is columns 2 to 9, end exclusive.
      t.SrcRange = RangeBetween(next.Range, p.NextRange());
      // Kept before the closer is checked, so a directive with extra characters still opens or
      // closes its level and the nesting around it stays right.
      keepToken(parts, std::move(t));

      const Token close = p.Peek();
      if (close.Type == TokenTemplateSeqEnd) {
        p.Skip();
        trimNext = closesWithStrip(close);
      } else {
        if (!p.recovery()) {
          diags.Append(NewError(base::Sprintf("Extra characters in %s marker", kw.Bytes),
                                "Expected a closing brace to end the sequence, but found extra characters.",
                                close.Range, RangeBetween(startRange, close.Range)));
        }
        p.recover(TokenTemplateSeqEnd);
        trimNext = false;
      }
      canTrimPrev = false;
      continue;
    }

    // Reached by a token that is neither text, nor an opener, nor the end, such as the end of the
    // file inside a quoted string. The template stops here with the parts read so far.
    if (!p.recovery()) {
      diags.Append(NewError("Unterminated template string", "No closing marker was found for the string.",
                            next.Range, RangeBetween(startRange, next.Range)));
    }
    const Token stop = p.recover(end);
    endRange = stop.Range;
    break;
  }

  // For "" the first token seen is the closing quote at column 2, so the empty part lies at its
  // end, column 3, with no width.
  if (parts.Tokens.empty()) {
    templateToken t{templateToken::Literal};
    t.SrcRange = zeft::Range{startRange.Filename, startRange.End, startRange.End};
    keepToken(parts, std::move(t));
  }
  // Stops the reader in stage 3: Read does not step past End, which keeps Peek inside the list.
  templateToken endTok{templateToken::End};
  endTok.SrcRange = endRange;
  keepToken(parts, std::move(endTok));
  parts.SrcRange = RangeBetween(startRange, endRange);
  return {std::move(parts), std::move(diags)};
}

// Stage 2a: removes the common indentation of the lines of a flush heredoc.
void flushHeredocTemplateParts(templateParts& parts) {
  // Has to run before the literals are joined, as it relies on literal tokens that end at line
  // breaks. Indentation is counted in grapheme clusters, so a tab weighs as much as a space. Lines
  // indented by 4, 6 and 4 have the minimum 4 and keep 0, 2 and 0.
  std::optional<size_t> minIndent;
  std::vector<size_t> adjust;
  for (size_t i = 0; i < parts.Tokens.size(); i++) {
    const templateToken& t = parts.Tokens[i];
    if (t.kind == templateToken::End) break;
    // A token starts a line if it is the first or follows a literal ending in a newline. The empty
    // check must come before back(), since strip markers can leave an empty literal.
    const bool lineStart =
        i == 0 || (parts.Tokens[i - 1].kind == templateToken::Literal && !parts.Tokens[i - 1].Val.empty() &&
                   parts.Tokens[i - 1].Val.back() == '\n');
    if (!lineStart) continue;
    size_t indent = 0;
    if (t.kind == templateToken::Literal) {
      // Blank lines neither lower the minimum nor get cut. Spaces without a newline, as in front
      // of an indented "${x}", do count.
      if (!t.Val.empty() && t.Val.back() == '\n' && TrimWhiteSpace(t.Val).empty()) continue;  // blank line
      for (size_t k = 0; k < t.Val.size() && ClusterIsWhiteSpace(t.Val, k); k = NextGraphemeEnd(t.Val, k)) indent++;
      adjust.push_back(i);
    }
    // A sequence at the very start of a line comes here with indent 0, so the minimum is 0 and no
    // line is shifted.
    if (!minIndent || indent < *minIndent) minIndent = indent;
  }
  if (!minIndent || *minIndent == 0) return;
  for (size_t i : adjust) {
    templateToken& t = parts.Tokens[i];
    // Clusters and bytes are counted apart because a whitespace character may take several bytes:
    // below, Column moves by the clusters and Byte by the bytes.
    size_t bytes = 0;
    for (size_t n = 0; n < *minIndent && bytes < t.Val.size(); n++) bytes = NextGraphemeEnd(t.Val, bytes);
    t.Val.erase(0, bytes);
    zeft::Range r = t.SrcRange;
    r.Start.Column += static_cast<int64_t>(*minIndent);
    r.Start.Byte += static_cast<int64_t>(bytes);
    t.SrcRange = r;
  }
}

// Stage 2b: joins adjacent literals, in one pass: each run of literals is
// gathered into its first token and the tokens are compacted as they go.
void meldConsecutiveStringLiterals(templateParts& parts) {
  // Tokens before index out are final, and the one at out may still gain text. The list a, b,
  // Interp, End becomes ab, Interp, End: b joins index 0, then Interp moves to 1 and End to 2.
  auto& toks = parts.Tokens;
  if (toks.size() < 2) return;
  size_t out = 0;
  for (size_t i = 1; i < toks.size(); i++) {
    if (toks[i].kind == templateToken::Literal && toks[out].kind == templateToken::Literal) {
      toks[out].Val += toks[i].Val;
      toks[out].SrcRange = zeft::Range{toks[out].SrcRange.Filename, toks[out].SrcRange.Start(), toks[i].SrcRange.End()};
      continue;
    }
    out++;
    // Skipping the case out == i avoids moving a token onto itself, which could lose its contents.
    if (out != i) toks[out] = std::move(toks[i]);
  }
  toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(out + 1), toks.end());
}

// Stage 3: builds the nesting of directives.
class templateParser {
 public:
  // Tokens is bound by reference, so parts has to outlive the parser; parseTemplateInner holds
  // both as locals, parts first.
  templateParser(const templateParts& parts, parser& p) : Tokens(parts.Tokens), SrcRange(parts.SrcRange), p_(p) {}

  // Ends because parseExpr consumes at least one token per call. A stray end marker becomes an
  // error and a placeholder, and the loop goes on after it.
  std::pair<std::vector<ExpressionPtr>, Diagnostics> parseRoot() {
    std::vector<ExpressionPtr> exprs;
    Diagnostics diags;
    while (Peek().kind != templateToken::End) {
      auto [e, d] = parseExpr();
      exprs.push_back(e);
      diags.Extend(d);
    }
    return {std::move(exprs), std::move(diags)};
  }

 private:
  const templateToken& Peek() const { return Tokens[pos_]; }
  const templateToken& Read() {
    const templateToken& t = Tokens[pos_];
    if (t.kind != templateToken::End) pos_++;
    return t;
  }

  // Must not be called at End. parseIf and parseFor take their own end markers before calling it,
  // so an EndCtrl seen here has no open directive to belong to.
  std::pair<ExpressionPtr, Diagnostics> parseExpr() {
    const templateToken& next = Peek();
    Diagnostics diags;
    switch (next.kind) {
      case templateToken::Literal: {
        const templateToken& t = Read();
        return {NewNode<LiteralValueExpr>(p_.stringLiteral(t.Val), t.SrcRange), diags};
      }
      case templateToken::Interp:
        return {Read().Expr, diags};
      case templateToken::If:
      case templateToken::For:
        // Checked before recursing, so the recursion stays bounded by kMaxNesting.
        if (depth_ >= parser::kMaxNesting) {
          // Too deeply nested to build: the rest of the template becomes one placeholder.
          const zeft::Range first = next.SrcRange;
          diags.Append(NewError("Template directives nested too deeply",
                                "This template has too many nested directives to be parsed.", first));
          while (Peek().kind != templateToken::End) Read();
          // The cursor is now at End, so the enclosing directives report their missing markers and
          // return one after another.
          return {errPlaceholderExpr(first), diags};
        }
        return next.kind == templateToken::If ? parseIf() : parseFor();
      case templateToken::EndCtrl: {
        const templateToken& t = Read();
        diags.Append(NewError(base::Sprintf("Unexpected %s directive", EndCtrlName(t.Type)),
                              "The control directives within this template are unbalanced.", t.SrcRange));
        return {errPlaceholderExpr(t.SrcRange), diags};
      }
      case templateToken::End:
        break;
    }
    Panic("unhandled template token type");
  }

  // exprs must not be empty. The range is taken from the first and last part before the vector is
  // moved into SetParts.
  ExpressionPtr Branch(std::vector<ExpressionPtr> exprs) {
    auto node = NewNode<TemplateExpr>();
    node->SrcRange = RangeBetween(exprs.front()->Range(), exprs.back()->Range());
    node->SetParts(std::move(exprs));
    return node;
  }

  // Collects parts into the open branch until the matching endif, recursing through parseExpr for
  // directives inside. On an error it drops the branches built so far and returns one placeholder,
  // but keeps their diagnostics.
  std::pair<ExpressionPtr, Diagnostics> parseIf() {
    const templateToken& ifTok = Read();
    if (ifTok.kind != templateToken::If) Panic("parseIf called with peeker not pointing at if token");
    depth_++;
    struct Leave {
      int& d;
      ~Leave() { d--; }
    } leave{depth_};
    std::vector<ExpressionPtr> ifExprs, elseExprs;
    bool inElse = false;
    Diagnostics diags;
    zeft::Range endifRange;
    for (;;) {
      const templateToken& next = Peek();
      if (next.kind == templateToken::End) {
        diags.Append(NewError(
            "Unexpected end of template",
            base::Sprintf("The if directive at %s is missing its corresponding endif directive.",
                          zeft::Range(ifTok.SrcRange).String()),
            next.SrcRange));
        return {errPlaceholderExpr(next.SrcRange), diags};
      }
      if (next.kind == templateToken::EndCtrl) {
        const templateToken& marker = Read();
        if (marker.Type == templateEndCtrlType::else_) {
          if (!inElse) {
            inElse = true;
            continue;
          }
          // The marker has been consumed, so the caller goes on behind it: after a doubled else,
          // the endif that follows is reported as unexpected too.
          diags.Append(NewError("Unexpected else directive",
                                base::Sprintf("Already in the else clause for the if started at %s.",
                                              zeft::Range(ifTok.SrcRange).String()),
                                marker.SrcRange));
          return {errPlaceholderExpr(marker.SrcRange), diags};
        }
        if (marker.Type == templateEndCtrlType::endif) {
          endifRange = marker.SrcRange;
          break;
        }
        diags.Append(NewError(base::Sprintf("Unexpected %s directive", "endfor"),
                              base::Sprintf("Expecting an endif directive for the if started at %s.",
                                            zeft::Range(ifTok.SrcRange).String()),
                              marker.SrcRange));
        return {errPlaceholderExpr(marker.SrcRange), diags};
      }
      auto [e, d] = parseExpr();
      (inElse ? elseExprs : ifExprs).push_back(e);
      diags.Extend(d);
    }
    // The matching endif has been found. A branch without parts gets an empty string, so an if
    // without else yields "" when the condition is false.
    if (ifExprs.empty()) ifExprs.push_back(EmptyStringAt(ifTok.SrcRange, ifTok.SrcRange.End()));
    if (elseExprs.empty()) elseExprs.push_back(EmptyStringAt(endifRange, endifRange.Start));
    auto node = NewNode<ConditionalExpr>();
    node->Condition = ifTok.Expr;
    node->TrueResult = Branch(std::move(ifExprs));
    node->FalseResult = Branch(std::move(elseExprs));
    node->SrcRange = RangeBetween(ifTok.SrcRange, endifRange);
    return {std::move(node), std::move(diags)};
  }

  // Like parseIf with a single body, but the finished loop is wrapped: a ForExpr without a key
  // expression builds a tuple, which the TemplateJoinExpr takes as its Tuple.
  std::pair<ExpressionPtr, Diagnostics> parseFor() {
    const templateToken& forTok = Read();
    if (forTok.kind != templateToken::For) Panic("parseFor called with peeker not pointing at for token");
    depth_++;
    struct Leave {
      int& d;
      ~Leave() { d--; }
    } leave{depth_};
    std::vector<ExpressionPtr> body;
    Diagnostics diags;
    zeft::Range endforRange;
    for (;;) {
      const templateToken& next = Peek();
      if (next.kind == templateToken::End) {
        diags.Append(NewError(
            "Unexpected end of template",
            base::Sprintf("The for directive at %s is missing its corresponding endfor directive.",
                          zeft::Range(forTok.SrcRange).String()),
            next.SrcRange));
        return {errPlaceholderExpr(next.SrcRange), diags};
      }
      if (next.kind == templateToken::EndCtrl) {
        const templateToken& marker = Read();
        if (marker.Type == templateEndCtrlType::else_) {
          diags.Append(NewError("Unexpected else directive", "An else clause is not expected for a for directive.",
                                marker.SrcRange));
          return {errPlaceholderExpr(marker.SrcRange), diags};
        }
        if (marker.Type == templateEndCtrlType::endif) {
          diags.Append(NewError(base::Sprintf("Unexpected %s directive", "endif"),
                                base::Sprintf("Expecting an endfor directive corresponding to the for directive at %s.",
                                              zeft::Range(forTok.SrcRange).String()),
                                marker.SrcRange));
          return {errPlaceholderExpr(marker.SrcRange), diags};
        }
        endforRange = marker.SrcRange;
        break;
      }
      auto [e, d] = parseExpr();
      body.push_back(e);
      diags.Extend(d);
    }
    if (body.empty()) body.push_back(EmptyStringAt(forTok.SrcRange, forTok.SrcRange.End()));
    auto loop = NewNode<ForExpr>();
    if (forTok.Names) {
      loop->KeyVar = forTok.Names->Key;
      loop->ValVar = forTok.Names->Val;
    }
    loop->CollExpr = forTok.Expr;
    loop->ValExpr = Branch(std::move(body));
    loop->SrcRange = RangeBetween(forTok.SrcRange, endforRange);
    loop->OpenRange = forTok.SrcRange;
    loop->CloseRange = endforRange;
    auto join = NewNode<TemplateJoinExpr>();
    join->Tuple = loop;
    return {std::move(join), std::move(diags)};
  }

  const std::deque<templateToken>& Tokens;
  zeft::Range SrcRange;
  size_t pos_ = 0;
  int depth_ = 0;
  parser& p_;
};

}  // namespace

// Looks the text up before creating a value, so equal short literals share one. Once the table is
// full, known texts are still found and new ones get a value of their own.
value::Value parser::stringLiteral(const std::string& text) {
  // Short texts only, and a bounded table: what is shared is most of the
  // literals of a typical file, and the table never outgrows a small size.
  constexpr size_t kMaxShared = 64;
  constexpr size_t kMaxEntries = 4096;
  if (text.size() > kMaxShared) return value::StringVal(text);
  if (auto it = strings_.find(text); it != strings_.end()) return it->second;
  value::Value v = value::StringVal(text);
  if (strings_.size() < kMaxEntries) strings_.emplace(text, v);
  return v;
}

// Runs the stages in order: removing indentation needs the tokens line by line and so comes before
// joining, and the size checks below need the joined list.
parser::templateInner parser::parseTemplateInner(TokenType end, bool flushHeredoc) {
  auto [parts, diags] = parseTemplateParts(*this, end);
  if (flushHeredoc) flushHeredocTemplateParts(parts);
  meldConsecutiveStringLiterals(parts);
  templateInner out;
  out.rng = parts.SrcRange;
  if (parts.Tokens.size() == 2 && parts.Tokens[0].kind == templateToken::Literal) {
    // Plain text: kept in the template node itself.
    out.literal = stringLiteral(parts.Tokens[0].Val);
    // exprs stays empty on this path, which makeTemplate takes as the sign for plain text.
    out.literalRange = parts.Tokens[0].SrcRange;
    out.diags = std::move(diags);
    return out;
  }
  // One interpolation and End, nothing else: "${a} " has a further literal and is not passed
  // through.
  out.passthru = parts.Tokens.size() == 2 && parts.Tokens[0].kind == templateToken::Interp;
  templateParser tp(parts, *this);
  auto [exprs, more] = tp.parseRoot();
  diags.Extend(more);
  out.exprs = std::move(exprs);
  out.diags = std::move(diags);
  return out;
}

ExpressionPtr parser::makeTemplate(templateInner& inner, const zeft::Range& whole) {
  if (inner.passthru) {
    if (inner.exprs.size() != 1) Panic("passthru set with len(exprs) != 1");
    auto node = NewNode<TemplateWrapExpr>();
    node->Wrapped = inner.exprs[0];
    node->SrcRange = whole;
    return node;
  }
  auto node = NewNode<TemplateExpr>();
  // Must be set before the literal, since the StartRange compared below is derived from it.
  node->SrcRange = whole;
  if (inner.exprs.empty()) {
    // A quoted string's text lies one character inside its quotes, which
    // the node's own range tells; other texts keep their positions.
    node->SetQuotedLiteral(inner.literal);
    if (!(node->StartRange() == inner.literalRange)) node->SetLiteral(std::move(inner.literal), inner.literalRange);
  } else {
    node->SetParts(std::move(inner.exprs));
  }
  return node;
}

std::pair<ExpressionPtr, Diagnostics> parser::parseTemplate(TokenType end, bool flushHeredoc) {
  templateInner inner = parseTemplateInner(end, flushHeredoc);
  ExpressionPtr node = makeTemplate(inner, inner.rng);
  return {std::move(node), std::move(inner.diags)};
}

std::pair<ExpressionPtr, Diagnostics> parser::parseTemplateTerm() {
  const Token open = Read();
  const TokenType close = oppositeBracket(open.Type);
  // "<<-" asks for the common indentation to be removed; "<<" keeps the lines as written.
  const bool flush = open.Type == TokenOHeredoc && open.Bytes.size() >= 3 && open.Bytes.substr(0, 3) == "<<-";
  templateInner inner = parseTemplateInner(close, flush);
  // PrevRange is the closing marker just consumed, so this line must follow parseTemplateInner.
  // Unlike inner.rng, whole includes the opener.
  const zeft::Range whole = RangeBetween(open.Range, PrevRange());
  ExpressionPtr node = makeTemplate(inner, whole);
  return {std::move(node), std::move(inner.diags)};
}

std::pair<ExpressionPtr, Diagnostics> ParseTemplate(std::string_view src, const zeft::FileName& filename, Pos start) {
  // Checked before lexing, because ranges are stored in a compact form that cannot hold every size
  // and start position.
  if (!zeft::CompactRange::Fits(src.size(), start)) {
    const zeft::Range at{filename, start, start};
    Diagnostics diags;
    diags.Append(textTooLarge(at));
    return {errPlaceholderExpr(at), std::move(diags)};
  }
  auto [tokens, diags] = LexTemplate(src, filename, start);
  parser p(std::move(tokens));
  auto [expr, parseDiags] = p.parseTemplate(TokenEOF, false);
  diags.Extend(parseDiags);
  p.Peeker().AssertEmptyIncludeNewlinesStack();
  return {std::move(expr), std::move(diags)};
}

}  // namespace zeft::zeftsyntax
