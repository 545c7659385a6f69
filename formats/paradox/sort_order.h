// The order of a keyed table's records: its leading key fields compared one
// after the other, text (alpha) fields in the table's sort order, the others
// by their encoded bytes, which sort as their values do
// (docs/formats/paradox.md §5.4, §9).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/paradox/table_header.h"

namespace paradox {

struct SortWeights;  // one language driver's table, in sort_order.cpp

// Compares two alpha values (fixed width, padded with NUL bytes) as the
// language driver of `weights` orders them: first by letter, case and accent
// aside; then by accent; then by case. <0, 0, >0.
int compareText(const SortWeights& weights, const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                std::size_t bSize);

// The language driver's table for a header's sort order, or null for byte
// order ("ascii", DBWINUS0) and for the orders we have no table for.
const SortWeights* sortWeightsFor(const TableHeader& header);

class KeyOrder {
 public:
  KeyOrder() = default;
  // The order of the `header`'s key fields (its first keyFields fields).
  explicit KeyOrder(const TableHeader& header);

  // Whether keys can be put in their place: no text key, or text in an
  // order we reproduce. Otherwise compare() is byte order, good only for
  // finding a key that is there.
  bool known() const { return known_; }
  // The sort order's name as the header gives it, for messages.
  const std::string& sortOrderName() const { return name_; }

  // Compares the first `bytes` bytes of two keys (records or index entries,
  // whose key fields come first); `bytes` ends on a field boundary.
  int compare(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) const;
  // For whole keys, which are all of one size.
  bool less(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
    return compare(a.data(), b.data(), a.size()) < 0;
  }

 private:
  struct Span {
    std::size_t offset, size;
    bool text;
  };
  std::vector<Span> spans_;  // runs of key bytes; neighbouring binary fields merged
  const SortWeights* weights_ = nullptr;
  bool known_ = true;
  std::string name_;
};

}  // namespace paradox
