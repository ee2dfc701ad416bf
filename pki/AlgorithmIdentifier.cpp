#include "pki/AlgorithmIdentifier.h"

#include "pki/Asn1Wrap.h"

namespace Tessaviro::ASN1 {

void CAlgorithmIdentifier::ReadRecord(const asn1data::ASN1T_AlgorithmIdentifier& record) {
  std::string oid = OidToText(record.algorithm);
  CBlob parameters;
  if ((record.m & asn1data::ASN1T_AlgorithmIdentifier::parametersPresent) && record.parameters.data)
    parameters.assign(record.parameters.data, record.parameters.numocts);
  m_oid.swap(oid);
  m_parameters.swap(parameters);
}

void CAlgorithmIdentifier::FillRecord(asn1data::ASN1T_AlgorithmIdentifier& record) const {
  OidFromTextOrThrow(m_oid.c_str(), &record.algorithm, CRYPT_E_ASN1_INTERNAL);
  if (m_parameters.cbData()) {
    record.m |= asn1data::ASN1T_AlgorithmIdentifier::parametersPresent;
    record.parameters.numocts = m_parameters.cbData();
    record.parameters.data = m_parameters.pbData();
    record.parameters.decoded = nullptr;
  } else {
    record.m &= ~asn1data::ASN1T_AlgorithmIdentifier::parametersPresent;
  }
}

}  // namespace Tessaviro::ASN1
