// A narrow tracing library: span contexts, spans carried in request
// contexts, and a pluggable exporter.
//
//     auto [ctx2, span] = tracing::StartSpan(ctx, "broker.Broker.Get");
//     span->AddAttributes({tracing::StringAttribute("broker.service_name", name)});
//     ...
//     span->End();
//
// A span started under a context that carries a span is its child; otherwise
// it starts a new trace. Ended spans go to every registered exporter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"

namespace servicesupport::tracing {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// Vendor trace state (key/value list) passed along with a span context.
struct Tracestate {
  std::vector<std::pair<std::string, std::string>> entries;
};

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint32_t trace_options = 0;  // bit 0: sampled
  std::shared_ptr<const Tracestate> tracestate;

  bool IsSampled() const { return (trace_options & 1u) != 0; }
  // True for the empty span context (every member zero or none).
  bool IsEmpty() const;
  friend bool operator==(const SpanContext& a, const SpanContext& b) {
    return a.trace_id == b.trace_id && a.span_id == b.span_id && a.trace_options == b.trace_options &&
           a.tracestate == b.tracestate;
  }
};

// A span's status, coded like the RPC status codes.
struct Status {
  int32_t code = 0;
  std::string message;
  friend bool operator==(const Status& a, const Status& b) { return a.code == b.code && a.message == b.message; }
};

using AttributeValue = std::variant<std::string, int64_t, bool, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
  friend bool operator==(const Attribute& a, const Attribute& b) { return a.key == b.key && a.value == b.value; }
};
inline Attribute StringAttribute(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
inline Attribute Int64Attribute(std::string k, int64_t v) { return {std::move(k), v}; }
inline Attribute BoolAttribute(std::string k, bool v) { return {std::move(k), v}; }

// What an exporter receives for an ended span.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id{};
  bool has_remote_parent = false;
  std::vector<Attribute> attributes;
  Status status;
  base::SystemTime start{};
  base::SystemTime end{};
};

class Span {
 public:
  Span(std::string name, SpanContext sc, SpanID parent, bool remote_parent);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  SpanContext Context() const { return data_.context; }
  std::string Name() const { return data_.name; }
  void AddAttributes(const std::vector<Attribute>& attrs);
  void SetStatus(Status st);
  // Ends the span and hands it to the exporters; later calls do nothing.
  void End();

  // A copy of what the span holds so far.
  SpanData Data() const;
  bool Ended() const;

 private:
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
};
using SpanPtr = std::shared_ptr<Span>;

// The span carried by ctx, or null.
SpanPtr FromContext(const base::Context& ctx);
// A child of ctx carrying span.
base::Context NewContext(const base::Context& ctx, SpanPtr span);

// Starts a span: a child of ctx's span, or the root of a new trace.
std::pair<base::Context, SpanPtr> StartSpan(const base::Context& ctx, std::string name);
// Starts a span under a parent from another process (the empty span context
// starts a new trace).
std::pair<base::Context, SpanPtr> StartSpanWithRemoteParent(const base::Context& ctx, std::string name,
                                                            const SpanContext& parent);

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual void ExportSpan(const SpanData& s) = 0;
};
void RegisterExporter(std::shared_ptr<Exporter> e);
void UnregisterExporter(const std::shared_ptr<Exporter>& e);

// Keeps every ended span (tests).
class TestExporter : public Exporter {
 public:
  void ExportSpan(const SpanData& s) override;
  std::vector<SpanData> Spans() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

class ScopedTestExporter {
 public:
  ScopedTestExporter();
  ~ScopedTestExporter();
  ScopedTestExporter(const ScopedTestExporter&) = delete;
  ScopedTestExporter& operator=(const ScopedTestExporter&) = delete;
  TestExporter* operator->() { return e_.get(); }

 private:
  std::shared_ptr<TestExporter> e_;
};

}  // namespace servicesupport::tracing
