// Little-endian 32-bit fields of our own record formats (property files, serialized stores,
// the key provider information property): writing them and reading them through a bounded cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::cert {

inline void PutU32(std::vector<uint8_t>* b, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Reads fields in order; every read checks what is left.
struct RecordReader {
  const uint8_t* p;
  size_t n;
  bool U32(uint32_t* v) {
    if (n < 4) return false;
    *v = GetU32(p);
    p += 4;
    n -= 4;
    return true;
  }
  bool Take(size_t k, const uint8_t** out) {
    if (n < k) return false;
    *out = p;
    p += k;
    n -= k;
    return true;
  }
};

}  // namespace platform::cert
