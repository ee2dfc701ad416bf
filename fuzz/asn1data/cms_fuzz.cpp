// Fuzz target: BerDecode_ContentInfo on arbitrary bytes, the content resolved through the
// content-type sets (signed, enveloped, digested, encrypted and authenticated data and the
// encapsulated contents inside them, down to TSTInfo), BerDecode_TimeStampResp, the values of
// the CAdES attributes and the S/MIME capabilities of a signed attribute. A value
// that decodes is encoded again (and must decode again), copied and freed; every failure must be
// a status with its error stack.
#include <cstddef>
#include <cstdint>

#include "asn1data/CryptographicMessageSyntax.h"
#include "asn1data/ETS-ElectronicSignatureFormats-97Syntax.h"
#include "asn1data/PKIXTSP.h"
#include "asn1data/SecureMimeMessageV3.h"
#include "fuzz/asn1data/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  using namespace asn1data;
  using asn1fuzz::exercise;
  exercise<ASN1T_ContentInfo, ASN1C_ContentInfo>(data, size, &Copy_ContentInfo, &Free_ContentInfo);
  exercise<ASN1T_TimeStampResp, ASN1C_TimeStampResp>(data, size, &Copy_TimeStampResp, &Free_TimeStampResp);
  exercise<ASN1T_CompleteRevocationRefs, ASN1C_CompleteRevocationRefs>(data, size, &Copy_CompleteRevocationRefs,
                                                                       &Free_CompleteRevocationRefs);
  exercise<ASN1T_CertificateValues, ASN1C_CertificateValues>(data, size, &Copy_CertificateValues,
                                                             &Free_CertificateValues);
  exercise<ASN1T_RevocationValues, ASN1C_RevocationValues>(data, size, &Copy_RevocationValues,
                                                           &Free_RevocationValues);
  exercise<ASN1T_SignaturePolicy, ASN1C_SignaturePolicy>(data, size, &Copy_SignaturePolicy, &Free_SignaturePolicy);
  exercise<ASN1T_SMIMECapabilities, ASN1C_SMIMECapabilities>(data, size, &Copy_SMIMECapabilities,
                                                             &Free_SMIMECapabilities);
  return 0;
}
