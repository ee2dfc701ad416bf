// Shared by the XML run-time fuzz targets: runs every XER text decoder over what a context holds
// bound, and the bit and hex string decoders over gathered memory buffers.
#pragma once

#include "asn1/runtime/asn1xer.h"

namespace xerfuzz {

inline void TextDecoders(ASN1RunContext* c) {
  int32_t i;
  uint32_t u;
  uint16_t u16;
  uint8_t b;
  const char* s;
  ASN1ObjIdValue oid;
  ASN1BMPStrValue bmp;
  ASN1UnivStrValue univ;
  xerDecInt(c, &i);
  xerDecUInt(c, &u);
  xerDecUInt16(c, &u16);
  xerDecBool(c, &b);
  xerDecBigInt(c, &s);
  xerDecObjId(c, &oid);
  xerDecDynAscCharStr(c, &s);
  xerDecDynUTF8Str(c, &s);
  xerDecBMPStr(c, &bmp);
  xerDecUnivStr(c, &univ);
}

// bits and hex were filled by xerDecBitStrMemBuf / xerDecOctStrMemBuf on buf's context.
inline void CopyStrings(ASN1XERDecodeBuffer& buf, ASN1MemBuf& bits, ASN1MemBuf& hex) {
  uint8_t fixed[8];
  uint32_t n;
  uint32_t pending = bits.pendingBits;
  ASN1RunContext* c = xerBindElementText(nullptr, buf, bits);
  ASN1BitStrValue bv;
  xerDecCopyDynBitStr(c, &bv, pending);
  xerDecCopyBitStr(c, fixed, &n, sizeof fixed, pending);
  pending = hex.pendingBits;
  c = xerBindElementText(nullptr, buf, hex);
  ASN1OctStrValue ov;
  xerDecCopyDynOctStr(c, &ov, pending);
  xerDecCopyOctStr(c, fixed, &n, sizeof fixed, pending);
  rtErrReset(&c->errInfo);  // conversion failures are expected on fuzzed text
}

}  // namespace xerfuzz
