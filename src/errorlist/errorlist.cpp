/*
 * Gathers errors into a shared list that can be extended in place and read as one error. Append is
 * the way in: it skips absent errors and flattens nested lists. Causes offers all the members at
 * once, while Unwrap offers them as a chain that gives up one member per step.
 */
#include "errorlist/errorlist.h"

#include "base/fmt.h"

namespace errorlist {

namespace {

// The members of a list after the first, seen one at a time by matching.
class Chain : public base::ErrorImpl {
 public:
  // errs must not be empty, since Message and Causes read its front. Both places that build a
  // chain keep to this.
  explicit Chain(std::vector<base::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override { return errs_.front().Message(); }
  std::vector<base::Error> Causes() const override {
    std::vector<base::Error> out{errs_.front()};
    if (base::Error rest = Unwrap()) out.push_back(rest);
    return out;
  }
  base::Error Unwrap() const {
    if (errs_.size() <= 1) return nullptr;
    // The tail is copied into a new chain: [a, b, c] unwraps to [b, c], then to [c], then to no
    // error.
    return base::Error(std::make_shared<Chain>(std::vector<base::Error>(errs_.begin() + 1, errs_.end())));
  }

 private:
  std::vector<base::Error> errs_;
};

}  // namespace

// An empty list takes the plural path and reports "0 errors occurred:" with no entries.
std::string ListFormatFunc(const std::vector<base::Error>& errors) {
  if (errors.size() == 1) return "1 error occurred:\n\t* " + errors[0].Message() + "\n\n";
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) joined += "\n\t";
    joined += "* " + errors[i].Message();
  }
  return std::to_string(errors.size()) + " errors occurred:\n\t" + joined + "\n\n";
}

std::string Error::Message() const { return ErrorFormat ? ErrorFormat(Errors) : ListFormatFunc(Errors); }

std::vector<base::Error> Error::Causes() const { return Errors; }

base::Error Error::ErrorOrNil() const {
  if (Errors.empty()) return nullptr;
  // This works only when a shared_ptr owns the list. A list on the stack is copied instead, so
  // later additions to it do not reach the returned error.
  if (auto self = weak_from_this().lock()) return base::Error(std::shared_ptr<const base::ErrorImpl>(self));
  return base::Error(std::make_shared<Error>(*this));
}

base::Error Error::Unwrap() const {
  if (Errors.empty()) return nullptr;
  if (Errors.size() == 1) return Errors[0];
  return base::Error(std::make_shared<Chain>(Errors));
}

std::string Error::GoString() const {
  std::string out = "*errorlist.Error{Errors:[]error{";
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) out += ", ";
    out += Errors[i] ? base::Quote(Errors[i].Message()) : "error(nil)";
  }
  out += "}, ErrorFormat:(errorlist.ErrorFormatFunc)(";
  out += ErrorFormat ? "func" : "nil";
  out += ")}";
  return out;
}

// Only the object held directly by err is tested, so a list wrapped inside another error is not
// found. The const is cast away so that Append can extend the list.
ErrorPtr AsList(const base::Error& err) {
  auto p = std::dynamic_pointer_cast<const Error>(err.impl());
  return std::const_pointer_cast<Error>(p);
}

base::Error ToError(const ErrorPtr& list) {
  if (!list) return nullptr;
  return base::Error(std::shared_ptr<const base::ErrorImpl>(list));
}

ErrorPtr Append(ErrorPtr list, const std::vector<base::Error>& errs) {
  if (!list) list = std::make_shared<Error>();
  for (const base::Error& e : errs) {
    if (!e) continue;
    // With a list of [a], the inputs absent, [b, c] and d give [a, b, c, d]. A list inside the
    // nested list stays a single entry.
    if (ErrorPtr nested = AsList(e)) {
      // Members of a nested list join as they are; copy first in case it is this list.
      std::vector<base::Error> members = nested->Errors;
      for (auto& m : members) list->Errors.push_back(std::move(m));
      continue;
    }
    list->Errors.push_back(e);
  }
  return list;
}

ErrorPtr Append(const base::Error& err, const std::vector<base::Error>& errs) {
  if (ErrorPtr list = AsList(err)) return Append(std::move(list), errs);
  std::vector<base::Error> all;
  all.reserve(errs.size() + 1);
  // err goes first so that its text leads the list.
  if (err) all.push_back(err);
  all.insert(all.end(), errs.begin(), errs.end());
  return Append(ErrorPtr(), all);
}

}  // namespace errorlist
