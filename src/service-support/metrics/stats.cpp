/*
 * Keeps two process-wide collections, measures by name and exporters, each behind its own lock,
 * and carries tags in the context. A measurement made by Measure::M goes to Record, which reads
 * the context's tags and has Export hand a row to each registered exporter on the calling thread.
 * RecordWithTags first derives a tagged context and stops if a change is invalid. With no exporter
 * registered, measurements are dropped.
 */
#include "service-support/metrics/stats.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>

namespace servicesupport::metrics {
namespace {

// An empty string passes, so a caller that needs text checks for that itself, as TagKey::New does.
bool PrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

inline const base::ContextKey<TagMap> kTagsKey{"metrics.tags"};

struct Registry {
  std::mutex mu;
  std::map<std::string, MeasurePtr, std::less<>> measures;
};
Registry& Measures() {
  // Allocated and not deleted, so measures can still be looked up while other statics are being
  // destroyed.
  static Registry* r = new Registry;
  return *r;
}

struct Exporters {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Exporter>> list;
};
Exporters& ExporterList() {
  static Exporters* e = new Exporters;
  return *e;
}

MeasurePtr Register(std::string name, std::string description, std::string unit, MeasureKind kind) {
  Registry& r = Measures();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.measures.find(name);
  // The first registration wins: the description, unit and kind of a later call are ignored, even
  // if the kind differs.
  if (it != r.measures.end()) return it->second;
  // name is copied because the map entry below still needs it. make_shared also gives the measure
  // the owner that M looks up.
  auto m = std::make_shared<const Measure>(name, std::move(description), std::move(unit), kind);
  r.measures.emplace(std::move(name), m);
  return m;
}

void Export(const TagMap& tags, const std::vector<Measurement>& ms) {
  Exporters& ex = ExporterList();
  // The shared lock lets several threads export at once, so an exporter must cope with concurrent
  // calls. It is held during ExportMeasurement, which must therefore not register or unregister an
  // exporter: that needs the same lock exclusively.
  std::shared_lock<std::shared_mutex> l(ex.mu);
  if (ex.list.empty()) return;
  for (const Measurement& m : ms) {
    if (!m.measure) continue;
    RecordedMeasurement row{m.measure->Name(), m.value, tags};
    for (const auto& e : ex.list) e->ExportMeasurement(row);
  }
}

}  // namespace

base::Result<TagKey> TagKey::New(std::string_view name) {
  if (name.empty() || name.size() > 255 || !PrintableASCII(name)) return base::New("invalid key name");
  return TagKey(std::string(name));
}

TagKey TagKey::MustNew(std::string_view name) {
  auto k = New(name);
  return k.ok() ? *k : TagKey();
}

bool ValidTagValue(std::string_view v) { return v.size() <= 255 && PrintableASCII(v); }

TagMap TagsFromContext(const base::Context& ctx) {
  const TagMap* m = ctx.Value(kTagsKey);
  return m ? *m : TagMap{};
}

base::Result<base::Context> NewTagContext(const base::Context& ctx, const std::vector<Mutator>& changes) {
  // Works on a copy, so an error midway leaves ctx as it was. Later changes win: setting a key to
  // x and then to y leaves y.
  TagMap m = TagsFromContext(ctx);
  for (const Mutator& c : changes) {
    if (c.key.empty()) return base::New("invalid key name");
    if (!ValidTagValue(c.value)) return base::New("invalid tag value for key " + c.key.Name());
    m[c.key.Name()] = c.value;
  }
  return ctx.WithValue(kTagsKey, std::move(m));
}

Measurement Measure::M(double v) const {
  // Rounds toward zero: 1.7 gives 1 and -1.7 gives -1.
  if (kind_ == MeasureKind::Int64) v = std::trunc(v);
  // A measure not made by the registry has no owner: its measurements are dropped.
  return Measurement{weak_from_this().lock(), v};
}

MeasurePtr Int64Measure(std::string name, std::string description, std::string unit) {
  return Register(std::move(name), std::move(description), std::move(unit), MeasureKind::Int64);
}
MeasurePtr Float64Measure(std::string name, std::string description, std::string unit) {
  return Register(std::move(name), std::move(description), std::move(unit), MeasureKind::Float64);
}
MeasurePtr FindMeasure(std::string_view name) {
  Registry& r = Measures();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.measures.find(name);
  return it == r.measures.end() ? nullptr : it->second;
}

Aggregation Count() { return Aggregation{AggregationType::Count, {}}; }
Aggregation Sum() { return Aggregation{AggregationType::Sum, {}}; }
Aggregation LastValue() { return Aggregation{AggregationType::LastValue, {}}; }
Aggregation Distribution(std::vector<double> bounds) {
  return Aggregation{AggregationType::Distribution, std::move(bounds)};
}

void RegisterExporter(std::shared_ptr<Exporter> e) {
  if (!e) return;
  Exporters& ex = ExporterList();
  std::unique_lock<std::shared_mutex> l(ex.mu);
  // Duplicates are not checked for: an exporter added twice gets each row twice, and
  // UnregisterExporter removes both entries.
  ex.list.push_back(std::move(e));
}

void UnregisterExporter(const std::shared_ptr<Exporter>& e) {
  Exporters& ex = ExporterList();
  // The exclusive lock waits for running exports, so once this function returns no Export call is
  // still using e.
  std::unique_lock<std::shared_mutex> l(ex.mu);
  ex.list.erase(std::remove(ex.list.begin(), ex.list.end(), e), ex.list.end());
}

void Record(const base::Context& ctx, const std::vector<Measurement>& ms) { Export(TagsFromContext(ctx), ms); }

base::Error RecordWithTags(const base::Context& ctx, const std::vector<Mutator>& changes,
                           const std::vector<Measurement>& ms) {
  auto tagged = NewTagContext(ctx, changes);
  if (!tagged.ok()) return tagged.error();
  Record(*tagged, ms);
  return nullptr;
}

void TestExporter::ExportMeasurement(const RecordedMeasurement& m) {
  std::lock_guard<std::mutex> l(mu_);
  rows_.push_back(m);
}
// The copy is made under the lock, so the caller can read it while other threads add rows.
std::vector<RecordedMeasurement> TestExporter::Rows() const {
  std::lock_guard<std::mutex> l(mu_);
  return rows_;
}
std::vector<RecordedMeasurement> TestExporter::Rows(std::string_view measure) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<RecordedMeasurement> out;
  for (const auto& r : rows_) {
    if (r.measure == measure) out.push_back(r);
  }
  return out;
}
void TestExporter::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  rows_.clear();
}

ScopedTestExporter::ScopedTestExporter() : e_(std::make_shared<TestExporter>()) { RegisterExporter(e_); }
// Waits for exports in progress and drops the list's reference; e_ releases its own afterwards.
ScopedTestExporter::~ScopedTestExporter() { UnregisterExporter(e_); }

}  // namespace servicesupport::metrics
