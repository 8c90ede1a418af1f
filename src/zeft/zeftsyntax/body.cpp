/*
 * Turns a parsed body into the content a schema asks for, and finds blocks, attributes and
 * expressions by source position. The schema calls all go through schemaContent, which picks out
 * matching items and reports missing arguments and wrong label counts. On top of it, contentOf
 * reports whatever the schema did not name, while partialContent returns a second body that hides
 * what was claimed. That second body shares the same attributes and blocks and differs only in its
 * hidden set, so successive partial reads never copy or alter the tree. Attributes also pack their
 * name and equals ranges as small offsets, falling back to full positions when these do not fit.
 */
#include "zeft/zeftsyntax/body.h"

#include <algorithm>
#include <stdexcept>

#include "base/fmt.h"
#include "base/strings.h"
#include "zeft/value/unicode.h"

namespace zeft::zeftsyntax {
namespace {

zeft::Range UnknownRange() { return zeft::Range{"<unknown>", Pos{}, Pos{}}; }

// From the block's type through its opening brace, so wider than DefRange, which stops at the last
// label.
zeft::Range HeaderRange(const Block& b) { return RangeBetween(b.TypeRange, b.OpenBraceRange()); }

}  // namespace

// Binary search, which relies on sorted_ being ordered by Name. lower_bound gives the first name
// not less than the wanted one, so an absent name lands on its successor or the end; the equality
// check tells these apart from a hit.
AttributeMap::const_iterator AttributeMap::find(std::string_view name) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [](const AttributePtr& a, std::string_view n) { return a->Name < n; });
  if (it == sorted_.end() || (*it)->Name != name) return end();
  // The iterator is built from the element's address inside sorted_, so a later insert or assign
  // can leave it dangling.
  return const_iterator(&*it);
}

const AttributePtr& AttributeMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no attribute " + std::string(name));
  return it->second;
}

// Keeps the order that find needs. An attribute of the same name is replaced in place, so
// inserting never creates a duplicate.
void AttributeMap::insert(AttributePtr attr) {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), attr->Name,
                             [](const AttributePtr& a, const std::string& n) { return a->Name < n; });
  if (it != sorted_.end() && (*it)->Name == attr->Name) {
    *it = std::move(attr);
  } else {
    sorted_.insert(it, std::move(attr));
  }
}

// Bulk form of insert: one sort instead of a shift per element. Equal names are not merged here,
// so the caller has to pass distinct ones for find to have a single answer.
void AttributeMap::assign(std::vector<AttributePtr> attrs) {
  std::sort(attrs.begin(), attrs.end(), [](const AttributePtr& a, const AttributePtr& b) { return a->Name < b->Name; });
  sorted_ = std::move(attrs);
}

// Covers just the first attribute in iteration order; it is not a span over all of them.
zeft::Range Attributes::Range() const {
  if (items.empty()) return UnknownRange();
  return items.begin()->second->SrcRange;
}

zeft::Range Blocks::Range() const {
  if (items.empty()) return UnknownRange();
  return items.front()->Range();
}

// Tries to express r as four offsets from the attribute's start: start column, start byte, end
// column, end byte. It fails if r leaves the attribute's first line, or if an offset is negative
// or reaches kNearLimit; offsets may then be partly filled and must not be used. With a base at
// column 3, byte 40, a range from column 8, byte 45 to column 9, byte 46 gives 5, 5, 6, 6.
bool Attribute::near(const zeft::Range& r, uint64_t offsets[4]) const {
  const zeft::Pos base = SrcRange.Start();
  if (r.Start.Line != base.Line || r.End.Line != base.Line) return false;
  const int64_t deltas[4] = {r.Start.Column - base.Column, r.Start.Byte - base.Byte, r.End.Column - base.Column,
                             r.End.Byte - base.Byte};
  for (int i = 0; i < 4; i++) {
    if (deltas[i] < 0 || deltas[i] >= kNearLimit) return false;
    offsets[i] = static_cast<uint64_t>(deltas[i]);
  }
  return true;
}

// The inverse of near. Offsets are added to the present SrcRange start, so moving that start after
// a range was packed would move the decoded range too.
zeft::Range Attribute::nearRange(uint64_t startColumn, uint64_t startByte, uint64_t endColumn,
                                 uint64_t endByte) const {
  const zeft::Pos base = SrcRange.Start();
  const auto at = [&](uint64_t column, uint64_t byte) {
    return zeft::Pos{base.Line, base.Column + static_cast<int64_t>(column), base.Byte + static_cast<int64_t>(byte)};
  };
  return zeft::Range{SrcRange.Filename, at(startColumn, startByte), at(endColumn, endByte)};
}

// Looks at far_ first, since far() clears the packed bits once it exists. A name range that was
// never set comes back as default positions in this attribute's file.
zeft::Range Attribute::NameRange() const {
  if (far_) return far_->name.In(SrcRange.Filename);
  if (!(near_ & kNameSet)) return RangePositions().In(SrcRange.Filename);
  // The start is not stored: SetNameRange packs a name only when it begins exactly where the
  // attribute does, so fields 0 and 1 hold the end column and end byte.
  return nearRange(0, 0, nearField(0), nearField(1));
}

zeft::Range Attribute::EqualsRange() const {
  if (far_) return far_->equals.In(SrcRange.Filename);
  if (!(near_ & kEqualsSet)) return RangePositions().In(SrcRange.Filename);
  return nearRange(nearField(2), nearField(3), nearField(4), nearField(5));
}

// Switches the attribute to full positions, for good: both setters skip packing once far_ is set.
Attribute::farRanges& Attribute::far() {
  if (!far_) {
    // Both getters run before far_ is assigned, so they still decode the packed fields and carry
    // the other range over. Clearing near_ earlier would lose it.
    far_ = std::make_unique<farRanges>(farRanges{NameRange(), EqualsRange()});
    near_ = 0;
  }
  return *far_;
}

void Attribute::SetNameRange(const zeft::Range& r) {
  uint64_t offsets[4];
  if (!far_ && near(r, offsets) && offsets[0] == 0 && offsets[1] == 0) {
    setNearField(0, offsets[2]);
    setNearField(1, offsets[3]);
    near_ |= kNameSet;
    return;
  }
  far().name = r;
}

// An equals sign may start anywhere on the first line, so all four offsets are kept, in fields 2
// to 5 after the name's two. The file name of r is not kept; EqualsRange takes it from SrcRange.
void Attribute::SetEqualsRange(const zeft::Range& r) {
  uint64_t offsets[4];
  if (!far_ && near(r, offsets)) {
    for (int i = 0; i < 4; i++) setNearField(2 + i, offsets[i]);
    near_ |= kEqualsSet;
    return;
  }
  far().equals = r;
}

zeft::AttributePtr Attribute::AsZEFTAttribute() const {
  auto a = std::make_shared<zeft::Attribute>();
  a->Name = Name;
  a->Expr = Expr;
  a->Range = SrcRange;
  a->NameRange = NameRange();
  return a;
}

// From the type to the end of the last label, or the type alone when there are no labels.
zeft::Range Block::DefRange() const {
  const zeft::CompactRange& last = LabelRanges.empty() ? TypeRange : LabelRanges.back();
  return zeft::Range{TypeRange.Filename, TypeRange.Start(), last.End()};
}

// The result shares this block's body rather than copying it; labels and ranges are copied.
zeft::BlockPtr Block::AsZEFTBlock() const {
  auto b = std::make_shared<zeft::Block>();
  b->Type = Type;
  b->Labels = Labels;
  b->Body = Body;
  b->DefRange = DefRange();
  b->TypeRange = TypeRange;
  b->LabelRanges.assign(LabelRanges.begin(), LabelRanges.end());
  return b;
}

// An empty range at the body's start, as a missing item has no place of its own.
zeft::Range Body::MissingItemRange() const { return zeft::Range{SrcRange.Filename, SrcRange.Start(), SrcRange.Start()}; }

// Collects what the schema names and appends errors to diags without stopping at the first. With
// deferred set, accepted blocks are recorded as indices into Blocks->items instead of being
// converted, and content->Blocks stays empty.
std::shared_ptr<zeft::BodyContent> Body::schemaContent(const zeft::BodySchema& schema, Diagnostics* diags,
                                                       std::vector<size_t>* deferred) const {
  auto content = std::make_shared<zeft::BodyContent>();
  for (const auto& as : schema.Attributes) {
    // An attribute is taken once; a schema naming it again finds it gone.
    auto it = Attributes->items.find(as.Name);
    // A hidden attribute counts as absent, so one claimed by an earlier partial read is reported
    // as missing if this schema requires it.
    if (it != Attributes->items.end() && !hiddenAttr(as.Name) &&
        !content->Attributes.count(as.Name)) {
      content->Attributes[as.Name] = it->second->AsZEFTAttribute();
    } else if (as.Required) {
      diags->Append(NewError("Missing required argument",
                             base::Sprintf("The argument %q is required, but no definition was found.", as.Name),
                             MissingItemRange()));
    }
  }

  for (size_t index = 0; index < Blocks->items.size(); ++index) {
    const auto& block = Blocks->items[index];
    if (hiddenBlock(block->Type)) continue;
    const zeft::BlockHeaderSchema* bs = nullptr;
    // The last schema entry of a type wins, as when they are looked up by type.
    for (const auto& b : schema.Blocks) {
      if (b.Type == block->Type) bs = &b;
    }
    if (!bs) continue;
    const auto& names = bs->LabelNames;
    const size_t n = names.size();
    const size_t m = block->Labels.size();
    // The label count must match exactly; a block that fails is reported and left out, and the
    // loop goes on. With n = 2 and m = 3 the error points at LabelRanges[2], the first surplus
    // label.
    if (m > n) {
      if (n == 0) {
        diags->Append(NewError(base::Sprintf("Extraneous label for %s", block->Type),
                               base::Sprintf("No labels are expected for %s blocks.", block->Type),
                               block->LabelRanges[0], HeaderRange(*block)));
      } else {
        diags->Append(NewError(base::Sprintf("Extraneous label for %s", block->Type),
                               base::Sprintf("Only %d labels (%s) are expected for %s blocks.",
                                             static_cast<int64_t>(n), base::Join(names, ", "), block->Type),
                               block->LabelRanges[n], HeaderRange(*block)));
      }
      continue;
    }
    if (m < n) {
      // names[m] is the first label not given: with two expected and one present, names[1]. There
      // is no label to point at, so the error sits on the opening brace.
      diags->Append(NewError(base::Sprintf("Missing %s for %s", names[m], block->Type),
                             base::Sprintf("All %s blocks must have %d labels (%s).", block->Type,
                                           static_cast<int64_t>(n), base::Join(names, ", ")),
                             block->OpenBraceRange(), HeaderRange(*block)));
      continue;
    }
    if (deferred) {
      deferred->push_back(index);
    } else {
      content->Blocks.push_back(block->AsZEFTBlock());
    }
  }
  content->MissingItemRange = MissingItemRange();
  return content;
}

// Attributes are hidden only if they were actually taken, but block types are hidden whenever the
// schema names them, including blocks dropped for bad labels, so those are not reported again
// through the remaining body.
std::tuple<std::shared_ptr<zeft::BodyContent>, std::shared_ptr<Body>, Diagnostics> Body::partialContent(
    const zeft::BodySchema& schema, std::vector<size_t>* deferred) const {
  Diagnostics diags;
  auto content = schemaContent(schema, &diags, deferred);

  // What the remaining body hides: what this one hid, the attributes the
  // schema took and every block type it names.
  auto hides = hidden ? std::make_shared<Hidden>(*hidden) : std::make_shared<Hidden>();
  for (const auto& [name, attr] : content->Attributes) hides->attrs.insert(name);
  for (const auto& bs : schema.Blocks) hides->blocks.insert(bs.Type);

  auto remain = std::make_shared<Body>();
  remain->Attributes = Attributes;
  remain->Blocks = Blocks;
  remain->hidden = std::move(hides);
  remain->SrcRange = SrcRange;
  remain->SetEndRange(EndRange());
  return {content, remain, diags};
}

std::tuple<std::shared_ptr<zeft::BodyContent>, zeft::BodyPtr, Diagnostics> Body::PartialContent(
    const zeft::BodySchema& schema) const {
  auto [content, remain, diags] = partialContent(schema);
  return {content, remain, diags};
}

std::pair<std::shared_ptr<zeft::BodyContent>, Diagnostics> Body::Content(const zeft::BodySchema& schema) const {
  return contentOf(schema, nullptr);
}

// With partial false, remain is left untouched, since unclaimed items are reported instead. The
// indices put in blocks also hold for the remaining body, which shares the same block list.
std::pair<std::shared_ptr<zeft::BodyContent>, Diagnostics> Body::ContentDeferringBlocks(
    const zeft::BodySchema& schema, bool partial, zeft::BodyPtr* remain, std::vector<size_t>* blocks) const {
  if (!partial) return contentOf(schema, blocks);
  auto [c, rest, diags] = partialContent(schema, blocks);
  if (remain) *remain = std::move(rest);
  return {std::move(c), std::move(diags)};
}

const std::string& Body::DeferredBlockType(size_t index) const { return Blocks->items.at(index)->Type; }

zeft::BlockPtr Body::DescribeDeferredBlock(size_t index) const { return Blocks->items.at(index)->AsZEFTBlock(); }

std::pair<std::shared_ptr<zeft::BodyContent>, Diagnostics> Body::contentOf(const zeft::BodySchema& schema,
                                                                         std::vector<size_t>* deferred) const {
  Diagnostics diags;
  auto content = schemaContent(schema, &diags, deferred);

  // What is neither hidden nor taken by the schema is reported.
  for (const auto& [name, attr] : Attributes->items) {
    // An unhidden attribute that the schema names was always taken, so whatever gets past this
    // line is unknown to the schema.
    if (hiddenAttr(name) || content->Attributes.count(name)) continue;
    std::vector<std::string> candidates;
    for (const auto& as : schema.Attributes) {
      // Arguments already present are no use as a suggestion, so only those still unset are
      // offered.
      if (!content->Attributes.count(as.Name)) candidates.push_back(as.Name);
    }
    std::string hint;
    const std::string suggestion = value::NameSuggestion(name, candidates);
    if (!suggestion.empty()) {
      hint = base::Sprintf(" Did you mean %q?", suggestion);
    } else {
      // Without a similar argument name, check whether the name is a block type written as an
      // argument. The block loop below makes the opposite check.
      for (const auto& bs : schema.Blocks) {
        if (bs.Type == name) {
          hint = base::Sprintf(" Did you mean to define a block of type %q?", name);
          break;
        }
      }
    }
    diags.Append(NewError("Unsupported argument",
                          base::Sprintf("An argument named %q is not expected here.%s", name, hint), attr->NameRange()));
  }

  for (const auto& block : Blocks->items) {
    if (hiddenBlock(block->Type)) continue;
    bool named = false;
    // Being named by the schema is enough to skip the block: if its labels were wrong,
    // schemaContent has already reported it.
    for (const auto& bs : schema.Blocks) named = named || bs.Type == block->Type;
    if (named) continue;
    std::vector<std::string> candidates;
    for (const auto& bs : schema.Blocks) candidates.push_back(bs.Type);
    std::string hint;
    const std::string suggestion = value::NameSuggestion(block->Type, candidates);
    if (!suggestion.empty()) {
      hint = base::Sprintf(" Did you mean %q?", suggestion);
    } else {
      for (const auto& as : schema.Attributes) {
        if (as.Name == block->Type) {
          hint = base::Sprintf(" Did you mean to define argument %q? If so, use the equals sign to assign it a value.",
                               block->Type);
          break;
        }
      }
    }
    diags.Append(NewError("Unsupported block type",
                          base::Sprintf("Blocks of type %q are not expected here.%s", block->Type, hint),
                          block->TypeRange));
  }
  return {content, diags};
}

// Reports only the first block, however many there are, and still returns the attributes, so a
// caller can go on despite the error.
std::pair<zeft::Attributes, Diagnostics> Body::JustAttributes() const {
  zeft::Attributes attrs;
  Diagnostics diags;
  if (!Blocks->items.empty()) {
    const auto& first = Blocks->items.front();
    diags.Append(NewError(base::Sprintf("Unexpected %q block", first->Type), "Blocks are not allowed here.",
                          first->TypeRange));
  }
  for (const auto& [name, attr] : Attributes->items) {
    if (hiddenAttr(name)) continue;
    attrs[name] = attr->AsZEFTAttribute();
  }
  return {attrs, diags};
}

// Walks down one nesting level per turn, taking the first block that contains pos, until none
// does. Returns the deepest block, or null if pos is outside every top-level block; list, if
// given, receives the path from outermost to innermost. Hidden items are not skipped.
std::shared_ptr<Block> Body::blocksAtPos(const Pos& pos, std::vector<zeft::BlockPtr>* list) const {
  const Body* current = this;
  std::shared_ptr<Block> innermost;
  for (;;) {
    std::shared_ptr<Block> found;
    for (const auto& b : current->Blocks->items) {
      if (b->Range().ContainsPos(pos)) {
        found = b;
        break;
      }
    }
    if (!found) return innermost;
    innermost = found;
    if (list) list->push_back(found->AsZEFTBlock());
    current = found->Body.get();
  }
}

std::vector<zeft::BlockPtr> Body::BlocksAtPos(const Pos& pos) const {
  std::vector<zeft::BlockPtr> list;
  blocksAtPos(pos, &list);
  return list;
}

zeft::BlockPtr Body::InnermostBlockAtPos(const Pos& pos) const {
  auto b = blocksAtPos(pos, nullptr);
  return b ? b->AsZEFTBlock() : nullptr;
}

zeft::BlockPtr Body::OutermostBlockAtPos(const Pos& pos) const {
  for (const auto& b : Blocks->items) {
    if (b->Range().ContainsPos(pos)) return b->AsZEFTBlock();
  }
  return nullptr;
}

// Searches only the body of the innermost block around pos, or this body when there is none,
// because an attribute belongs to the deepest body that encloses it.
std::shared_ptr<Attribute> Body::attributeAtPos(const Pos& pos) const {
  auto inner = blocksAtPos(pos, nullptr);
  const Body* body = inner ? inner->Body.get() : this;
  for (const auto& [name, attr] : body->Attributes->items) {
    if (attr->Range().ContainsPos(pos)) return attr;
  }
  return nullptr;
}

zeft::AttributePtr Body::AttributeAtPos(const Pos& pos) const {
  auto a = attributeAtPos(pos);
  return a ? a->AsZEFTAttribute() : nullptr;
}

// Null when pos is on the attribute's name or equals sign, since the expression's own range must
// contain it.
zeft::ExpressionPtr Body::OutermostExprAtPos(const Pos& pos) const {
  auto a = attributeAtPos(pos);
  if (!a || !a->Expr->Range().ContainsPos(pos)) return nullptr;
  return a->Expr;
}

namespace {

// Like OutermostBlockAtPos, but takes an offset and returns the syntax block itself, which the
// callers below read directly.
std::shared_ptr<Block> TopLevelBlockAt(const Body& root, int64_t offset) {
  for (const auto& b : root.Blocks->items) {
    if (b->Range().ContainsOffset(offset)) return b;
  }
  return nullptr;
}

}  // namespace

// The header of the top-level block at offset, its type followed by quoted labels: type service
// with label web gives service "web". Nested blocks do not show; a null root or an offset outside
// all blocks gives an empty string.
std::string navigation::ContextString(int64_t offset) const {
  auto b = root ? TopLevelBlockAt(*root, offset) : nullptr;
  if (!b) return "";
  std::string out = b->Type;
  for (const auto& l : b->Labels) out += " " + base::Quote(l);
  return out;
}

// Picks the same block as ContextString, so the two describe one header; without a block the range
// is a default one.
zeft::Range navigation::ContextDefRange(int64_t offset) const {
  auto b = root ? TopLevelBlockAt(*root, offset) : nullptr;
  return b ? b->DefRange() : zeft::Range{};
}

}  // namespace zeft::zeftsyntax
