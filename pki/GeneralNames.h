// CHOICE values of the library: the certificate hash of an identifier (a bare SHA-1 value or an
// algorithm and a value) and general names (rfc822Name, dNSName, directoryName, URI, iPAddress,
// registeredID), read from and written to their encodings, compared and printed. A directoryName
// keeps the Name's bytes as they were encoded, so comparisons never depend on a re-encoding.
#pragma once

#include <list>
#include <string>

#include "core/Blob.h"
#include "pki/AlgorithmIdentifier.h"

namespace Tessaviro::ASN1 {

class COtherHash {
 public:
  enum Kind : DWORD { kNone = 0, kSha1Hash = 1, kOtherHash = 2 };
  COtherHash() = default;
  static COtherHash Sha1(const CBlob& value) {
    COtherHash h;
    h.m_kind = kSha1Hash;
    h.m_value.value = value;
    return h;
  }
  static COtherHash Other(const COtherHashAlgAndValue& value) {
    COtherHash h;
    h.m_kind = kOtherHash;
    h.m_value = value;
    return h;
  }
  Kind GetKind() const { return m_kind; }
  // The algorithm of the otherHash form (empty for the sha1Hash form) and the hash value.
  const COtherHashAlgAndValue& GetValue() const { return m_value; }
  bool operator==(const COtherHash& o) const {
    return m_kind == o.m_kind && (m_kind != kOtherHash ? m_value.value == o.m_value.value : m_value == o.m_value);
  }

 private:
  Kind m_kind = kNone;
  COtherHashAlgAndValue m_value;
};

class CGeneralName {
 public:
  // The alternative numbers of the generated record (context tag + 1).
  enum Type : DWORD {
    kNone = 0,
    kRfc822Name = 2,
    kDnsName = 3,
    kDirectoryName = 5,
    kUri = 7,
    kIpAddress = 8,
    kRegisteredId = 9
  };
  CGeneralName() = default;
  CGeneralName(Type type, const CBlob& value) : m_type(type), m_value(value) {}

  Type GetType() const { return m_type; }
  // IA5 text bytes, the Name's DER, the address bytes, or the OID's dotted text.
  const CBlob& GetValue() const { return m_value; }

  // One encoded GeneralName; unsupported alternatives (otherName, x400Address, ediPartyName):
  // E_INVALIDARG; malformed bytes: CRYPT_E_ASN1_INTERNAL.
  void Decode(const BYTE* der, DWORD length);
  // The DER of the general name; a value of no type: E_INVALIDARG.
  CBlob Encode() const;

  bool operator==(const CGeneralName& o) const { return m_type == o.m_type && m_value == o.m_value; }
  bool operator!=(const CGeneralName& o) const { return !(*this == o); }

 private:
  Type m_type = kNone;
  CBlob m_value;
};

using CGeneralNames = std::list<CGeneralName>;

// Reads the contents of a GeneralNames SEQUENCE (the bytes inside its tag).
CGeneralNames DecodeGeneralNamesContent(const BYTE* content, DWORD length);

// "rfc822Name: ...", "dNSName: ...", "directoryName: C=..,CN=..", "uniformResourceIdentifier: ...",
// "iPAddress: (to string is not implemented)", "registeredID: 1.2.3". Throws for a name of no type
// or a directory name that cannot be printed.
std::u16string GeneralNameToString(const CGeneralName& name);

}  // namespace Tessaviro::ASN1
