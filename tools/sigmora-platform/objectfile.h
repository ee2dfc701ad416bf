// The certificate and CRL files the tool imports: DER, PEM or bare Base64, PEM read as it streams,
// so that text around the block and the other blocks of a bundle of any size cost no memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sigmora_platform {

// The most a certificate or CRL may take: what the DER readers take (2 GiB).
inline constexpr uint64_t kMaxObjectSize = 0x7FFFFFFF;

// A certificate or CRL file, PEM (read as every file's PEM is: text around the block passed
// over, the END line of its label required; openssl's TRUSTED CERTIFICATE taken, its trust
// settings not; of a bundle the first block of its kind), bare Base64 or DER, as DER. A file that
// could not be opened or read sets *readError (errno), one whose certificate or CRL is larger than
// kMaxObjectSize EFBIG, one the crypto library could not decode for want of memory
// ENOMEM, else 0: what was read is no verdict on the file.
bool LoadObject(const std::string& file, bool crl, std::vector<unsigned char>* der, int* readError);

}  // namespace sigmora_platform
