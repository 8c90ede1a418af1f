// The fuzzers' seed corpus doubles as a table of well-formed files: every
// construct written over several lines, with comments between its tokens,
// must parse without a diagnostic. Inputs that once broke the parser are kept
// beside the seeds ("crash_*") and must parse without crashing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zeft/zeftsyntax/body.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"
#include "zeft/zeftsyntax/scanner.h"

namespace zeft::zeftsyntax {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Corpus, SeedsParseCleanly) {
  const std::filesystem::path dir = std::filesystem::path(TRESK_SOURCE_DIR) / "src/zeft/zeftsyntax/corpus";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string src = ReadAll(entry.path());
    const Pos start{1, 1, 0};
    if (name.rfind("crash_", 0) == 0) {
      // What the parser fuzzer does with its input.
      auto [file, d1] = ParseConfig(src, name, start);
      auto body = std::dynamic_pointer_cast<Body>(file->Body);
      for (const auto& [n, attr] : body->Attributes->items) {
        (void)attr->Expr->Variables();
        (void)attr->Expr->Value(nullptr);
      }
      zeft::BodySchema schema;
      schema.Attributes.push_back({"a", true});
      schema.Blocks.push_back({"b", {"x"}});
      (void)body->Content(schema);
      auto [expr, d2] = ParseExpression(src, name, start);
      (void)expr->Variables();
      (void)expr->Value(nullptr);
      auto [tmpl, d3] = ParseTemplate(src, name, start);
      (void)tmpl->Variables();
      (void)tmpl->Value(nullptr);
      auto [trav, d4] = ParseTraversalAbs(src, name, start);
      (void)trav.SourceRange();
      seen++;
      continue;
    }
    if (name.rfind("expr_", 0) == 0) {
      auto [expr, diags] = ParseExpression(src, name, start);
      EXPECT_FALSE(diags.HasErrors()) << name << ": " << diags.Error();
    } else {
      auto [file, diags] = ParseConfig(src, name, start);
      EXPECT_FALSE(diags.HasErrors()) << name << ": " << diags.Error();
    }
    seen++;
  }
  EXPECT_GT(seen, 100);
}

// The parser reads packed tokens: each must rebuild exactly the token the
// scanner gives unpacked, wherever the text starts, in both scan modes.
TEST(Corpus, PackedTokensMatchTokens) {
  const std::filesystem::path dir = std::filesystem::path(TRESK_SOURCE_DIR) / "src/zeft/zeftsyntax/corpus";
  std::vector<std::pair<std::string, std::string>> texts = {
      {"bom", "\xEF\xBB\xBF" "a = 1\r\nb = \"\xC3\xA9\xCC\x81${c}\"\n"},
      {"heredoc", "x = <<-EOT\n  one \U0001F600\n  ${two}\n  EOT\n# end"},
      {"invalid", "a = 'x' & `y`; \xE2\x80\x9Cq\xE2\x80\x9D \xFF\n"},
      {"empty", ""},
  };
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    texts.emplace_back(entry.path().filename().string(), ReadAll(entry.path()));
  }
  for (const auto& [name, src] : texts) {
    for (const Pos start : {Pos{1, 1, 0}, Pos{40, 9, 1234}}) {
      for (const scanMode mode : {scanModeNormal, scanModeTemplate}) {
        const Tokens want = scanTokens(src, name, start, mode);
        const PackedTokens got = scanPackedTokens(src, name, start, mode);
        ASSERT_EQ(got.size(), want.size()) << name;
        for (size_t i = 0; i < want.size(); i++) {
          const Token t = got.At(i);
          EXPECT_EQ(t.Type, want[i].Type) << name << " token " << i;
          EXPECT_EQ(t.Bytes, want[i].Bytes) << name << " token " << i;
          EXPECT_EQ(t.Range, want[i].Range) << name << " token " << i << ": " << t.Range.String() << " vs "
                                            << want[i].Range.String();
        }
        EXPECT_EQ(checkInvalidTokens(got).Error(), checkInvalidTokens(want).Error()) << name;
      }
    }
  }
}

}  // namespace
}  // namespace zeft::zeftsyntax
