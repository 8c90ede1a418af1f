/*
 * Works out on byte offsets how half-open source ranges relate, and cuts the text they cover out
 * of a buffer. PartitionAround builds on Overlap, which asks Overlaps first, so the rules on file
 * names, empty ranges and touching ends are settled there. Lines and columns only travel along
 * inside the chosen Pos values until String prints them.
 */
#include "zeft/pos.h"

#include <algorithm>

#include "base/fmt.h"

namespace zeft {

bool Range::CanSliceBytes(std::string_view b) const {
  const auto n = static_cast<int64_t>(b.size());
  if (Start.Byte < 0 || Start.Byte > n) return false;
  if (End.Byte < 0 || End.Byte > n) return false;
  return Start.Byte <= End.Byte;
}

bool Range::ContainsOffset(int64_t offset) const { return offset >= Start.Byte && offset < End.Byte; }

bool Range::ContainsPos(const Pos& pos) const { return ContainsOffset(pos.Byte); }

bool Range::Empty() const { return Start.Byte == End.Byte; }

bool Range::Overlaps(const Range& other) const {
  if (Filename != other.Filename) return false;
  if (Empty() || other.Empty()) return false;
  // Testing the End offsets as well makes touching ranges count: for [0,5) and [5,10) only
  // other.ContainsOffset(5) holds.
  return ContainsOffset(other.Start.Byte) || ContainsOffset(other.End.Byte) ||
         other.ContainsOffset(Start.Byte) || other.ContainsOffset(End.Byte);
}

Range Range::Overlap(const Range& other) const {
  if (!Overlaps(other)) return Range{Filename, Start, Start};
  Range r;
  r.Filename = Filename;
  // Touching ranges get this far and come out empty: [0,5) with [5,10) gives Start 5 and End 5.
  r.Start = Start.Byte > other.Start.Byte ? Start : other.Start;
  r.End = End.Byte < other.End.Byte ? End : other.End;
  return r;
}

std::array<Range, 3> Range::PartitionAround(const Range& other) const {
  Range overlap = Overlap(other);
  if (overlap.Empty()) return {overlap, overlap, overlap};
  // Both outer parts read overlap, so they must be built before it is moved into the result.
  Range before{Filename, Start, overlap.Start};
  Range after{Filename, overlap.End, End};
  return {std::move(before), std::move(overlap), std::move(after)};
}

std::shared_ptr<Range> Range::Ptr() const { return std::make_shared<Range>(*this); }

std::string_view Range::SliceBytes(std::string_view b) const {
  const auto n = static_cast<int64_t>(b.size());
  const int64_t start = std::clamp<int64_t>(Start.Byte, 0, n);
  int64_t end = std::clamp<int64_t>(End.Byte, 0, n);
  // A backwards range such as 8..4 becomes 8..8; without this the negative length would turn into
  // a huge size_t.
  if (end < start) end = start;
  return b.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string Range::String() const {
  if (Start.Line == End.Line) {
    return base::Sprintf("%s:%d,%d-%d", Filename.str(), Start.Line, Start.Column, End.Column);
  }
  return base::Sprintf("%s:%d,%d-%d,%d", Filename.str(), Start.Line, Start.Column, End.Line, End.Column);
}

Range RangeBetween(const Range& first, const Range& last) { return Range{first.Filename, first.Start, last.End}; }

}  // namespace zeft
