#include "zeft/zeftsimple/native_literal.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace zeft::zeftsimple {

namespace {

namespace gz = zeft::gozeft;

// Nesting deeper than this (blocks, lists, maps) takes the general way.
constexpr int kMaxDepth = 32;

// One element of a literal file. Elements refer to each other by index into
// one vector; index 0 is the root body and never anyone's child or sibling,
// so 0 also means "none".
struct Item {
  enum Kind : uint8_t { kBody, kString, kTrue, kFalse, kNumber, kTuple, kObject, kEntry, kAttr, kBlock, kLabel };
  Kind kind = kBody;
  uint32_t next = 0;    // the next element of the same list
  uint32_t child = 0;   // tuple elements, object entries, entry/attribute value, body items
  uint32_t labels = 0;  // a block's labels
  uint32_t count = 0;   // number of children (tuple, object) or labels (block)
  std::string_view text;  // string content, number digits, key, attribute name, block type
};

// Reads the literal form; false as soon as the text leaves it.
class Reader {
 public:
  explicit Reader(std::string_view src) : p_(src.data()), end_(src.data() + src.size()) {
    items_.reserve(src.size() / 16 + 1);
    items_.push_back(Item{});
  }

  bool ReadFile() { return body(0, 0); }
  const std::vector<Item>& items() const { return items_; }

 private:
  static bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9') || c == '-'; }

  bool eof() const { return p_ == end_; }
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool atLineComment() const { return at('#') || (at('/') && end_ - p_ > 1 && p_[1] == '/'); }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }
  // A line comment up to and including its newline (it ends the line as a
  // newline would), or up to the end of the text. Only plain printable text
  // is accepted in it.
  bool skipLineComment() {
    while (p_ != end_) {
      const char c = *p_++;
      if (c == '\n') return true;
      if (!printable(c) && c != '\t') return false;
    }
    return true;
  }
  // Spaces, newlines and line comments, where newlines do not matter.
  bool skipAll() {
    for (;;) {
      skipSpace();
      if (at('\n')) {
        ++p_;
      } else if (atLineComment()) {
        if (!skipLineComment()) return false;
      } else {
        return true;
      }
    }
  }
  // The end of an attribute or block: a newline, a line comment or the end.
  bool endOfLine() {
    skipSpace();
    if (eof()) return true;
    if (at('\n')) {
      ++p_;
      return true;
    }
    if (atLineComment()) return skipLineComment();
    return false;
  }
  static bool printable(char c) { return c >= 0x20 && c < 0x7f; }

  uint32_t add(Item::Kind kind, std::string_view text) {
    if (items_.size() >= UINT32_MAX) return 0;
    items_.push_back(Item{kind, 0, 0, 0, 0, text});
    return static_cast<uint32_t>(items_.size() - 1);
  }
  // Appends item to a list kept by its first and last index.
  void link(uint32_t* first, uint32_t* last, uint32_t item) {
    if (*last) {
      items_[*last].next = item;
    } else {
      *first = item;
    }
    *last = item;
  }

  std::string_view ident() {
    const char* start = p_;
    while (p_ != end_ && identChar(*p_)) ++p_;
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }
  // A quoted string of plain text: no escapes, no template sequences.
  bool quoted(std::string_view* out) {
    ++p_;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      const char c = *p_;
      if (!printable(c) || c == '\\' || c == '$' || c == '%') return false;
      ++p_;
    }
    if (eof()) return false;
    *out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  // The items of a body up to its closing brace (or the end of the text for
  // the file's own body).
  bool body(uint32_t owner, int depth) {
    if (depth > kMaxDepth) return false;
    uint32_t first = 0, last = 0;
    for (;;) {
      skipSpace();
      if (eof()) {
        if (owner != 0) return false;
        break;
      }
      if (at('\n')) {
        ++p_;
        continue;
      }
      if (atLineComment()) {
        if (!skipLineComment()) return false;
        continue;
      }
      if (at('}')) {
        if (owner == 0) return false;
        ++p_;
        break;
      }
      if (!identStart(*p_)) return false;
      const std::string_view name = ident();
      skipSpace();
      if (at('=')) {
        ++p_;
        if (at('=')) return false;
        const uint32_t attr = add(Item::kAttr, name);
        if (!attr) return false;
        skipSpace();
        const uint32_t v = expr(depth);
        if (!v) return false;
        items_[attr].child = v;
        link(&first, &last, attr);
        if (!endOfLine()) return false;
        continue;
      }
      const uint32_t block = add(Item::kBlock, name);
      if (!block) return false;
      uint32_t lfirst = 0, llast = 0, nlabels = 0;
      for (;;) {
        std::string_view label;
        if (at('"')) {
          if (!quoted(&label)) return false;
        } else if (p_ != end_ && identStart(*p_)) {
          label = ident();
        } else {
          break;
        }
        const uint32_t l = add(Item::kLabel, label);
        if (!l) return false;
        link(&lfirst, &llast, l);
        ++nlabels;
        skipSpace();
      }
      if (!at('{')) return false;
      ++p_;
      skipSpace();
      // Only blocks written over several lines.
      if (at('\n')) {
        ++p_;
      } else if (atLineComment()) {
        if (!skipLineComment()) return false;
      } else {
        return false;
      }
      items_[block].labels = lfirst;
      items_[block].count = nlabels;
      if (!body(block, depth + 1)) return false;
      link(&first, &last, block);
      if (!endOfLine()) return false;
    }
    items_[owner].child = first;
    return true;
  }

  // A literal value: a plain quoted string, a whole number, true, false, or a
  // list or map of those.
  uint32_t expr(int depth) {
    if (depth > kMaxDepth || eof()) return 0;
    const char c = *p_;
    if (c == '"') {
      std::string_view s;
      if (!quoted(&s)) return 0;
      return add(Item::kString, s);
    }
    if (c >= '0' && c <= '9') {
      const char* start = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      const size_t n = static_cast<size_t>(p_ - start);
      // Fractions, exponents and leading zeros take the general way.
      if (n > 19 || (n > 1 && *start == '0')) return 0;
      if (p_ != end_ && (identChar(*p_) || *p_ == '.')) return 0;
      return add(Item::kNumber, std::string_view(start, n));
    }
    if (identStart(c)) {
      const std::string_view word = ident();
      if (word == "true") return add(Item::kTrue, word);
      if (word == "false") return add(Item::kFalse, word);
      return 0;
    }
    if (c == '[') {
      ++p_;
      const uint32_t tuple = add(Item::kTuple, {});
      if (!tuple) return 0;
      uint32_t first = 0, last = 0, n = 0;
      for (;;) {
        if (!skipAll()) return 0;
        if (at(']')) {
          ++p_;
          break;
        }
        const uint32_t e = expr(depth + 1);
        if (!e) return 0;
        link(&first, &last, e);
        ++n;
        if (!skipAll()) return 0;
        if (at(',')) {
          ++p_;
        } else if (!at(']')) {
          return 0;
        }
      }
      items_[tuple].child = first;
      items_[tuple].count = n;
      return tuple;
    }
    if (c == '{') {
      ++p_;
      const uint32_t obj = add(Item::kObject, {});
      if (!obj) return 0;
      uint32_t first = 0, last = 0, n = 0;
      for (;;) {
        skipSpace();
        if (at('\n')) {
          ++p_;
          continue;
        }
        if (atLineComment()) {
          if (!skipLineComment()) return 0;
          continue;
        }
        if (at('}')) {
          ++p_;
          break;
        }
        std::string_view key;
        if (at('"')) {
          if (!quoted(&key)) return 0;
        } else if (p_ != end_ && identStart(*p_)) {
          key = ident();
          // Keywords as keys mean something else.
          if (key == "true" || key == "false" || key == "null" || key == "for") return 0;
        } else {
          return 0;
        }
        skipSpace();
        if (at('=')) {
          ++p_;
          if (at('=')) return 0;
        } else if (at(':')) {
          ++p_;
        } else {
          return 0;
        }
        skipSpace();
        const uint32_t entry = add(Item::kEntry, key);
        if (!entry) return 0;
        const uint32_t v = expr(depth + 1);
        if (!v) return 0;
        items_[entry].child = v;
        link(&first, &last, entry);
        ++n;
        skipSpace();
        if (at('}')) {
          ++p_;
          break;
        }
        if (at(',') || at('\n')) {
          ++p_;
        } else if (atLineComment()) {
          if (!skipLineComment()) return 0;
        } else {
          return 0;
        }
      }
      items_[obj].child = first;
      items_[obj].count = n;
      return obj;
    }
    return 0;
  }

  const char* p_;
  const char* end_;
  std::vector<Item> items_;
};

// A whole number within the field's range, as the general way reads it.
bool wholeNumber(std::string_view digits, const gz::TypeDesc& t, uint64_t* out) {
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || u > t.imax) return false;
  *out = u;
  return true;
}

// Checks (changing nothing) and fills records from the items read.
class Filler {
 public:
  explicit Filler(const std::vector<Item>& items) : items_(items) {}

  bool canStore(uint32_t i, const gz::TypeDesc& t, int depth) const {
    if (depth > 2 * kMaxDepth) return false;
    const Item& it = items_[i];
    switch (t.kind) {
      case gz::TypeKind::kOptional:
        return canStore(i, *t.elem(), depth + 1);
      case gz::TypeKind::kString:
        return it.kind == Item::kString;
      case gz::TypeKind::kBool:
        return it.kind == Item::kTrue || it.kind == Item::kFalse;
      case gz::TypeKind::kInt: {
        uint64_t u = 0;
        return it.kind == Item::kNumber && wholeNumber(it.text, t, &u);
      }
      case gz::TypeKind::kList: {
        if (it.kind != Item::kTuple) return false;
        for (uint32_t e = it.child; e; e = items_[e].next) {
          if (!canStore(e, *t.elem(), depth + 1)) return false;
        }
        return true;
      }
      case gz::TypeKind::kMap: {
        if (it.kind != Item::kObject) return false;
        std::vector<std::string_view> keys;
        keys.reserve(it.count);
        for (uint32_t e = it.child; e; e = items_[e].next) {
          if (!canStore(items_[e].child, *t.elem(), depth + 1)) return false;
          keys.push_back(items_[e].text);
        }
        // A key given twice takes the general way.
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
      }
      default:
        return false;
    }
  }

  void store(uint32_t i, const gz::TypeDesc& t, void* place) const {
    const Item& it = items_[i];
    switch (t.kind) {
      case gz::TypeKind::kOptional:
        store(i, *t.elem(), t.emplace(place));
        return;
      case gz::TypeKind::kString:
        t.setString(place, std::string(it.text));
        return;
      case gz::TypeKind::kBool:
        t.setBool(place, it.kind == Item::kTrue);
        return;
      case gz::TypeKind::kInt: {
        uint64_t u = 0;
        wholeNumber(it.text, t, &u);
        t.setUint(place, u);
        return;
      }
      case gz::TypeKind::kList: {
        t.resize(place, 0);
        t.resize(place, it.count);
        size_t n = 0;
        for (uint32_t e = it.child; e; e = items_[e].next) store(e, *t.elem(), t.at(place, n++));
        return;
      }
      case gz::TypeKind::kMap: {
        std::vector<uint32_t> entries;
        entries.reserve(it.count);
        for (uint32_t e = it.child; e; e = items_[e].next) entries.push_back(e);
        std::sort(entries.begin(), entries.end(),
                  [&](uint32_t a, uint32_t b) { return items_[a].text < items_[b].text; });
        t.clear(place);
        for (uint32_t e : entries) store(items_[e].child, *t.elem(), t.insert(place, std::string(items_[e].text)));
        return;
      }
      default:
        return;  // never reached: canStore refused it
    }
  }

  // Where a block field keeps its blocks: whether it takes many, whether each
  // is held by an optional, and the record type of one.
  struct BlockField {
    bool isList = false;
    bool byRef = false;
    const gz::TypeDesc* recType = nullptr;
  };
  static BlockField blockField(const gz::TypeDesc& ft) {
    BlockField b;
    b.isList = ft.kind == gz::TypeKind::kList;
    const gz::TypeDesc* et = b.isList ? ft.elem() : &ft;
    b.byRef = et->kind == gz::TypeKind::kOptional;
    b.recType = b.byRef ? et->elem() : et;
    return b;
  }

  static bool isLabelField(const gz::TypeDesc& t) {
    return t.kind == gz::TypeKind::kString ||
           (t.kind == gz::TypeKind::kOptional && t.elem()->kind == gz::TypeKind::kString);
  }

  // Whether the body starting at item first decodes into the record without
  // any diagnostic.
  bool canDecodeBody(uint32_t first, const gz::RecordDesc& rec, int depth) const {
    if (depth > kMaxDepth) return false;
    const gz::fieldTags& tags = gz::FieldTagsOf(rec);
    if (tags.Remain || tags.Body) return false;
    std::vector<uint32_t> uses(rec.fields.size(), 0);
    for (const auto& [name, idx] : tags.Attributes) {
      // Expression fields are filled even when absent.
      if (rec.fields[idx].type()->kind == gz::TypeKind::kExpression) return false;
    }
    std::string name;
    for (uint32_t i = first; i; i = items_[i].next) {
      const Item& it = items_[i];
      name.assign(it.text);
      if (it.kind == Item::kAttr) {
        auto a = tags.Attributes.find(name);
        if (a == tags.Attributes.end() || tags.Blocks.count(name) || uses[a->second]++) return false;
        if (!canStore(it.child, *rec.fields[a->second].type(), 0)) return false;
        continue;
      }
      auto b = tags.Blocks.find(name);
      if (b == tags.Blocks.end() || tags.Attributes.count(name)) return false;
      const BlockField bf = blockField(*rec.fields[b->second].type());
      if (bf.recType->kind != gz::TypeKind::kRecord) return false;
      const gz::RecordDesc& inner = *bf.recType->record();
      const gz::fieldTags& innerTags = gz::FieldTagsOf(inner);
      if (it.count != innerTags.Labels.size()) return false;
      for (const auto& l : innerTags.Labels) {
        if (!isLabelField(*inner.fields[l.FieldIndex].type())) return false;
      }
      if (!canDecodeBody(it.child, inner, depth + 1)) return false;
      ++uses[b->second];
    }
    for (const auto& as : gz::BodySchemaOf(rec).Attributes) {
      if (as.Required && !uses[tags.Attributes.at(as.Name)]) return false;
    }
    for (const auto& [type, idx] : tags.Blocks) {
      const BlockField bf = blockField(*rec.fields[idx].type());
      if (!bf.isList && uses[idx] > 1) return false;
      if (!bf.isList && !bf.byRef && uses[idx] == 0) return false;
    }
    return true;
  }

  // Fills the record at place from a body canDecodeBody accepted, as
  // decoding its syntax tree would.
  void decodeBody(uint32_t first, const gz::RecordDesc& rec, void* place) const {
    const gz::fieldTags& tags = gz::FieldTagsOf(rec);
    std::string name;
    for (uint32_t i = first; i; i = items_[i].next) {
      if (items_[i].kind != Item::kAttr) continue;
      name.assign(items_[i].text);
      const gz::FieldDesc& f = rec.fields[tags.Attributes.at(name)];
      store(items_[i].child, *f.type(), f.at(place));
    }
    std::vector<uint32_t> blocks;
    for (const auto& [type, idx] : tags.Blocks) {
      blocks.clear();
      for (uint32_t i = first; i; i = items_[i].next) {
        if (items_[i].kind == Item::kBlock && items_[i].text == type) blocks.push_back(i);
      }
      if (blocks.empty()) continue;
      const gz::FieldDesc& f = rec.fields[idx];
      const gz::TypeDesc& ft = *f.type();
      void* fplace = f.at(place);
      const BlockField bf = blockField(ft);
      const gz::TypeDesc* et = bf.isList ? ft.elem() : &ft;
      if (bf.isList) {
        if (ft.size(fplace) < blocks.size()) ft.resize(fplace, blocks.size());
        for (size_t n = 0; n < blocks.size(); ++n) {
          void* elem = ft.at(fplace, n);
          decodeBlock(blocks[n], *bf.recType, bf.byRef ? et->emplace(elem) : elem);
        }
        if (ft.size(fplace) > blocks.size()) ft.resize(fplace, blocks.size());
      } else {
        decodeBlock(blocks[0], *bf.recType, bf.byRef ? et->emplace(fplace) : fplace);
      }
    }
  }

 private:
  void decodeBlock(uint32_t block, const gz::TypeDesc& type, void* place) const {
    const gz::RecordDesc& rec = *type.record();
    decodeBody(items_[block].child, rec, place);
    const gz::fieldTags& tags = gz::FieldTagsOf(rec);
    size_t n = 0;
    for (uint32_t l = items_[block].labels; l && n < tags.Labels.size(); l = items_[l].next, ++n) {
      const gz::FieldDesc& f = rec.fields[tags.Labels[n].FieldIndex];
      const gz::TypeDesc& ft = *f.type();
      const std::string label(items_[l].text);
      if (ft.kind == gz::TypeKind::kString) {
        ft.setString(f.at(place), label);
      } else {
        ft.elem()->setString(ft.emplace(f.at(place)), label);
      }
    }
  }

  const std::vector<Item>& items_;
};

}  // namespace

bool DecodeNativeLiterals(std::string_view src, const gz::TypeDesc& type, void* place) {
  // Texts whose positions would not fit a syntax tree are refused by the
  // general way, with its diagnostic.
  if (type.kind != gz::TypeKind::kRecord || src.size() >= static_cast<size_t>(INT32_MAX / 2)) return false;
  Reader reader(src);
  if (!reader.ReadFile()) return false;
  Filler filler(reader.items());
  const gz::RecordDesc& rec = *type.record();
  const uint32_t first = reader.items()[0].child;
  if (!filler.canDecodeBody(first, rec, 0)) return false;
  filler.decodeBody(first, rec, place);
  return true;
}

}  // namespace zeft::zeftsimple
