// How the bounded readers reckon the heap a value they build takes, so that
// every reader charges a text or a block by one rule.
#pragma once

#include <cstddef>

namespace base {

// The allocator's own share of each heap block.
inline constexpr size_t kHeapBlockOverhead = 16;

// A heap block holding n bytes.
constexpr size_t HeapBlockBytes(size_t n) { return n + kHeapBlockOverhead; }

// The heap a std::string of n bytes takes beyond the string object itself:
// none for a short one (it sits inside), else a block for the text and its
// terminating zero.
constexpr size_t StringHeapBytes(size_t n) { return n < 16 ? 0 : HeapBlockBytes(n + 1); }

}  // namespace base
