// Encoded distinguished names read as text: validation, the CertNameToStr forms, and the
// case-free substring match the name searches of the stores use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace platform::cert {

// True when p..n is one well-formed Name whose attribute values we can read.
bool ValidateName(const uint8_t* p, size_t n);
// The name as UTF-8 text in the CertNameToStr form `strType`.
bool NameToUtf8(const uint8_t* p, size_t n, DWORD strType, std::string* out);
// Whether `needle` occurs in `hay`, compared without case (Latin and Cyrillic letters).
bool ContainsNoCase(const std::string& hay, const std::string& needle);

}  // namespace platform::cert
