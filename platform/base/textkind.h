// What a file the programs read holds, told from its first bytes: DER, PEM, or bare Base64.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/pem.h"

namespace platform::pem {

inline constexpr uint64_t kUnknownSize = UINT64_MAX;  // the size of a pipe
// What a file of `total` bytes holds, told from its first bytes `head`. DER: a constructed element
// that fills the file (of a pipe: goes on past the head). PEM: a line is a BEGIN line. Else DER when
// a byte is a control byte no text holds, bare Base64 when it reads as that, PEM otherwise (text
// without armour): a caller with more of the file looks there for a BEGIN line (Reader::begun).
Kind Tell(std::string_view head, uint64_t total);
inline Kind Tell(std::string_view file) { return Tell(file, file.size()); }
// How a whole text (no DER) is read: bare Base64 where Tell says so, else PEM.
inline Kind TextKind(std::string_view text) { return Tell(text) == Kind::kBare ? Kind::kBare : Kind::kPem; }

}  // namespace platform::pem
