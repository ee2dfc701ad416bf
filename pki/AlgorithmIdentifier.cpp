/*
 * Moves algorithm identifiers and hash-and-algorithm pairs between value objects and ASN.1
 * records. Reading copies the record's bytes into the value; filling copies the value onto the
 * arena, so the record does not depend on the value afterwards.
 */
#include "pki/AlgorithmIdentifier.h"

#include "pki/Asn1Wrap.h"
#include "platform/cert/der.h"

namespace Tessaviro::ASN1 {

namespace {

// The parameters are written as they are held, so they must be exactly one element.
bool IsOneElement(const CBlob& bytes) {
  // One element must use up the input: 05 00 passes, 05 00 00 leaves a byte over and fails.
  platform::cert::Der in(bytes.pbData(), bytes.cbData());
  return in.ReadAny(nullptr, nullptr) && in.empty();
}

}  // namespace

void CAlgorithmIdentifier::ReadRecord(const asn1data::ASN1T_AlgorithmIdentifier& record) {
  CBlob parameters;
  if (record.m & asn1data::ASN1T_AlgorithmIdentifier::parametersPresent)
    parameters = BlobOf(record.parameters);
  // The parameters are copied out beforehand and swapped in last, so a failed copy leaves the
  // value as it was. SetAlgorithm is virtual, which lets a derived class drop what it cached for
  // the old algorithm.
  SetAlgorithm(OidToText(record.algorithm));
  m_parameters.swap(parameters);
}

void CAlgorithmIdentifier::FillRecord(ASN1RunContext* arena, asn1data::ASN1T_AlgorithmIdentifier& record) const {
  ASN1ObjIdValue oid{};
  OidFromTextOrThrow(m_oid.c_str(), &oid, CRYPT_E_ASN1_INTERNAL);
  // Both checks come before the record is touched, so a refused value leaves it unchanged.
  if (m_parameters.cbData() && !IsOneElement(m_parameters)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  ASN1OpenTypeField parameters{};
  CopyBlobToArena(arena, parameters, m_parameters);
  record.algorithm = oid;
  record.parameters = parameters;
  // The presence bit is set or cleared explicitly, because a record filled before may still carry
  // the old one.
  if (m_parameters.cbData())
    record.m |= asn1data::ASN1T_AlgorithmIdentifier::parametersPresent;
  else
    record.m &= ~asn1data::ASN1T_AlgorithmIdentifier::parametersPresent;
}

asn1data::ASN1T_AlgorithmIdentifier* FillAlgorithmIdentifier(ASN1RunContext* arena,
                                                             const CAlgorithmIdentifier& value) {
  auto* record = AllocRecord<asn1data::ASN1T_AlgorithmIdentifier>(arena);
  value.FillRecord(arena, *record);
  return record;
}

void ReadRecord(const asn1data::ASN1T_AlgorithmIdentifier& record, CAlgorithmIdentifier& value) {
  value.ReadRecord(record);
}

void FillRecord(ASN1RunContext* arena, const COtherHashAlgAndValue& value,
                asn1data::ASN1T_OtherHashAlgAndValue& record) {
  value.hashAlgorithm.FillRecord(arena, record.hashAlgorithm);
  CopyBlobToArena(arena, record.hashValue, value.hashValue);
}

void ReadRecord(const asn1data::ASN1T_OtherHashAlgAndValue& record, COtherHashAlgAndValue& value) {
  CAlgorithmIdentifier algorithm;
  algorithm.ReadRecord(record.hashAlgorithm);
  value.hashAlgorithm = algorithm;
  value.hashValue = BlobOf(record.hashValue);
}

}  // namespace Tessaviro::ASN1
