#include "ChunkAllocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace core::json {

namespace {

using BlockHeader = ChunkAllocator::BlockHeader;
static_assert(sizeof(BlockHeader) == 8);

// Blocks keep RapidJSON's 8-byte alignment.
constexpr std::size_t kAlignment = 8;

constexpr std::size_t alignUp(std::size_t size) {
  return (size + kAlignment - 1) & ~(kAlignment - 1);
}

BlockHeader* headerOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

void* heapBlock(std::size_t size) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr)
    throw std::bad_alloc();
  header->chunkOffset = 0;
  header->size = 0;
  return header + 1;
}

// Blocks larger than this get their own heap block even from a chunked allocator.
constexpr std::size_t kMaxCarvedSize = 4 * 1024;

// While its allocator still carves from it, a chunk's count holds this bias; the allocator
// takes the bias back, less the blocks it carved, when it moves on.
constexpr std::int64_t kOpenBias = std::int64_t{1} << 62;

}  // namespace

// Free() finds the count at the very start of the chunk.
struct ChunkAllocator::Chunk {
  explicit Chunk(std::size_t size) : size(size) {}

  std::atomic<std::int64_t> live{kOpenBias};
  const std::size_t size;
};
static_assert(std::is_standard_layout_v<ChunkAllocator::Chunk> &&
              offsetof(ChunkAllocator::Chunk, live) == 0);

namespace {

using Chunk = ChunkAllocator::Chunk;

constexpr std::size_t kChunkHeaderSize = alignUp(sizeof(Chunk));

// One emptied chunk kept per thread for the next parse on it: no heap call, and memory that is
// likely still in the cache. At most kMaxChunkSize bytes per thread.
struct SpareChunk {
  void* memory = nullptr;
  std::size_t size = 0;
  ~SpareChunk();
};
thread_local SpareChunk spare;
// Set once the thread's spare is gone: values released by later thread-local or static
// destructors free their chunks directly.
thread_local bool spareGone = false;

SpareChunk::~SpareChunk() {
  std::free(memory);
  memory = nullptr;
  spareGone = true;
}

void* takeChunkMemory(std::size_t size) {
  if (!spareGone && spare.memory != nullptr && spare.size >= size) {
    void* memory = spare.memory;
    spare.memory = nullptr;
    return memory;
  }
  return std::malloc(size);
}

void recycleChunk(Chunk* chunk) {
  const std::size_t size = chunk->size;
  chunk->~Chunk();
  if (spareGone) {
    std::free(chunk);
  } else if (spare.memory == nullptr || spare.size < size) {
    std::free(spare.memory);
    spare.memory = chunk;
    spare.size = size;
  } else {
    std::free(chunk);
  }
}

}  // namespace

ChunkAllocator::ChunkAllocator(std::size_t firstChunkSize)
    : chunked_(true),
      nextChunkSize_(std::clamp<std::size_t>(firstChunkSize, 1024, kMaxChunkSize)) {}

ChunkAllocator::~ChunkAllocator() {
  retire();
}

void* ChunkAllocator::Malloc(std::size_t size) {
  if (size == 0)
    return nullptr;
  if (!chunked_ || size > kMaxCarvedSize)
    return heapBlock(size);
  return carve(size);
}

void* ChunkAllocator::carve(std::size_t size) {
  std::size_t needed = sizeof(BlockHeader) + alignUp(size);
  if (chunk_ == nullptr || capacity_ - used_ < needed) {
    retire();
    std::size_t chunkSize = std::max(nextChunkSize_, kChunkHeaderSize + needed);
    if (!spareGone && spare.memory != nullptr && spare.size > chunkSize)
      chunkSize = spare.size;
    void* memory = takeChunkMemory(chunkSize);
    if (memory == nullptr)
      throw std::bad_alloc();
    chunk_ = new (memory) Chunk(chunkSize);
    used_ = kChunkHeaderSize;
    capacity_ = chunkSize;
    carved_ = 0;
    nextChunkSize_ = kMaxChunkSize;
  }
  auto* header = reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(chunk_) + used_);
  header->chunkOffset = static_cast<std::uint32_t>(used_);
  header->size = static_cast<std::uint32_t>(size);
  used_ += needed;
  ++carved_;
  return header + 1;
}

void ChunkAllocator::retire() {
  if (chunk_ == nullptr)
    return;
  std::int64_t release = kOpenBias - carved_;
  if (chunk_->live.fetch_sub(release, std::memory_order_acq_rel) == release)
    recycleChunk(chunk_);
  chunk_ = nullptr;
}

void* ChunkAllocator::Realloc(void* block, std::size_t oldSize, std::size_t newSize) {
  if (block == nullptr)
    return Malloc(newSize);
  if (newSize == 0) {
    Free(block);
    return nullptr;
  }
  BlockHeader* header = headerOf(block);
  if (header->chunkOffset == 0) {
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + newSize));
    if (moved == nullptr)
      throw std::bad_alloc();
    return moved + 1;
  }
  // A carved block cannot grow in place; its recorded size bounds what is copied.
  void* grown = Malloc(newSize);
  std::memcpy(grown, block, std::min({oldSize, newSize, std::size_t{header->size}}));
  Free(block);
  return grown;
}

void ChunkAllocator::releaseChunk(std::atomic<std::int64_t>* live) {
  recycleChunk(reinterpret_cast<Chunk*>(live));
}

}  // namespace core::json
