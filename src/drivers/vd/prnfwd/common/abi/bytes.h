// Little-endian field access over raw bytes, for records exchanged with the
// host engine and packets exchanged with the host. Never cast a byte pointer to
// a wider type; always go through these helpers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace prnfwd::bytes {

namespace detail {
// One unaligned load or store of a whole field; on a little-endian machine it
// is a single move, elsewhere the bytes are taken in order.
template <typename T>
inline T LoadLe(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    T v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
    return v;
  }
}
template <typename T>
inline void StoreLe(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
}  // namespace detail

inline uint16_t LoadLe16(const uint8_t* p) { return detail::LoadLe<uint16_t>(p); }
inline uint32_t LoadLe32(const uint8_t* p) { return detail::LoadLe<uint32_t>(p); }
inline uint64_t LoadLe64(const uint8_t* p) { return detail::LoadLe<uint64_t>(p); }
inline void StoreLe16(uint8_t* p, uint16_t v) { detail::StoreLe(p, v); }
inline void StoreLe32(uint8_t* p, uint32_t v) { detail::StoreLe(p, v); }
inline void StoreLe64(uint8_t* p, uint64_t v) { detail::StoreLe(p, v); }

// 64-bit addresses inside engine records.
template <typename T = void>
inline T* LoadPtr(const uint8_t* p) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(LoadLe64(p)));
}
inline void StorePtr(uint8_t* p, const volatile void* v) {
  StoreLe64(p, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
}
// A function address inside an engine record.
template <typename Fn>
inline Fn LoadFn(const uint8_t* p) {
  return reinterpret_cast<Fn>(static_cast<uintptr_t>(LoadLe64(p)));
}
template <typename Fn>
inline void StoreFn(uint8_t* p, Fn fn) {
  StoreLe64(p, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fn)));
}

}  // namespace prnfwd::bytes
