// Error lists: several errors gathered into one error value with a fixed
// multi-line text.
//
//     errorlist::ErrorPtr result;
//     for (...) if (auto err = Check(x)) result = errorlist::Append(result, err);
//     return result->ErrorOrNil();
//
// Append extends the list that comes in, so every holder of it sees the new
// entries. base::Is / base::As visit the members one after the other, each
// with its own causes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace errorlist {

using ErrorFormatFunc = std::function<std::string(const std::vector<base::Error>&)>;

// The default text: "1 error occurred:\n\t* %s\n\n", or
// "%d errors occurred:\n\t%s\n\n" with the entries as "* %s" joined by "\n\t".
std::string ListFormatFunc(const std::vector<base::Error>& errors);

class Error : public base::ErrorImpl, public std::enable_shared_from_this<Error> {
 public:
  std::vector<base::Error> Errors;
  ErrorFormatFunc ErrorFormat;  // absent: ListFormatFunc

  // The list's text.
  std::string Message() const override;
  // The members in order (matching visits them one after the other).
  std::vector<base::Error> Causes() const override;

  // The list itself when it holds at least one error, else no error.
  base::Error ErrorOrNil() const;
  const std::vector<base::Error>& WrappedErrors() const { return Errors; }
  // No error for an empty list, the error itself for one, else a chain of the members.
  base::Error Unwrap() const;
  // Source-like debugging text (for "%#v").
  std::string GoString() const;

  // Sorting by text.
  size_t Len() const { return Errors.size(); }
  bool Less(size_t i, size_t j) const { return Errors[i].Message() < Errors[j].Message(); }
  void Swap(size_t i, size_t j) { std::swap(Errors[i], Errors[j]); }
};

using ErrorPtr = std::shared_ptr<Error>;

// The list held by err, if err is one (the very object, so it can be extended).
ErrorPtr AsList(const base::Error& err);
// A list as a plain error value (no error for an absent list).
base::Error ToError(const ErrorPtr& list);

// Appends errs to list (a new list when absent) and returns it: lists among
// errs add their members, absent errors are skipped.
ErrorPtr Append(ErrorPtr list, const std::vector<base::Error>& errs);
// When err is a list, extends it as above; otherwise a new list of err
// (when present) followed by errs, flattened one level.
ErrorPtr Append(const base::Error& err, const std::vector<base::Error>& errs);

namespace detail {
inline base::Error AsErr(const base::Error& e) { return e; }
inline base::Error AsErr(const ErrorPtr& e) { return ToError(e); }
inline base::Error AsErr(std::nullptr_t) { return nullptr; }
}  // namespace detail

template <class... E>
ErrorPtr Append(ErrorPtr list, const E&... errs) {
  return Append(std::move(list), std::vector<base::Error>{detail::AsErr(errs)...});
}
template <class... E>
ErrorPtr Append(const base::Error& err, const E&... errs) {
  return Append(err, std::vector<base::Error>{detail::AsErr(errs)...});
}
template <class... E>
ErrorPtr Append(std::nullptr_t, const E&... errs) {
  return Append(base::Error(), std::vector<base::Error>{detail::AsErr(errs)...});
}

}  // namespace errorlist
