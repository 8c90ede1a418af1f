#include "zeft/zeftsimple/native_literal.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zeft/zeftsyntax/eval_budget.h"

namespace zeft::zeftsimple {

namespace {

namespace gz = zeft::gozeft;

// Nesting deeper than this (blocks, lists, maps) takes the general way.
constexpr int kMaxDepth = 32;

// One element of a literal file. Elements refer to each other by index;
// index 0 is the root body and never anyone's child or sibling, so 0 also
// means "none". Texts are kept as offsets into the source.
struct Item {
  enum Kind : uint8_t {
    kBody,
    kString,
    kTrue,
    kFalse,
    kNumber,
    kTuple,
    kObject,
    kEntry,        // an object's entry under a bare name
    kQuotedEntry,  // an object's entry under a quoted key
    kAttr,
    kBlock,
    kLabel
  };
  uint32_t next = 0;    // the next element of the same list
  uint32_t child = 0;   // tuple elements, object entries, entry/attribute value, body items
  uint32_t labels = 0;  // a block's labels
  uint32_t offset = 0;  // string content, number digits, key, attribute name, block type
  uint32_t length = 0;
  Kind kind = kBody;
};

// The elements of one file, in fixed-size chunks that never move.
class Items {
 public:
  Item& operator[](uint32_t i) { return chunks_[i >> kChunkBits][i & kChunkMask]; }
  const Item& operator[](uint32_t i) const { return chunks_[i >> kChunkBits][i & kChunkMask]; }
  // The new element's index; 0 when the file has more than an index holds.
  uint32_t add(const Item& item) {
    if (size_ == UINT32_MAX) return 0;
    if ((size_ & kChunkMask) == 0) chunks_.push_back(std::make_unique<Item[]>(kChunkSize));
    (*this)[size_] = item;
    return size_++;
  }

 private:
  static constexpr uint32_t kChunkBits = 10;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  static constexpr uint32_t kChunkMask = kChunkSize - 1;
  std::vector<std::unique_ptr<Item[]>> chunks_;
  uint32_t size_ = 0;
};

// Reads the literal form; false as soon as the text leaves it.
class Reader {
 public:
  explicit Reader(std::string_view src) : base_(src.data()), p_(src.data()), end_(src.data() + src.size()) {
    items_.add(Item{});
  }

  bool ReadFile() { return body(0, 0); }
  const Items& items() const { return items_; }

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
    Item it;
    it.kind = kind;
    it.offset = static_cast<uint32_t>(text.data() ? text.data() - base_ : 0);
    it.length = static_cast<uint32_t>(text.size());
    return items_.add(it);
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
      uint32_t lfirst = 0, llast = 0;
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
        skipSpace();
      }
      if (!at('{')) return false;
      ++p_;
      skipSpace();
      items_[block].labels = lfirst;
      if (at('\n') || atLineComment()) {
        // Over several lines.
        if (at('\n')) {
          ++p_;
        } else if (!skipLineComment()) {
          return false;
        }
        if (!body(block, depth + 1)) return false;
      } else if (at('}')) {
        ++p_;  // empty, on one line
      } else {
        // On one line: one attribute and the closing brace.
        if (depth + 1 > kMaxDepth || eof() || !identStart(*p_)) return false;
        const std::string_view attrName = ident();
        skipSpace();
        if (!at('=')) return false;
        ++p_;
        if (at('=')) return false;
        const uint32_t attr = add(Item::kAttr, attrName);
        if (!attr) return false;
        skipSpace();
        const uint32_t v = expr(depth + 1);
        if (!v) return false;
        items_[attr].child = v;
        items_[block].child = attr;
        skipSpace();
        if (!at('}')) return false;
        ++p_;
      }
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
      uint32_t first = 0, last = 0;
      for (;;) {
        if (!skipAll()) return 0;
        if (at(']')) {
          ++p_;
          break;
        }
        const uint32_t e = expr(depth + 1);
        if (!e) return 0;
        link(&first, &last, e);
        if (!skipAll()) return 0;
        if (at(',')) {
          ++p_;
        } else if (!at(']')) {
          return 0;
        }
      }
      items_[tuple].child = first;
      return tuple;
    }
    if (c == '{') {
      ++p_;
      const uint32_t obj = add(Item::kObject, {});
      if (!obj) return 0;
      uint32_t first = 0, last = 0;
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
        Item::Kind entryKind = Item::kEntry;
        if (at('"')) {
          if (!quoted(&key)) return 0;
          entryKind = Item::kQuotedEntry;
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
        const uint32_t entry = add(entryKind, key);
        if (!entry) return 0;
        const uint32_t v = expr(depth + 1);
        if (!v) return 0;
        items_[entry].child = v;
        link(&first, &last, entry);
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
      return obj;
    }
    return 0;
  }

  const char* base_;
  const char* p_;
  const char* end_;
  Items items_;
};

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A whole number within the field's range, as the general way reads it.
bool wholeNumber(std::string_view digits, const gz::TypeDesc& t, uint64_t* out) {
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || u > t.imax) return false;
  *out = u;
  return true;
}

// What filling a record needs of its field tags, looked up once per decode:
// names as views (compared without building strings) and which attributes
// must be given.
struct RecordInfo {
  struct Name {
    std::string_view name;
    size_t field;
  };
  const gz::RecordDesc* rec = nullptr;
  const gz::fieldTags* tags = nullptr;
  std::vector<Name> attributes, blocks;
  std::vector<size_t> required;  // fields of attributes that must be given
  bool usable = false;           // fillable from literals at all

  static const Name* find(const std::vector<Name>& names, std::string_view name) {
    for (const auto& n : names) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }
};

// Where a block field keeps its blocks: whether it takes many, whether each
// is held by an optional, and the record type of one.
struct BlockField {
  bool isList = false;
  bool byRef = false;
  const gz::TypeDesc* elemType = nullptr;  // the list's element, or the field's type
  const gz::TypeDesc* recType = nullptr;
};
BlockField blockField(const gz::TypeDesc& ft) {
  BlockField b;
  b.isList = ft.kind == gz::TypeKind::kList;
  b.elemType = b.isList ? ft.elem() : &ft;
  b.byRef = b.elemType->kind == gz::TypeKind::kOptional;
  b.recType = b.byRef ? b.elemType->elem() : b.elemType;
  return b;
}

bool isLabelField(const gz::TypeDesc& t) {
  return t.kind == gz::TypeKind::kString ||
         (t.kind == gz::TypeKind::kOptional && t.elem()->kind == gz::TypeKind::kString);
}

// Checks (changing nothing) and fills records from the items read.
class Filler {
 public:
  Filler(std::string_view src, const Items& items) : src_(src), items_(items) {}

  std::string_view text(uint32_t i) const { return src_.substr(items_[i].offset, items_[i].length); }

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
        return it.kind == Item::kNumber && wholeNumber(text(i), t, &u);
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
        size_t n = 0;
        for (uint32_t e = it.child; e; e = items_[e].next, ++n) {
          if (!canStore(items_[e].child, *t.elem(), depth + 1)) return false;
        }
        // A key given twice takes the general way.
        if (n <= 16) {
          for (uint32_t a = it.child; a; a = items_[a].next) {
            for (uint32_t b = items_[a].next; b; b = items_[b].next) {
              if (text(a) == text(b)) return false;
            }
          }
          return true;
        }
        std::vector<std::string_view> keys;
        keys.reserve(n);
        for (uint32_t e = it.child; e; e = items_[e].next) keys.push_back(text(e));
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
        t.setString(place, std::string(text(i)));
        return;
      case gz::TypeKind::kBool:
        t.setBool(place, it.kind == Item::kTrue);
        return;
      case gz::TypeKind::kInt: {
        uint64_t u = 0;
        wholeNumber(text(i), t, &u);
        t.setUint(place, u);
        return;
      }
      case gz::TypeKind::kList: {
        size_t n = 0;
        for (uint32_t e = it.child; e; e = items_[e].next) ++n;
        t.resize(place, 0);
        t.resize(place, n);
        n = 0;
        for (uint32_t e = it.child; e; e = items_[e].next) store(e, *t.elem(), t.at(place, n++));
        return;
      }
      case gz::TypeKind::kMap: {
        // Keys are distinct (canStore checked), so the order of insertion
        // does not matter.
        t.clear(place);
        for (uint32_t e = it.child; e; e = items_[e].next) {
          store(items_[e].child, *t.elem(), t.insert(place, std::string(text(e))));
        }
        return;
      }
      default:
        return;  // never reached: canStore refused it
    }
  }

  // What evaluating the value at i charges to the evaluation budget, added
  // to *charge, and the weight of the value it builds: each quoted string
  // its length and one, each list and map the weight of what it holds (its
  // own, one, with every key's length), charged again at each level.
  uint64_t weigh(uint32_t i, uint64_t* charge) const {
    const Item& it = items_[i];
    switch (it.kind) {
      case Item::kString:
        *charge = saturatingAdd(*charge, 1 + uint64_t{it.length});
        return 1 + uint64_t{it.length};
      case Item::kTuple:
      case Item::kObject: {
        uint64_t w = 1;
        for (uint32_t e = it.child; e; e = items_[e].next) {
          if (it.kind == Item::kTuple) {
            w = saturatingAdd(w, weigh(e, charge));
            continue;
          }
          if (items_[e].kind == Item::kQuotedEntry) *charge = saturatingAdd(*charge, 1 + uint64_t{items_[e].length});
          w = saturatingAdd(w, saturatingAdd(items_[e].length, weigh(items_[e].child, charge)));
        }
        *charge = saturatingAdd(*charge, w);
        return w;
      }
      default:
        return 1;  // numbers, true and false are charged nothing
    }
  }

  // What evaluating every attribute of the body at first (and its blocks')
  // charges.
  uint64_t bodyCharge(uint32_t first) const {
    uint64_t charge = 0;
    for (uint32_t i = first; i; i = items_[i].next) {
      if (items_[i].kind == Item::kAttr) {
        weigh(items_[i].child, &charge);
      } else {
        charge = saturatingAdd(charge, bodyCharge(items_[i].child));
      }
    }
    return charge;
  }

  const RecordInfo& info(const gz::RecordDesc& rec) {
    for (const auto& i : infos_) {
      if (i->rec == &rec) return *i;
    }
    auto fresh = std::make_unique<RecordInfo>();
    fresh->rec = &rec;
    fresh->tags = &gz::FieldTagsOf(rec);
    const gz::fieldTags& tags = *fresh->tags;
    for (const auto& [name, idx] : tags.Attributes) fresh->attributes.push_back({name, idx});
    for (const auto& [name, idx] : tags.Blocks) fresh->blocks.push_back({name, idx});
    for (const auto& as : gz::BodySchemaOf(rec).Attributes) {
      if (as.Required) fresh->required.push_back(tags.Attributes.at(as.Name));
    }
    fresh->usable = !tags.Remain && !tags.Body;
    for (const auto& [name, idx] : tags.Attributes) {
      // Expression fields are filled even when absent; a name both an
      // attribute and a block is for the general way to sort out.
      if (rec.fields[idx].type()->kind == gz::TypeKind::kExpression || tags.Blocks.count(name)) {
        fresh->usable = false;
      }
    }
    infos_.push_back(std::move(fresh));
    return *infos_.back();
  }

  // Whether the body starting at item first decodes into the record without
  // any diagnostic.
  bool canDecodeBody(uint32_t first, const gz::RecordDesc& rec, int depth) {
    if (depth > kMaxDepth) return false;
    const RecordInfo& ri = info(rec);
    if (!ri.usable) return false;
    // How often each field is given.
    uint32_t small[32] = {};
    std::vector<uint32_t> large;
    uint32_t* uses = small;
    if (rec.fields.size() > 32) {
      large.assign(rec.fields.size(), 0);
      uses = large.data();
    }
    for (uint32_t i = first; i; i = items_[i].next) {
      const Item& it = items_[i];
      const std::string_view name = text(i);
      if (it.kind == Item::kAttr) {
        const RecordInfo::Name* a = RecordInfo::find(ri.attributes, name);
        if (!a || uses[a->field]++) return false;
        if (!canStore(it.child, *rec.fields[a->field].type(), 0)) return false;
        continue;
      }
      const RecordInfo::Name* b = RecordInfo::find(ri.blocks, name);
      if (!b) return false;
      const BlockField bf = blockField(*rec.fields[b->field].type());
      if (bf.recType->kind != gz::TypeKind::kRecord) return false;
      const gz::RecordDesc& inner = *bf.recType->record();
      const gz::fieldTags& innerTags = *info(inner).tags;
      size_t nlabels = 0;
      for (uint32_t l = it.labels; l; l = items_[l].next) ++nlabels;
      if (nlabels != innerTags.Labels.size()) return false;
      for (const auto& l : innerTags.Labels) {
        if (!isLabelField(*inner.fields[l.FieldIndex].type())) return false;
      }
      if (!canDecodeBody(it.child, inner, depth + 1)) return false;
      ++uses[b->field];
    }
    for (size_t f : ri.required) {
      if (!uses[f]) return false;
    }
    for (const auto& b : ri.blocks) {
      const BlockField bf = blockField(*rec.fields[b.field].type());
      if (!bf.isList && uses[b.field] > 1) return false;
      if (!bf.isList && !bf.byRef && uses[b.field] == 0) return false;
    }
    return true;
  }

  // Fills the record at place from a body canDecodeBody accepted, as
  // decoding its syntax tree would.
  void decodeBody(uint32_t first, const gz::RecordDesc& rec, void* place) {
    const RecordInfo& ri = info(rec);
    for (uint32_t i = first; i; i = items_[i].next) {
      if (items_[i].kind != Item::kAttr) continue;
      const gz::FieldDesc& f = rec.fields[RecordInfo::find(ri.attributes, text(i))->field];
      store(items_[i].child, *f.type(), f.at(place));
    }
    // Blocks in one pass, each field's list grown as its blocks come (the
    // same elements end up filled as when it is sized for all at once), then
    // cut to the number given.
    uint32_t small[32] = {};
    std::vector<uint32_t> large;
    uint32_t* seen = small;
    if (rec.fields.size() > 32) {
      large.assign(rec.fields.size(), 0);
      seen = large.data();
    }
    for (uint32_t i = first; i; i = items_[i].next) {
      if (items_[i].kind != Item::kBlock) continue;
      const size_t field = RecordInfo::find(ri.blocks, text(i))->field;
      const gz::FieldDesc& f = rec.fields[field];
      const gz::TypeDesc& ft = *f.type();
      void* fplace = f.at(place);
      const BlockField bf = blockField(ft);
      const size_t k = seen[field]++;
      if (bf.isList && ft.size(fplace) <= k) ft.resize(fplace, k + 1);
      void* elem = bf.isList ? ft.at(fplace, k) : fplace;
      decodeBlock(i, *bf.recType, bf.byRef ? bf.elemType->emplace(elem) : elem);
    }
    for (const auto& b : ri.blocks) {
      const gz::FieldDesc& f = rec.fields[b.field];
      const gz::TypeDesc& ft = *f.type();
      if (seen[b.field] && ft.kind == gz::TypeKind::kList && ft.size(f.at(place)) > seen[b.field]) {
        ft.resize(f.at(place), seen[b.field]);
      }
    }
  }

 private:
  void decodeBlock(uint32_t block, const gz::TypeDesc& type, void* place) {
    const gz::RecordDesc& rec = *type.record();
    decodeBody(items_[block].child, rec, place);
    const gz::fieldTags& tags = *info(rec).tags;
    size_t n = 0;
    for (uint32_t l = items_[block].labels; l && n < tags.Labels.size(); l = items_[l].next, ++n) {
      const gz::FieldDesc& f = rec.fields[tags.Labels[n].FieldIndex];
      const gz::TypeDesc& ft = *f.type();
      std::string label(text(l));
      if (ft.kind == gz::TypeKind::kString) {
        ft.setString(f.at(place), label);
      } else {
        ft.elem()->setString(ft.emplace(f.at(place)), label);
      }
    }
  }

  std::string_view src_;
  const Items& items_;
  std::vector<std::unique_ptr<RecordInfo>> infos_;
};

}  // namespace

bool DecodeNativeLiterals(std::string_view src, const gz::TypeDesc& type, void* place) {
  // Texts whose positions would not fit a syntax tree are refused by the
  // general way, with its diagnostic.
  if (type.kind != gz::TypeKind::kRecord || src.size() >= static_cast<size_t>(INT32_MAX / 2)) return false;
  Reader reader(src);
  if (!reader.ReadFile()) return false;
  Filler filler(src, reader.items());
  const gz::RecordDesc& rec = *type.record();
  const uint32_t first = reader.items()[0].child;
  if (!filler.canDecodeBody(first, rec, 0)) return false;
  // Evaluating the values would charge the evaluation budget; a file that
  // would run out of it takes the general way, which reports it. What the
  // values cost is charged as evaluating them would.
  const uint64_t charge = filler.bodyCharge(first);
  if (!zeftsyntax::canChargeEval(charge)) return false;
  filler.decodeBody(first, rec, place);
  zeftsyntax::chargeEval(charge);
  return true;
}

}  // namespace zeft::zeftsimple
