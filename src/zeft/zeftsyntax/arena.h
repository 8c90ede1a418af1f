// Memory for the nodes of one parse. A tree has thousands of small nodes;
// taking them from a few large chunks instead of one heap block each makes
// building and freeing the tree cheaper. Every node still sits behind an
// ordinary shared pointer and keeps the chunks alive: a caller may hold an
// expression after the file it came from is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace zeft::zeftsyntax {

class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // Memory for n bytes aligned to align (at most alignof(std::max_align_t)).
  // Only the thread building the tree allocates; nothing is given back
  // before the arena goes.
  void* Allocate(size_t n, size_t align) {
    if (n > kChunk / 4) return newChunk(n);
    size_t pad = cur_ ? (align - reinterpret_cast<uintptr_t>(cur_) % align) % align : 0;
    if (cur_ == nullptr || pad + n > left_) {
      cur_ = newChunk(kChunk);
      left_ = kChunk;
      pad = 0;
    }
    void* p = cur_ + pad;
    cur_ += pad + n;
    left_ -= pad + n;
    return p;
  }

  // References are counted by the allocators of the nodes (and by whoever
  // creates the arena); the last release frees every chunk.
  void Hold() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The arena that NewNode takes nodes from on this thread, or null.
  static NodeArena*& Current() {
    thread_local NodeArena* current = nullptr;
    return current;
  }

 private:
  ~NodeArena() = default;

  static constexpr size_t kChunk = 32 * 1024;

  // A chunk of at least size bytes (a node larger than a quarter chunk
  // gets one of its own).
  char* newChunk(size_t size) {
    chunks_.push_back(std::make_unique_for_overwrite<std::max_align_t[]>(
        (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)));
    return reinterpret_cast<char*>(chunks_.back().get());
  }

  std::atomic<size_t> refs_{1};
  std::vector<std::unique_ptr<std::max_align_t[]>> chunks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

// The allocator a node's shared pointer keeps: takes from the arena, gives
// nothing back one by one, and holds the arena while the node lives.
template <class T>
class NodeAllocator {
 public:
  using value_type = T;

  explicit NodeAllocator(NodeArena* arena) noexcept : arena_(arena) { arena_->Hold(); }
  NodeAllocator(const NodeAllocator& o) noexcept : arena_(o.arena_) { arena_->Hold(); }
  template <class U>
  NodeAllocator(const NodeAllocator<U>& o) noexcept : arena_(o.arena_) {  // NOLINT: rebinding
    arena_->Hold();
  }
  NodeAllocator& operator=(const NodeAllocator&) = delete;
  ~NodeAllocator() { arena_->Release(); }

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T*, size_t) noexcept {}

  template <class U>
  bool operator==(const NodeAllocator<U>& o) const noexcept {
    return arena_ == o.arena_;
  }

 private:
  template <class U>
  friend class NodeAllocator;
  NodeArena* arena_;
};

// A new node of type T: from the current arena when a parse has one,
// otherwise from the heap.
template <class T, class... Args>
std::shared_ptr<T> NewNode(Args&&... args) {
  if (NodeArena* arena = NodeArena::Current()) {
    return std::allocate_shared<T>(NodeAllocator<T>(arena), std::forward<Args>(args)...);
  }
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// Makes a new arena current on this thread for the life of the scope (the
// parse), and puts back the one before.
class NodeArenaScope {
 public:
  NodeArenaScope() : arena_(new NodeArena), saved_(NodeArena::Current()) { NodeArena::Current() = arena_; }
  ~NodeArenaScope() {
    NodeArena::Current() = saved_;
    arena_->Release();
  }
  NodeArenaScope(const NodeArenaScope&) = delete;
  NodeArenaScope& operator=(const NodeArenaScope&) = delete;

 private:
  NodeArena* arena_;
  NodeArena* saved_;
};

}  // namespace zeft::zeftsyntax
