// Bytes as hexadecimal text, the one way the layers print thumbprints, serial numbers and blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Two upper-case digits per byte, no separators ("0A1B").
std::string HexUpper(const uint8_t* p, size_t n);

}  // namespace platform
