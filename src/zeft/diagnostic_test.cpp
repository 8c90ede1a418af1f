/*
 * Checks the exact text of diagnostics and lists, which members count as errors, and that lists
 * and error values share diagnostics rather than copy them. The helper Diag sets any severity,
 * which NewError cannot, so the cases can mix errors with other kinds. No evaluation scope is
 * opened, so the budget rule of Append stays out of play.
 */
#include "zeft/diagnostic.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace zeft {
namespace {

DiagnosticPtr Diag(DiagnosticSeverity sev, std::string summary, std::string detail, std::shared_ptr<Range> subject = nullptr) {
  auto d = std::make_shared<Diagnostic>();
  d->Severity = sev;
  d->Summary = std::move(summary);
  d->Detail = std::move(detail);
  d->Subject = std::move(subject);
  return d;
}

// Ranges are given as line, column and byte. An end on the same line prints as its column alone,
// 3,5-9; an end on another line prints both numbers, 3,5-4,2.
TEST(Diagnostic, Text) {
  struct Case {
    DiagnosticPtr d;
    std::string want;
  } cases[] = {
      {Diag(DiagError, "Configuration file not found",
            base::Sprintf("The configuration file %s does not exist.", "app.zeft")),
       "<nil>: Configuration file not found; The configuration file app.zeft does not exist."},
      {Diag(DiagError, "Bad", "Really.", Range{"a.zeft", {3, 5, 20}, {3, 9, 24}}.Ptr()),
       "a.zeft:3,5-9: Bad; Really."},
      {Diag(DiagError, "Bad", "Really.", Range{"a.zeft", {3, 5, 20}, {4, 2, 30}}.Ptr()),
       "a.zeft:3,5-4,2: Bad; Really."},
      {Diag(DiagError, "", ""), "<nil>: ; "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d->Error(), c.want);
  // Five characters for the absent subject, two for the colon and space, two for the semicolon and
  // space: the separators stay even around empty parts.
  EXPECT_EQ(cases[3].want.size(), 9u);
}

TEST(Diagnostics, EmptyList) {
  Diagnostics diags;
  EXPECT_EQ(diags.Error(), "no diagnostics");
  EXPECT_FALSE(diags.HasErrors());
  EXPECT_TRUE(diags.Errs().empty());
  EXPECT_FALSE(diags.AsError());
}

TEST(Diagnostics, ListText) {
  auto first = NewError("One", "First.", Range{"a.zeft", {1, 1, 0}, {1, 2, 1}});
  Diagnostics diags;
  diags.Append(first);
  EXPECT_EQ(diags.Error(), "a.zeft:1,1-2: One; First.");
  // Append returns the list itself, so this assigns diags to itself and must leave its members
  // intact.
  diags = diags.Append(NewError("Two", "Second."));
  diags.Append(Diag(7, "Three", "Third."));
  EXPECT_EQ(diags.size(), 3u);
  EXPECT_EQ(diags.Error(), "a.zeft:1,1-2: One; First., and 2 other diagnostic(s)");

  // The first member's text is used whatever its severity.
  Diagnostics odd{Diag(2, "W", "w."), NewError("E", "e.")};
  EXPECT_EQ(odd.Error(), "<nil>: W; w., and 1 other diagnostic(s)");
}

TEST(Diagnostics, SeverityOtherThanErrorNeverCounts) {
  Diagnostics diags{Diag(2, "Warn", "Just saying.")};
  EXPECT_FALSE(diags.HasErrors());
  EXPECT_TRUE(diags.Errs().empty());
  EXPECT_EQ(diags.Error(), "<nil>: Warn; Just saying.");

  diags.Append(Diag(0, "Zero", "z"));
  EXPECT_FALSE(diags.HasErrors());
  diags.Append(NewError("Err", "e"));
  EXPECT_TRUE(diags.HasErrors());
}

TEST(Diagnostics, ErrsAreTheDiagnosticsThemselves) {
  auto a = NewError("A", "a.");
  auto w = Diag(2, "W", "w.");
  auto b = NewError("B", "b.", Range{"f", {2, 1, 5}, {2, 3, 7}});
  Diagnostics diags{a, w, b};
  auto errs = diags.Errs();
  // w sits between the two errors and is skipped, so errs[1] is b, not the second member.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Message(), "<nil>: A; a.");
  EXPECT_EQ(errs[1].Message(), "f:2,1-3: B; b.");
  auto found = base::As<DiagnosticError>(errs[1]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->diagnostic(), b);
}

TEST(Diagnostics, SharedAndCompletedLater) {
  auto d = NewError("Late", "Filled in later.");
  Diagnostics one{d};
  Diagnostics two;
  two.Extend(one).Extend(one);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], two[1]);

  // Taken before the subject is filled in, so the text checked below can only be right if the
  // error reads the shared diagnostic late.
  base::Error err = two.AsError();
  d->Subject = Range{"x.zeft", {5, 1, 50}, {5, 4, 53}}.Ptr();
  // The list shares the diagnostic, so the error sees the completed subject.
  EXPECT_EQ(err.Message(), "x.zeft:5,1-4: Late; Filled in later., and 1 other diagnostic(s)");
  auto back = base::As<DiagnosticsError>(base::Errorf("error reading config file: %w", err));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->diagnostics().size(), 2u);

  // Extending a list by itself doubles it.
  two.Extend(two);
  EXPECT_EQ(two.size(), 4u);
}

TEST(Diagnostics, NewErrorSetsSubjectAndContextCopies) {
  Range subj{"a.zeft", {1, 1, 0}, {1, 2, 1}};
  Range ctx{"a.zeft", {1, 1, 0}, {1, 9, 8}};
  auto d = NewError("S", "D", subj, ctx);
  // Changed after the call: Byte would read 77 below if the diagnostic pointed at subj instead of
  // its own copy.
  subj.Start.Byte = 77;
  EXPECT_EQ(d->Severity, DiagError);
  EXPECT_EQ(d->Subject->Start.Byte, 0);
  EXPECT_EQ(*d->Context, ctx);
  EXPECT_FALSE(d->Expression);
  EXPECT_FALSE(d->EvalContext);
  EXPECT_FALSE(d->Extra.has_value());
}

}  // namespace
}  // namespace zeft
