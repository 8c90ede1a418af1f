// Native bodies: attributes and blocks as the parser builds them, and how a
// native body answers content requests against a schema.
#pragma once

#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zeft/structure.h"
#include "zeft/zeftsyntax/arena.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {

class Body;
class Block;
using BodyPtr = std::shared_ptr<Body>;
using BlockPtr = std::shared_ptr<Block>;

class Attribute final : public Node {
 public:
  std::string Name;
  ExpressionPtr Expr;
  zeft::CompactRange SrcRange;
  // The name's and the equals sign's ranges, in SrcRange's file. Where they
  // lie on the line SrcRange starts on, and the name at its start (as
  // parsed), they are kept as offsets from that start, and so follow it if
  // SrcRange changes; otherwise their positions are kept in full.
  zeft::Range NameRange() const;
  zeft::Range EqualsRange() const;
  void SetNameRange(const zeft::Range& r);
  void SetEqualsRange(const zeft::Range& r);
  zeft::Range Range() const override { return SrcRange; }
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Expr); }
  zeft::AttributePtr AsZEFTAttribute() const;

 private:
  struct farRanges {
    RangePositions name, equals;
  };
  // A range on SrcRange's first line is kept as column and byte offsets
  // from its start, each below kNearLimit; near gives r's four offsets
  // (start column and byte, end column and byte) when it can be kept so.
  static constexpr int64_t kNearLimit = 1 << 10;
  bool near(const zeft::Range& r, uint64_t offsets[4]) const;
  zeft::Range nearRange(uint64_t startColumn, uint64_t startByte, uint64_t endColumn, uint64_t endByte) const;
  uint64_t nearField(int i) const { return (near_ >> (10 * i)) & (kNearLimit - 1); }
  void setNearField(int i, uint64_t v) { near_ = (near_ & ~(uint64_t{kNearLimit - 1} << (10 * i))) | (v << (10 * i)); }
  farRanges& far();
  // Ten bits each: the name's end column and byte, the equals sign's start
  // column and byte, end column and byte; then whether each range is set.
  static constexpr uint64_t kNameSet = uint64_t{1} << 60, kEqualsSet = uint64_t{1} << 61;
  uint64_t near_ = 0;
  std::unique_ptr<farRanges> far_;  // both ranges in full, when not near
};
using AttributePtr = std::shared_ptr<Attribute>;

// The attributes of one body in one array sorted by name, read like a map
// from name to attribute: iteration gives (name, attribute) pairs in name
// order, and a name is looked up by binary search. Each name is the
// attribute's own.
class AttributeMap {
 public:
  using value_type = std::pair<const std::string&, const AttributePtr&>;
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = AttributeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    const_iterator() = default;
    explicit const_iterator(const AttributePtr* p) : p_(p) {}
    value_type operator*() const { return {(*p_)->Name, *p_}; }
    // The (name, attribute) pair, for it->second.
    struct Arrow {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      ++p_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(p_++); }
    friend bool operator==(const_iterator a, const_iterator b) { return a.p_ == b.p_; }

   private:
    const AttributePtr* p_ = nullptr;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(sorted_.data()); }
  const_iterator end() const { return const_iterator(sorted_.data() + sorted_.size()); }
  bool empty() const { return sorted_.empty(); }
  size_t size() const { return sorted_.size(); }
  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
  // The attribute of that name; throws std::out_of_range when there is none.
  const AttributePtr& at(std::string_view name) const;
  // Adds attr, or replaces the one of the same name.
  void insert(AttributePtr attr);
  // Takes attributes of distinct names in any order (sorts them).
  void assign(std::vector<AttributePtr> attrs);

 private:
  std::vector<AttributePtr> sorted_;
};

// Attributes by name (a node of its own in walks).
class Attributes final : public Node {
 public:
  AttributeMap items;
  zeft::Range Range() const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    for (const auto& [name, attr] : items) visit(*attr);
  }
};

// Blocks in source order (a node of its own in walks).
class Blocks final : public Node {
 public:
  std::vector<BlockPtr> items;
  zeft::Range Range() const override;
  void walkChildNodes(const internalWalkFunc& visit) const override;
};

class Body final : public Node, public zeft::Body, public zeft::DeferredBlocksCap {
 public:
  std::shared_ptr<zeftsyntax::Attributes> Attributes = NewNode<zeftsyntax::Attributes>();
  std::shared_ptr<zeftsyntax::Blocks> Blocks = NewNode<zeftsyntax::Blocks>();
  // The attribute names and block types the body hides (what remains of a
  // body after a partial content); absent on parsed bodies.
  struct Hidden {
    std::set<std::string> attrs, blocks;
  };
  std::shared_ptr<const Hidden> hidden;
  zeft::CompactRange SrcRange;
  // The empty range at the body's end. It lies in SrcRange's file, so only
  // its positions are kept.
  zeft::Range EndRange() const { return endRange_.In(SrcRange.Filename); }
  void SetEndRange(const zeft::Range& r) { endRange_ = r; }

  zeft::Range Range() const override { return SrcRange; }
  void walkChildNodes(const internalWalkFunc& visit) const override {
    visit(*Attributes);
    visit(*Blocks);
  }

  std::pair<std::shared_ptr<zeft::BodyContent>, Diagnostics> Content(const zeft::BodySchema& schema) const override;
  std::pair<zeft::Attributes, Diagnostics> JustAttributes() const override;
  zeft::Range MissingItemRange() const override;
  std::tuple<std::shared_ptr<zeft::BodyContent>, zeft::BodyPtr, Diagnostics> PartialContent(
      const zeft::BodySchema& schema) const override;
  std::pair<std::shared_ptr<zeft::BodyContent>, Diagnostics> ContentDeferringBlocks(
      const zeft::BodySchema& schema, bool partial, zeft::BodyPtr* remain,
      std::vector<size_t>* blocks) const override;
  const std::string& DeferredBlockType(size_t index) const override;
  zeft::BlockPtr DescribeDeferredBlock(size_t index) const override;

  // Positional lookups: the blocks containing pos (outermost first), the
  // deepest and the top-level one, the attribute under pos in the innermost
  // block's body, and that attribute's expression when pos lies on it.
  std::vector<zeft::BlockPtr> BlocksAtPos(const Pos& pos) const;
  zeft::BlockPtr InnermostBlockAtPos(const Pos& pos) const;
  zeft::BlockPtr OutermostBlockAtPos(const Pos& pos) const;
  zeft::AttributePtr AttributeAtPos(const Pos& pos) const;
  zeft::ExpressionPtr OutermostExprAtPos(const Pos& pos) const;

 private:
  std::shared_ptr<Block> blocksAtPos(const Pos& pos, std::vector<zeft::BlockPtr>* list) const;
  std::shared_ptr<Attribute> attributeAtPos(const Pos& pos) const;

  // deferred, when given, receives the indexes of the blocks taken instead
  // of their descriptions in the content.
  std::tuple<std::shared_ptr<zeft::BodyContent>, std::shared_ptr<Body>, Diagnostics> partialContent(
      const zeft::BodySchema& schema, std::vector<size_t>* deferred = nullptr) const;
  std::pair<std::shared_ptr<zeft::BodyContent>, Diagnostics> contentOf(const zeft::BodySchema& schema,
                                                                     std::vector<size_t>* deferred) const;
  // The attributes and blocks the schema asks for, with its diagnostics.
  std::shared_ptr<zeft::BodyContent> schemaContent(const zeft::BodySchema& schema, Diagnostics* diags,
                                                   std::vector<size_t>* deferred) const;
  bool hiddenAttr(const std::string& name) const { return hidden && hidden->attrs.count(name); }
  bool hiddenBlock(const std::string& type) const { return hidden && hidden->blocks.count(type); }

  RangePositions endRange_;
};

class Block final : public Node {
 public:
  std::string Type;
  std::vector<std::string> Labels;
  BodyPtr Body;
  zeft::CompactRange TypeRange;
  std::vector<zeft::CompactRange> LabelRanges;
  // The braces' ranges. Both lie in TypeRange's file, so only their
  // positions are kept.
  zeft::Range OpenBraceRange() const { return openBrace_.In(TypeRange.Filename); }
  zeft::Range CloseBraceRange() const { return closeBrace_.In(TypeRange.Filename); }
  void SetBraceRanges(const zeft::Range& open, const zeft::Range& close) {
    openBrace_ = open;
    closeBrace_ = close;
  }

  zeft::Range Range() const override {
    return zeft::Range{TypeRange.Filename, TypeRange.Start(), CloseBraceRange().End};
  }
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Body); }
  // The header up to, not including, the opening brace.
  zeft::Range DefRange() const;
  zeft::BlockPtr AsZEFTBlock() const;

 private:
  RangePositions openBrace_, closeBrace_;
};

// What ParseConfig stores in File::Nav (as std::shared_ptr<navigation>).
struct navigation {
  std::shared_ptr<Body> root;
  // The top-level block around offset as "type \"label\" ...", or "".
  std::string ContextString(int64_t offset) const;
  // That block's definition range, or the zero range.
  zeft::Range ContextDefRange(int64_t offset) const;
};

inline void Blocks::walkChildNodes(const internalWalkFunc& visit) const {
  for (const auto& b : items) visit(*b);
}

}  // namespace zeft::zeftsyntax
