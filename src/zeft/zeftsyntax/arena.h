// Memory for the nodes of one parse. A tree has thousands of small nodes;
// taking them from a few large chunks instead of one heap block each makes
// building and freeing the tree cheaper. Every node still sits behind an
// ordinary shared pointer and keeps the chunks alive: a caller may hold an
// expression after the file it came from is gone.
#pragma once

#include <algorithm>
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
    if (n > kChunk / 4) {
      if (n > SIZE_MAX - kChunk) throw std::bad_alloc();
      return newSlab((n + kHeader + kChunk - 1) / kChunk) + kHeader;
    }
    size_t pad = cur_ ? (align - reinterpret_cast<uintptr_t>(cur_) % align) % align : 0;
    if (cur_ == nullptr || pad + n > left_) {
      cur_ = nextChunk() + kHeader;
      left_ = kChunk - kHeader;
      pad = 0;
    }
    void* p = cur_ + pad;
    cur_ += pad + n;
    left_ -= pad + n;
    return p;
  }

  // The arena whose chunk holds p, a pointer Allocate returned. Chunks are
  // aligned to their size and start with their arena, so a node needs no
  // pointer of its own to find it.
  static NodeArena* Of(const void* p) {
    return *reinterpret_cast<NodeArena* const*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kChunk} - 1));
  }

  // References are counted by the nodes (and by whoever creates the arena);
  // the last release frees every chunk.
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
  // Each chunk starts with its arena's address.
  static constexpr size_t kHeader = alignof(std::max_align_t);

  // Chunks are carved from slabs aligned to the chunk size, so that the
  // alignment costs the C library little: the first slab is one chunk, and
  // each next one twice the last, up to kMaxSlabChunks. The newest slab's
  // unused chunks are memory held for nothing when the parse ends, so the
  // cap stays small: at most 7 chunks (224 KB) are left over, and slabs
  // are still few beside the nodes they hold.
  static constexpr size_t kMaxSlabChunks = 8;

  struct SlabFree {
    void operator()(char* p) const noexcept { ::operator delete(p, std::align_val_t{kChunk}); }
  };

  // A new slab of count chunks, its first chunk marked with this arena (a
  // node larger than a quarter chunk gets a slab of its own).
  char* newSlab(size_t count) {
    if (count > SIZE_MAX / kChunk) throw std::bad_alloc();
    // Room for the slab's entry first, so that keeping it cannot fail.
    if (slabs_.size() == slabs_.capacity()) slabs_.reserve(2 * slabs_.size() + 4);
    std::unique_ptr<char, SlabFree> slab(
        static_cast<char*>(::operator new(count * kChunk, std::align_val_t{kChunk})));
    *reinterpret_cast<NodeArena**>(slab.get()) = this;
    slabs_.push_back(std::move(slab));
    return slabs_.back().get();
  }

  // The next unused chunk, marked with this arena.
  char* nextChunk() {
    if (slabLeft_ == 0) {
      next_ = newSlab(slabChunks_);
      slabLeft_ = slabChunks_;
      slabChunks_ = std::min(2 * slabChunks_, kMaxSlabChunks);
    }
    char* chunk = next_;
    *reinterpret_cast<NodeArena**>(chunk) = this;
    next_ += kChunk;
    slabLeft_--;
    return chunk;
  }

  std::atomic<size_t> refs_{1};
  std::vector<std::unique_ptr<char, SlabFree>> slabs_;
  char* next_ = nullptr;   // the current slab's next unused chunk
  size_t slabLeft_ = 0;    // chunks left in the current slab
  size_t slabChunks_ = 1;  // chunks in the next slab
  char* cur_ = nullptr;
  size_t left_ = 0;
};

// The allocator a node's shared pointer keeps: takes from the current arena,
// gives nothing back one by one, and holds the arena while the node lives.
// It has no state (the control block stores nothing for it): the memory it
// gave out tells which arena to let go.
template <class T>
class NodeAllocator {
 public:
  using value_type = T;

  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    NodeArena* arena = NodeArena::Current();
    void* p = arena->Allocate(n * sizeof(T), alignof(T));
    arena->Hold();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { NodeArena::Of(p)->Release(); }

  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
};

// A new node of type T: from the current arena when a parse has one,
// otherwise from the heap.
template <class T, class... Args>
std::shared_ptr<T> NewNode(Args&&... args) {
  if (NodeArena* arena = NodeArena::Current()) {
    (void)arena;
    return std::allocate_shared<T>(NodeAllocator<T>(), std::forward<Args>(args)...);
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
