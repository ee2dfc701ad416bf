// Readers of algorithm identifiers shared by the RSA schemes with parameters (RSASSA-PSS
// signatures, RSAES-OAEP key transport).
#pragma once

#include <string>

#include "platform/cert/der.h"

namespace platform::msg {

constexpr const char* kOidMgf1 = "1.2.840.113549.1.1.8";

// The OID of the AlgorithmIdentifier at the front of `in`, and the view of what follows it.
bool ReadAlgorithmOid(cert::Der* in, std::string* oid, cert::Der* params = nullptr);
// The hash of an MGF1 AlgorithmIdentifier at the front of `in`; false for another mask function.
bool ReadMgf1Hash(cert::Der* in, std::string* hash);

}  // namespace platform::msg
