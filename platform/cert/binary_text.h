// Binary data as text: Base64 and hexadecimal (the CryptBinaryToString / CryptStringToBinary
// functions, PEM bodies of the file stores, thumbprints as file names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cert {

// Decodes a Base64 text body (whitespace ignored); false on bad characters or padding.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);
std::string Base64Encode(const uint8_t* p, size_t n, const char* eol, size_t lineLen);

}  // namespace platform::cert
