// bytes.h: integers in byte buffers. Every multi-byte field of the table,
// memo and index formats is little-endian and read and written through the
// first four; the big-endian ones are for bytes that must sort in number
// order under memcmp (an index build's entries). Also the byte buffer that
// is not zeroed as it grows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace zep {

// An allocator that leaves the elements a container adds as they come,
// not zeroed: for buffers whose bytes are filled before they are used. A
// big buffer's fresh pages are then first touched where it is filled, by
// the threads that fill it side by side, and not by one thread's memset.
template <typename T>
struct UnzeroedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <typename U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using UnzeroedBytes = std::vector<std::uint8_t, UnzeroedAllocator<std::uint8_t>>;

// Copies `n` bytes of a short field (a key, an index entry) 8 at a time,
// the last 8 overlapping the ones before, or as two 4-byte moves below 8:
// such fields are short, and a call to memcpy for each cost more than the
// copy.
inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (n < 8) {
    if (n < 4) {
      for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
    } else {  // 4 bytes and the last 4, which overlap them
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    }
    return;
  }
  for (std::size_t k = 0; k + 8 <= n; k += 8) std::memcpy(to + k, from + k, 8);
  std::memcpy(to + n - 8, from + n - 8, 8);
}

inline std::uint16_t get_u16le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t get_u32le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline void put_u16le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_u32le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  b[at + 2] = static_cast<std::uint8_t>(v >> 16);
  b[at + 3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t get_u32be(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}

// Eight bytes as one number, the first the most significant: the bytes'
// memcmp order is the numbers' order.
inline std::uint64_t get_u64be(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void put_u32be(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace zep
