// Integers read from the bytes of a file format: little-endian (zip, gzip, DDS, WebP) and
// big-endian (PNG). The caller has already checked that the bytes are there.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace ostrafel {

template <std::unsigned_integral T>
T load_le(const void* bytes) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | b[i]);
  return v;
}
inline std::uint16_t le16(const void* bytes) { return load_le<std::uint16_t>(bytes); }
inline std::uint32_t le32(const void* bytes) { return load_le<std::uint32_t>(bytes); }
inline std::uint64_t le64(const void* bytes) { return load_le<std::uint64_t>(bytes); }

inline std::uint32_t be32(const void* bytes) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

}  // namespace ostrafel
