// Fuzz target: the CMP message (BerDecode_PKIMessage, with its nested messages, CRMF requests and
// PKCS #10 request), the OCSP response (through the response-type set down to the basic
// response), the DVCS request and response, and the requests on their own, on arbitrary bytes.
// Each value that decodes is encoded again, decoded again, copied and freed.
#include <cstddef>
#include <cstdint>

#include "asn1data/PKIXCMP.h"
#include "asn1data/PKIXCRMF.h"
#include "asn1data/PKIXDVCS.h"
#include "asn1data/PKIXOCSP.h"
#include "fuzz/asn1data/exercise.h"

using asn1fuzz::exercise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  using namespace asn1data;
  exercise<ASN1T_PKIMessage, ASN1C_PKIMessage>(data, size, &Copy_PKIMessage, &Free_PKIMessage);
  exercise<ASN1T_OCSPResponse, ASN1C_OCSPResponse>(data, size, &Copy_OCSPResponse, &Free_OCSPResponse);
  exercise<ASN1T_BasicOCSPResponse, ASN1C_BasicOCSPResponse>(data, size, &Copy_BasicOCSPResponse,
                                                             &Free_BasicOCSPResponse);
  exercise<ASN1T_CertReqMessages, ASN1C_CertReqMessages>(data, size, &Copy_CertReqMessages,
                                                         &Free_CertReqMessages);
  exercise<ASN1T_CertificationRequest, ASN1C_CertificationRequest>(data, size, &Copy_CertificationRequest,
                                                                   &Free_CertificationRequest);
  exercise<ASN1T_DVCSRequest, ASN1C_DVCSRequest>(data, size, &Copy_DVCSRequest, &Free_DVCSRequest);
  exercise<ASN1T_DVCSResponse, ASN1C_DVCSResponse>(data, size, &Copy_DVCSResponse, &Free_DVCSResponse);
  return 0;
}
