/*
 * Turns errors into events and hands them to the bound transport. WithScope pushes a copy of the
 * current scope on a per-thread stack for the length of a callback, and CaptureException applies
 * the top of that stack, or the root scope when it is empty. The mutex guards the root scope and
 * the transport pointer; the stack needs none.
 */
#include "service-support/log/sentry/hub.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace servicesupport::sentry {
namespace {

thread_local std::vector<const Scope*> tScopes;

std::string TypeName(const base::ErrorImpl& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  std::free(d);
  return out;
}

}  // namespace

void Scope::SetExtras(const std::map<std::string, zeftlog::Value>& extras) {
  for (const auto& [k, v] : extras) extras_[k] = v;
}

void Scope::Apply(Event& e) const {
  if (!user_.id.empty()) e.user = user_;
  for (const auto& [k, v] : extras_) e.extras[k] = v;
  // Processors run last, so they can override what the scope has just filled in.
  for (const auto& p : processors_) p(e);
}

void Hub::WithScope(const std::function<void(Scope&)>& f) {
  Scope s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s = tScopes.empty() ? root_ : *tScopes.back();
  }
  tScopes.push_back(&s);
  // Declared after s and so destroyed before it: the pointer leaves the stack while the scope is
  // still alive, even when f throws.
  struct Pop {
    ~Pop() { tScopes.pop_back(); }
  } pop;
  f(s);
}

void Hub::CaptureException(const base::Error& err) {
  if (!err) return;
  Event e;
  e.message = err.Message();
  e.exceptions = ExceptionsOf(err);
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> l(mu_);
    t = transport_;
    if (tScopes.empty()) root_.Apply(e);
  }
  if (!tScopes.empty()) tScopes.back()->Apply(e);
  // Sent outside the lock, so a slow transport does not hold up other threads; the local pointer
  // keeps it alive if BindTransport swaps it meanwhile.
  if (t) t->SendEvent(e);
}

std::shared_ptr<Transport> Hub::BindTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> l(mu_);
  std::swap(t, transport_);
  return t;
}

Hub& CurrentHub() {
  static Hub* h = new Hub;
  return *h;
}

std::vector<Exception> ExceptionsOf(const base::Error& err) {
  std::vector<Exception> chain;
  base::Error cur = err;
  // Bounded: a cause chain deeper than this is cut rather than followed.
  for (int depth = 0; cur && depth < 64; ++depth) {
    chain.push_back(Exception{TypeName(*cur.get()), cur.Message()});
    auto causes = cur.Causes();
    cur = causes.empty() ? base::Error() : causes.front();
  }
  // The walk starts at the captured error, so the chain is reversed to end with it; beyond 64
  // levels the innermost causes are the ones dropped.
  return std::vector<Exception>(chain.rbegin(), chain.rend());
}

void RecordingTransport::SendEvent(const Event& e) {
  std::lock_guard<std::mutex> l(mu_);
  events_.push_back(e);
}

std::vector<Event> RecordingTransport::Events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

}  // namespace servicesupport::sentry
