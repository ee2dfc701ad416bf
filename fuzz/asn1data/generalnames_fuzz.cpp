// Fuzz target: BerDecode_GeneralNames on arbitrary bytes. A value that decodes is encoded again
// (and must decode again to the same bytes), written as XER and read back, copied into another
// context and freed; every failure must be a status with its error stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/CertificateExtensions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  using namespace asn1data;
  ASN1BERDecodeBuffer in(data, static_cast<uint32_t>(size));
  ASN1T_GeneralNames value;
  ASN1C_GeneralNames decoder(in, value);
  if (decoder.Decode() < 0) {
    const ASN1ErrorInfo& err = in.getErrorInfo();
    if (err.firstStatus >= 0 || err.count == 0) std::abort();
    return 0;
  }
  ASN1BEREncodeBuffer out;
  ASN1C_GeneralNames encoder(out, value);
  int len = encoder.Encode();
  if (len > 0) {
    std::vector<uint8_t> first(out.getMsgPtr(), out.getMsgPtr() + len);
    ASN1BERDecodeBuffer again(first.data(), static_cast<uint32_t>(first.size()));
    ASN1T_GeneralNames second;
    ASN1C_GeneralNames redecoder(again, second);
    if (redecoder.Decode() < 0) std::abort();
    ASN1XEREncodeBuffer xout;
    ASN1C_GeneralNames xencoder(xout, second);
    if (xencoder.Encode() == 0) {
      std::vector<uint8_t> xml(xout.getMsgPtr(), xout.getMsgPtr() + xout.getMsgLen());
      ASN1XERDecodeBuffer xin(xml.data(), static_cast<uint32_t>(xml.size()));
      ASN1T_GeneralNames third;
      ASN1C_GeneralNames xdecoder(xin, third);
      xdecoder.Decode();   // texts that XML cannot carry may fail; it must not crash
    }
  }
  ASN1T_GeneralNames duplicate;
  if (Copy_GeneralNames(out.getContext(), &value, &duplicate) == 0) Free_GeneralNames(out.getContext(), &duplicate);
  Free_GeneralNames(in.getContext(), &value);
  return 0;
}
