/*
 * Creates spans, carries them in request contexts and hands them to the registered exporters when
 * they end. A new span takes its trace from the parent it is given or starts a sampled trace of
 * its own, and the returned context carries it to later calls. Each span guards its changing data
 * with its own mutex, while the exporter list is shared by the whole process.
 */
#include "service-support/tracing/trace.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include "service-support/internal/rand/rand.h"

namespace servicesupport::tracing {
namespace {

inline const base::ContextKey<SpanPtr> kSpanKey{"tracing.span"};

struct Exporters {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Exporter>> list;
};
Exporters& ExporterList() {
  // Never freed, so a span that ends during static destruction still finds the list.
  static Exporters* e = new Exporters;
  return *e;
}

template <size_t N>
std::array<uint8_t, N> RandomID() {
  // Filled eight bytes at a time, so 16 bytes take two draws. An all-zero result is drawn again,
  // because zero stands for no id.
  std::array<uint8_t, N> id{};
  bool zero = true;
  while (zero) {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = rand::Uint64();
      std::memcpy(id.data() + i, &v, std::min<size_t>(8, N - i));
    }
    zero = std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
  }
  return id;
}

base::SystemTime Now() { return base::SystemTime(std::chrono::system_clock::now()); }

std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, std::string name, const SpanContext& parent,
                                        bool remote) {
  SpanContext sc;
  if (parent.IsEmpty()) {
    sc.trace_id = RandomID<16>();
    sc.trace_options = 1;  // new traces are sampled
  } else {
    // Sampling is inherited too, so the children of an unsampled span are not exported either.
    sc.trace_id = parent.trace_id;
    sc.trace_options = parent.trace_options;
    sc.tracestate = parent.tracestate;
  }
  sc.span_id = RandomID<8>();
  auto span = std::make_shared<Span>(std::move(name), sc, parent.IsEmpty() ? SpanID{} : parent.span_id,
                                     remote && !parent.IsEmpty());
  return {NewContext(ctx, span), span};
}

}  // namespace

bool SpanContext::IsEmpty() const {
  // A tracestate pointer that is set counts as non-empty even if its list has no entries.
  return trace_id == TraceID{} && span_id == SpanID{} && trace_options == 0 && tracestate == nullptr;
}

Span::Span(std::string name, SpanContext sc, SpanID parent, bool remote_parent) {
  // The name and context are written only here, which is why Context() and Name() can read them
  // without the mutex.
  data_.name = std::move(name);
  data_.context = std::move(sc);
  data_.parent_span_id = parent;
  data_.has_remote_parent = remote_parent;
  data_.start = Now();
}

void Span::AddAttributes(const std::vector<Attribute>& attrs) {
  std::lock_guard<std::mutex> l(mu_);
  if (ended_) return;
  // Appends without looking for duplicates, so a repeated key appears twice.
  for (const Attribute& a : attrs) data_.attributes.push_back(a);
}

void Span::SetStatus(Status st) {
  std::lock_guard<std::mutex> l(mu_);
  if (ended_) return;
  data_.status = std::move(st);
}

void Span::End() {
  SpanData snapshot;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end = Now();
    // Copied so that exporters run without the span's mutex; ended_ lets only the first End get
    // this far.
    snapshot = data_;
  }
  if (!snapshot.context.IsSampled()) return;
  Exporters& ex = ExporterList();
  // Several spans may be exported at once, so exporters need their own locking. ExportSpan must
  // not register or unregister exporters, as that takes this same mutex exclusively.
  std::shared_lock<std::shared_mutex> l(ex.mu);
  for (const auto& e : ex.list) e->ExportSpan(snapshot);
}

SpanData Span::Data() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_;
}

bool Span::Ended() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

SpanPtr FromContext(const base::Context& ctx) {
  const SpanPtr* s = ctx.Value(kSpanKey);
  return s ? *s : nullptr;
}

base::Context NewContext(const base::Context& ctx, SpanPtr span) { return ctx.WithValue(kSpanKey, std::move(span)); }

std::pair<base::Context, SpanPtr> StartSpan(const base::Context& ctx, std::string name) {
  SpanPtr parent = FromContext(ctx);
  return Start(ctx, std::move(name), parent ? parent->Context() : SpanContext{}, false);
}

std::pair<base::Context, SpanPtr> StartSpanWithRemoteParent(const base::Context& ctx, std::string name,
                                                            const SpanContext& parent) {
  // The given parent decides the trace; a span already carried by ctx is ignored.
  return Start(ctx, std::move(name), parent, true);
}

void RegisterExporter(std::shared_ptr<Exporter> e) {
  if (!e) return;
  Exporters& ex = ExporterList();
  std::unique_lock<std::shared_mutex> l(ex.mu);
  ex.list.push_back(std::move(e));
}

void UnregisterExporter(const std::shared_ptr<Exporter>& e) {
  Exporters& ex = ExporterList();
  // Waits for exports in progress, so no ExportSpan call reaches e through the list after this
  // returns.
  std::unique_lock<std::shared_mutex> l(ex.mu);
  ex.list.erase(std::remove(ex.list.begin(), ex.list.end(), e), ex.list.end());
}

void TestExporter::ExportSpan(const SpanData& s) {
  std::lock_guard<std::mutex> l(mu_);
  spans_.push_back(s);
}
std::vector<SpanData> TestExporter::Spans() const {
  std::lock_guard<std::mutex> l(mu_);
  return spans_;
}
void TestExporter::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  spans_.clear();
}

// Receives every sampled span that ends in the process during its lifetime, from whichever thread.
ScopedTestExporter::ScopedTestExporter() : e_(std::make_shared<TestExporter>()) { RegisterExporter(e_); }
ScopedTestExporter::~ScopedTestExporter() { UnregisterExporter(e_); }

}  // namespace servicesupport::tracing
