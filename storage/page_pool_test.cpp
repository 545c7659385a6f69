#include "storage/page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace storage {
namespace {

// Buffers from the small first block and from several big ones never
// overlap, and those given back are taken again before the pool grows.
TEST(PagePool, BuffersNeverOverlapAndComeBackForReuse) {
  constexpr std::size_t kPage = 8192;
  PagePool pool(kPage);
  std::vector<std::uint8_t*> taken;
  for (int i = 0; i < 700; ++i) {  // past the first block and two of 2 MiB
    taken.push_back(pool.take());
    std::memset(taken.back(), i % 251, kPage);
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const std::uint8_t* page = taken[i];
    EXPECT_EQ(page[0], i % 251);
    EXPECT_EQ(page[kPage - 1], i % 251) << "page " << i << " was overwritten by another";
  }
  const std::set<std::uint8_t*> given(taken.begin(), taken.begin() + 300);
  for (std::uint8_t* page : given) pool.give(page);
  std::set<std::uint8_t*> again;
  for (int i = 0; i < 300; ++i) again.insert(pool.take());
  EXPECT_EQ(again, given);
  pool.release();
  EXPECT_NE(pool.take(), nullptr);  // a released pool starts over
}

}  // namespace
}  // namespace storage
