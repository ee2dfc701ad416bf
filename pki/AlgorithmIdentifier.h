// Algorithm identifiers as values: the dotted OID and the complete encoding of the parameters
// (empty when absent, so "no parameters" and NULL parameters stay different), and the hash
// algorithm-and-value pair of the certificate identifiers.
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
  CAlgorithmIdentifier& operator=(const CAlgorithmIdentifier&) = default;

  const std::string& GetAlgorithm() const { return m_oid; }
  virtual void SetAlgorithm(const std::string& oid) { m_oid = oid; }
  const CBlob& GetParameters() const { return m_parameters; }
  void SetParameters(const CBlob& parameters) { m_parameters = parameters; }
  // Absent parameters or an encoded NULL.
  bool HasNoParameters() const {
    return m_parameters.cbData() == 0 ||
           (m_parameters.cbData() == 2 && m_parameters.pbData()[0] == 0x05 && m_parameters.pbData()[1] == 0);
  }

  bool operator==(const CAlgorithmIdentifier& o) const { return m_oid == o.m_oid && m_parameters == o.m_parameters; }
  bool operator!=(const CAlgorithmIdentifier& o) const { return !(*this == o); }

  // From a decoded record (parameters taken as their bytes) and into one whose heap is `ctxt`'s
  // caller; the record points at this value's bytes, so the value must outlive the encoding.
  void ReadRecord(const asn1data::ASN1T_AlgorithmIdentifier& record);
  // A rejected OID text: CRYPT_E_ASN1_INTERNAL.
  void FillRecord(asn1data::ASN1T_AlgorithmIdentifier& record) const;

 private:
  std::string m_oid;
  CBlob m_parameters;
};

// An identifier with a cached value (for example the resolved algorithm number) that is cleared
// whenever the algorithm changes to another one.
class CAlgorithmIdentifierEx : public CAlgorithmIdentifier {
 public:
  using CAlgorithmIdentifier::CAlgorithmIdentifier;
  void SetAlgorithm(const std::string& oid) override {
    if (oid != GetAlgorithm()) m_cache = 0;
    CAlgorithmIdentifier::SetAlgorithm(oid);
  }
  DWORD GetCache() const { return m_cache; }
  void SetCache(DWORD value) { m_cache = value; }

 private:
  DWORD m_cache = 0;
};

class COtherHashAlgAndValue {
 public:
  CAlgorithmIdentifier algorithm;
  CBlob value;
  bool operator==(const COtherHashAlgAndValue& o) const { return algorithm == o.algorithm && value == o.value; }
};

}  // namespace Tessaviro::ASN1
