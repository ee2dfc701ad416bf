// The encodings a store is read from and saved as: a single DER certificate or CRL, PEM or
// bare Base64 text, a PKCS #7 signed-data bundle (BER, as signed messages come) and our
// serialized store (property and element records).
#pragma once

#include "platform/cert/store_data.h"

namespace platform::cert {

// Parses certificates, CRLs, PKCS #7 bundles, PEM/Base64 text or a serialized store into `s`.
bool LoadBytesIntoStore(Store* s, const uint8_t* p, size_t n);
// A serialized store into `s`; false when the records are malformed.
bool LoadSerialized(Store* s, const uint8_t* p, size_t n);
// 1 = parsed, 0 = not a PKCS #7 signed-data, -1 = malformed
int LoadPkcs7(Store* s, const uint8_t* p, size_t n);
// The store as a serialized store, or as a degenerate PKCS #7 signed-data.
Bytes SerializeStore(Store* s);
Bytes Pkcs7Store(Store* s);

}  // namespace platform::cert
