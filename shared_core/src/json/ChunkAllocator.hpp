// The allocator behind every JSON value: plain heap blocks by default, or blocks carved from
// large chunks while a parser builds a document.

#ifndef SHARED_CORE_JSON_CHUNK_ALLOCATOR_HPP
#define SHARED_CORE_JSON_CHUNK_ALLOCATOR_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace core::json {

// A parse allocates one block per string, array and object; taking them from large chunks
// replaces a heap call per block by a pointer bump. Values still move freely between
// documents and threads and are freed one by one: every block records where it came from,
// and a chunk goes back to the heap when the last block carved from it is freed and its
// allocator is gone. A block that outlives the rest of its document keeps its chunk (at most
// kMaxChunkSize bytes) alive.
//
// Fits RapidJSON's allocator concept (Malloc, Realloc, static Free). A default-constructed
// allocator takes every block from the heap and may be used from any number of threads; a
// chunked one belongs to one thread at a time.
class ChunkAllocator {
 public:
  static const bool kNeedFree = true;

  static constexpr std::size_t kMaxChunkSize = 64 * 1024;

  ChunkAllocator() = default;
  // Chunked; the first chunk holds `firstChunkSize` bytes (between 1 KiB and kMaxChunkSize),
  // the next ones kMaxChunkSize.
  explicit ChunkAllocator(std::size_t firstChunkSize);
  ChunkAllocator(const ChunkAllocator&) = delete;
  ChunkAllocator& operator=(const ChunkAllocator&) = delete;
  ~ChunkAllocator();

  void* Malloc(std::size_t size);
  void* Realloc(void* block, std::size_t oldSize, std::size_t newSize);
  // Inline: a document's release calls it once per block.
  static void Free(void* block) {
    if (block == nullptr)
      return;
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
    if (header->chunkOffset == 0) {
      std::free(header);
      return;
    }
    // A chunk starts with its count of live blocks.
    auto* live = reinterpret_cast<std::atomic<std::int64_t>*>(reinterpret_cast<char*>(header) -
                                                              header->chunkOffset);
    PendingFrees& pending = pendingFrees;
    if (pending.batches > 0) {
      if (pending.live != live) {
        flushPending();
        pending.live = live;
      }
      ++pending.count;
      return;
    }
    if (live->fetch_sub(1, std::memory_order_acq_rel) == 1)
      releaseChunk(live);
  }

  // While one is alive on a thread, the blocks that thread frees are counted off their chunk
  // once per run of blocks from the same chunk instead of once per block, which is what a
  // document's release does, block after block. Counts only ever come off late, so no chunk is
  // freed early; the last batch to end on the thread applies what is left.
  class ReleaseBatch {
   public:
    ReleaseBatch() { ++pendingFrees.batches; }
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;
    ~ReleaseBatch() {
      if (--pendingFrees.batches == 0)
        flushPending();
    }
  };

  // Eight bytes before every block. `chunkOffset` is 0 for a block of its own on the heap,
  // otherwise the distance back to the start of its chunk.
  struct BlockHeader {
    std::uint32_t chunkOffset;
    std::uint32_t size;
  };

  struct Chunk;

 private:
  static void releaseChunk(std::atomic<std::int64_t>* live);
  static void flushPending() {
    PendingFrees& pending = pendingFrees;
    if (pending.count > 0 &&
        pending.live->fetch_sub(pending.count, std::memory_order_acq_rel) == pending.count)
      releaseChunk(pending.live);
    pending.live = nullptr;
    pending.count = 0;
  }

  // Zero in every new thread (static storage).
  struct PendingFrees {
    int batches;
    std::atomic<std::int64_t>* live;
    std::int64_t count;
  };
  static inline thread_local PendingFrees pendingFrees{};
  void* carve(std::size_t size);
  void retire();

  bool chunked_ = false;
  std::size_t nextChunkSize_ = 0;
  Chunk* chunk_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::int64_t carved_ = 0;
};

}  // namespace core::json

#endif  // SHARED_CORE_JSON_CHUNK_ALLOCATOR_HPP
