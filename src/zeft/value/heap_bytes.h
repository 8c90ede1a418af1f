// How the memory counts of the configuration language reckon heap blocks:
// those of types and values (Type::Footprint, Value::Weight) and what the
// parsers charge to a syntax budget (zeft::chargeSyntax).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zeft::value::heap {

// The allocator's share of each heap block, and a shared pointer's control
// block on top of that.
inline constexpr uint64_t kBlock = 16;
inline constexpr uint64_t kSharedBlock = kBlock + 16;

// The heap bytes of a text beyond its own object (short texts sit inside).
inline uint64_t TextBytes(const std::string& s) { return s.size() > 15 ? s.size() + 1 + kBlock : 0; }

// A std::map node: its links, the key and the mapped value, in a block of its
// own (the key's text, if long, is counted apart).
template <class K, class V>
inline constexpr uint64_t kMapNode = 32 + sizeof(std::pair<const K, V>) + kBlock;

}  // namespace zeft::value::heap
