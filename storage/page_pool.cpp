#include "storage/page_pool.h"

#include <cstdlib>
#include <new>

#include "storage/os_file.h"

namespace storage {

namespace {

constexpr std::size_t kHugeBlock = 2u << 20;
constexpr std::size_t kFirstBlockPages = 8;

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
  void* memory = first ? std::malloc(size) : mapAlignedMemory(size);
  if (!memory) throw std::bad_alloc();
  blocks_.push_back({memory, size});
  // Taken from the lowest address up: the first huge page fills first.
  auto* bytes = static_cast<std::uint8_t*>(memory);
  for (std::size_t at = size / pageSize_ * pageSize_; at >= pageSize_; at -= pageSize_) free_.push_back(bytes + at - pageSize_);
}

void PagePool::release() {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i == 0) std::free(blocks_[i].memory);
    else unmapAlignedMemory(blocks_[i].memory, blocks_[i].size);
  }
  blocks_.clear();
  free_.clear();
}

}  // namespace storage
