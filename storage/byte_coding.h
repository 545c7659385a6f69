// Integers and doubles as the table formats store them: little-endian in
// .dbf, .dbt, .db and their indexes and in the journal, big-endian in .fpt
// and in sortable keys; the sortable double of dBASE 7 and FoxPro keys; the
// Julian day number dates count from.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace storage::bytes {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(le32(p + 4)) << 32) | le32(p); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4); }
// The first `bytes` bytes (1 to 8), little-endian.
inline std::uint64_t leN(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void putLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void putBe64(std::uint8_t* p, std::uint64_t v) {
  putBe32(p, static_cast<std::uint32_t>(v >> 32));
  putBe32(p + 4, static_cast<std::uint32_t>(v));
}
// `v` as `bytes` bytes (1 to 8), little-endian.
inline void putLeN(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The same, added at the end of `out`.
inline void appendLe(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A double's bits made to sort as unsigned big-endian bytes sort: the sign
// bit set for positives, every bit inverted for negatives (dBASE 7 '@'/'O'
// fields and FoxPro and dBASE 7 index keys).
inline std::uint64_t sortableBits(double d) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}
inline double fromSortableBits(std::uint64_t bits) {
  return std::bit_cast<double>((bits & 0x8000000000000000ull) ? bits & 0x7FFFFFFFFFFFFFFFull : ~bits);
}

// The Julian day number of 1970-01-01, the day dates are counted from here.
constexpr std::int64_t kJulianDayOf1970 = 2440588;

}  // namespace storage::bytes
