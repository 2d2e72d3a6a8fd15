#include "ChunkAllocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace core::json {

namespace {

// Eight bytes before every block. `chunkOffset` is 0 for a block of its own on the heap,
// otherwise the distance back to the start of its chunk.
struct BlockHeader {
  std::uint32_t chunkOffset;
  std::uint32_t size;
};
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

struct ChunkAllocator::Chunk {
  std::atomic<std::int64_t> live{kOpenBias};
};

namespace {
constexpr std::size_t kChunkHeaderSize = alignUp(sizeof(std::atomic<std::int64_t>));
}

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
    void* memory = std::malloc(chunkSize);
    if (memory == nullptr)
      throw std::bad_alloc();
    chunk_ = new (memory) Chunk();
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
  if (chunk_->live.fetch_sub(release, std::memory_order_acq_rel) == release) {
    chunk_->~Chunk();
    std::free(chunk_);
  }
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

void ChunkAllocator::Free(void* block) {
  if (block == nullptr)
    return;
  BlockHeader* header = headerOf(block);
  if (header->chunkOffset == 0) {
    std::free(header);
    return;
  }
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<char*>(header) - header->chunkOffset);
  if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    chunk->~Chunk();
    std::free(chunk);
  }
}

}  // namespace core::json
