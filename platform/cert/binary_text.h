// Binary data as text: Base64 and hexadecimal (the CryptBinaryToString / CryptStringToBinary
// functions, PEM bodies of the file stores, thumbprints as file names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cert {

// Decodes a Base64 text body (space, tab, CR and LF ignored anywhere); false on other characters,
// on padding that is missing, misplaced or followed by data, and on a lone last letter.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);
// Base64 of n bytes, padded, in lines of lineLen characters (a multiple of 4), each (the last too)
// followed by eol; lineLen 0 writes one line and no eol.
std::string Base64Encode(const uint8_t* p, size_t n, const char* eol, size_t lineLen);

}  // namespace platform::cert
