// Fuzz target: the parameters of an algorithm identifier as an open type. The first octet picks
// one of the identifiers AlgorithmObjectSet knows (or, past them, an unknown one); the rest are
// the parameter bytes. They are decoded through the set the way a caller that filled the record
// itself does (BerDecodeOpenType_AlgorithmIdentifier), and, wrapped with the identifier in a
// SEQUENCE, through the whole AlgorithmIdentifier decoder. A value that decodes is encoded again
// (and must decode again to the same octets), copied into another context and freed; every
// failure must be a status with its error stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1data/PKIX1Explicit88.h"

namespace {

using asn1data::ASN1C_AlgorithmIdentifier;
using asn1data::ASN1T_AlgorithmIdentifier;

// The identifiers of the set, in its order, then one it does not know.
std::vector<ASN1ObjIdValue> identifiers() {
  const std::vector<std::vector<uint32_t>> arcs = {
      {1, 2, 643, 2, 2, 20}, {1, 2, 643, 2, 2, 99}, {1, 2, 643, 2, 2, 19}, {1, 2, 643, 2, 2, 98},
      {1, 2, 643, 2, 2, 4}, {1, 2, 643, 2, 2, 3}, {1, 2, 643, 2, 2, 21}, {1, 2, 643, 2, 2, 9},
      {1, 2, 840, 113549, 1, 1, 1}, {1, 2, 840, 113549, 1, 1, 5}, {1, 2, 840, 113549, 1, 1, 4},
      {1, 2, 840, 113549, 1, 1, 2}, {1, 2, 840, 10040, 4, 1}, {1, 2, 840, 10040, 4, 3},
      {1, 2, 840, 10046, 2, 1}, {1, 3, 14, 3, 2, 26}, {1, 2, 643, 2, 2, 1, 1, 969, 1},
      {1, 2, 840, 10045, 2, 1}};
  std::vector<ASN1ObjIdValue> out(arcs.size());
  for (size_t i = 0; i < arcs.size(); ++i) {
    out[i].numids = static_cast<uint32_t>(arcs[i].size());
    std::memcpy(out[i].subid, arcs[i].data(), arcs[i].size() * sizeof(uint32_t));
  }
  return out;
}

void requireStack(const ASN1ErrorInfo& err) {
  if (err.firstStatus >= 0 || err.count == 0) std::abort();
}

// Encodes value, decodes the encoding again (same octets once more), copies it onto another
// context and frees the copy and the value.
void exercise(ASN1BEREncodeBuffer& out, ASN1T_AlgorithmIdentifier& value, ASN1RunContext* owner) {
  ASN1C_AlgorithmIdentifier encoder(out, value);
  int len = encoder.Encode();
  if (len > 0) {
    std::vector<uint8_t> first(out.getMsgPtr(), out.getMsgPtr() + len);
    ASN1BERDecodeBuffer again(first.data(), static_cast<uint32_t>(first.size()));
    ASN1T_AlgorithmIdentifier second;
    ASN1C_AlgorithmIdentifier redecoder(again, second);
    if (redecoder.Decode() < 0) std::abort();
    ASN1BEREncodeBuffer out2;
    ASN1C_AlgorithmIdentifier reencoder(out2, second);
    int len2 = reencoder.Encode();
    if (len2 != len || std::memcmp(out2.getMsgPtr(), first.data(), first.size()) != 0) std::abort();
  } else {
    requireStack(out.getErrorInfo());
  }
  ASN1BEREncodeBuffer other;
  ASN1T_AlgorithmIdentifier duplicate;
  if (asn1data::Copy_AlgorithmIdentifier(other.getContext(), &value, &duplicate) == 0) {
    asn1data::Free_AlgorithmIdentifier(other.getContext(), &duplicate);
  }
  asn1data::Free_AlgorithmIdentifier(owner, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<ASN1ObjIdValue> ids = identifiers();
  if (size < 1 || size > (1u << 16)) return 0;
  const ASN1ObjIdValue& id = ids[data[0] % ids.size()];
  const uint8_t* params = data + 1;
  const uint32_t n = static_cast<uint32_t>(size - 1);

  // a record filled by hand, its parameters then decoded through the set
  {
    std::vector<uint8_t> bytes(params, params + n);
    ASN1BEREncodeBuffer out;
    ASN1RunContext* ctxt = out.getContext();
    ASN1T_AlgorithmIdentifier value;
    value.algorithm = id;
    value.m = ASN1T_AlgorithmIdentifier::parametersPresent;
    value.parameters.numocts = n;
    value.parameters.data = bytes.data();
    if (asn1data::BerDecodeOpenType_AlgorithmIdentifier(ctxt, &value) < 0) {
      requireStack(out.getErrorInfo());
    } else if (value.parameters.decoded) {
      ASN1BEREncodeBuffer enc;
      ASN1C_AlgorithmIdentifier encoder(enc, value);
      if (encoder.Encode() < 0) requireStack(enc.getErrorInfo());
    }
    value.parameters.data = nullptr;   // not a block of the heap: the bytes stay the caller's
    value.parameters.numocts = 0;
    asn1data::Free_AlgorithmIdentifier(ctxt, &value);
  }

  // SEQUENCE { identifier, parameter bytes } through the decoder
  std::vector<uint8_t> der;
  {
    ASN1BEREncodeBuffer oidOut;
    int oidLen = xe_objid(oidOut.getContext(), &id, ASN1EXPL);
    if (oidLen <= 0) std::abort();
    size_t body = static_cast<size_t>(oidLen) + n;
    der.push_back(0x30);
    if (body < 0x80) {
      der.push_back(static_cast<uint8_t>(body));
    } else {
      der.push_back(0x83);
      der.push_back(static_cast<uint8_t>(body >> 16));
      der.push_back(static_cast<uint8_t>(body >> 8));
      der.push_back(static_cast<uint8_t>(body));
    }
    der.insert(der.end(), oidOut.getMsgPtr(), oidOut.getMsgPtr() + oidLen);
    der.insert(der.end(), params, params + n);
  }
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_AlgorithmIdentifier value;
  ASN1C_AlgorithmIdentifier decoder(in, value);
  if (decoder.Decode() < 0) {
    requireStack(in.getErrorInfo());
    return 0;
  }
  ASN1BEREncodeBuffer out;
  exercise(out, value, in.getContext());
  return 0;
}
