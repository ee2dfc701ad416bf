// Fuzz target: an Extension with any extension OID and arbitrary value bytes, resolved through
// ExtensionObjectSet. The first input byte picks the OID (2.5.29.<byte> below 64, else the
// authority or subject information access OID), the rest is the extnValue contents. A value
// that decodes is encoded again (and must decode again to the same bytes), copied into another
// context and freed; every failure must be a status with its error stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1data/CertificateExtensions.h"

namespace {

void appendLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  out.push_back(0x83);
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

std::vector<uint8_t> extension(uint8_t pick, const uint8_t* value, size_t size) {
  std::vector<uint8_t> oid = pick < 64 ? std::vector<uint8_t>{0x06, 0x03, 0x55, 0x1D, pick}
                                       : std::vector<uint8_t>{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05,
                                                              0x07, 0x01, static_cast<uint8_t>(pick & 1 ? 11 : 1)};
  std::vector<uint8_t> body = oid;
  if (pick & 0x80) body.insert(body.end(), {0x01, 0x01, 0xFF});   // critical
  body.push_back(0x04);
  appendLength(body, size);
  body.insert(body.end(), value, value + size);
  std::vector<uint8_t> der = {0x30};
  appendLength(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  using namespace asn1data;
  std::vector<uint8_t> der = extension(data[0], data + 1, size - 1);
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_Extension value;
  ASN1C_Extension decoder(in, value);
  if (decoder.Decode() < 0) {
    const ASN1ErrorInfo& err = in.getErrorInfo();
    if (err.firstStatus >= 0 || err.count == 0) std::abort();
    return 0;
  }
  ASN1BEREncodeBuffer out;
  ASN1C_Extension encoder(out, value);
  int len = encoder.Encode();
  if (len > 0) {
    std::vector<uint8_t> first(out.getMsgPtr(), out.getMsgPtr() + len);
    ASN1BERDecodeBuffer again(first.data(), static_cast<uint32_t>(first.size()));
    ASN1T_Extension second;
    ASN1C_Extension redecoder(again, second);
    if (redecoder.Decode() < 0) std::abort();
    ASN1BEREncodeBuffer out2;
    ASN1C_Extension reencoder(out2, second);
    int len2 = reencoder.Encode();
    if (len2 != len || std::memcmp(out2.getMsgPtr(), first.data(), first.size()) != 0) std::abort();
  }
  ASN1T_Extension duplicate;
  if (Copy_Extension(out.getContext(), &value, &duplicate) == 0) {
    ASN1BEREncodeBuffer out3;
    ASN1C_Extension copyEncoder(out3, duplicate);
    if (copyEncoder.Encode() < 0 && len > 0) std::abort();
    Free_Extension(out.getContext(), &duplicate);
  }
  Free_Extension(in.getContext(), &value);
  return 0;
}
