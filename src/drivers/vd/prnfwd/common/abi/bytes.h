// Little-endian field access over raw bytes, for records exchanged with the
// host engine and packets exchanged with the host. Never cast a byte pointer to
// a wider type; always go through these helpers.
#pragma once

#include <cstdint>
#include <cstring>

namespace prnfwd::bytes {

inline uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}
inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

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
