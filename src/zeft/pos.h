// Source positions and ranges.
//
// Every token, syntax node and diagnostic of the configuration language carries
// the stretch of source it came from. Geometry works on byte offsets alone;
// lines and columns are carried for display.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zeft {

// A position in one source text. Line and Column count from 1, Byte from 0.
struct Pos {
  int64_t Line = 0;
  int64_t Column = 0;
  int64_t Byte = 0;

  friend bool operator==(const Pos&, const Pos&) = default;
};

// The name of a source file as ranges carry it: one shared copy of the text,
// so that the thousands of tokens, nodes and ranges of one file share it
// rather than each holding its own. One pointer wide (a range is copied and
// stored often). Reads like a const std::string.
class FileName {
 public:
  FileName() = default;
  FileName(std::string_view name)  // NOLINT: converts like a string
      : shared_(name.empty() ? nullptr : new Shared{{1}, std::string(name)}) {}
  FileName(const std::string& name) : FileName(std::string_view(name)) {}  // NOLINT
  FileName(const char* name) : FileName(std::string_view(name)) {}         // NOLINT
  FileName(const FileName& o) noexcept : shared_(o.shared_) { hold(); }
  FileName(FileName&& o) noexcept : shared_(std::exchange(o.shared_, nullptr)) {}
  FileName& operator=(const FileName& o) noexcept {
    if (shared_ != o.shared_) {
      o.hold();
      release();
      shared_ = o.shared_;
    }
    return *this;
  }
  FileName& operator=(FileName&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::exchange(o.shared_, nullptr);
    }
    return *this;
  }
  ~FileName() { release(); }

  const std::string& str() const { return shared_ ? shared_->name : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }

  friend bool operator==(const FileName& a, const FileName& b) {
    return a.shared_ == b.shared_ || a.str() == b.str();
  }
  friend bool operator==(const FileName& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const FileName& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const FileName& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const FileName& f) { return os << f.str(); }

 private:
  struct Shared {
    std::atomic<int64_t> refs;
    const std::string name;
  };
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  void hold() const {
    if (shared_) shared_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (shared_ && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
    shared_ = nullptr;
  }
  Shared* shared_ = nullptr;
};

// A half-open stretch [Start.Byte, End.Byte) of one source text.
struct Range {
  FileName Filename;
  Pos Start;
  Pos End;

  // True when both byte offsets lie within [0, len(b)] and Start is not after End.
  bool CanSliceBytes(std::string_view b) const;
  // True when Start.Byte <= offset < End.Byte.
  bool ContainsOffset(int64_t offset) const;
  // As ContainsOffset on the position's byte; line and column are ignored.
  bool ContainsPos(const Pos& pos) const;
  // True when Start.Byte == End.Byte.
  bool Empty() const;
  // The common part of the two ranges; an empty range at this range's start
  // when they do not overlap.
  Range Overlap(const Range& other) const;
  // True when the ranges share a file and touch or intersect (empty ranges never do).
  bool Overlaps(const Range& other) const;
  // {before, overlap, after} of this range around other.
  std::array<Range, 3> PartitionAround(const Range& other) const;
  // A reference to a new copy of the range.
  std::shared_ptr<Range> Ptr() const;
  // The bytes of b that the range covers, clamped into b; never fails (a view
  // into b, empty for a range outside b or running backwards).
  std::string_view SliceBytes(std::string_view b) const;
  // "file:line,col-col" or "file:line,col-line,col".
  std::string String() const;

  friend bool operator==(const Range&, const Range&) = default;
};

using RangePtr = std::shared_ptr<Range>;

// A range as syntax trees keep it, in 32 bytes rather than a Range's 56: the
// file's name and each line, column and byte offset in 32 bits. Converts to
// and from Range; values outside 0..kMax are clamped, so parsers refuse texts
// whose positions would not fit.
struct CompactRange {
  CompactRange() = default;
  CompactRange(const Range& r)  // NOLINT: stored from ranges everywhere
      : Filename(r.Filename),
        startLine(clamp(r.Start.Line)),
        startColumn(clamp(r.Start.Column)),
        startByte(clamp(r.Start.Byte)),
        endLine(clamp(r.End.Line)),
        endColumn(clamp(r.End.Column)),
        endByte(clamp(r.End.Byte)) {}
  operator Range() const { return Range{Filename, Start(), End()}; }  // NOLINT
  Pos Start() const { return Pos{startLine, startColumn, startByte}; }
  Pos End() const { return Pos{endLine, endColumn, endByte}; }
  // A reference to a new full copy of the range.
  std::shared_ptr<Range> Ptr() const { return std::make_shared<Range>(Range(*this)); }
  friend bool operator==(const CompactRange&, const CompactRange&) = default;
  friend bool operator==(const CompactRange& a, const Range& b) { return Range(a) == b; }
  // The largest position value kept.
  static constexpr int64_t kMax = UINT32_MAX;
  // Whether every position of a text of size bytes starting at start fits
  // (a tab counts two columns).
  static bool Fits(size_t size, const Pos& start) {
    if (size >= static_cast<size_t>(INT32_MAX / 2)) return false;
    const int64_t room = kMax - 2 * static_cast<int64_t>(size) - 2;
    return start.Line >= 0 && start.Column >= 0 && start.Byte >= 0 && start.Line <= room && start.Column <= room &&
           start.Byte <= room;
  }

  FileName Filename;

 private:
  static uint32_t clamp(int64_t v) { return v < 0 ? 0 : v > kMax ? UINT32_MAX : static_cast<uint32_t>(v); }
  uint32_t startLine = 0, startColumn = 0, startByte = 0;
  uint32_t endLine = 0, endColumn = 0, endByte = 0;
};

// The range from first's start to last's end, in first's file.
Range RangeBetween(const Range& first, const Range& last);

}  // namespace zeft
