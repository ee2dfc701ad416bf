// The structure types CryptEncodeObject and CryptDecodeObject take (by number or by OID), and
// outputs handed out in allocated memory (the ALLOC flags).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/lasterror.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

enum class ObjectType { Cert, CertTbs, RequestTbs, Extensions, PublicKeyInfo, KeyUsage, Attribute, MultiByteInteger,
                  SequenceOfAny, EnhancedKeyUsage, CmsSignerInfo, Unknown };

inline ObjectType ObjectTypeOf(LPCSTR structType) {
  auto id = reinterpret_cast<uintptr_t>(structType);
  if (id <= 0xFFFF) {
    switch (id) {
      case 1: return ObjectType::Cert;
      case 2: return ObjectType::CertTbs;
      case 4: return ObjectType::RequestTbs;
      case 5: return ObjectType::Extensions;
      case 8: return ObjectType::PublicKeyInfo;
      case 14: return ObjectType::KeyUsage;
      case 22: return ObjectType::Attribute;
      case 28: return ObjectType::MultiByteInteger;
      case 34: return ObjectType::SequenceOfAny;
      case 36: return ObjectType::EnhancedKeyUsage;
      case 501: return ObjectType::CmsSignerInfo;
      default: return ObjectType::Unknown;
    }
  }
  if (!std::strcmp(structType, szOID_KEY_USAGE)) return ObjectType::KeyUsage;
  if (!std::strcmp(structType, szOID_ENHANCED_KEY_USAGE)) return ObjectType::EnhancedKeyUsage;
  if (!std::strcmp(structType, "1.3.6.1.4.1.311.2.1.14")) return ObjectType::Extensions;
  return ObjectType::Unknown;
}

// The ALLOC flags: `n` bytes made by fill(memory) handed out in memory of the caller's allocator
// when it gives one, else of malloc (freed with free); *pv receives the pointer, *pcb the size.
template <class Fill>
BOOL OutputAllocated(const CRYPT_ENCODE_PARA* para, size_t n, Fill fill, void* pv, DWORD* pcb) {
  if (!pv) return platform::Fail(E_INVALIDARG);
  if (n > 0xFFFFFFFFu) return platform::Fail(CRYPT_E_ASN1_LARGE);
  bool custom = para && para->cbSize >= sizeof(CRYPT_ENCODE_PARA) && para->pfnAlloc;
  auto* mem = static_cast<uint8_t*>(custom ? para->pfnAlloc(n) : std::malloc(n ? n : 1));
  if (!mem) return platform::Fail(E_OUTOFMEMORY);
  fill(mem);
  *static_cast<void**>(pv) = mem;
  *pcb = static_cast<DWORD>(n);
  return TRUE;
}

}  // namespace platform::cert
