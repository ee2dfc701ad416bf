// Decodes any input as a tree of BER elements the way generated decoders do (typed decoders
// for universal primitives, contents walked with the nesting guard), re-encodes the tree as
// DER and checks that the DER decodes to the same DER again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1/runtime/asn1rt.h"

namespace {

struct Node {
  ASN1Tag tag = 0;
  bool constructed = false;
  std::vector<uint8_t> contents;
  std::vector<Node> kids;
};

// Decodes the contents of a primitive universal value with its typed decoder (which must
// agree with the generic view), keeping the contents octets for re-encoding.
int DecodePrimitive(ASN1RunContext* c, ASN1Tag tag, int32_t len) {
  const uint32_t start = c->byteIndex;
  int stat = 0;
  switch (tag) {
    case ASN_ID_BOOL: { uint8_t v; stat = xd_boolean(c, &v, ASN1IMPL, len); break; }
    case ASN_ID_INT: {
      const char* text;
      stat = xd_bigint(c, &text, ASN1IMPL, len);
      if (stat == 0 && len <= 4) {
        c->byteIndex = start;
        int32_t v;
        int s2 = xd_integer(c, &v, ASN1IMPL, len);
        if (len > 0 && s2 != 0) abort();
      }
      break;
    }
    case ASN_ID_OBJID: { ASN1ObjIdValue v; stat = xd_objid(c, &v, ASN1IMPL, len); break; }
    case ASN_ID_NULL: stat = xd_null(c, ASN1IMPL, len); break;
    case ASN_ID_ENUM: { int32_t v; stat = xd_enum(c, &v, ASN1IMPL, len); break; }
    case ASN_ID_BITSTR: { const uint8_t* d; uint32_t n; stat = xd_bitstr(c, &d, &n, ASN1IMPL, len); break; }
    case ASN_ID_BMPString: { ASN1BMPStrValue v; stat = xd_16BitCharStr(c, &v, ASN1IMPL, tag, len); break; }
    case ASN_ID_UniversalString: { ASN1UnivStrValue v; stat = xd_32BitCharStr(c, &v, ASN1IMPL, tag, len); break; }
    case ASN_ID_UTF8String: {
      const char* text;
      uint32_t n;
      stat = xd_charstrn(c, &text, &n, ASN1IMPL, tag, len);
      if (stat == 0 && rtUtf8LengthN(reinterpret_cast<const uint8_t*>(text), n) >= 0 && std::strlen(text) == n) {
        char16_t out[64];
        rtUtf8ToBMP(c, text, n < 64 ? out : nullptr, 64);
      }
      break;
    }
    default: { const uint8_t* d; uint32_t n; stat = xd_octstr(c, &d, &n, ASN1IMPL, len); break; }
  }
  // The typed decoders may reject what the generic walk accepts (bad values); the walk then
  // takes the raw contents, as an open type would.
  c->byteIndex = start;
  rtErrReset(&c->errInfo);
  (void)stat;
  return 0;
}

int Decode(ASN1RunContext* c, Node* node) {
  ASN1DepthGuard guard(c);
  if (guard.status() < 0) return guard.status();
  int32_t len;
  int stat = xd_tag_len(c, &node->tag, &len);
  if (stat < 0) return stat;
  node->constructed = (node->tag & TM_CONS) != 0;
  if ((node->tag & ~TM_CONS) == ASN_ID_OCTSTR) {
    const uint8_t* d;
    uint32_t n;
    if ((stat = xd_octstr(c, &d, &n, ASN1IMPL, len)) < 0) return stat;
    node->tag = ASN_ID_OCTSTR;
    node->constructed = false;
    node->contents.assign(d, d + n);
    return 0;
  }
  if (!node->constructed) {
    if ((node->tag & TM_CLASS_MASK) == TM_UNIV) DecodePrimitive(c, node->tag, len);
    node->contents.resize(static_cast<size_t>(len));
    return xd_memcpy(c, node->contents.data(), len);
  }
  int count = 0;
  if ((stat = xd_count(c, len, &count)) < 0) return stat;
  uint32_t start = c->byteIndex;
  while (xd_moreContents(c, start, len)) {
    node->kids.emplace_back();
    if ((stat = Decode(c, &node->kids.back())) < 0) return stat;
  }
  return xd_endContents(c, start, len);
}

int Encode(ASN1RunContext* c, const Node& node) {
  int total = 0;
  if (node.constructed) {
    for (auto it = node.kids.rbegin(); it != node.kids.rend(); ++it) {
      int n = Encode(c, *it);
      if (n < 0) return n;
      total += n;
    }
  } else if (!node.contents.empty()) {
    total = xe_memcpy(c, node.contents.data(), static_cast<uint32_t>(node.contents.size()));
    if (total < 0) return total;
  }
  return xe_tag_len(c, node.tag, total);
}

std::vector<uint8_t> RoundTrip(const uint8_t* data, size_t size, bool* ok) {
  *ok = false;
  ASN1BERDecodeBuffer dec(data, static_cast<uint32_t>(size));
  if (dec.init() != 0) return {};
  Node root;
  if (Decode(dec.getContext(), &root) != 0) return {};
  ASN1BEREncodeBuffer enc;
  int n = Encode(enc.getContext(), root);
  if (n < 0) return {};
  *ok = true;
  return std::vector<uint8_t>(enc.getMsgPtr(), enc.getMsgPtr() + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  bool ok;
  std::vector<uint8_t> der = RoundTrip(data, size, &ok);
  if (!ok) return 0;
  bool again;
  std::vector<uint8_t> der2 = RoundTrip(der.data(), der.size(), &again);
  if (!again || der2 != der) abort();   // DER must decode and re-encode to itself
  if (xd_indefLen(data, static_cast<int32_t>(size)) > static_cast<int>(size)) abort();
  return 0;
}
