// A narrow metrics library: measures, tag keys, views and recording.
//
// Measures are created once in a process-wide registry (usually at start);
// code records measurements on them with the tags that a request context
// carries. Whatever exporter is registered receives every accepted
// measurement; the test exporter keeps them for inspection. Views describe
// how a backend should aggregate a measure; they are plain records here,
// ready to be handed to a real exporter.
//
//     static const auto kCalls = metrics::Int64Measure("calls", "Number of calls", "1");
//     metrics::RecordWithTags(ctx, {metrics::Upsert(kKeyMethod, "Get")}, {kCalls->M(1)});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace servicesupport::metrics {

// ---------------------------------------------------------------------------
// Tags

// The key of a tag: printable ASCII, 1 to 255 characters.
class TagKey {
 public:
  TagKey() = default;
  // Fails with "invalid key name" for an empty, over-long or non-printable name.
  static base::Result<TagKey> New(std::string_view name);
  // For names known to be valid at compile time; an invalid one gives the empty key.
  static TagKey MustNew(std::string_view name);
  const std::string& Name() const { return name_; }
  bool empty() const { return name_.empty(); }
  friend bool operator==(const TagKey& a, const TagKey& b) { return a.name_ == b.name_; }

 private:
  explicit TagKey(std::string n) : name_(std::move(n)) {}
  std::string name_;
};

// True for a valid tag value: printable ASCII of at most 255 characters.
bool ValidTagValue(std::string_view v);

// One change of a context's tags: the key set to the value.
struct Mutator {
  TagKey key;
  std::string value;
};
inline Mutator Upsert(const TagKey& k, std::string v) { return Mutator{k, std::move(v)}; }

using TagMap = std::map<std::string, std::string>;

// The tags carried by ctx (empty when none).
TagMap TagsFromContext(const base::Context& ctx);
// A child of ctx whose tags are ctx's with the changes applied in order; fails
// (and changes nothing) when a key is empty or a value is not a valid tag value.
base::Result<base::Context> NewTagContext(const base::Context& ctx, const std::vector<Mutator>& changes);

// ---------------------------------------------------------------------------
// Measures

enum class MeasureKind : uint8_t { Int64, Float64 };

class Measure;
using MeasurePtr = std::shared_ptr<const Measure>;

// One value recorded on a measure.
struct Measurement {
  MeasurePtr measure;
  double value = 0;
};

class Measure : public std::enable_shared_from_this<Measure> {
 public:
  Measure(std::string name, std::string description, std::string unit, MeasureKind kind)
      : name_(std::move(name)), description_(std::move(description)), unit_(std::move(unit)), kind_(kind) {}
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  const std::string& Unit() const { return unit_; }
  MeasureKind Kind() const { return kind_; }
  // A measurement of v on this measure (integer measures drop the fraction).
  Measurement M(double v) const;

 private:
  std::string name_;
  std::string description_;
  std::string unit_;
  MeasureKind kind_;
};

// Registers the measure in the process-wide registry; a name registered
// before gives the measure made then.
MeasurePtr Int64Measure(std::string name, std::string description, std::string unit);
MeasurePtr Float64Measure(std::string name, std::string description, std::string unit);
// The registered measure of that name, or null.
MeasurePtr FindMeasure(std::string_view name);

// ---------------------------------------------------------------------------
// Views

enum class AggregationType : uint8_t { Count, Sum, Distribution, LastValue };

struct Aggregation {
  AggregationType type = AggregationType::Count;
  std::vector<double> bounds;  // Distribution only
};
Aggregation Count();
Aggregation Sum();
Aggregation LastValue();
Aggregation Distribution(std::vector<double> bounds);

struct View {
  std::string name;
  std::string description;
  std::vector<TagKey> tag_keys;
  MeasurePtr measure;
  Aggregation aggregation;
};

// ---------------------------------------------------------------------------
// Recording and export

struct RecordedMeasurement {
  std::string measure;
  double value = 0;
  TagMap tags;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual void ExportMeasurement(const RecordedMeasurement& m) = 0;
};

// Adds or removes an exporter of the process-wide recorder.
void RegisterExporter(std::shared_ptr<Exporter> e);
void UnregisterExporter(const std::shared_ptr<Exporter>& e);

// Records the measurements with ctx's tags.
void Record(const base::Context& ctx, const std::vector<Measurement>& ms);
// Records with ctx's tags changed by `changes`; an invalid change records
// nothing and returns the error.
base::Error RecordWithTags(const base::Context& ctx, const std::vector<Mutator>& changes,
                           const std::vector<Measurement>& ms);

// An exporter that keeps every measurement (tests).
class TestExporter : public Exporter {
 public:
  void ExportMeasurement(const RecordedMeasurement& m) override;
  std::vector<RecordedMeasurement> Rows() const;
  // Rows of one measure.
  std::vector<RecordedMeasurement> Rows(std::string_view measure) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<RecordedMeasurement> rows_;
};

// Registers a TestExporter for the life of the guard.
class ScopedTestExporter {
 public:
  ScopedTestExporter();
  ~ScopedTestExporter();
  ScopedTestExporter(const ScopedTestExporter&) = delete;
  ScopedTestExporter& operator=(const ScopedTestExporter&) = delete;
  TestExporter& operator*() { return *e_; }
  TestExporter* operator->() { return e_.get(); }

 private:
  std::shared_ptr<TestExporter> e_;
};

}  // namespace servicesupport::metrics
