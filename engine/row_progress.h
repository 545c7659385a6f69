// A running count of the rows statements have read or inserted in this
// process, so that a progress display can watch a long statement from
// another thread. Only a display reads it: the count is relaxed.
#pragma once

#include <atomic>
#include <cstdint>

namespace engine {

inline std::atomic<std::int64_t> rowsVisitedCounter{0};

inline void noteRowVisited() { rowsVisitedCounter.fetch_add(1, std::memory_order_relaxed); }
inline std::int64_t rowsVisited() { return rowsVisitedCounter.load(std::memory_order_relaxed); }

}  // namespace engine
