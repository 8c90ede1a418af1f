// Errors as values.
//
// An Error is a cheap, shared, immutable handle on an ErrorImpl, or absent
// (no error). Layers put the failed step in front of the cause and keep the
// cause attached:
//
//     return base::Errorf("failed to setup zarvo: %w", err);
//
// The text of the result is "failed to setup zarvo: " plus the cause's text,
// and base::Is / base::As still find the cause. Sentinels are errors created
// once and compared by identity:
//
//     inline const base::Error ErrInvalidCredentials = base::New("invalid credentials");
//     if (base::Is(err, ErrInvalidCredentials)) ...
//
// Kinds of errors with extra data (an RPC status, an HTTP status, an error list)
// derive from ErrorImpl and are found with base::As<T>(err).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <new>
#include <type_traits>
#include <variant>
#include <vector>

namespace base {

class Error;

// The interface every kind of error implements.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error's text.
  virtual std::string Message() const = 0;
  // The causes this error wraps, in matching order (Go's Unwrap() / Unwrap() []error).
  virtual std::vector<Error> Causes() const;
  // Extra matching: true when this error should count as `target` in Is.
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets `return nullptr;` mean "no error"
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string Message() const;
  std::vector<Error> Causes() const;

  const ErrorImpl* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& impl() const { return impl_; }

  // Identity: two handles on the same error.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with the given text (Go's errors.New). Every call makes a new identity.
Error New(std::string text);

// An error with text `text` wrapping `causes` (the text is taken as given; the
// causes are only kept for matching). Absent causes are dropped.
Error Wrap(std::string text, std::vector<Error> causes);
inline Error Wrap(std::string text, Error cause) {
  std::vector<Error> c;
  if (cause) c.push_back(std::move(cause));
  return Wrap(std::move(text), std::move(c));
}

// True when err or any error it wraps (depth first, in order) is target, or
// matches it by ErrorImpl::Matches. Is(no error, no error) is true.
bool Is(const Error& err, const Error& target);

// The first error in err's tree (depth first) whose implementation is a T.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  if (!err) return nullptr;
  if (auto p = std::dynamic_pointer_cast<const T>(err.impl())) return p;
  for (const Error& c : err.Causes()) {
    if (auto p = As<T>(c)) return p;
  }
  return nullptr;
}

// Standard RPC status codes (numbering as gRPC's).
enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};
std::string_view CodeName(Code c);  // "InvalidArgument", ...

// One detail attached to a status (a packed google.protobuf.Any).
struct StatusDetail {
  std::string type_url;
  std::string value;  // serialized message bytes
};

// An RPC status carried as an error. Its text is "rpc error: code = %s desc = %s".
class StatusError : public ErrorImpl {
 public:
  StatusError(Code code, std::string message, std::vector<StatusDetail> details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}
  std::string Message() const override;
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::vector<StatusDetail>& details() const { return details_; }

 private:
  Code code_;
  std::string message_;
  std::vector<StatusDetail> details_;
};

// A status error (gRPC's status.Error / status.Errorf result).
Error StatusErr(Code code, std::string message, std::vector<StatusDetail> details = {});
// The status carried by err (found anywhere in its tree); Unknown with err's text
// otherwise; OK for no error (gRPC's status.FromError / status.Code).
Code CodeOf(const Error& err);
std::shared_ptr<const StatusError> StatusOf(const Error& err);

// An error carrying an HTTP status code from an outside API.
class HTTPStatusError : public ErrorImpl {
 public:
  HTTPStatusError(int status, std::string message) : status_(status), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int status() const { return status_; }

 private:
  int status_;
  std::string message_;
};
Error HTTPErr(int status, std::string message);
// The HTTP status found in err's tree, or 0.
int HTTPStatusOf(const Error& err);

// Common sentinels, shared by every module (Go's io and context errors).
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrClosedPipe;        // "io: read/write on closed pipe"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// The fault of reading the value of a failed Result (a programming error):
// thrown, as std::get of the wrong alternative would.
[[noreturn]] void ThrowResultHasNoValue();

// Value or error. A Result built from an absent Error is a programming fault.
// Reading the value of a failed Result throws std::bad_variant_access.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : ok_(true) { ::new (static_cast<void*>(&v_)) T(v); }  // NOLINT
  Result(T&& v) : ok_(true) { ::new (static_cast<void*>(&v_)) T(std::move(v)); }  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : ok_(true) {  // NOLINT
    ::new (static_cast<void*>(&v_)) T(std::forward<U>(v));
  }
  Result(Error e) : err_(std::move(e)) {  // NOLINT
    if (!err_) err_ = New("base::Result built from an absent error");
  }

  Result(const Result& o) requires std::is_copy_constructible_v<T> : ok_(o.ok_), err_(o.err_) {
    if (ok_) ::new (static_cast<void*>(&v_)) T(o.v_);
  }
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_), err_(std::move(o.err_)) {
    if (ok_) ::new (static_cast<void*>(&v_)) T(std::move(o.v_));
  }
  Result& operator=(const Result& o) requires std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T> {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      v_ = o.v_;
    } else {
      DropValue();
      if (o.ok_) {
        ::new (static_cast<void*>(&v_)) T(o.v_);
        ok_ = true;
      }
    }
    err_ = o.err_;
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                         std::is_nothrow_move_assignable_v<T>) {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      v_ = std::move(o.v_);
    } else {
      DropValue();
      if (o.ok_) {
        ::new (static_cast<void*>(&v_)) T(std::move(o.v_));
        ok_ = true;
      }
    }
    err_ = std::move(o.err_);
    return *this;
  }
  ~Result() { DropValue(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok_) ThrowResultHasNoValue();
    return v_;
  }
  const T& value() const& {
    if (!ok_) ThrowResultHasNoValue();
    return v_;
  }
  T&& value() && {
    if (!ok_) ThrowResultHasNoValue();
    return std::move(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; no error when ok().
  Error error() const { return ok_ ? Error() : err_; }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void DropValue() {
    if (ok_) {
      v_.~T();
      ok_ = false;
    }
  }

  // A plain tagged union rather than std::variant: a Result is instantiated
  // for nearly every value type of the program, and std::variant's machinery
  // costs compile time and memory for each.
  bool ok_ = false;
  Error err_;
  union {
    T v_;
  };
};

}  // namespace base

// Propagation helpers for functions returning Error or Result<U>.
#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

#define RETURN_IF_ERROR(expr)                  \
  do {                                         \
    ::base::Error base_err_ = (expr);          \
    if (base_err_) return base_err_;           \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_res_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.error();           \
  lhs = std::move(tmp).value()
