// A narrow error-report client: a process-wide hub with scopes, event
// processors, extras and a pluggable transport.
//
//     sentry::CurrentHub().WithScope([&](sentry::Scope& scope) {
//       scope.SetUser({.id = org});
//       scope.SetExtras(fields);
//       sentry::CurrentHub().CaptureException(err);
//     });
//
// A scope pushed by WithScope is seen only by captures on the same thread
// while the function runs. Without a transport, captures go nowhere.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "zeftlog/zeftlog.h"

namespace servicesupport::sentry {

struct User {
  std::string id;
};

struct Exception {
  std::string type;   // the error's kind
  std::string value;  // the error's text
};

struct Event {
  std::string level = "error";
  std::string message;
  // The error and the causes it wraps, innermost first: the last one is the
  // error that was captured.
  std::vector<Exception> exceptions;
  User user;
  std::map<std::string, zeftlog::Value> extras;
};

using EventProcessor = std::function<void(Event&)>;

class Scope {
 public:
  void SetUser(User u) { user_ = std::move(u); }
  void AddEventProcessor(EventProcessor p) { processors_.push_back(std::move(p)); }
  void SetExtras(const std::map<std::string, zeftlog::Value>& extras);
  // Fills the event from the scope and runs the processors in order.
  void Apply(Event& e) const;

 private:
  User user_;
  std::map<std::string, zeftlog::Value> extras_;
  std::vector<EventProcessor> processors_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void SendEvent(const Event& e) = 0;
};

class Hub {
 public:
  // Runs f with a new scope (a copy of the current one) pushed for this thread.
  void WithScope(const std::function<void(Scope&)>& f);
  // Builds an event from err with the current scope and sends it; no error does nothing.
  void CaptureException(const base::Error& err);
  // Replaces the transport (null: drop events); returns the previous one.
  std::shared_ptr<Transport> BindTransport(std::shared_ptr<Transport> t);

 private:
  std::mutex mu_;
  std::shared_ptr<Transport> transport_;
  Scope root_;
};

Hub& CurrentHub();

// The exception list of err: the chain of first causes, innermost first.
std::vector<Exception> ExceptionsOf(const base::Error& err);

// A transport keeping every event (tests).
class RecordingTransport : public Transport {
 public:
  void SendEvent(const Event& e) override;
  std::vector<Event> Events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace servicesupport::sentry
