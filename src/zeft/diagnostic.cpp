/*
 * Builds diagnostics, collects them in ordered lists and turns them into text or error values.
 * Append and Extend follow one rule tied to the iteration budget: after it is spent, a list that
 * already has a member takes nothing but the report registered by NoteBudgetStop. The error values
 * made by Errs and AsError keep sharing the diagnostics, so later changes to one show in their
 * text.
 */
#include "zeft/diagnostic.h"

#include "base/fmt.h"
#include "zeft/budget.h"

namespace zeft {

std::string Diagnostic::Error() const {
  std::string subject = Subject ? Subject->String() : std::string("<nil>");
  return base::Sprintf("%s: %s; %s", subject, Summary, Detail);
}

namespace {

// Whether a list holding n diagnostics takes d.
bool takes(size_t n, const Diagnostic* d) { return n == 0 || !evalBudgetSpent() || d == evalStopReport(); }

}  // namespace

DiagnosticPtr NewError(std::string summary, std::string detail) {
  auto d = std::make_shared<Diagnostic>();
  d->Severity = DiagError;
  d->Summary = std::move(summary);
  d->Detail = std::move(detail);
  return d;
}

DiagnosticPtr NewError(std::string summary, std::string detail, const Range& subject) {
  auto d = NewError(std::move(summary), std::move(detail));
  d->Subject = subject.Ptr();
  return d;
}

DiagnosticPtr NewError(std::string summary, std::string detail, const Range& subject, const Range& context) {
  auto d = NewError(std::move(summary), std::move(detail), subject);
  d->Context = context.Ptr();
  return d;
}

// Only the address is kept, for comparison in takes; it does not keep d alive, and it is ignored
// when no evaluation scope is open.
void NoteBudgetStop(const DiagnosticPtr& d) { setEvalStopReport(d.get()); }

Diagnostics& Diagnostics::Append(DiagnosticPtr diag) {
  if (diag && takes(items_.size(), diag.get())) items_.push_back(std::move(diag));
  return *this;
}

Diagnostics& Diagnostics::Extend(const Diagnostics& other) {
  if (other.items_.empty()) return *this;
  if (evalBudgetSpent()) {
    // Append's rule, one member at a time.
    const std::vector<DiagnosticPtr> from = other.items_;  // other may be this list
    // takes sees the growing size: an empty list gets the first member, then only the stop report.
    for (const DiagnosticPtr& d : from) {
      if (takes(items_.size(), d.get())) items_.push_back(d);
    }
    return *this;
  }
  // Inserting a vector's own range into itself is not allowed, since growth would invalidate the
  // source iterators.
  if (&other == this) {
    std::vector<DiagnosticPtr> copy = other.items_;
    items_.insert(items_.end(), copy.begin(), copy.end());
    return *this;
  }
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
  return *this;
}

std::string Diagnostics::Error() const {
  switch (items_.size()) {
    case 0:
      return "no diagnostics";
    case 1:
      return items_[0]->Error();
    default:
      return base::Sprintf("%s, and %d other diagnostic(s)", items_[0]->Error(),
                           static_cast<int64_t>(items_.size() - 1));
  }
}

std::vector<base::Error> Diagnostics::Errs() const {
  std::vector<base::Error> out;
  for (const auto& d : items_) {
    if (d->Severity == DiagError) out.emplace_back(std::make_shared<DiagnosticError>(d));
  }
  return out;
}

bool Diagnostics::HasErrors() const {
  for (const auto& d : items_) {
    if (d->Severity == DiagError) return true;
  }
  return false;
}

base::Error Diagnostics::AsError() const {
  // Only emptiness counts here: a list of other severities still becomes an error, though
  // HasErrors is false for it.
  if (items_.empty()) return base::Error();
  return base::Error(std::make_shared<DiagnosticsError>(*this));
}

std::string DiagnosticError::Message() const { return diag_ ? diag_->Error() : std::string("<nil>"); }

}  // namespace zeft
