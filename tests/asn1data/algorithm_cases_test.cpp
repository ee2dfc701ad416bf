// Algorithm identifiers and their parameters on small hand-built encodings: the GOST parameter
// structures (fixed-size strings, the optional cipher parameter set), the NULL-or-structure
// choices, DSA and Diffie-Hellman parameters of any size, the NULL parameters of RSA, unknown
// algorithms kept as bytes, records filled by hand, copies, and the qualified-certificate
// attribute and extension values.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/Gost-Qualified-Certificate.h"
#include "tests/asn1data/fixtures.h"

using namespace asn1test;
using namespace asn1data;

namespace {

// With the defaults, octets(8) gives 04 08 followed by eight 0x11. The encode checks below fill
// their records with the same 0x11, so changing the default fill breaks those comparisons.
Bytes octets(size_t n, uint8_t fill = 0x11) { return tlv(0x04, Bytes(n, fill)); }
// The caller picks the tag and the text goes in as it stands, with no check against the string
// type's alphabet: 0x0C is UTF8String, 0x12 NumericString, 0x13 PrintableString, 0x16 IA5String.
Bytes str(uint8_t tag, const std::string& s) { return tlv(tag, Bytes(s.begin(), s.end())); }
// The top bit of 0x5A is clear and the octet is not zero, so the number is positive and already in
// its shortest form. A re-encoding can therefore be compared octet for octet. n must be at least
// 1, since an INTEGER has at least one content octet.
Bytes integer(size_t n) {   // a positive INTEGER of n content octets
  Bytes c(n, 0x5A);
  return tlv(0x02, c);
}

// OIDs as encodings
const Bytes kGost2001 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};        // 1.2.643.2.2.19
// The first content octet packs two arcs, 0x2A = 40 * 1 + 2. Larger arcs take seven bits an octet
// with the high bit as "more follows": 85 03 is 5 * 128 + 3 = 643.
const Bytes kGost94 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x14};          // 1.2.643.2.2.20
const Bytes kGostSign01 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x03};      // 1.2.643.2.2.3
const Bytes kGost89 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15};          // 1.2.643.2.2.21
const Bytes kGost3411 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x09};        // 1.2.643.2.2.9
// The arc 969 takes two octets, 87 49: 7 * 128 + 73. The OID has nine arcs in ten content octets.
const Bytes kPbe = {0x06, 0x0A, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x01, 0x01, 0x87, 0x49, 0x01};  // ...1.1.969.1
const Bytes kParamA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};    // 1.2.643.2.2.35.1
const Bytes kDigestSet = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01}; // 1.2.643.2.2.30.1
const Bytes kCipherSet = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}; // 1.2.643.2.2.31.1
// 1.2.840.113549.1.1.1: 86 48 is 6 * 128 + 72 = 840, and 86 F7 0D is 6 * 16384 + 119 * 128 + 13 =
// 113549.
const Bytes kRsa = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kDsa = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
// It differs from kDsa in the last arc alone. The object set knows this one without a parameter
// type, so whatever follows it is kept as bytes.
const Bytes kDsaSha1 = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
const Bytes kDh = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
// CE 3D is 78 * 128 + 61 = 10045, an arc none of the set's objects has, so this OID stands for the
// unknown algorithm in the tests below.
const Bytes kEc = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kNull = {0x05, 0x00};

// The counts are compared first, so the loop stays within the arcs the value really has, and an
// OID that is merely a prefix of the expected one does not match.
bool oidIs(const ASN1ObjIdValue& oid, std::initializer_list<uint32_t> arcs) {
  if (oid.numids != arcs.size()) return false;
  uint32_t i = 0;
  for (uint32_t a : arcs) {
    if (oid.subid[i++] != a) return false;
  }
  return true;
}

// Decodes der as an AlgorithmIdentifier on its own buffer (kept alive with the value).
struct Decoding {
  // Decoding happens in the constructor, and a failure shows only in status, so a caller checks
  // that before it uses value. Members are built in the order they are declared, whatever order
  // the initializer list has.
  explicit Decoding(const Bytes& der)
      : bytes(der), in(bytes.data(), static_cast<uint32_t>(bytes.size())), control(in, value) {
    status = control.Decode();
  }
  // A failed encoding comes back as empty Bytes, which no valid identifier encodes to, so a
  // comparison with the expected octets fails too. The octets are copied out because the encode
  // buffer ends with this call.
  Bytes encode() {
    ASN1BEREncodeBuffer out;
    ASN1C_AlgorithmIdentifier encoder(out, value);
    int len = encoder.Encode();
    return len < 0 ? Bytes{} : Bytes(out.getMsgPtr(), out.getMsgPtr() + len);
  }
  // Declared ahead of in, which is built from this vector's pointer and size. The vector must not
  // be resized while the decoding is in use.
  Bytes bytes;
  ASN1BERDecodeBuffer in;
  ASN1T_AlgorithmIdentifier value;
  // Declared after in and value because it is built on both, and destroyed before them.
  ASN1C_AlgorithmIdentifier control;
  int status;
};

// T is the value type and C the control class that belongs to it. The round trip also encodes
// again, but its octets are dropped here.
template <typename T, typename C>
int decodeStatus(const Bytes& der) {
  return roundTrip<T, C>(der).status;
}

}  // namespace

// The decodings run while the table is being filled, so the loop afterwards merely compares
// numbers. A fixed string that is too long and one that is too short fail with different codes: an
// iv of 9 octets gives ASN_E_STR_OVERFLOW, one of 7 gives ASN_E_CONSTRAINT.
TEST(GostParameters, FixedStringsAndOptionalParamSet) {
  const Bytes iv8 = octets(8), salt16 = octets(16);
  struct {
    const char* what;
    int status;
    int got;
  } cases[] = {
      {"cipher parameters", 0, decodeStatus<ASN1T_Gost28147_89_Parameters, ASN1C_Gost28147_89_Parameters>(
                                   seq({iv8, kCipherSet}))},
      {"iv of 9 octets", ASN_E_STR_OVERFLOW,
       decodeStatus<ASN1T_Gost28147_89_Parameters, ASN1C_Gost28147_89_Parameters>(seq({octets(9), kCipherSet}))},
      {"iv of 7 octets", ASN_E_CONSTRAINT,
       decodeStatus<ASN1T_Gost28147_89_Parameters, ASN1C_Gost28147_89_Parameters>(seq({octets(7), kCipherSet}))},
      {"cipher parameters without the set", ASN_E_MISSING_REQ,
       decodeStatus<ASN1T_Gost28147_89_Parameters, ASN1C_Gost28147_89_Parameters>(seq({iv8}))},
      {"2001 key parameters, two sets", 0,
       decodeStatus<ASN1T_GostR3410_2001_PublicKeyParameters, ASN1C_GostR3410_2001_PublicKeyParameters>(
           seq({kParamA, kDigestSet}))},
      {"2001 key parameters, a fourth element", ASN_E_SEQ_OVERFLOW,
       decodeStatus<ASN1T_GostR3410_2001_PublicKeyParameters, ASN1C_GostR3410_2001_PublicKeyParameters>(
           seq({kParamA, kDigestSet, kCipherSet, kCipherSet}))},
      {"2001 key parameters, one set", ASN_E_MISSING_REQ,
       decodeStatus<ASN1T_GostR3410_2001_PublicKeyParameters, ASN1C_GostR3410_2001_PublicKeyParameters>(
           seq({kParamA}))},
      {"94 key parameters, a third element that is no OID", ASN_E_SEQ_OVERFLOW,
       decodeStatus<ASN1T_GostR3410_94_PublicKeyParameters, ASN1C_GostR3410_94_PublicKeyParameters>(
           seq({kParamA, kDigestSet, kNull}))},
      {"password parameters", 0,
       decodeStatus<ASN1T_PBETessaviroGostParameters, ASN1C_PBETessaviroGostParameters>(
           seq({salt16, tlv(0x02, {0x07, 0xD0}), iv8}))},
      {"password parameters, salt of 15", ASN_E_CONSTRAINT,
       decodeStatus<ASN1T_PBETessaviroGostParameters, ASN1C_PBETessaviroGostParameters>(
           seq({octets(15), tlv(0x02, {0x07, 0xD0}), iv8}))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.status) << c.what;

  // values: presence of the optional set, fixed strings encoded from their records
  Bytes der = seq({kParamA, kDigestSet, kCipherSet});
  // All three OIDs are there, so the comparison catches an optional third set that is decoded but
  // then left out on encoding.
  Decoded r = roundTrip<ASN1T_GostR3410_2001_PublicKeyParameters, ASN1C_GostR3410_2001_PublicKeyParameters>(der);
  EXPECT_EQ(r.reencoded, der);
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  ASN1T_Gost28147_89_Parameters p;
  p.iv.numocts = 8;
  std::memset(p.iv.data, 0x11, 8);
  // The first number is the count of arcs and must agree with the list.
  p.encryptionParamSet = ASN1ObjIdValue{7, {1, 2, 643, 2, 2, 31, 1}};
  int len = BerEncode_Gost28147_89_Parameters(ctxt, &p);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), seq({octets(8), kCipherSet}));
  // The data still has eight octets of 0x11; the count alone breaks the fixed size. The encoder
  // must refuse it rather than write a short string, and its error names the field and gives the
  // offending count as text.
  p.iv.numocts = 7;
  EXPECT_EQ(BerEncode_Gost28147_89_Parameters(ctxt, &p), ASN_E_CONSTRAINT);
  ASSERT_GE(out.getErrorInfo().paramCount, 2);
  EXPECT_STREQ(out.getErrorInfo().params[0], "pvalue->numocts");
  EXPECT_STREQ(out.getErrorInfo().params[1], "7");
  // The context is used again below, so the refused encoding's error is cleared first.
  rtErrReset(&ctxt->errInfo);
  // The octets of salt and iv are never set here. The expected encoding has 16 and 8 zero octets,
  // so the test relies on a new record starting with zeroed arrays. 2000 is 07 D0, 7 * 256 + 208.
  ASN1T_PBETessaviroGostParameters pbe;
  pbe.salt.numocts = 16;
  pbe.iterationCount = 2000;
  pbe.iv.numocts = 8;
  len = BerEncode_PBETessaviroGostParameters(ctxt, &pbe);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), seq({octets(16, 0), tlv(0x02, {0x07, 0xD0}), octets(8, 0)}));
}

TEST(AlgorithmIdentifierCases, TheSetsObjectsAndTheirParameterTypes) {
  struct {
    ASN1ObjIdValue oid;
    const char* type;   // null: no parameter type
  } table[] = {
      {{6, {1, 2, 643, 2, 2, 20}}, "_gost94PubKey_Type"},
      {{6, {1, 2, 643, 2, 2, 99}}, "_gost94DHPubKey_Type"},
      {{6, {1, 2, 643, 2, 2, 19}}, "_gost2001PubKey_Type"},
      {{6, {1, 2, 643, 2, 2, 98}}, "_gost2001DHPubKey_Type"},
      {{6, {1, 2, 643, 2, 2, 4}}, "_gost94WithGostR341094Sign_Type"},
      {{6, {1, 2, 643, 2, 2, 3}}, "_gost94WithGostR34102001Sign_Type"},
      {{6, {1, 2, 643, 2, 2, 21}}, "Gost28147_89_Parameters"},
      {{6, {1, 2, 643, 2, 2, 9}}, "_gostR341194DigestParams_Type"},
      {{7, {1, 2, 840, 113549, 1, 1, 1}}, "NULLParams"},
      {{7, {1, 2, 840, 113549, 1, 1, 5}}, "NULLParams"},
      {{7, {1, 2, 840, 113549, 1, 1, 4}}, "NULLParams"},
      {{7, {1, 2, 840, 113549, 1, 1, 2}}, "NULLParams"},
      {{6, {1, 2, 840, 10040, 4, 1}}, "Dss_Parms"},
      {{6, {1, 2, 840, 10040, 4, 3}}, nullptr},
      {{6, {1, 2, 840, 10046, 2, 1}}, "DomainParameters"},
      {{6, {1, 3, 14, 3, 2, 26}}, "NULLParams"},
      {{9, {1, 2, 643, 2, 2, 1, 1, 969, 1}}, "_pbeGost28147And3411_Type"},
  };
  const AlgorithmObjectSet* set = AlgorithmObjectSet::instance();
  // Ties the table to the set in both directions: an object added to the set without a row here
  // fails the count, and a row without an object fails the lookup below.
  EXPECT_EQ(set->count(), std::size(table));
  for (const auto& row : table) {
    const ALGORITHM_ID* obj = set->lookup(&row.oid);
    ASSERT_NE(obj, nullptr) << row.oid.subid[row.oid.numids - 1];
    // An object without a parameter type has m == 0 and a null valueType(). In this table that is
    // the DSA signature alone. EXPECT_STREQ takes two null pointers as equal, so the next check
    // covers that row too.
    EXPECT_EQ(obj->m, row.type ? 1u : 0u);
    EXPECT_STREQ(obj->valueType() ? obj->valueType()->name.get() : nullptr, row.type);
  }
  // An OID outside the set must give null, not some nearest entry; decoding depends on that to
  // keep unknown parameters as bytes.
  const ASN1ObjIdValue sha256 = {9, {2, 16, 840, 1, 101, 3, 4, 2, 1}};
  EXPECT_EQ(set->lookup(&sha256), nullptr);
}

TEST(AlgorithmIdentifierCases, ParametersThroughTheObjectSet) {
  // The third, optional set is left out here; the typed checks at the end of this test look for
  // its absence in m.
  const Bytes gost01Params = seq({kParamA, kDigestSet});
  const Bytes dh = seq({integer(256), integer(1), integer(28)});   // a 2048-bit prime
  struct {
    const char* what;
    Bytes der;
    int status;
    bool decoded;      // the parameters carry a typed value
    uint32_t choice;   // selector of a NULL-or-structure choice, 0 for other types
  } cases[] = {
      {"GOST 2001 key, parameter sets", seq({kGost2001, gost01Params}), 0, true, 2},
      {"GOST 2001 key, NULL", seq({kGost2001, kNull}), 0, true, 1},
      {"GOST 94 key with cipher set", seq({kGost94, seq({kParamA, kDigestSet, kCipherSet})}), 0, true, 2},
      {"GOST signature, NULL", seq({kGostSign01, kNull}), 0, true, 1},
      {"GOST choice, INTEGER", seq({kGost2001, tlv(0x02, {0x01})}), ASN_E_INV_CHOICE, false, 0},
      {"GOST choice, NULL with contents", seq({kGost2001, Bytes{0x05, 0x01, 0x00}}), ASN_E_INV_LEN, false, 0},
      {"GOST hash, bare parameter-set OID", seq({kGost3411, kDigestSet}), 0, true, 2},
      {"GOST hash, a SEQUENCE", seq({kGost3411, seq({kDigestSet})}), ASN_E_INV_CHOICE, false, 0},
      {"GOST cipher", seq({kGost89, seq({octets(8), kCipherSet})}), 0, true, 0},
      {"GOST password encryption", seq({kPbe, seq({octets(16), tlv(0x02, {0x07, 0xD0}), octets(8)})}), 0, true, 2},
      {"RSA, NULL", seq({kRsa, kNull}), 0, false, 0},
      {"RSA without parameters", seq({kRsa}), 0, false, 0},
      {"RSA, INTEGER", seq({kRsa, tlv(0x02, {0x01})}), ASN_E_UNEXP_TAG, false, 0},
      {"RSA, NULL with contents", seq({kRsa, Bytes{0x05, 0x01, 0x00}}), ASN_E_INV_LEN, false, 0},
      {"DSA, integers of any size", seq({kDsa, seq({integer(129), integer(21), integer(128)})}), 0, true, 0},
      {"DSA signature with NULL kept", seq({kDsaSha1, kNull}), 0, false, 0},
      {"DH, 2048-bit prime", seq({kDh, dh}), 0, true, 0},
      {"DH, validation parameters without j",
       seq({kDh, seq({integer(128), integer(1), integer(20), seq({tlv(0x03, {0x00, 0xAB}), tlv(0x02, {0x05})})})}),
       0, true, 0},
      {"DH, a sixth member", seq({kDh, seq({integer(1), integer(1), integer(1), integer(1),
                                           seq({tlv(0x03, {0x00}), tlv(0x02, {0x05})}), integer(1)})}),
       ASN_E_SEQ_OVERFLOW, false, 0},
      {"EC, unknown: bytes kept", seq({kEc, kP256}), 0, false, 0},
      {"three members", seq({kRsa, kNull, kNull}), ASN_E_SEQ_OVERFLOW, false, 0},
      {"empty", seq({}), ASN_E_MISSING_REQ, false, 0},
  };
  for (const auto& c : cases) {
    // Each case has a buffer and context of its own, so an error in one cannot carry over to the
    // next.
    Decoding d(c.der);
    EXPECT_EQ(d.status, c.status) << c.what;
    // After a failed decode the value is not looked at; decoded and choice in those rows are
    // fillers.
    if (c.status < 0) continue;
    // Success does not imply a typed value: RSA's NULL is checked but leaves decoded null, as do
    // parameters of an unknown algorithm.
    EXPECT_EQ(d.value.parameters.decoded != nullptr, c.decoded) << c.what;
    // A choice of 0 keeps the cast away from parameters that have no selector, such as the
    // cipher's or the Diffie-Hellman structures. 1 is the NULL alternative, 2 the parameters.
    if (c.choice && d.value.parameters.decoded) {
      EXPECT_EQ(static_cast<ASN1T__gost2001PubKey_Type*>(d.value.parameters.decoded)->t, c.choice) << c.what;
    }
    EXPECT_EQ(d.encode(), c.der) << c.what;
  }

  // typed values
  Decoding gost(seq({kGost2001, gost01Params}));
  // decoded is an untyped pointer, so the cast must follow the algorithm: it fits here because the
  // identifier is kGost2001.
  auto* choice = static_cast<ASN1T__gost2001PubKey_Type*>(gost.value.parameters.decoded);
  EXPECT_TRUE(oidIs(choice->u.params->publicKeyParamSet, {1, 2, 643, 2, 2, 35, 1}));
  EXPECT_TRUE(oidIs(choice->u.params->digestParamSet, {1, 2, 643, 2, 2, 30, 1}));
  // No bit is set in m because the encoding stopped after two sets.
  EXPECT_EQ(choice->u.params->m, 0u);
  Decoding hash(seq({kGost3411, kDigestSet}));
  // For the hash, the alternative is the OID itself and not a structure around it, so params is
  // dereferenced straight to an OID value.
  EXPECT_TRUE(oidIs(*static_cast<ASN1T__gostR341194DigestParams_Type*>(hash.value.parameters.decoded)->u.params,
                    {1, 2, 643, 2, 2, 30, 1}));
  Decoding dhv(seq({kDh, dh}));
  auto* domain = static_cast<ASN1T_DomainParameters*>(dhv.value.parameters.decoded);
  EXPECT_EQ(domain->m, 0u);
  // Large integers are held as text: two characters ahead of the digits, then two hexadecimal
  // digits for each of the 256 octets, 514 in all.
  EXPECT_EQ(std::strlen(domain->p), 2u + 2 * 256);
  Decoding vp(seq({kDh, seq({integer(128), integer(1), integer(20), seq({tlv(0x03, {0x00, 0xAB}), tlv(0x02, {0x05})})})}));
  auto* withVp = static_cast<ASN1T_DomainParameters*>(vp.value.parameters.decoded);
  // Comparing the whole of m, not just one bit, also shows that the absent j was not marked as
  // present when the decoder passed over it to the SEQUENCE.
  EXPECT_EQ(withVp->m, ASN1T_DomainParameters::validationParmsPresent);
  EXPECT_EQ(withVp->validationParms.pgenCounter, 5);
}

TEST(AlgorithmIdentifierCases, EncodingFromRecords) {
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  // init() starts the buffer afresh, so each message stands alone; the octets are copied out
  // before the next call reuses it. A failure gives empty Bytes and leaves its error in ctxt,
  // which the test must reset.
  auto encoded = [&](ASN1T_AlgorithmIdentifier& v, ASN1Tagging tagging = ASN1EXPL) {
    out.init();
    int len = BerEncode_AlgorithmIdentifier(ctxt, &v, tagging);
    return len < 0 ? Bytes{} : Bytes(out.getMsgPtr(), out.getMsgPtr() + len);
  };
  // RSA with parameters present: always 05 00, whatever the record holds
  ASN1T_AlgorithmIdentifier rsa;
  rsa.algorithm = ASN1ObjIdValue{7, {1, 2, 840, 113549, 1, 1, 1}};
  rsa.m = ASN1T_AlgorithmIdentifier::parametersPresent;
  const uint8_t stray[] = {0x02, 0x01, 0x07};
  rsa.parameters = {3, stray, nullptr};
  EXPECT_EQ(encoded(rsa), seq({kRsa, kNull}));
  // With implicit tagging the encoder leaves the outer SEQUENCE tag and length to its caller, so
  // the expected octets are the OID and the NULL side by side.
  Bytes contents = kRsa;
  contents.insert(contents.end(), kNull.begin(), kNull.end());
  EXPECT_EQ(encoded(rsa, ASN1IMPL), contents);
  // refreshing the open type of a record that names no owner gives the fresh length and keeps
  // the bytes (the encode buffer's heap may go before the record)
  EXPECT_EQ(BerEncodeOpenType_AlgorithmIdentifier(ctxt, &rsa), 2);
  EXPECT_EQ(rsa.parameters.data, stray);

  // a GOST choice built in memory
  ASN1T__gost94WithGostR34102001Sign_Type sign;
  ASN1T_GostR3410_94_PublicKeyParameters params94;
  params94.publicKeyParamSet = ASN1ObjIdValue{7, {1, 2, 643, 2, 2, 35, 1}};
  params94.digestParamSet = ASN1ObjIdValue{7, {1, 2, 643, 2, 2, 30, 1}};
  sign.t = ASN1T__gost94WithGostR34102001Sign_Type::T_params;
  // The record points at locals: gost at sign, sign at params94. They must live as long as gost is
  // encoded, and a change to sign shows in the next encoding, as the selector test below uses.
  sign.u.params = &params94;
  ASN1T_AlgorithmIdentifier gost;
  gost.algorithm = ASN1ObjIdValue{6, {1, 2, 643, 2, 2, 3}};
  gost.m = ASN1T_AlgorithmIdentifier::parametersPresent;
  gost.parameters.decoded = &sign;
  EXPECT_EQ(encoded(gost), seq({kGostSign01, seq({kParamA, kDigestSet})}));
  // The choice has alternatives 1 and 2, so 3 selects nothing.
  sign.t = 3;
  EXPECT_TRUE(encoded(gost).empty());   // no such alternative
  EXPECT_EQ(out.getErrorInfo().firstStatus, ASN_E_INV_CHOICE);
  rtErrReset(&ctxt->errInfo);

  // a known identifier whose record has bytes but no decoded value: written from its bytes
  ASN1T_AlgorithmIdentifier handMade;
  handMade.algorithm = gost.algorithm;
  handMade.m = ASN1T_AlgorithmIdentifier::parametersPresent;
  // The three fields are the length, the octets and the decoded value. With decoded null the
  // octets are written as they are, unlike RSA above, where the octets in the record are passed
  // over.
  handMade.parameters = {2, kNull.data(), nullptr};
  EXPECT_EQ(encoded(handMade), seq({kGostSign01, kNull}));
  ASN1T_AlgorithmIdentifier handCopy;
  // Copying does not decode: a record with bytes alone stays one, and the copy still encodes to
  // the same octets.
  ASSERT_EQ(Copy_AlgorithmIdentifier(ctxt, &handMade, &handCopy), 0);
  EXPECT_EQ(handCopy.parameters.decoded, nullptr);
  EXPECT_EQ(encoded(handCopy), seq({kGostSign01, kNull}));

  // the signature library's path: bytes set by hand, then decoded through the set
  handMade.parameters = {static_cast<uint32_t>(seq({kParamA, kDigestSet}).size()), nullptr, nullptr};
  // A named local, because the record takes a pointer into it; a temporary would be gone before
  // the decode below. Its 20 octets are two of header and two OIDs of nine each.
  Bytes paramBytes = seq({kParamA, kDigestSet});
  handMade.parameters.data = paramBytes.data();
  ASSERT_EQ(BerDecodeOpenType_AlgorithmIdentifier(ctxt, &handMade), 0);
  ASSERT_NE(handMade.parameters.decoded, nullptr);
  EXPECT_EQ(static_cast<ASN1T__gost94PubKey_Type*>(handMade.parameters.decoded)->t, 2u);

  // absent parameters
  ASN1T_AlgorithmIdentifier bare;
  // m is left as the constructor set it, without parametersPresent, so the encoder writes the OID
  // and nothing after it, not even a NULL.
  bare.algorithm = rsa.algorithm;
  EXPECT_EQ(encoded(bare), seq({kRsa}));

  // a decoded parameter value that was changed: encoding writes it; the record names no context
  // that owns it, so it keeps the bytes it had rather than bytes of the encode buffer's heap
  const Bytes old = seq({kGostSign01, seq({kParamA, kDigestSet})});
  ASN1BERDecodeBuffer in(old.data(), static_cast<uint32_t>(old.size()));
  ASN1T_AlgorithmIdentifier decoded;
  ASN1C_AlgorithmIdentifier control(in, decoded);
  ASSERT_EQ(control.Decode(), 0);
  auto* changed = static_cast<ASN1T__gost94WithGostR34102001Sign_Type*>(decoded.parameters.decoded);
  ASSERT_NE(changed, nullptr);
  // Index 6 is the last arc: 1.2.643.2.2.35.1 becomes ...35.2, which is paramB. The length of the
  // encoding stays the same, so a stale copy shows up only in the octets.
  changed->u.params->publicKeyParamSet.subid[6] = 2;
  const Bytes paramB = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02};
  EXPECT_EQ(encoded(decoded), seq({kGostSign01, seq({paramB, kDigestSet})}));
  // After the encoding the record's bytes still say 35.1 while its decoded value says 35.2. Where
  // both are present, the encoder went by the decoded value.
  EXPECT_EQ(Bytes(decoded.parameters.data, decoded.parameters.data + decoded.parameters.numocts),
            seq({kParamA, kDigestSet}));
}

TEST(AlgorithmIdentifierCases, FailedParameterDecodeLeavesTheBufferWhereItWas) {
  // a certificate-like SEQUENCE { AlgorithmIdentifier (bad GOST parameters), INTEGER }
  Bytes der = seq({seq({kGost2001, tlv(0x02, {0x01})}), tlv(0x02, {0x09})});
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1RunContext* ctxt = in.getContext();
  // The generated decode functions are called directly here, without a control class, so the
  // context has to be pointed at the message first.
  ASSERT_EQ(xd_setBuffer(ctxt, der.data(), static_cast<int32_t>(der.size()), nullptr, nullptr), 0);
  int32_t len = 0;
  // Consumes the outer tag and length, leaving the context at the AlgorithmIdentifier.
  ASSERT_EQ(xd_match1(ctxt, 0x30, &len), 0);
  ASN1T_AlgorithmIdentifier v;
  EXPECT_EQ(BerDecode_AlgorithmIdentifier(ctxt, &v), ASN_E_INV_CHOICE);
  // The open type's contents are decoded on their own, so an error inside must still put the outer
  // message back in the context. Otherwise a caller would go on reading in the wrong buffer.
  EXPECT_EQ(ctxt->data, der.data());
  // Two octets of outer header, two of the identifier's header, eight of OID and three of
  // parameters make 15, the index where the following INTEGER starts.
  EXPECT_EQ(ctxt->byteIndex, 2u + 2 + kGost2001.size() + 3);   // just after the identifier
}

TEST(AlgorithmIdentifierCases, CopyOutlivesTheDecodingContextAndXerReadsBack) {
  // The list covers a choice, nested structures, optional members, a bare OID, a NULL and an
  // unknown algorithm, since each is copied and written as XML in a different way.
  const Bytes ders[] = {
      seq({kGost2001, seq({kParamA, kDigestSet, kCipherSet})}),
      seq({kPbe, seq({octets(16), tlv(0x02, {0x07, 0xD0}), octets(8)})}),
      seq({kDh, seq({integer(256), integer(1), integer(28), integer(3),
                     seq({tlv(0x03, {0x00, 0xAB, 0xCD}), tlv(0x02, {0x05})})})}),
      seq({kDsa, seq({integer(129), integer(21), integer(128)})}),
      seq({kGost3411, kDigestSet}),
      seq({kRsa, kNull}),
      seq({kEc, kP256}),
  };
  for (const auto& der : ders) {
    // Declared outside the inner block because the copy is made in this buffer's context and has
    // to outlive the decoding.
    ASN1BEREncodeBuffer out;
    ASN1T_AlgorithmIdentifier copy;
    {
      Decoding d(der);
      ASSERT_EQ(d.status, 0);
      ASSERT_EQ(Copy_AlgorithmIdentifier(out.getContext(), &d.value, &copy), 0);
      EXPECT_EQ(copy.parameters.decoded != nullptr, d.value.parameters.decoded != nullptr);
      if (copy.parameters.decoded) {
        // Equal pointers would mean the copy shares the decoded value, which goes away with d.
        EXPECT_NE(copy.parameters.decoded, d.value.parameters.decoded);
      }
      // Wiping the source makes a copy that still points into it encode to zeros, instead of
      // passing by luck on freed memory that has not been overwritten yet.
      std::fill(d.bytes.begin(), d.bytes.end(), 0);
    }
    ASN1C_AlgorithmIdentifier encoder(out, copy);
    int len = encoder.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der);
    // and through XER: the same value read back
    ASN1XEREncodeBuffer xout;
    ASN1C_AlgorithmIdentifier xe(xout, copy);
    ASSERT_EQ(xe.Encode(), 0);
    // The XML gets a string of its own with an explicit length; xml must stay in place while xin
    // reads from it.
    std::string xml(reinterpret_cast<const char*>(xout.getMsgPtr()), xout.getMsgLen());
    ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    ASN1T_AlgorithmIdentifier back;
    ASN1C_AlgorithmIdentifier xd(xin, back);
    ASSERT_EQ(xd.Decode(), 0) << xml;
    // The XML must bring back a typed value where there was one, and plain bytes where there were
    // none, before the octets are compared.
    EXPECT_EQ(back.parameters.decoded != nullptr, copy.parameters.decoded != nullptr) << xml;
    ASN1BEREncodeBuffer again;
    len = BerEncode_AlgorithmIdentifier(again.getContext(), &back);
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(again.getMsgPtr(), again.getMsgPtr() + len), der) << xml;
    // Freed with the context it was copied into. Afterwards the pointer must be null, so that the
    // record does not keep a dangling one.
    Free_AlgorithmIdentifier(out.getContext(), &copy);
    EXPECT_EQ(copy.parameters.decoded, nullptr);
  }
}

TEST(QualifiedCertificateTypes, NumbersAndSignatureTools) {
  const std::string cyr = "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98";   // 4 Cyrillic letters, 8 octets
  std::string tool200, tool2000;
  // 50 times 4 letters is 200 characters in 400 octets; the next loop makes 2000 characters in
  // 4000 octets. Characters and octets differ on purpose, so a length counted in the wrong unit
  // can show.
  for (int i = 0; i < 50; ++i) tool200 += cyr;
  for (int i = 0; i < 10; ++i) tool2000 += tool200;
  // The round trips run while the table is filled. Tag 0x32 is NumericString's 0x12 with the
  // constructed bit 0x20 set, and the choice does not accept it as its NumericString alternative.
  struct {
    const char* what;
    Decoded got;
    int status;
  } cases[] = {
      {"OGRN as NumericString", roundTrip<ASN1T_OGRN, ASN1C_OGRN>(str(0x12, "1027700132195")), 0},
      {"INN as IA5String", roundTrip<ASN1T_INN, ASN1C_INN>(str(0x16, "7707083893")), 0},
      {"INN as constructed NumericString", roundTrip<ASN1T_INN, ASN1C_INN>(tlv(0x32, str(0x12, "77"))),
       ASN_E_INV_CHOICE},
      {"empty SNILS", roundTrip<ASN1T_SNILS, ASN1C_SNILS>(str(0x13, "")), 0},
      {"SNILS as BMPString", roundTrip<ASN1T_SNILS, ASN1C_SNILS>(tlv(0x1E, {0x00, 0x31, 0x00, 0x32})), 0},
      {"tool of 200 characters", roundTrip<ASN1T_SubjectSignTool, ASN1C_SubjectSignTool>(str(0x0C, tool200)), 0},
      {"tool of 2000 characters", roundTrip<ASN1T_SubjectSignTool, ASN1C_SubjectSignTool>(str(0x0C, tool2000)), 0},
      {"issuer tools", roundTrip<ASN1T_IssuerSignTool, ASN1C_IssuerSignTool>(
                           seq({str(0x0C, "a"), str(0x0C, "b"), str(0x0C, "c"), str(0x0C, cyr)})), 0},
      {"issuer tools, three", roundTrip<ASN1T_IssuerSignTool, ASN1C_IssuerSignTool>(
                                  seq({str(0x0C, "a"), str(0x0C, "b"), str(0x0C, "c")})), ASN_E_MISSING_REQ},
      {"issuer tools, five", roundTrip<ASN1T_IssuerSignTool, ASN1C_IssuerSignTool>(
                                 seq({str(0x0C, "a"), str(0x0C, "b"), str(0x0C, "c"), str(0x0C, "d"), str(0x0C, "e")})),
       ASN_E_SEQ_OVERFLOW},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what;
    if (c.status == 0) {
      EXPECT_FALSE(c.got.reencoded.empty()) << c.what;
    }
  }
  // These two checks go by position in the table, 0 for the OGRN and 6 for the tool of 2000
  // characters, so a row inserted above them shifts what they look at.
  EXPECT_EQ(cases[0].got.reencoded, str(0x12, "1027700132195"));
  EXPECT_EQ(cases[6].got.reencoded, str(0x0C, tool2000));

  // selectors, and over-long values refused on encoding
  Bytes ogrnDer = str(0x12, "1027700132195");
  ASN1BERDecodeBuffer in(ogrnDer.data(), static_cast<uint32_t>(ogrnDer.size()));
  ASN1T_OGRN ogrnValue;
  ASN1C_OGRN ogrnControl(in, ogrnValue);
  ASSERT_EQ(ogrnControl.Decode(), 0);
  EXPECT_EQ(ogrnValue.t, ASN1T_OGRN::T_numericString);
  std::string tooLong(32769, '1');
  // The record holds a pointer to the text, not a copy, so tooLong must outlive the encoding
  // below. The selector stays as decoded, which keeps the value a NumericString.
  ogrnValue.u.numericString = tooLong.c_str();
  ASN1BEREncodeBuffer out;
  EXPECT_EQ(BerEncode_OGRN(out.getContext(), &ogrnValue), ASN_E_CONSTRAINT);
}

TEST(QualifiedCertificateTypes, ObjectsDecodeTheirValues) {
  struct {
    const ASN1InformationObject* object;
    std::initializer_list<uint32_t> oid;
    Bytes value;
  } cases[] = {
      {new ogrn(), {1, 2, 643, 100, 1}, str(0x12, "1027700132195")},
      {new snils(), {1, 2, 643, 100, 3}, str(0x12, "11223344595")},
      {new inn(), {1, 2, 643, 3, 131, 1, 1}, str(0x12, "007707083893")},
      {new subjectSignTool(), {1, 2, 643, 100, 111}, str(0x0C, "tool")},
      {new issuerSignTool(), {1, 2, 643, 100, 112},
       seq({str(0x0C, "a"), str(0x0C, "b"), str(0x0C, "c"), str(0x0C, "d")})},
  };
  // Each object is taken through its whole cycle by way of the base class: decode, copy, encode
  // from the copy, free.
  for (auto& c : cases) {
    EXPECT_TRUE(oidIs(c.object->id, c.oid));
    ASN1BEREncodeBuffer out;
    ASN1RunContext* ctxt = out.getContext();
    // Starts zeroed and lives outside the inner block: it is filled in out's context, while the
    // decoding context ends with the block.
    ASN1OpenTypeField copy{};
    {
      ASN1BERDecodeBuffer in(c.value.data(), static_cast<uint32_t>(c.value.size()));
      ASN1RunContext* dctxt = in.getContext();
      // Length and octets are set and decoded is null; decodeValue has to fill that in from the
      // context, which is set to the same octets on the next line.
      ASN1OpenTypeField field{static_cast<uint32_t>(c.value.size()), c.value.data(), nullptr};
      ASSERT_EQ(xd_setBuffer(dctxt, c.value.data(), static_cast<int32_t>(c.value.size()), nullptr, nullptr), 0);
      ASSERT_EQ(c.object->decodeValue(dctxt, &field), 0);
      ASSERT_NE(field.decoded, nullptr);
      ASSERT_EQ(c.object->copyValue(ctxt, &field, &copy), 0);
    }
    // The decode buffer and its context are gone by now, so this works only if copyValue took
    // along what the value points to.
    int len = c.object->encodeValue(ctxt, &copy);
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), c.value);
    c.object->freeValue(ctxt, &copy);
    EXPECT_EQ(copy.decoded, nullptr);
    // The table made the object with new and nothing else deletes it, so this comes after its last
    // use.
    delete c.object;
  }
}
