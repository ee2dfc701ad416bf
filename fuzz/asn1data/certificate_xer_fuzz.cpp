// Fuzz target: XER documents read as Certificate and CertificateList through the SAX decoders of
// their control classes. Every failure must be a status; a value that is read is encoded as BER.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/PKIX1Explicit88.h"

namespace {

template <typename T, typename C>
void exercise(const uint8_t* data, size_t size) {
  ASN1XERDecodeBuffer in(data, static_cast<uint32_t>(size));
  T value;
  C decoder(in, value);
  if (decoder.Decode() < 0) return;
  ASN1BEREncodeBuffer out;
  C encoder(out, value);
  encoder.Encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  exercise<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate>(data, size);
  exercise<asn1data::ASN1T_CertificateList, asn1data::ASN1C_CertificateList>(data, size);
  return 0;
}
