/*
 * Turns an XML text into a tree of XmlNode values and offers lookups by child name. ParseXml runs
 * expat over the whole text; the callbacks share one Builder, which keeps the open elements on a
 * stack and moves each finished one into its parent. Two callbacks can stop the parse early, and
 * they leave a flag that ParseXml turns into a specific error. The lookups return pointers into
 * the tree, which hold only while the tree lives unchanged.
 */
#include "awssdk/xml.h"

#include <expat.h>

#include "base/strings.h"

namespace awssdk {

const XmlNode* XmlNode::Child(std::string_view n) const {
  for (const auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

// The path starts below this node, so the node's own name is not part of it. Where siblings share
// a name only the first is followed, with no return to the others if a later step fails.
const XmlNode* XmlNode::Find(std::string_view path) const {
  const XmlNode* cur = this;
  for (const auto& part : base::Split(path, "/")) {
    if (!cur) return nullptr;
    cur = cur->Child(part);
  }
  return cur;
}

std::string XmlNode::TextAt(std::string_view path) const {
  const XmlNode* n = Find(path);
  return n ? n->text : std::string();
}

std::vector<const XmlNode*> XmlNode::ChildrenNamed(std::string_view n) const {
  std::vector<const XmlNode*> out;
  for (const auto& c : children)
    if (c.name == n) out.push_back(&c);
  return out;
}

namespace {

// Answers nest a handful of levels; parsing stops at the first element deeper
// than this, before expat's own stack of open elements grows any further.
constexpr int kMaxDepth = 256;

// depth counts the open elements, including one past the limit that is never pushed; up to
// kMaxDepth it equals stack.size().
struct Builder {
  XML_Parser parser = nullptr;
  std::vector<XmlNode> stack;
  XmlNode root;
  bool have_root = false;
  int depth = 0;
  bool too_deep = false;
  bool doctype = false;
};

// Expat hands over a namespaced name as "urn:x|User", which becomes "User". The last separator is
// used because the namespace part may contain one too.
std::string LocalName(const char* n) {
  std::string_view s(n);
  auto sep = s.rfind('|');  // namespace separator set below
  if (sep != std::string_view::npos) s = s.substr(sep + 1);
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos) s = s.substr(colon + 1);
  return std::string(s);
}

void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<Builder*>(ud);
  if (++b->depth > kMaxDepth) {
    b->too_deep = true;
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  XmlNode n;
  n.name = LocalName(name);
  b->stack.push_back(std::move(n));
}

void XMLCALL OnEnd(void* ud, const XML_Char*) {
  auto* b = static_cast<Builder*>(ud);
  // Expat may still report the end of an empty element after OnStart has stopped the parser. That
  // element was never pushed, so popping here would remove its parent.
  if (b->depth-- > kMaxDepth) return;
  XmlNode n = std::move(b->stack.back());
  b->stack.pop_back();
  if (b->stack.empty()) {
    b->root = std::move(n);
    b->have_root = true;
  } else {
    b->stack.back().children.push_back(std::move(n));
  }
}

void XMLCALL OnText(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(ud);
  // Expat may deliver one run of text in several pieces, hence the append.
  if (!b->stack.empty() && b->depth <= kMaxDepth) b->stack.back().text.append(s, static_cast<size_t>(len));
}

// No answer of the query protocol declares a document type, and entities
// declared in one could expand a small answer into a huge one.
void XMLCALL OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* b = static_cast<Builder*>(ud);
  b->doctype = true;
  XML_StopParser(b->parser, XML_FALSE);
}

}  // namespace

base::Result<XmlNode> ParseXml(std::string_view doc, size_t max_bytes) {
  if (doc.size() > max_bytes) return base::New("xml document too large");
  XML_Parser p = XML_ParserCreateNS(nullptr, '|');
  if (!p) return base::New("xml: out of memory");
  Builder b;
  b.parser = p;
  XML_SetUserData(p, &b);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  // No external entities or DTD processing.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  auto st = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1);
  std::string err;
  // The message has to be read before XML_ParserFree, which releases the state it comes from.
  if (st != XML_STATUS_OK) {
    err = std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p)) + " at line " +
          std::to_string(XML_GetCurrentLineNumber(p));
  }
  XML_ParserFree(p);
  // A stop from a callback also makes XML_Parse fail with a general abort message, so the two
  // flags are tested before err to report the real cause.
  if (b.too_deep) return base::New("xml: nesting too deep");
  if (b.doctype) return base::New("xml: a document type declaration is not accepted");
  if (!err.empty()) return base::New(err);
  if (!b.have_root) return base::New("xml: no root element");
  return std::move(b.root);
}

}  // namespace awssdk
