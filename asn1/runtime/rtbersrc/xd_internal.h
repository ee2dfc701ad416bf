// Internal helpers shared by the BER decoding sources: the constructed flag of the context and
// walking the segments of constructed strings (tags and lengths are read with rttaglen.h).
#pragma once

#include "asn1/runtime/rtbersrc/asn1ber.h"
#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "asn1/runtime/rtsrc/rtcore.h"
#include "asn1/runtime/rtsrc/rtview.h"

namespace asn1rt {

inline void SetConstructed(ASN1RunContext* ctxt, bool constructed) {
  if (constructed) ctxt->flags |= ASN1CONSTAG;
  else ctxt->flags = static_cast<uint16_t>(ctxt->flags & ~ASN1CONSTAG);
}

// Walks the primitive segments (universal tag segId) of a constructed string whose header was
// just read, calling f(bytes, n) for each. Definite: exactly len bytes; indefinite: up to and
// including the end-of-contents octets. Statuses are returned unpushed; a segment of another tag
// is -3 with the expected and the found tag as parameters (none when tagParams is false).
template <class F>
int WalkSegments(ASN1RunContext* ctxt, uint32_t segId, int32_t len, F&& f, bool tagParams = true) {
  ByteView v = ContextView(ctxt);
  bool indefinite = len == ASN_K_INDEFLEN;
  if (!indefinite) {
    if (len < 0 || static_cast<uint32_t>(len) > v.left) return ASN_E_INV_LEN;
    v.left = static_cast<uint32_t>(len);
  }
  for (;;) {
    if (indefinite) {
      if (v.left >= 2 && v.p[0] == 0 && v.p[1] == 0) {
        v.skip(2);
        break;
      }
    } else if (v.left == 0) {
      break;
    }
    if (v.left == 0) return ASN_E_END_OF_BUF;
    ASN1Tag tag;
    int32_t segLen;
    int stat = ReadTag(v, &tag);
    if (stat == 0) stat = ReadLen(v, &segLen);
    if (stat != 0) return stat == ASN_E_END_OF_BUF && !indefinite ? ASN_E_INV_LEN : stat;
    if ((tag & ~TM_CONS) != segId) {
      if (tagParams) {
        rtErrAddTagParam(&ctxt->errInfo, segId);
        rtErrAddTagParam(&ctxt->errInfo, tag);
      }
      return ASN_E_UNEXP_TAG;
    }
    if ((tag & TM_CONS) != 0 || segLen < 0) return ASN_E_INV_TAG;
    const uint8_t* bytes = nullptr;
    if (!v.take(static_cast<uint32_t>(segLen), bytes)) return ASN_E_INV_LEN;
    stat = f(bytes, static_cast<uint32_t>(segLen));
    if (stat != 0) return stat;
  }
  Commit(ctxt, v);
  return 0;
}

}  // namespace asn1rt
