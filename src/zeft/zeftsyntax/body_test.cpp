/*
 * Checks the parser's trees and the answers a native body gives, by parsing short texts and
 * comparing names, ranges, diagnostics and values with results written out by hand. Structure and
 * diagnostics are mostly flattened to strings first, so that one comparison covers content, count
 * and order. The expected ranges count lines and columns from 1 and bytes from 0, with an
 * exclusive end, so editing a source text means recounting them. Content requests are checked
 * against fixed texts first, and their results then serve as the reference for the deferred form.
 * The remaining cases cover positional lookups, very deep input, and how nodes and literal values
 * share memory.
 */
#include "zeft/zeftsyntax/body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsyntax {
namespace {

// Replaces *diags instead of adding to it, so a test may reuse one Diagnostics for several parses
// and see only the latest. The returned pointer shares ownership of the body, which therefore
// stays usable after the local file is gone.
std::shared_ptr<Body> Parse(const std::string& src, Diagnostics* diags) {
  auto [file, d] = ParseConfig(src, "c.zeft", Pos{1, 1, 0});
  *diags = d;
  // The file must hold the source byte for byte, even when the parse reports errors or the text
  // starts with a byte order mark.
  EXPECT_EQ(*file->Bytes, src);
  return std::dynamic_pointer_cast<Body>(file->Body);
}

std::vector<std::string> Summaries(const Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d->Summary);
  return out;
}

// Attribute names and block headers of a body, for comparing structure.
std::string Shape(const Body& b) {
  std::string out;
  // Attributes come first, in name order, then blocks in source order, so a shape does not show
  // how the two were interleaved in the text.
  for (const auto& [name, attr] : b.Attributes->items) out += name + ";";
  for (const auto& blk : b.Blocks->items) {
    out += blk->Type;
    // Labels are quoted however they were written: cloud "aws" main reads as cloud "aws" "main"{}.
    for (const auto& l : blk->Labels) out += " " + base::Quote(l);
    out += "{" + Shape(*blk->Body) + "};";
  }
  return out;
}

// Positions are kept in 32 bits: a text that would not fit is refused, not
// given wrong ranges; attribute ranges read back as they were parsed.
TEST(ParseConfig, PositionsBeyond32BitsAreRefused) {
  // Each start breaks the limit in its own way: a line of 2^32, a byte offset that only overflows
  // within the text, and a negative line. In the second, the six bytes of text starting at 2^32 -
  // 5 end at 2^32 + 1.
  for (Pos start : {Pos{int64_t{1} << 32, 1, 0}, Pos{1, 1, (int64_t{1} << 32) - 5}, Pos{-1, 1, 0}}) {
    auto [file, diags] = ParseConfig("a = 1\n", "c.zeft", start);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0]->Summary, "Configuration too large");
    // A refused text still yields a file with an empty body, so callers can read the result
    // without a null check.
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<Body>(file->Body)->Attributes->items.empty());
  }
  // The same text from the first byte, shifted, gives the ranges expected.
  const int64_t k = int64_t{1} << 30;
  // Lines and columns start at 1 but bytes at 0, so starting at k moves the first two by k - 1 and
  // the last by k. The column shift holds only on the text's first line, which is why the sample
  // has a single line.
  auto shifted = [&](const Pos& p) { return Pos{p.Line + k - 1, p.Column + k - 1, p.Byte + k}; };
  // The lambda's plain return type makes a copy of the shared pointer, not a reference into the
  // map, and the references bound to its results below extend the life of that copy.
  auto attrOf = [](const zeft::FilePtr& f) {
    return std::dynamic_pointer_cast<Body>(f->Body)->Attributes->items.at("a");
  };
  auto [base, baseDiags] = ParseConfig("a\t= 1\n", "c.zeft", Pos{1, 1, 0});
  auto [file, diags] = ParseConfig("a\t= 1\n", "c.zeft", Pos{k, k, k});
  ASSERT_TRUE(diags.empty()) << diags.Error();
  const auto& want = attrOf(base);
  const auto& attr = attrOf(file);
  for (auto [got, from] : {std::pair<zeft::Range, zeft::Range>{attr->NameRange(), want->NameRange()},
                           {attr->SrcRange, want->SrcRange}, {attr->EqualsRange(), want->EqualsRange()}}) {
    EXPECT_EQ(got.Start, shifted(from.Start));
    EXPECT_EQ(got.End, shifted(from.End));
    // Rules out an empty range in the baseline, which would make the two comparisons above say
    // little.
    EXPECT_LT(from.Start.Byte, from.End.Byte);
  }
  const zeft::Range all = attr->SrcRange;
  EXPECT_EQ(all.Filename, "c.zeft");

  // Expressions and templates keep their positions the same way.
  for (Pos start : {Pos{int64_t{1} << 32, 1, 0}, Pos{-1, 1, 0}}) {
    auto [e, ed] = ParseExpression("1 + 2", "c.zeft", start);
    ASSERT_EQ(ed.size(), 1u);
    EXPECT_EQ(ed[0]->Summary, "Configuration too large");
    ASSERT_NE(e, nullptr);
    auto [t, td] = ParseTemplate("a${b}", "c.zeft", start);
    ASSERT_EQ(td.size(), 1u);
    EXPECT_EQ(td[0]->Summary, "Configuration too large");
    ASSERT_NE(t, nullptr);
  }
  auto [e, ed] = ParseExpression("f(x[0], 1 + 2)", "c.zeft", Pos{k, k, k});
  ASSERT_TRUE(ed.empty()) << ed.Error();
  const zeft::Range er = e->Range();
  EXPECT_EQ(er.Start, (Pos{k, k, k}));
  // The text has 14 one-byte characters on one line, so column and byte both advance by 14.
  EXPECT_EQ(er.End, (Pos{k, k + 14, k + 14}));
  auto [t, td] = ParseTemplate("a${b}c", "c.zeft", Pos{k, k, k});
  ASSERT_TRUE(td.empty()) << td.Error();
  EXPECT_EQ(t->Range().End, (Pos{k, k + 6, k + 6}));
}

TEST(ParseConfig, Bodies) {
  // The shape shows how much survives an error. After "a = 1 b = 2" only a is kept, since the rest
  // of the line is dropped, while the stray comma in "a = 1,\nb = 2" costs nothing. A bad start
  // such as "}\nb = 2" loses the following line too, and a header without a body, as in a "x",
  // still leaves an empty block.
  struct Case {
    std::string src;
    std::string shape;
    std::vector<std::string> summaries;
  } cases[] = {
      {"", "", {}},
      {"a = 1\n\n# comment\nb = 2 // trailing\n", "a;b;", {}},
      {"a = 1 /* not a line end */ b = 2\n", "a;", {"Missing newline after argument"}},
      {"gateway {\n  port = 1\n}\n", "gateway{port;};", {}},
      {"cloud \"aws\" main {\n}\n", "cloud \"aws\" \"main\"{};", {}},
      {"blk { a = 1 }\n", "blk{a;};", {}},
      {"blk {}\n", "blk{};", {}},
      {"blk {\n}\nother {\n inner {\n  x = 1\n }\n}\n", "blk{};other{inner{x;};};", {}},
      {"blk { a = 1, b = 2 }\n", "blk{a;};", {"Invalid single-argument block definition"}},
      {"blk { a = 1\n}\n", "blk{a;};", {"Invalid single-argument block definition"}},
      {"blk { inner {} }\n", "blk{};", {"Argument definition required"}},
      {"a = 1\na = 2\n", "a;", {"Attribute redefined"}},
      {"a = 1,\nb = 2\n", "a;b;", {"Unexpected comma after argument"}},
      {"a = 1 b = 2\n", "a;", {"Missing newline after argument"}},
      {"\"a\" = 1\nb = 2\n", "", {"Invalid argument name"}},
      {"}\nb = 2\n", "", {"Argument or block definition required"}},
      {"a \"x\"\nb = 1\n", "b;a \"x\"{};", {"Invalid block definition"}},
      {"a 1\n", "", {"Argument or block definition required"}},
      {"blk {\n a = 1\n", "blk{a;};", {"Unclosed configuration block"}},
      {"blk {} x = 1\n", "blk{};", {"Missing newline after block definition"}},
      {"blk \"l\" = 1\n", "blk \"l\"{};", {"Invalid block definition"}},
      {"a = 1;\n", "a;", {"Invalid character", "Missing newline after argument"}},
  };
  for (const auto& c : cases) {
    Diagnostics diags;
    auto body = Parse(c.src, &diags);
    ASSERT_TRUE(body) << c.src;
    EXPECT_EQ(Shape(*body), c.shape) << base::Quote(c.src);
    // The whole list is compared, so an extra follow-on diagnostic fails as well. "a = 1;" must
    // give exactly two, with the invalid character first.
    EXPECT_EQ(Summaries(diags), c.summaries) << base::Quote(c.src) << ": " << diags.Error();
  }
}

// A body's attributes read in name order whatever order they were written
// in, with blocks between them holding attributes of their own, and every
// repeated name reported once at its second definition, in bodies of a few
// attributes and of many.
TEST(ParseConfig, AttributesInNameOrderAndRepeats) {
  for (int n : {3, 16, 17, 40}) {
    SCOPED_TRACE(n);
    std::string src;
    std::string shape;
    std::vector<std::string> names;
    // Names are written from the highest down, the reverse of the order they must read in. Padding
    // to three digits makes text order agree with number order, a002 before a010.
    for (int i = n - 1; i >= 0; i--) {
      src += base::Sprintf("a%03d = %d\n", i, i);
      // The block repeats the name just set outside it. Since it is a body of its own this is no
      // redefinition, and it must add no diagnostic.
      if (i % 5 == 0) src += base::Sprintf("blk {\n  a%03d = 1\n  z = 2\n}\n", i);
    }
    // Each name again, then the first once more: every one a repeat.
    for (int i = 0; i < n; i++) src += base::Sprintf("a%03d = 0\n", i);
    for (int i = 0; i < n; i++) shape += base::Sprintf("a%03d;", i);
    // Blocks keep source order, so the expected text lists them from the highest number down,
    // after the attributes in ascending order.
    for (int i = n - 1; i >= 0; i--) {
      if (i % 5 == 0) shape += base::Sprintf("blk{a%03d;z;};", i);
    }
    Diagnostics diags;
    auto body = Parse(src, &diags);
    ASSERT_TRUE(body);
    EXPECT_EQ(Shape(*body), shape);
    // The second round of definitions gives one repeat for each of the n names, in ascending
    // order, and the diagnostics follow the source, so diags[i] is about name i.
    ASSERT_EQ(diags.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(diags[i]->Summary, "Attribute redefined");
      EXPECT_NE(diags[i]->Detail.find(base::Sprintf("\"a%03d\" was already set", i)), std::string::npos)
          << diags[i]->Detail;
    }
    // The value kept is the first definition's.
    auto [v, d] = body->Attributes->items.at(base::Sprintf("a%03d", n - 1))->Expr->Value(nullptr);
    // First definitions hold their own number and repeats hold 0. As n is at least 3, reading n -
    // 1 here shows that the first one was kept.
    EXPECT_EQ(v.AsNumber().ToInt64(), std::optional<int64_t>(n - 1));
    EXPECT_EQ(body->Attributes->items.count("a000"), 1u);
    // "a" is a prefix of all the names present, so this checks that a lookup matches whole names
    // only.
    EXPECT_EQ(body->Attributes->items.count("a"), 0u);
    EXPECT_THROW(body->Attributes->items.at("zz"), std::out_of_range);
  }
}

// Every block the node arena hands out, small or large and across its
// growing slabs, is usable to its end, aligned as asked, and tells its arena.
TEST(NodeArena, BlocksKnowTheirArena) {
  auto* arena = new NodeArena;
  std::vector<std::pair<char*, size_t>> blocks;
  for (int i = 0; i < 20000; i++) {
    // Most blocks take 24 to 120 bytes in steps of 8. Every thousandth is large, from 46993 bytes
    // at i = 999 to 179993 at i = 19999. Those large sizes are odd, so the block after one cannot
    // be aligned just by starting where it ended.
    const size_t n = i % 1000 == 999 ? 40000 + static_cast<size_t>(i) * 7 : 24 + static_cast<size_t>(i % 13) * 8;
    const size_t align = i % 2 ? 8 : 16;
    auto* p = static_cast<char*>(arena->Allocate(n, align));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    // Fills the block to its last byte. The tags are read back only after all the allocations are
    // done, so a later block that overlapped the end of this one would show up as a wrong tag, as
    // neighbours have different tags.
    std::memset(p, i & 0xff, n);
    blocks.emplace_back(p, n);
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    const auto [p, n] = blocks[i];
    ASSERT_EQ(NodeArena::Of(p), arena) << i;
    ASSERT_EQ(static_cast<unsigned char>(p[n - 1]), i & 0xff) << i;
  }
  // The arena came from new but is given up through Release, with no delete. The block pointers
  // must not be used after this.
  arena->Release();
}

TEST(ParseConfig, ExactTexts) {
  Diagnostics diags;
  Parse("a = 1\na = 2\n", &diags);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Detail, "The argument \"a\" was already set at c.zeft:1,1-2. Each argument may be set only once.");
  // The subject covers only the name of the second definition, while the detail text gives the
  // place of the first. The first line takes six bytes, so the second a starts at byte 6.
  EXPECT_EQ(*diags[0]->Subject, (Range{"c.zeft", {2, 1, 6}, {2, 2, 7}}));

  Parse("a = 1,\n", &diags);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Detail,
            "Argument definitions must be separated by newlines, not commas. An argument definition must end with a "
            "newline.");

  Parse("x = { a b = 1 }\n", &diags);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Summary, "Missing key/value separator");
  EXPECT_EQ(diags[0]->Detail,
            "Expected an equals sign (\"=\") to mark the beginning of the attribute value. If you intended to given "
            "an attribute name containing periods or spaces, write the name in quotes to create a string literal.");

  Parse("blk { inner {} }\n", &diags);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Detail,
            "A single-line block definition can contain only a single argument. If you meant to define argument "
            "\"inner\", use an equals sign to assign it a value. To define a nested block, place it on a line of its "
            "own within its parent block.");
}

TEST(ParseConfig, ByteOrderMarkAndRanges) {
  Diagnostics diags;
  // The literal is split after the mark because a hex escape takes as many hex digits as follow,
  // and the a would be read as part of \xBF.
  auto body = Parse("\xEF\xBB\xBF" "a = 1\n", &diags);
  EXPECT_TRUE(diags.empty());
  const auto& a = body->Attributes->items.at("a");
  // The mark takes three bytes but no column, so the name starts at column 1 and byte 3. The
  // missing item range below starts there too.
  EXPECT_EQ(a->NameRange(), (Range{"c.zeft", {1, 1, 3}, {1, 2, 4}}));
  EXPECT_EQ(a->SrcRange, (Range{"c.zeft", {1, 1, 3}, {1, 6, 8}}));
  EXPECT_EQ(body->MissingItemRange(), (Range{"c.zeft", {1, 1, 3}, {1, 1, 3}}));
}

// An attribute's name and equals sign keep their ranges wherever they lie:
// on its first line (the usual case), far along it, or on another line.
TEST(ParseConfig, AttributeNameAndEqualsRanges) {
  // At 1500 bytes the name ends beyond the 1024 limit for offsets kept in ten bits, so its ranges
  // have to be kept in full.
  const std::string longName(1500, 'n');
  struct Case {
    std::string src;
    std::string name;
    Range nameRange, equalsRange;
  };
  const std::vector<Case> cases = {
      {"a = 1\n", "a", Range{"c.zeft", {1, 1, 0}, {1, 2, 1}}, Range{"c.zeft", {1, 3, 2}, {1, 4, 3}}},
      {"b {\n  \xC3\xBC" "ber   = 1\n}\n", "\xC3\xBC" "ber", Range{"c.zeft", {2, 3, 6}, {2, 7, 11}},
       Range{"c.zeft", {2, 10, 14}, {2, 11, 15}}},
      {longName + " = 1\n", longName, Range{"c.zeft", {1, 1, 0}, {1, 1501, 1500}},
       Range{"c.zeft", {1, 1502, 1501}, {1, 1503, 1502}}},
      {"a /* a\ncomment */ = 1\n", "a", Range{"c.zeft", {1, 1, 0}, {1, 2, 1}},
       Range{"c.zeft", {2, 12, 18}, {2, 13, 19}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.substr(0, 40));
    Diagnostics diags;
    auto body = Parse(c.src, &diags);
    ASSERT_TRUE(diags.empty()) << diags[0]->Summary;
    if (!body->Blocks->items.empty()) body = body->Blocks->items[0]->Body;
    const auto& a = body->Attributes->items.at(c.name);
    EXPECT_EQ(a->NameRange(), c.nameRange);
    EXPECT_EQ(a->EqualsRange(), c.equalsRange);
    EXPECT_EQ(a->AsZEFTAttribute()->NameRange, c.nameRange);
  }

  // Built by hand: ranges set before the attribute's own are kept as given;
  // ranges never set are the zero positions.
  Attribute a;
  EXPECT_EQ(a.NameRange(), Range{});
  a.SetNameRange(Range{"c.zeft", {3, 1, 20}, {3, 4, 23}});
  a.SrcRange = Range{"c.zeft", {3, 1, 20}, {3, 9, 28}};
  a.SetEqualsRange(Range{"c.zeft", {3, 5, 24}, {3, 6, 25}});
  EXPECT_EQ(a.NameRange(), (Range{"c.zeft", {3, 1, 20}, {3, 4, 23}}));
  EXPECT_EQ(a.EqualsRange(), (Range{"c.zeft", {3, 5, 24}, {3, 6, 25}}));
  Attribute b;
  b.SrcRange = Range{"c.zeft", {3, 1, 20}, {3, 9, 28}};
  // The positions are zero but the file name is not, because it is taken from SrcRange.
  EXPECT_EQ(b.EqualsRange(), (Range{"c.zeft", {0, 0, 0}, {0, 0, 0}}));
  b.SetEqualsRange(Range{"c.zeft", {3, 5, 24}, {3, 6, 25}});
  EXPECT_EQ(b.NameRange(), (Range{"c.zeft", {0, 0, 0}, {0, 0, 0}}));
  b.SetNameRange(Range{"c.zeft", {2, 1, 10}, {2, 4, 13}});
  EXPECT_EQ(b.NameRange(), (Range{"c.zeft", {2, 1, 10}, {2, 4, 13}}));
  EXPECT_EQ(b.EqualsRange(), (Range{"c.zeft", {3, 5, 24}, {3, 6, 25}}));
}

// The tree of a file parsed without keeping its text is the tree ParseConfig
// builds; only the copy of the text is missing.
TEST(ParseConfig, TreeOnly) {
  const std::string src = "svc \"a\" {\n  port = 8080\n  tags = [\"x\", \"y${1}\"]\n}\nname = \"n\"\n";
  auto [full, d1] = ParseConfig(src, "c.zeft", Pos{1, 1, 0});
  auto [tree, d2] = ParseConfigTreeOnly(src, "c.zeft", Pos{1, 1, 0});
  ASSERT_TRUE(d1.empty());
  ASSERT_TRUE(d2.empty());
  EXPECT_EQ(*full->Bytes, src);
  // Bytes is an empty string, not null, so code that dereferences it works on such a file too.
  ASSERT_NE(tree->Bytes, nullptr);
  EXPECT_EQ(*tree->Bytes, "");
  auto a = std::dynamic_pointer_cast<Body>(full->Body);
  auto b = std::dynamic_pointer_cast<Body>(tree->Body);
  EXPECT_EQ(a->SrcRange, b->SrcRange);
  const auto& ia = a->Attributes->items.at("name");
  const auto& ib = b->Attributes->items.at("name");
  EXPECT_EQ(ia->SrcRange, ib->SrcRange);
  EXPECT_TRUE(ia->Expr->StructurallyEquals(*ib->Expr));
  ASSERT_EQ(b->Blocks->items.size(), 1u);
  const auto& pa = a->Blocks->items[0]->Body->Attributes->items.at("tags");
  const auto& pb = b->Blocks->items[0]->Body->Attributes->items.at("tags");
  EXPECT_TRUE(pa->Expr->StructurallyEquals(*pb->Expr));
}

zeft::BodySchema Schema(std::vector<zeft::AttributeSchema> attrs, std::vector<zeft::BlockHeaderSchema> blocks) {
  zeft::BodySchema s;
  s.Attributes = std::move(attrs);
  s.Blocks = std::move(blocks);
  return s;
}

TEST(NativeBody, Content) {
  Diagnostics diags;
  auto body = Parse("log_levle = \"x\"\nport = 1\nmetadata {}\ngateway \"g\" {}\nmeta_config = 2\n", &diags);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  auto schema = Schema({{"log_level", false}, {"port", true}, {"metadata", false}, {"token", true}},
                       {{"gateway", {}}, {"meta_config", {}}});
  auto [content, cd] = body->Content(schema);
  ASSERT_TRUE(content->Attributes.count("port"));
  // The schema knows the gateway type, but the block has a label where none is allowed, so it is
  // reported and left out of the content.
  EXPECT_TRUE(content->Blocks.empty());
  std::vector<std::string> details;
  for (const auto& d : cd) details.push_back(d->Summary + ": " + d->Detail);
  // The order matters: problems with what the schema asks for come first, then unexpected
  // arguments, then unexpected block types, although metadata stands before gateway in the source.
  // The absent log_level is optional and so is reported only as a suggestion.
  EXPECT_EQ(details,
            (std::vector<std::string>{
                "Missing required argument: The argument \"token\" is required, but no definition was found.",
                "Extraneous label for gateway: No labels are expected for gateway blocks.",
                "Unsupported argument: An argument named \"log_levle\" is not expected here. Did you mean "
                "\"log_level\"?",
                "Unsupported argument: An argument named \"meta_config\" is not expected here. Did you mean to "
                "define a block of type \"meta_config\"?",
                "Unsupported block type: Blocks of type \"metadata\" are not expected here. Did you mean to define "
                "argument \"metadata\"? If so, use the equals sign to assign it a value.",
            }));
}

TEST(NativeBody, LabelsAndPartialContent) {
  Diagnostics diags;
  auto body = Parse("b \"one\" {}\nb \"x\" \"y\" \"z\" {}\nc {}\nc {}\na = 1\n", &diags);
  ASSERT_TRUE(diags.empty());
  auto [content, cd] = body->Content(Schema({{"a", false}}, {{"b", {"first", "second"}}, {"c", {}}}));
  // The first b has one label of two and the second has three. Each gives one diagnostic and is
  // dropped, which leaves only the c blocks.
  ASSERT_EQ(cd.size(), 2u);
  EXPECT_EQ(cd[0]->Summary, "Missing second for b");
  EXPECT_EQ(cd[0]->Detail, "All b blocks must have 2 labels (first, second).");
  EXPECT_EQ(cd[1]->Detail, "Only 2 labels (first, second) are expected for b blocks.");
  EXPECT_EQ(content->Blocks.size(), 2u);  // both c blocks
  // Without labels the header ends with the type, so both ranges are the same.
  EXPECT_EQ(content->Blocks[0]->DefRange, content->Blocks[0]->TypeRange);

  // A partial request does not complain about the b blocks, which its schema leaves out. It hands
  // back a body that hides a and c.
  auto [first, remain, pd] = body->PartialContent(Schema({{"a", true}}, {{"c", {}}}));
  EXPECT_TRUE(pd.empty());
  EXPECT_EQ(first->Attributes.size(), 1u);
  // Asking the rest the same question shows the hiding at work: a is now missing although the
  // source has it, and no c block is found.
  auto [second, remain2, pd2] = remain->PartialContent(Schema({{"a", true}}, {{"c", {}}}));
  ASSERT_EQ(pd2.size(), 1u);
  EXPECT_EQ(pd2[0]->Summary, "Missing required argument");
  EXPECT_TRUE(second->Blocks.empty());

  auto [attrs, jd] = body->JustAttributes();
  EXPECT_EQ(attrs.size(), 1u);
  // One diagnostic stands for all four blocks and names the first, and the attribute is still
  // returned.
  ASSERT_EQ(jd.size(), 1u);
  EXPECT_EQ(jd[0]->Summary, "Unexpected \"b\" block");

  // The rest of a body reports only what neither request took; an attribute
  // named twice in one schema is taken once.
  auto [rest, restDiags] = remain->Content(Schema({}, {{"b", {"first"}}}));
  ASSERT_EQ(restDiags.size(), 1u);
  EXPECT_EQ(restDiags[0]->Detail, "Only 1 labels (first) are expected for b blocks.");
  EXPECT_EQ(rest->Blocks.size(), 1u);
  // The second entry for a finds it already taken and reports it missing. For b the later entry
  // decides: b "one" fits its single label, and only the block with three labels is reported.
  auto [twice, twiceDiags] = body->Content(Schema({{"a", true}, {"a", true}}, {{"b", {}}, {"b", {"first"}}, {"c", {}}}));
  EXPECT_EQ(twice->Attributes.size(), 1u);
  ASSERT_EQ(twiceDiags.size(), 2u);
  EXPECT_EQ(twiceDiags[0]->Summary, "Missing required argument");
  EXPECT_EQ(twiceDiags[1]->Detail, "Only 1 labels (first) are expected for b blocks.");
}

// A content request that leaves its blocks to be described one at a time
// gives what Content and PartialContent give: the same attributes, the same
// diagnostics in the same order with the same ranges, the same remaining
// body, and on request the same description of each block taken.
TEST(NativeBody, DeferredBlocksMatchContent) {
  Diagnostics diags;
  auto body = Parse("b \"one\" {}\nb \"x\" \"y\" \"z\" {}\nc {\n  d = 1\n}\nc \"l\" {}\na = 1\nq = 2\n"
                    "b \"p\" \"q\" {\n}\nunknown {}\n",
                    &diags);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  auto describe = [](const Diagnostics& ds) {
    std::string out;
    for (const auto& d : ds) {
      // A dash marks an absent range, so a diagnostic that lost its subject or context differs
      // from one that has it.
      out += d->Summary + ": " + d->Detail + " @" + (d->Subject ? d->Subject->String() : "-") + " ~" +
             (d->Context ? d->Context->String() : "-") + "\n";
    }
    return out;
  };
  auto blockText = [](const zeft::Block& b) {
    std::string out = b.Type + "[" + base::Join(b.Labels, ",") + "] " + b.DefRange.String() + " " +
                      b.TypeRange.String();
    for (const auto& r : b.LabelRanges) out += " " + r.String();
    return out + (b.Body ? " body" : " nobody");
  };
  // Between them the schemas cover wrong label counts, a missing required argument, a block type
  // listed twice and a request for no blocks at all.
  const std::vector<zeft::BodySchema> schemas = {
      Schema({{"a", false}}, {{"b", {"first", "second"}}, {"c", {}}}),
      Schema({{"a", true}, {"z", true}}, {{"c", {"name"}}, {"unknown", {}}}),
      Schema({}, {{"b", {}}, {"b", {"first"}}}),
      Schema({{"q", false}, {"a", false}}, {}),
  };
  for (size_t i = 0; i < schemas.size(); ++i) {
    for (bool partial : {false, true}) {
      SCOPED_TRACE(base::Sprintf("schema %d partial %t", static_cast<int64_t>(i), partial));
      std::shared_ptr<zeft::BodyContent> want;
      Diagnostics wantDiags;
      zeft::BodyPtr wantRemain;
      if (partial) {
        std::tie(want, wantRemain, wantDiags) = body->PartialContent(schemas[i]);
      } else {
        std::tie(want, wantDiags) = body->Content(schemas[i]);
      }
      zeft::BodyPtr remain;
      std::vector<size_t> deferred;
      auto [got, gotDiags] = body->ContentDeferringBlocks(schemas[i], partial, &remain, &deferred);
      EXPECT_EQ(describe(gotDiags), describe(wantDiags));
      EXPECT_TRUE(got->Blocks.empty());
      EXPECT_EQ(got->MissingItemRange, want->MissingItemRange);
      std::vector<std::string> gotAttrs, wantAttrs;
      for (const auto& [name, a] : got->Attributes) gotAttrs.push_back(name + " " + a->Range.String());
      for (const auto& [name, a] : want->Attributes) wantAttrs.push_back(name + " " + a->Range.String());
      EXPECT_EQ(gotAttrs, wantAttrs);
      // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
      ASSERT_EQ(deferred.size(), want->Blocks.size());
      for (size_t j = 0; j < deferred.size(); ++j) {
        EXPECT_EQ(body->DeferredBlockType(deferred[j]), want->Blocks[j]->Type);
        auto described = body->DescribeDeferredBlock(deferred[j]);
        EXPECT_EQ(blockText(*described), blockText(*want->Blocks[j]));
        // Compares pointers: both descriptions must refer to the same body object, not to equal
        // copies.
        EXPECT_EQ(described->Body, want->Blocks[j]->Body);
      }
      // The remaining body is set only for a partial request and stays null otherwise.
      ASSERT_EQ(remain != nullptr, partial);
      if (partial) {
        // The remaining bodies answer alike.
        auto [restWant, restWantDiags] = wantRemain->Content(Schema({}, {}));
        // An empty schema makes a body report what it does not hide, so equal diagnostics mean
        // that both remainders hide the same names.
        auto [restGot, restGotDiags] = remain->Content(Schema({}, {}));
        EXPECT_EQ(describe(restGotDiags), describe(restWantDiags));
      }
    }
  }
}

TEST(NativeBody, PositionalLookups) {
  const std::string src = "top = 1\ngateway a \"b\" {\n  inner {\n    x = y + 1\n  }\n  z = 2\n}\ncloud {}\n";
  auto [file, diags] = ParseConfig(src, "p.zeft", Pos{1, 1, 0});
  ASSERT_TRUE(diags.empty()) << diags.Error();
  auto body = std::dynamic_pointer_cast<Body>(file->Body);
  // Lookups go by byte offset alone, so line and column can stay 0. The needle must occur in the
  // text, and its first occurrence is used.
  auto at = [&](std::string_view needle, size_t extra = 0) {
    const size_t off = src.find(needle) + extra;
    return Pos{0, 0, static_cast<int64_t>(off)};
  };
  auto blocks = body->BlocksAtPos(at("x ="));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->Type, "gateway");
  EXPECT_EQ(blocks[1]->Type, "inner");
  EXPECT_EQ(body->InnermostBlockAtPos(at("x ="))->Type, "inner");
  EXPECT_EQ(body->OutermostBlockAtPos(at("x ="))->Type, "gateway");
  EXPECT_EQ(body->AttributeAtPos(at("x ="))->Name, "x");
  EXPECT_FALSE(body->OutermostExprAtPos(at("x =")));  // on the name
  ASSERT_TRUE(body->OutermostExprAtPos(at("y + 1")));
  EXPECT_FALSE(body->AttributeAtPos(at("inner {", 6)));  // inside braces, on no attribute
  const size_t closeBrace = src.find("}\ncloud");
  // The closing brace still belongs to its block, but the offset after it does not, as a range's
  // end is exclusive.
  EXPECT_EQ(body->OutermostBlockAtPos(Pos{0, 0, static_cast<int64_t>(closeBrace)})->Type, "gateway");
  EXPECT_FALSE(body->OutermostBlockAtPos(Pos{0, 0, static_cast<int64_t>(closeBrace + 1)}));

  // The cast needs the exact stored type, a shared pointer to navigation, and throws for anything
  // else.
  auto nav = std::any_cast<std::shared_ptr<navigation>>(file->Nav);
  EXPECT_EQ(nav->ContextString(at("z = 2").Byte), "gateway \"a\" \"b\"");
  EXPECT_EQ(nav->ContextString(at("cloud").Byte), "cloud");
  EXPECT_EQ(nav->ContextString(0), "");
  // The range covers the 13 characters of the type and labels, columns 1 to 14, and leaves out the
  // space and brace that follow.
  EXPECT_EQ(nav->ContextDefRange(at("z = 2").Byte).String(), "p.zeft:2,1-14");
  EXPECT_EQ(nav->ContextDefRange(0), Range{});
}

TEST(ParseTraversalAbs, Steps) {
  // The step count is what had been read when the error came. "a[0" keeps its index although the
  // bracket is missing, giving 2, while "a[b]" stops at 1 because the key itself is refused. A
  // line break before a dot is allowed.
  struct Case {
    std::string src;
    size_t steps;
    std::vector<std::string> details;
  } cases[] = {
      {"a.b[0][\"k\"]", 4, {}},
      {"a", 1, {}},
      {"1.x", 0, {"Must begin with a variable name."}},
      {"a.0", 1, {"Dot must be followed by attribute name."}},
      {"a.*", 1, {"Splat expressions (.*) may not be used here."}},
      {"a[*]", 1, {"Splat expressions ([*]) may not be used here."}},
      {"a[b]", 1, {"Index brackets must contain either a literal number or a literal string."}},
      {"a[0", 2, {"Index key must be followed by a closing bracket."}},
      {"a b", 1, {"Expected an attribute access or an index operator."}},
      {"a\n.b", 2, {}},
  };
  for (const auto& c : cases) {
    auto [t, diags] = ParseTraversalAbs(c.src, "t.zeft", Pos{1, 1, 0});
    EXPECT_EQ(t.size(), c.steps) << c.src;
    std::vector<std::string> details;
    for (const auto& d : diags) details.push_back(d->Detail);
    EXPECT_EQ(details, c.details) << c.src;
  }
  auto [t, d] = ParseTraversalAbs("a[\"e\xCC\x81\"]", "t.zeft", Pos{1, 1, 0});
  ASSERT_EQ(t.size(), 2u);
  // The key was written as e followed by a combining accent and comes back as the single composed
  // character, the NFC form, so both spellings name the same key.
  EXPECT_EQ(dynamic_cast<const TraverseIndex*>(t[1].get())->Key.AsString(), "\xC3\xA9");
}

TEST(ParseConfig, HostileNesting) {
  std::string src;
  // The depth is far beyond what recursion without a limit could be expected to survive on a
  // normal stack. The parser has to return a body with errors.
  for (int i = 0; i < 100000; i++) src += "b {\n";
  Diagnostics diags;
  auto body = Parse(src, &diags);
  ASSERT_TRUE(body);
  EXPECT_TRUE(diags.HasErrors());

  std::string chain = "a = x";
  // Not nested in the text, but each + can add a level to the expression tree, so long chains need
  // a limit too. The argument on the next line must still be parsed.
  for (int i = 0; i < 100000; i++) chain += " + x";
  chain += "\nb = 1\n";
  body = Parse(chain, &diags);
  EXPECT_TRUE(diags.HasErrors());
  EXPECT_TRUE(body->Attributes->items.count("b"));

  std::string brackets = "a = ";
  for (int i = 0; i < 100000; i++) brackets += "[";
  Parse(brackets, &diags);
  EXPECT_TRUE(diags.HasErrors());
}

// The nodes of a parse share their memory, yet any one of them may outlive
// the file, the other nodes and the thread that parsed it.
TEST(ParseConfig, ExpressionsOutliveTheirFile) {
  std::vector<ExpressionPtr> kept;
  std::vector<zeft::BlockPtr> blocks;
  // A failed ASSERT leaves only this lambda, not the test, so the count of kept expressions is
  // checked again after the join. The files themselves are gone by then, each at the end of its
  // pass.
  std::thread parsing([&] {
    for (int i = 0; i < 3; i++) {
      std::string src = base::Sprintf("a = \"v${%d}\"\nb = [1, 2]\nsvc \"x\" {\n  c = { k = \"w\" }\n}\n", i);
      for (int j = 0; j < 2000; j++) src += base::Sprintf("pad%d = \"%d\"\n", j, j);
      auto [file, diags] = ParseConfig(src, "keep.zeft", Pos{1, 1, 0});
      ASSERT_FALSE(diags.HasErrors()) << diags.Error();
      auto body = std::dynamic_pointer_cast<Body>(file->Body);
      kept.push_back(body->Attributes->items.at("a")->Expr);
      blocks.push_back(body->Blocks->items.front()->AsZEFTBlock());
    }
  });
  parsing.join();
  ASSERT_EQ(kept.size(), 3u);
  // Expressions are let go in reverse order and on another thread than the one that made them.
  // Each release must leave the older parses, and the blocks taken from the same parse, readable.
  for (int i = 2; i >= 0; i--) {
    auto [v, d] = kept[i]->Value(nullptr);
    ASSERT_FALSE(d.HasErrors());
    EXPECT_EQ(v.AsString(), base::Sprintf("v%d", i));
    // The range still gives the file name, so that has to outlive the file as well.
    EXPECT_EQ(kept[i]->Range().String(), "keep.zeft:1,5-12");
    kept[i].reset();
  }
  for (const auto& b : blocks) {
    auto [attrs, d] = b->Body->JustAttributes();
    ASSERT_FALSE(d.HasErrors());
    auto [v, vd] = attrs.at("c")->Expr->Value(nullptr);
    EXPECT_EQ(v.GetAttr("k").AsString(), "w");
  }
}

// Literals of the same text may share one value; what one evaluation does
// with its result never shows in another literal.
TEST(ParseConfig, LiteralsOfTheSameTextStayIndependent) {
  // The same text appears as whole literals, as a list element and as the fixed part of a
  // template, so sharing is tried in each of these places.
  std::string src = "a = \"gold\"\nb = [\"gold\", \"gold${1}\"]\nc = \"gold\"\n";
  auto [file, diags] = ParseConfig(src, "same.zeft", Pos{1, 1, 0});
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  auto body = std::dynamic_pointer_cast<Body>(file->Body);
  auto value = [&](const char* name) {
    auto [v, d] = body->Attributes->items.at(name)->Expr->Value(nullptr);
    EXPECT_FALSE(d.HasErrors());
    return v;
  };
  value::Value a = value("a");
  EXPECT_EQ(a.WithMark("secret").Marks().size(), 1u);
  EXPECT_FALSE(value("c").IsMarked());
  EXPECT_EQ(value("c").AsString(), "gold");
  EXPECT_EQ(value("b").GoString(), value::TupleVal({value::StringVal("gold"), value::StringVal("gold1")}).GoString());
  EXPECT_EQ(body->Attributes->items.at("c")->Expr->Range().String(), "same.zeft:3,5-11");
}

// Number literals of one parse with the same text share one value, as short
// string literals do: a number holds its digits at full precision, many
// times the bytes of its text.
TEST(ParseConfig, NumberLiteralsOfTheSameTextShareTheirValue) {
  auto [file, diags] = ParseConfig("a = [1, 1, 2.5]\nb = 1\nc = 2.5\n", "n.zeft", Pos{1, 1, 0});
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  auto body = std::dynamic_pointer_cast<Body>(file->Body);
  // An index of -1 picks the attribute's own expression, and others an element of its list. The
  // result refers into the tree, so it is good only while the body lives, and the expression
  // picked must be a plain literal, since the casts are not checked.
  auto literal = [&](const char* name, int index) -> const value::Value& {
    const Expression* e = body->Attributes->items.at(name)->Expr.get();
    if (index >= 0) e = dynamic_cast<const TupleConsExpr*>(e)->Exprs.at(index).get();
    return dynamic_cast<const LiteralValueExpr*>(e)->Val;
  };
  // Compares the identity of the stored values, not their contents, since equal numbers held
  // separately would pass an ordinary comparison.
  EXPECT_EQ(literal("a", 0).impl(), literal("a", 1).impl());
  EXPECT_EQ(literal("a", 0).impl(), literal("b", -1).impl());
  EXPECT_EQ(literal("a", 2).impl(), literal("c", -1).impl());
  // Different texts must not end up with the same stored value.
  EXPECT_NE(literal("a", 0).impl(), literal("c", -1).impl());
  EXPECT_EQ(literal("c", -1).AsNumber().String(), "2.5");
  // Values never change: marking one gives a new value.
  EXPECT_FALSE(literal("b", -1).WithMark("m").RawEquals(literal("a", 0)));
  EXPECT_FALSE(literal("a", 0).IsMarked());
}

}  // namespace
}  // namespace zeft::zeftsyntax
