// Memory for the journal's cache of changed pages.
//
// A statement that rewrites a big file cycles through a few megabytes of
// page buffers. Taking them from blocks of 2 MiB that the system may back
// with huge pages makes their first use cheap: on a virtual machine every
// first touch of a small page is a fault of its own, some 3 ms a megabyte,
// where a huge page faults once. The first block is small and from the heap,
// so that a transaction of a few pages takes no more memory than it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace storage {

class PagePool {
 public:
  explicit PagePool(std::size_t pageSize) : pageSize_(pageSize) {}
  ~PagePool() { release(); }
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // A buffer of one page, its bytes undefined. Throws std::bad_alloc.
  std::uint8_t* take();
  void give(std::uint8_t* page) { free_.push_back(page); }
  // Returns every block to the system: no buffer taken may be used after.
  void release();

 private:
  struct Block {
    void* memory;
    std::size_t size;
  };
  void grow();
  std::size_t pageSize_;
  std::vector<Block> blocks_;
  std::vector<std::uint8_t*> free_;
};

}  // namespace storage
