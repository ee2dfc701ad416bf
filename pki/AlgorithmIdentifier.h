// Algorithm identifiers as values: the dotted OID and the complete encoding of the parameters
// (empty when absent, so "no parameters" and NULL parameters stay different), and the hash
// algorithm-and-value pair of the certificate identifiers; with their record converters.
#pragma once

#include <string>

#include "asn1data/PKIX1Explicit88.h"
#include "core/Blob.h"

namespace Tessaviro::ASN1 {

class CAlgorithmIdentifier {
 public:
  CAlgorithmIdentifier() = default;
  explicit CAlgorithmIdentifier(std::string oid, CBlob parameters = CBlob())
      : m_oid(std::move(oid)), m_parameters(std::move(parameters)) {}
  virtual ~CAlgorithmIdentifier() = default;
  CAlgorithmIdentifier(const CAlgorithmIdentifier&) = default;
  CAlgorithmIdentifier& operator=(const CAlgorithmIdentifier& other) {
    if (this != &other) {
      CAlgorithmIdentifier copy(other);
      m_oid.swap(copy.m_oid);
      m_parameters.swap(copy.m_parameters);
    }
    return *this;
  }

  const std::string& GetAlgorithm() const { return m_oid; }
  virtual void SetAlgorithm(const std::string& oid) { m_oid = oid; }
  const CBlob& GetParameters() const { return m_parameters; }
  void SetParameters(const CBlob& parameters) { m_parameters = parameters; }
  // Absent parameters or an encoded NULL.
  bool HasNoParameters() const {
    return m_parameters.cbData() == 0 ||
           (m_parameters.cbData() == 2 && m_parameters.pbData()[0] == 0x05 && m_parameters.pbData()[1] == 0);
  }

  // Texts equal exactly and parameter bytes equal (absent only equals absent).
  bool operator==(const CAlgorithmIdentifier& o) const { return m_oid == o.m_oid && m_parameters == o.m_parameters; }
  bool operator!=(const CAlgorithmIdentifier& o) const { return !(*this == o); }

  // From a decoded record: the text through SetAlgorithm (a cached value survives an unchanged
  // algorithm), then the parameters as their bytes.
  void ReadRecord(const asn1data::ASN1T_AlgorithmIdentifier& record);
  // Into a record field, everything it points at copied onto the arena. A text OidFromText
  // refuses, or parameters that are not one complete element: CRYPT_E_ASN1_INTERNAL.
  void FillRecord(ASN1RunContext* arena, asn1data::ASN1T_AlgorithmIdentifier& record) const;

 private:
  std::string m_oid;
  CBlob m_parameters;
};

// An identifier with a cached value (for example the resolved algorithm number) that is cleared
// whenever the algorithm changes to another one.
class CAlgorithmIdentifierEx : public CAlgorithmIdentifier {
 public:
  CAlgorithmIdentifierEx() = default;
  CAlgorithmIdentifierEx(const CAlgorithmIdentifier& other) : CAlgorithmIdentifier(other) {}  // NOLINT
  void SetAlgorithm(const std::string& oid) override {
    if (oid == GetAlgorithm()) return;
    m_cache = 0;
    CAlgorithmIdentifier::SetAlgorithm(oid);
  }
  DWORD GetCache() const { return m_cache; }
  void SetCache(DWORD value) { m_cache = value; }

 private:
  DWORD m_cache = 0;
};

class COtherHashAlgAndValue {
 public:
  COtherHashAlgAndValue() = default;
  COtherHashAlgAndValue(const CBlob& value, const CAlgorithmIdentifier& algorithm)
      : hashAlgorithm(algorithm), hashValue(value) {}

  CAlgorithmIdentifier hashAlgorithm;
  CBlob hashValue;

  bool operator==(const COtherHashAlgAndValue& o) const {
    return hashAlgorithm == o.hashAlgorithm && hashValue == o.hashValue;
  }
  bool operator!=(const COtherHashAlgAndValue& o) const { return !(*this == o); }
};

// Free forms of the converters. FillAlgorithmIdentifier gives a new record on the arena.
asn1data::ASN1T_AlgorithmIdentifier* FillAlgorithmIdentifier(ASN1RunContext* arena,
                                                             const CAlgorithmIdentifier& value);
void ReadRecord(const asn1data::ASN1T_AlgorithmIdentifier& record, CAlgorithmIdentifier& value);
void FillRecord(ASN1RunContext* arena, const COtherHashAlgAndValue& value,
                asn1data::ASN1T_OtherHashAlgAndValue& record);
void ReadRecord(const asn1data::ASN1T_OtherHashAlgAndValue& record, COtherHashAlgAndValue& value);

}  // namespace Tessaviro::ASN1
