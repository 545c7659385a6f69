// Sizes and fields of a FoxPro compound index (.cdx) that both its writer
// (compound_index.cpp) and its reader (cdx_reader.cpp) rely on
// (docs/formats/dbase.md §6.3).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dbase::cdx {

constexpr std::size_t kPage = 512;               // every node is one page
constexpr std::size_t kTagHeader = 1024;         // a tag's header: 512 bytes, then its expression pool
constexpr std::size_t kLeafSpace = kPage - 24;   // a leaf's room for entries and keys
constexpr std::uint32_t kNone = 0xFFFFFFFFu;     // no sibling / no page

// Text at `position` (`length` bytes, up to a NUL) of a tag header's
// expression pool, which starts at byte 512; empty when out of bounds.
inline std::string poolText(const std::uint8_t* header, int position, int length) {
  if (length <= 0 || position < 0 || 512 + position + length > static_cast<int>(kTagHeader)) return {};
  const auto* p = reinterpret_cast<const char*>(header + 512 + position);
  return std::string(p, std::find(p, p + length, '\0'));
}

}  // namespace dbase::cdx
