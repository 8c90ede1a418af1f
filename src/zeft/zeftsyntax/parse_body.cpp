// Parsing bodies: attributes, blocks and single-line blocks, with recovery.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/fmt.h"
#include "zeft/zeftsyntax/body.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"
#include "zeft/zeftsyntax/scanner.h"

namespace zeft::zeftsyntax {

namespace {

// Shared by the multi-line path in ParseBody and the single-line path in finishParsingBodyBlock,
// so an unclosed block reads the same in both forms.
const char* const kUnclosedBlock =
    "There is no closing brace for this block before the end of the file. This may be caused by incorrect brace "
    "nesting elsewhere in this file.";
// Used where no name was found at all. The longer text below is for a name that was read but is
// followed by nothing that makes it an argument or a block.
const char* const kDefinitionRequired = "An argument or block definition is required here.";
const char* const kDefinitionRequiredEquals =
    "An argument or block definition is required here. To set an argument, use the equals sign \"=\" to introduce "
    "the argument value.";

// Gives a failed block a real, empty body, so a Block returned by finishParsingBodyBlock has a
// non-null Body even after errors. Both ranges are stored as given; end is not narrowed to a point
// as ParseBody does.
std::shared_ptr<Body> PlaceholderBody(const zeft::Range& src, const zeft::Range& end) {
  auto body = NewNode<Body>();
  body->SrcRange = src;
  body->SetEndRange(end);
  return body;
}

}  // namespace

// Parses items until a token of type end, which it consumes. The caller must already have read the
// opening token, because PrevRange supplies the body's start. Nested blocks come back here through
// ParseBodyItem and finishParsingBodyBlock, so one parser and its attrStack_ serve all open bodies
// at once. A body is returned even when there are errors.
std::pair<std::shared_ptr<Body>, Diagnostics> parser::ParseBody(TokenType end) {
  Diagnostics diags;
  const zeft::Range start = PrevRange();
  zeft::Range endRange;
  auto body = NewNode<Body>();

  // The guard is a named local so that it lives until ParseBody returns, and so spans the nested
  // bodies that the loop below parses.
  nestingGuard guard(*this);
  if (guard.tooDeep()) {
    diags.Append(NewError("Blocks nested too deeply", "This block has too many nested blocks to be parsed.", start));
    const Token stop = recover(end);
    endRange = stop.Range;
    body->SrcRange = RangeBetween(start, endRange);
    // The end range is empty: it starts and stops just past the last token of the body.
    body->SetEndRange(zeft::Range{endRange.Filename, endRange.End, endRange.End});
    return {std::move(body), std::move(diags)};
  }
  // This body's attributes gather on attrStack_ above base, in the order
  // written, and are stored sorted by name when the body ends.
  const size_t base = attrStack_.size();
  // Empty means that no index has been built yet; pendingAttribute fills it on demand. The keys
  // are views of the attributes' own Name strings. These stay put when attrStack_ grows, since
  // only the pointers move, but a Name must not change while the body is being parsed.
  std::unordered_map<std::string_view, size_t> byName;

  for (;;) {
    const TokenType nextType = PeekType();
    if (nextType == end) {
      // The range is taken before Skip, while the end token is still the next one.
      endRange = NextRange();
      Skip();
      break;
    }
    if (nextType == TokenNewline) {
      Skip();
      continue;
    }
    if (nextType == TokenIdent) {
      auto [item, itemDiags] = ParseBodyItem();
      diags.Extend(itemDiags);
      // An item with neither pointer set has already been reported, and the loop goes on with what
      // follows it. Blocks are kept in written order and may repeat; only attributes are checked
      // for duplicates.
      if (item.block) {
        body->Blocks->items.push_back(item.block);
      } else if (item.attribute) {
        // The first definition wins. For a = 1 followed by a = 2, the second is reported at its
        // own name and dropped, although any diagnostics from its expression were already added
        // above.
        if (const Attribute* prev = pendingAttribute(base, byName, item.attribute->Name)) {
          diags.Append(NewError("Attribute redefined",
                                base::Sprintf("The argument %q was already set at %s. Each argument may be set only "
                                              "once.",
                                              item.attribute->Name, prev->NameRange().String()),
                                item.attribute->NameRange()));
        } else {
          attrStack_.push_back(std::move(item.attribute));
          // Once the index exists, each new attribute must be entered too, or a later duplicate of
          // it would be missed. The stored position is absolute in attrStack_, not relative to
          // base.
          if (!byName.empty()) byName.emplace(attrStack_.back()->Name, attrStack_.size() - 1);
        }
      }
      continue;
    }

    const Token bad = Read();
    // While the parser is recovering, an earlier error has already been reported, so this
    // follow-on one is left out.
    if (!recovery()) {
      if (bad.Type == TokenOQuote) {
        diags.Append(NewError("Invalid argument name", "Argument names must not be quoted.", bad.Range));
      } else if (bad.Type == TokenEOF && end == TokenCBrace) {
        // End of file is reported at start, the opening token, which helps more than the end of
        // the text. The root body passes TokenEOF as end and leaves the loop above on that token.
        // A stray closing brace at top level therefore falls to the last branch.
        diags.Append(NewError("Unclosed configuration block", kUnclosedBlock, start));
      } else if (bad.Type == TokenEOF && end != TokenEOF) {
        diags.Append(NewError("Unclosed configuration body",
                              "Found end of file before the end of this configuration body.", start));
      } else {
        diags.Append(NewError("Argument or block definition required", kDefinitionRequired, bad.Range));
      }
    }
    // Taken before recover moves on, so the body's range stops at the offending token and does not
    // cover the skipped text.
    endRange = PrevRange();
    recover(end);
    break;
  }

  // The body's attributes leave the stack, stored at their exact number.
  std::vector<AttributePtr> attrs(std::make_move_iterator(attrStack_.begin() + static_cast<std::ptrdiff_t>(base)),
                                  std::make_move_iterator(attrStack_.end()));
  // Drops the moved-from pointers and gives the stack back to the enclosing body. If the outer
  // body holds 3 attributes, a nested one has base 3; after adding 2 it takes positions 3 and 4
  // and shrinks the stack to 3 again.
  attrStack_.resize(base);
  body->Attributes->items.assign(std::move(attrs));
  body->SrcRange = RangeBetween(start, endRange);
  body->SetEndRange(zeft::Range{endRange.Filename, endRange.End, endRange.End});
  return {std::move(body), std::move(diags)};
}

// Finds an attribute of the current body by name, or returns null. Only entries from base upward
// count, so a nested block may reuse a name from its parent. The pointer is borrowed from
// attrStack_ and owns nothing.
const Attribute* parser::pendingAttribute(size_t base, std::unordered_map<std::string_view, size_t>& byName,
                                          const std::string& name) {
  // A few attributes are searched in place; a body of many gets an index.
  constexpr size_t kScanned = 16;
  const size_t n = attrStack_.size() - base;
  // With 16 or fewer pending attributes the scan is used. The lookup made with 17 pending builds
  // the index from all 17, and from then on ParseBody keeps it current.
  if (byName.empty() && n <= kScanned) {
    for (size_t i = base; i < attrStack_.size(); i++) {
      if (attrStack_[i]->Name == name) return attrStack_[i].get();
    }
    return nullptr;
  }
  if (byName.empty()) {
    for (size_t i = base; i < attrStack_.size(); i++) byName.emplace(attrStack_[i]->Name, i);
  }
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : attrStack_[it->second].get();
}

// Reads one name, then decides by the token after it: x = 1 is an attribute, while x { and x "y" {
// are blocks. At most one pointer of the result is set, and none on failure.
std::pair<BodyItem, Diagnostics> parser::ParseBodyItem() {
  Diagnostics diags;
  const Token ident = Read();
  if (ident.Type != TokenIdent) {
    recoverAfterBodyItem();
    diags.Append(NewError("Argument or block definition required", kDefinitionRequired, ident.Range));
    return {BodyItem{}, diags};
  }
  // The deciding token is only peeked, because the finishing methods need it: one reads the equals
  // sign itself, the other takes a quote or name as the first label.
  switch (PeekType()) {
    case TokenEqual: {
      auto [attr, d] = finishParsingBodyAttribute(ident, false);
      return {BodyItem{attr, nullptr}, d};
    }
    case TokenOQuote:
    case TokenOBrace:
    case TokenIdent: {
      auto [block, d] = finishParsingBodyBlock(ident);
      return {BodyItem{nullptr, block}, d};
    }
    default:
      recoverAfterBodyItem();
      diags.Append(NewError("Argument or block definition required", kDefinitionRequiredEquals, ident.Range));
      return {BodyItem{}, diags};
  }
}

// Expects the equals sign to be next and aborts otherwise, so callers must peek first. With
// singleLine the token after the expression is left for finishParsingBodyBlock to judge; otherwise
// the ending newline is consumed here. An attribute is returned even when its expression had
// errors.
std::pair<std::shared_ptr<Attribute>, Diagnostics> parser::finishParsingBodyAttribute(const Token& name,
                                                                                     bool singleLine) {
  const Token eq = Read();
  if (eq.Type != TokenEqual) {
    std::fputs("panic: finishParsingBodyAttribute called with next not equals\n", stderr);
    std::abort();
  }
  resetChain();
  auto [expr, diags] = ParseExpression();
  zeft::Range endRange;
  if (recovery() && diags.HasErrors()) {
    // The end is saved before recovery in both branches, so that SrcRange covers the argument and
    // not the tokens skipped after it.
    endRange = PrevRange();
    recoverAfterBodyItem();
  } else {
    endRange = PrevRange();
    if (!singleLine) {
      const TokenType nextType = PeekType();
      if (nextType == TokenNewline || nextType == TokenEOF) {
        Skip();
      } else {
        const Token next = Peek();
        if (!recovery()) {
          if (next.Type == TokenComma) {
            diags.Append(NewError("Unexpected comma after argument",
                                  "Argument definitions must be separated by newlines, not commas. An argument "
                                  "definition must end with a newline.",
                                  next.Range, RangeBetween(name.Range, next.Range)));
          } else {
            diags.Append(NewError("Missing newline after argument", "An argument definition must end with a newline.",
                                  next.Range, RangeBetween(name.Range, next.Range)));
          }
        }
        recoverAfterBodyItem();
      }
    }
  }
  auto attr = NewNode<Attribute>();
  // Name gets its own copy of the text, as the attribute outlives the parser and its tokens.
  attr->Name = std::string(name.Bytes);
  attr->Expr = expr;
  attr->SrcRange = RangeBetween(name.Range, endRange);
  attr->SetNameRange(name.Range);
  attr->SetEqualsRange(eq.Range);
  return {std::move(attr), std::move(diags)};
}

// Reads labels up to the opening brace, then the body in one of two forms, then the newline that
// must follow. The type name has already been read by the caller. The returned block is never
// null, and on errors it carries a placeholder body where none could be built.
std::pair<std::shared_ptr<Block>, Diagnostics> parser::finishParsingBodyBlock(const Token& type) {
  Diagnostics diags;
  auto block = NewNode<Block>();
  block->Type = std::string(type.Bytes);
  block->TypeRange = type.Range;

  Token open;
  // Quoted and bare labels mix freely: x "y" z { gives type x with labels y and z. Labels and
  // LabelRanges grow together, so an index into one fits the other.
  for (bool labels = true; labels;) {
    const Token tok = Peek();
    switch (tok.Type) {
      case TokenOBrace:
        open = Read();
        labels = false;
        break;
      case TokenOQuote: {
        auto [text, rng, labelDiags] = parseQuotedStringLiteral();
        block->Labels.push_back(text);
        block->LabelRanges.push_back(rng);
        diags.Extend(labelDiags);
        break;
      }
      case TokenIdent: {
        const Token label = Read();
        block->Labels.push_back(std::string(label.Bytes));
        block->LabelRanges.push_back(label.Range);
        break;
      }
      default: {
        const zeft::Range ctx = RangeBetween(type.Range, tok.Range);
        if (tok.Type == TokenEqual) {
          diags.Append(NewError("Invalid block definition",
                                "The equals sign \"=\" indicates an argument definition, and must not be used when "
                                "defining a block.",
                                tok.Range, ctx));
        } else if (tok.Type == TokenNewline) {
          diags.Append(NewError("Invalid block definition",
                                "A block definition must have block content delimited by \"{\" and \"}\", starting "
                                "on the same line as the block header.",
                                tok.Range, ctx));
        } else if (!recovery()) {
          diags.Append(NewError("Invalid block definition",
                                "Either a quoted string block label or an opening brace (\"{\") is expected here.",
                                tok.Range, ctx));
        }
        recoverAfterBodyItem();
        // With no brace found, the type name's range stands in for the body and both braces.
        block->Body = PlaceholderBody(type.Range, type.Range);
        block->SetBraceRanges(type.Range, type.Range);
        return {std::move(block), std::move(diags)};
      }
    }
  }

  std::shared_ptr<Body> body;
  Diagnostics bodyDiags;
  const TokenType next = PeekType();
  // The token after the brace chooses the form. An empty block {} and an early end of file also go
  // to ParseBody, which handles the closing brace and reports the unclosed block. Anything else
  // must be a single argument on this line.
  if (next == TokenNewline || next == TokenEOF || next == TokenCBrace) {
    std::tie(body, bodyDiags) = ParseBody(TokenCBrace);
  } else {
    std::tie(body, bodyDiags) = parseSingleAttrBody(TokenCBrace);
    // parseSingleAttrBody leaves the closing brace unread, whereas ParseBody consumes its own, so
    // only this branch has to deal with it.
    const Token after = Peek();
    switch (after.Type) {
      case TokenCBrace:
        Skip();
        break;
      case TokenComma:
        diags.Append(NewError("Invalid single-argument block definition",
                              "Single-line block syntax can include only one argument definition. To define multiple "
                              "arguments, use the multi-line block syntax with one argument definition per line.",
                              after.Range));
        recover(TokenCBrace);
        break;
      case TokenNewline:
        diags.Append(NewError("Invalid single-argument block definition",
                              "An argument definition on the same line as its containing block creates a single-line "
                              "block definition, which must also be closed on the same line. Place the block's "
                              "closing brace immediately after the argument definition.",
                              after.Range));
        recover(TokenCBrace);
        break;
      default:
        if (!recovery()) {
          if (after.Type == TokenEOF) {
            diags.Append(NewError("Unclosed configuration block", kUnclosedBlock, open.Range,
                                  RangeBetween(type.Range, open.Range)));
          } else {
            diags.Append(NewError("Invalid single-argument block definition",
                                  "A single-line block definition must end with a closing brace immediately after "
                                  "its single argument definition.",
                                  after.Range));
          }
        }
        recover(TokenCBrace);
        break;
    }
  }
  diags.Extend(bodyDiags);

  // In well-formed input both forms have just consumed the closing brace, so the previous token is
  // that brace. This must be read before the newline below is skipped.
  const zeft::Range close = PrevRange();
  const TokenType afterType = PeekType();
  if (afterType == TokenNewline || afterType == TokenEOF) {
    Skip();
  } else {
    const Token after = Peek();
    if (!recovery()) {
      diags.Append(NewError("Missing newline after block definition", "A block definition must end with a newline.",
                            after.Range, RangeBetween(type.Range, after.Range)));
    }
    recoverAfterBodyItem();
  }

  // The body is null only when parseSingleAttrBody failed. The placeholder then spans from the
  // opening brace to the last token consumed.
  if (!body) body = PlaceholderBody(RangeBetween(open.Range, close), close);
  block->Body = body;
  block->SetBraceRanges(open.Range, close);
  return {std::move(block), std::move(diags)};
}

// Parses the content of a block such as x { y = 1 }. It returns a null body if the content is not
// an argument, and the caller then substitutes a placeholder.
std::pair<std::shared_ptr<Body>, Diagnostics> parser::parseSingleAttrBody(TokenType) {
  Diagnostics diags;
  const Token name = Read();
  if (name.Type != TokenIdent) {
    recoverAfterBodyItem();
    diags.Append(NewError("Argument or block definition required", kDefinitionRequired, name.Range));
    return {nullptr, std::move(diags)};
  }
  const Token next = Peek();
  switch (next.Type) {
    case TokenEqual: {
      // Passing true keeps a following newline unread, so the caller can report a block that is
      // not closed on its line.
      auto [attr, attrDiags] = finishParsingBodyAttribute(name, true);
      auto body = NewNode<Body>();
      body->Attributes->items.insert(attr);
      // The range here is that of the argument alone, without the braces, unlike the bodies
      // ParseBody makes.
      body->SrcRange = attr->SrcRange;
      body->SetEndRange(zeft::Range{attr->SrcRange.Filename, attr->SrcRange.End(), attr->SrcRange.End()});
      return {body, attrDiags};
    }
    case TokenIdent:
    case TokenOBrace:
    case TokenOQuote:
      recoverAfterBodyItem();
      diags.Append(NewError("Argument definition required",
                            base::Sprintf("A single-line block definition can contain only a single argument. If you "
                                          "meant to define argument %q, use an equals sign to assign it a value. To "
                                          "define a nested block, place it on a line of its own within its parent "
                                          "block.",
                                          name.Bytes),
                            RangeBetween(name.Range, next.Range)));
      return {nullptr, std::move(diags)};
    default:
      recoverAfterBodyItem();
      diags.Append(NewError("Argument or block definition required", kDefinitionRequiredEquals, name.Range));
      return {nullptr, std::move(diags)};
  }
}

// The limit printed is INT32_MAX / 2, which is 1073741823 bytes.
DiagnosticPtr textTooLarge(const zeft::Range& at) {
  return NewError("Configuration too large",
                  base::Sprintf("A configuration text must be shorter than %d bytes and its positions must fit in 32 "
                                "bits.",
                                INT32_MAX / 2),
                  at);
}

namespace {

// Scans the text, parses it as one body ending at end of file, and wraps the tree in a File.
// Errors are returned as diagnostics beside a File whose Body, Bytes and Nav are set on each path,
// so callers need not check them for null.
std::pair<zeft::FilePtr, Diagnostics> parseConfig(std::string_view src, const zeft::FileName& filename, Pos start,
                                                  bool keepText) {
  // Tokens are packed while the tree is built; only a text too long for
  // that is scanned into full tokens.
  Diagnostics diags;
  // The tree keeps positions in 32 bits: a text whose positions would not
  // fit is refused.
  if (!zeft::CompactRange::Fits(src.size(), start)) {
    const zeft::Range at{filename, start, start};
    auto body = NewNode<Body>();
    body->SrcRange = at;
    body->SetEndRange(at);
    auto file = std::make_shared<zeft::File>();
    file->Body = body;
    file->Bytes = std::make_shared<const std::string>();
    auto nav = std::make_shared<navigation>();
    nav->root = body;
    file->Nav = nav;
    diags.Append(textTooLarge(at));
    return {std::move(file), std::move(diags)};
  }
  // Held in an optional because either branch may construct it, and because it must be destroyed
  // before the function ends.
  std::optional<parser> p;
  if (src.size() < PackedTokens::kMaxBytes) {
    PackedTokens tokens = scanPackedTokens(src, filename, start, scanModeNormal);
    // The tokens are checked before they are moved into the parser. Scanning diagnostics therefore
    // come ahead of the parse diagnostics added later.
    diags = checkInvalidTokens(tokens);
    p.emplace(std::move(tokens));
  } else {
    auto [tokens, lexDiags] = LexConfig(src, filename, start);
    diags = std::move(lexDiags);
    p.emplace(std::move(tokens));
  }
  auto [body, parseDiags] = p->ParseBody(TokenEOF);
  diags.Extend(parseDiags);
  p->Peeker().AssertEmptyIncludeNewlinesStack();
  // The tokens go before the file keeps its copy of the text.
  p.reset();
  auto file = std::make_shared<zeft::File>();
  file->Body = body;
  // Without keepText, Bytes points to an empty string and is not null.
  file->Bytes = keepText ? std::make_shared<const std::string>(src) : std::make_shared<const std::string>();
  auto nav = std::make_shared<navigation>();
  nav->root = body;
  file->Nav = nav;
  return {std::move(file), std::move(diags)};
}

}  // namespace

// The File holds its own copy of src in Bytes.
std::pair<zeft::FilePtr, Diagnostics> ParseConfig(std::string_view src, const zeft::FileName& filename, Pos start) {
  return parseConfig(src, filename, start, true);
}

// Builds the same tree and diagnostics as ParseConfig but leaves Bytes empty, which saves a copy
// of the text for callers that do not read it back from the File.
std::pair<zeft::FilePtr, Diagnostics> ParseConfigTreeOnly(std::string_view src, const zeft::FileName& filename,
                                                          Pos start) {
  return parseConfig(src, filename, start, false);
}

}  // namespace zeft::zeftsyntax
