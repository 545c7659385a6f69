#include "storage/page_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace storage {

namespace {

constexpr std::size_t kHugeBlock = 2u << 20;
constexpr std::size_t kFirstBlockPages = 8;

// `size` bytes aligned on `size`, so that the system can map them with one
// huge page; null when there is no memory.
void* mapAligned(std::size_t size) {
  void* mapped = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + size), start + size - aligned);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

std::uint8_t* PagePool::take() {
  if (free_.empty()) grow();
  std::uint8_t* page = free_.back();
  free_.pop_back();
  return page;
}

// The first block comes from the heap, which hands the same memory to the
// next transaction of a script of small statements without faulting it in
// again; the big ones are mapped on their own.
void PagePool::grow() {
  const bool first = blocks_.empty();
  const std::size_t size = first ? kFirstBlockPages * pageSize_ : kHugeBlock;
  void* memory = first ? std::malloc(size) : mapAligned(size);
  if (!memory) throw std::bad_alloc();
  if (!first) ::madvise(memory, size, MADV_HUGEPAGE);  // a hint: without it, small pages
  blocks_.push_back({memory, size});
  // Taken from the lowest address up: the first huge page fills first.
  auto* bytes = static_cast<std::uint8_t*>(memory);
  for (std::size_t at = size / pageSize_ * pageSize_; at >= pageSize_; at -= pageSize_) free_.push_back(bytes + at - pageSize_);
}

void PagePool::release() {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i == 0) std::free(blocks_[i].memory);
    else ::munmap(blocks_[i].memory, blocks_[i].size);
  }
  blocks_.clear();
  free_.clear();
}

}  // namespace storage
