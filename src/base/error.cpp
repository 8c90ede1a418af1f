/*
 * Builds error values as shared nodes that form a tree through their causes. New makes a leaf,
 * Wrap puts text over causes, and StatusErr and HTTPErr make nodes that carry a code. Is walks the
 * tree comparing handles, while StatusOf, CodeOf and HTTPStatusOf search it by type through As.
 * The sentinels at the end are ordinary leaves, and CodeOf falls back on two of them when no
 * status is found.
 */
#include "base/error.h"

#include <variant>

namespace base {

std::vector<Error> ErrorImpl::Causes() const { return {}; }
bool ErrorImpl::Matches(const Error&) const { return false; }

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string("<nil>"); }
std::vector<Error> Error::Causes() const { return impl_ ? impl_->Causes() : std::vector<Error>{}; }

namespace {

class PlainError final : public ErrorImpl {
 public:
  explicit PlainError(std::string t) : text_(std::move(t)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorImpl {
 public:
  WrappedError(std::string t, std::vector<Error> c) : text_(std::move(t)), causes_(std::move(c)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Tests the node itself, then its Matches, then each cause from left to right, and stops at the
// first hit. The depth limit bounds the recursion: past 10000 levels the branch counts as no
// match.
bool IsImpl(const Error& err, const Error& target, int depth) {
  if (depth > 10000) return false;
  if (err == target) return true;
  // An absent error has no implementation, so get() on the next line would be null.
  if (!err) return false;
  if (err.get()->Matches(target)) return true;
  for (const Error& c : err.Causes()) {
    if (IsImpl(c, target, depth + 1)) return true;
  }
  return false;
}

}  // namespace

Error New(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

Error Wrap(std::string text, std::vector<Error> causes) {
  // Absent causes go before the emptiness test, so wrapping only Error() values yields a plain
  // error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  if (causes.empty()) return New(std::move(text));
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(causes)));
}

bool Is(const Error& err, const Error& target) {
  // With either side absent the result is true only when both are, so IsImpl starts with two
  // present errors.
  if (!err || !target) return err == target;
  return IsImpl(err, target, 0);
}

std::string_view CodeName(Code c) {
  switch (c) {
    case Code::OK: return "OK";
    case Code::Canceled: return "Canceled";
    case Code::Unknown: return "Unknown";
    case Code::InvalidArgument: return "InvalidArgument";
    case Code::DeadlineExceeded: return "DeadlineExceeded";
    case Code::NotFound: return "NotFound";
    case Code::AlreadyExists: return "AlreadyExists";
    case Code::PermissionDenied: return "PermissionDenied";
    case Code::ResourceExhausted: return "ResourceExhausted";
    case Code::FailedPrecondition: return "FailedPrecondition";
    case Code::Aborted: return "Aborted";
    case Code::OutOfRange: return "OutOfRange";
    case Code::Unimplemented: return "Unimplemented";
    case Code::Internal: return "Internal";
    case Code::Unavailable: return "Unavailable";
    case Code::DataLoss: return "DataLoss";
    case Code::Unauthenticated: return "Unauthenticated";
  }
  // Reached only by a value outside the enumerators, such as 99 cast to Code.
  return "Unknown";
}

std::string StatusError::Message() const {
  return "rpc error: code = " + std::string(CodeName(code_)) + " desc = " + message_;
}

Error StatusErr(Code code, std::string message, std::vector<StatusDetail> details) {
  // An OK status becomes an absent error, and its message and details are dropped.
  if (code == Code::OK) return Error();
  return Error(std::make_shared<StatusError>(code, std::move(message), std::move(details)));
}

std::shared_ptr<const StatusError> StatusOf(const Error& err) { return As<StatusError>(err); }

Code CodeOf(const Error& err) {
  if (!err) return Code::OK;
  // A status anywhere in the tree wins over the context sentinels: an error wrapping both
  // ErrCanceled and a NotFound status gives NotFound.
  if (auto s = StatusOf(err)) return s->code();
  if (Is(err, ErrCanceled)) return Code::Canceled;
  if (Is(err, ErrDeadlineExceeded)) return Code::DeadlineExceeded;
  return Code::Unknown;
}

Error HTTPErr(int status, std::string message) {
  return Error(std::make_shared<HTTPStatusError>(status, std::move(message)));
}

int HTTPStatusOf(const Error& err) {
  auto h = As<HTTPStatusError>(err);
  return h ? h->status() : 0;
}

// Each of these is created once, because a second New with the same text would not match it in Is.
const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");
const Error ErrShortWrite = New("short write");
const Error ErrClosedPipe = New("io: read/write on closed pipe");
const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

void ThrowResultHasNoValue() { throw std::bad_variant_access(); }

}  // namespace base
