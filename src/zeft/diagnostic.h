// Diagnostics: how the configuration language reports every problem it finds.
//
// Problems in configuration input are never thrown: each operation returns its
// result together with a Diagnostics list and goes on where it can. Lists hold
// shared references, so a diagnostic may be completed (Expression, EvalContext)
// after it has been appended, and two lists may share diagnostics.
#pragma once

#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "zeft/pos.h"

namespace zeft {

class Expression;
class EvalContext;

using DiagnosticSeverity = int32_t;

// The one severity the language produces. Only this value counts as an error.
inline constexpr DiagnosticSeverity DiagError = 1;

// One problem report.
struct Diagnostic {
  DiagnosticSeverity Severity = 0;
  std::string Summary;
  std::string Detail;
  std::shared_ptr<Range> Subject;   // may be absent
  std::shared_ptr<Range> Context;   // may be absent
  std::shared_ptr<zeft::Expression> Expression;      // may be absent
  std::shared_ptr<zeft::EvalContext> EvalContext;    // may be absent
  std::any Extra;  // empty when absent

  // "<subject>: <summary>; <detail>", with "<nil>" for an absent subject.
  std::string Error() const;
};

using DiagnosticPtr = std::shared_ptr<Diagnostic>;

// An error diagnostic (severity DiagError) with an optional subject range.
// What it holds is memory like any other: within a configuration decode it
// counts against the decode's limit where it is allocated (costscope).
DiagnosticPtr NewError(std::string summary, std::string detail);
DiagnosticPtr NewError(std::string summary, std::string detail, const Range& subject);
DiagnosticPtr NewError(std::string summary, std::string detail, const Range& subject, const Range& context);

// Makes d the report of the spent evaluation budget: every list it reaches
// keeps it (see Diagnostics::Append).
void NoteBudgetStop(const DiagnosticPtr& d);

// An ordered list of shared diagnostics, in the order they were found.
class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(std::initializer_list<DiagnosticPtr> l) : items_(l) {}
  explicit Diagnostics(std::vector<DiagnosticPtr> v) : items_(std::move(v)) {}

  // Adds diag at the end (absent ones are ignored) and returns the list, so both
  // `diags.Append(d);` and `diags = diags.Append(d);` read naturally.
  // Once the evaluation of this thread has stopped at its iteration budget
  // (zeft/budget.h), a list that holds a diagnostic already takes no more:
  // a file that fails in millions of places keeps what it found before it
  // stopped (and still has errors), not millions of diagnostics. The report
  // of the stop itself (NoteBudgetStop) is always taken.
  Diagnostics& Append(DiagnosticPtr diag);
  // Adds all members of other, in their order, and returns the list (with
  // the same rule as Append once the budget is spent).
  Diagnostics& Extend(const Diagnostics& other);

  // "no diagnostics"; the only member's text; or the first member's text with
  // ", and N other diagnostic(s)".
  std::string Error() const;
  // One error value per member of severity DiagError, in list order; each one's
  // text is the diagnostic's text and base::As<DiagnosticError> finds it.
  std::vector<base::Error> Errs() const;
  bool HasErrors() const;

  // The list as one error value (absent when the list is empty); its text is
  // Error() and base::As<DiagnosticsError> gives the list back.
  base::Error AsError() const;

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const DiagnosticPtr& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<DiagnosticPtr>& items() const { return items_; }

 private:
  std::vector<DiagnosticPtr> items_;
};

// A diagnostic standing as an error value.
class DiagnosticError : public base::ErrorImpl {
 public:
  explicit DiagnosticError(DiagnosticPtr d) : diag_(std::move(d)) {}
  std::string Message() const override;
  const DiagnosticPtr& diagnostic() const { return diag_; }

 private:
  DiagnosticPtr diag_;
};

// A list of diagnostics standing as one error value.
class DiagnosticsError : public base::ErrorImpl {
 public:
  explicit DiagnosticsError(Diagnostics d) : diags_(std::move(d)) {}
  std::string Message() const override { return diags_.Error(); }
  const Diagnostics& diagnostics() const { return diags_; }

 private:
  Diagnostics diags_;
};

}  // namespace zeft
