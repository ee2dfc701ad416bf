// Edge cases of the certificate and CRL codecs on small hand-built encodings: member presence,
// counts, DEFAULT BOOLEAN, SIZE (1..MAX), open types known and unknown, DER ordering of SET OF,
// malformed optional members, wrong buffer kinds, XER failures, and copy/ownership rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>
#include <thread>
#include <string>
#include <type_traits>

#include "asn1/runtime/asn1xer.h"
#include "tests/asn1data/fixtures.h"

using namespace asn1test;
using namespace asn1data;

namespace {

const Bytes kRsaOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const Bytes kCnOid = {0x06, 0x03, 0x55, 0x04, 0x03};
const Bytes kCOid = {0x06, 0x03, 0x55, 0x04, 0x06};
const Bytes kOuOid = {0x06, 0x03, 0x55, 0x04, 0x0B};
const Bytes kBcOid = {0x06, 0x03, 0x55, 0x1D, 0x13};
const Bytes kNull = {0x05, 0x00};

Bytes algId() { return seq({kRsaOid, kNull}); }
Bytes atv(const Bytes& oid, const Bytes& value) { return seq({oid, value}); }
Bytes dn(const std::string& cn) { return seq({set({atv(kCnOid, text(0x0C, cn))})}); }
Bytes utc() { return text(0x17, "250101000000Z"); }
Bytes validity() { return seq({utc(), utc()}); }
Bytes spki() { return seq({algId(), tlv(0x03, {0x00, 0x01, 0x02})}); }
Bytes serial(uint8_t v) { return tlv(0x02, {v}); }
Bytes extension(const Bytes& critical) {
  return seq({kBcOid, critical, tlv(0x04, seq({tlv(0x01, {0xFF})}))});
}
Bytes tbs(std::initializer_list<Bytes> tail, bool v3 = true) {
  Bytes head = v3 ? tlv(0xA0, tlv(0x02, {0x02})) : Bytes{};
  Bytes body = cat({head, serial(1), algId(), dn("issuer"), validity(), dn("subject"), spki()});
  for (const auto& t : tail) body.insert(body.end(), t.begin(), t.end());
  return tlv(0x30, body);
}
Bytes cert(const Bytes& tbsBytes, std::initializer_list<Bytes> extra = {}) {
  Bytes body = cat({tbsBytes, algId(), tlv(0x03, {0x00, 0xAA})});
  for (const auto& t : extra) body.insert(body.end(), t.begin(), t.end());
  return tlv(0x30, body);
}
Bytes extensions(std::initializer_list<Bytes> exts) { return tlv(0xA3, seq(exts)); }

Bytes crl(std::initializer_list<Bytes> tail) {
  Bytes body = cat({algId(), dn("issuer"), utc()});
  for (const auto& t : tail) body.insert(body.end(), t.begin(), t.end());
  return seq({tlv(0x30, body), algId(), tlv(0x03, {0x00, 0xAA})});
}

enum class Expect { Identical, Different };
struct CertCase {
  const char* what;
  Bytes der;
  int status;            // expected decode status
  Expect reencode = Expect::Identical;
};

}  // namespace

static_assert(!std::is_copy_constructible_v<ASN1T_Certificate>, "records are not copied by value");
static_assert(!std::is_copy_assignable_v<ASN1T_Extension>, "records are not copied by value");

TEST(CertificateCases, DecodeTable) {
  const CertCase cases[] = {
      {"v3 with an extension", cert(tbs({extensions({extension({})})})), 0},
      {"v1 without version", cert(tbs({}, false)), 0},
      {"unique identifiers [1] and [2] before extensions",
       cert(tbs({tlv(0x81, {0x00, 0xAB}), tlv(0x82, {0x04, 0xF0}), extensions({extension({})})})), 0},
      {"a subject unique identifier alone", cert(tbs({tlv(0x82, {0x00, 0x01})})), 0},
      {"critical TRUE", cert(tbs({extensions({extension(tlv(0x01, {0xFF}))})})), 0},
      {"critical FALSE written out (BER) is dropped", cert(tbs({extensions({extension(tlv(0x01, {0x00}))})})), 0,
       Expect::Different},
      {"non-DER TRUE octet becomes FF", cert(tbs({extensions({extension(tlv(0x01, {0x01}))})})), 0, Expect::Different},
      {"two elements only", seq({tbs({}), algId()}), ASN_E_MISSING_REQ},
      {"a fourth element", cert(tbs({}), {tlv(0x02, {0x01})}), ASN_E_SEQ_OVERFLOW},
      {"empty extensions", cert(tbs({extensions({})})), ASN_E_CONSTRAINT},
      {"a repeated optional member", cert(tbs({extensions({extension({})}), extensions({extension({})})})),
       ASN_E_SEQ_OVERFLOW},
      {"name that is a SET", cert(tbs({})) /* patched below */, ASN_E_INV_CHOICE},
      {"countryName as UTF8String", cert(tbs({})) /* patched below */, ASN_E_UNEXP_TAG},
      {"NUL inside a name", cert(tbs({})) /* patched below */, ASN_E_INV_CHAR},
      {"unknown algorithm parameters stay bytes", cert(tbs({})) /* patched below */, 0},
      {"unsorted multi-valued RDN", cert(tbs({})) /* patched below */, 0, Expect::Different},
      {"empty name", cert(tbs({})) /* patched below */, 0},
  };
  std::vector<CertCase> table(std::begin(cases), std::end(cases));
  auto patchSubject = [](const Bytes& subject) {
    Bytes body = cat({tlv(0xA0, tlv(0x02, {0x02})), serial(1), algId(), dn("issuer"), validity(), subject, spki()});
    return cert(tlv(0x30, body));
  };
  table[11].der = patchSubject(set({atv(kCnOid, text(0x0C, "x"))}));
  table[12].der = patchSubject(seq({set({atv(kCOid, text(0x0C, "RU"))})}));
  table[13].der = patchSubject(seq({set({atv(kCnOid, tlv(0x0C, {'a', 0x00, 'b'}))})}));
  {
    Bytes odd = seq({Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, tlv(0x04, {0x01, 0x02})});
    table[14].der = cert(tlv(0x30, cat({serial(1), odd, dn("i"), validity(), dn("s"), spki()})));
  }
  table[15].der = patchSubject(seq({set({atv(kOuOid, text(0x13, "zz")), atv(kCnOid, text(0x13, "aa"))})}));
  table[16].der = patchSubject(seq({}));

  for (const auto& c : table) {
    Decoded r = roundTrip<ASN1T_Certificate, ASN1C_Certificate>(c.der);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status < 0) {
      EXPECT_GT(r.errorLocations, 0) << c.what << ": a failure carries its error stack";
      continue;
    }
    ASSERT_EQ(r.reencodeStatus, 0) << c.what;
    if (c.reencode == Expect::Identical) {
      EXPECT_EQ(r.reencoded, c.der) << c.what;
    } else {
      EXPECT_NE(r.reencoded, c.der) << c.what;
      // the re-encoding is stable DER
      EXPECT_EQ((roundTrip<ASN1T_Certificate, ASN1C_Certificate>(r.reencoded).reencoded), r.reencoded) << c.what;
    }
  }
}

TEST(CertificateCases, CrlOptionalMembers) {
  Bytes entry = seq({serial(7), utc()});
  Bytes crlExt = tlv(0xA0, seq({seq({Bytes{0x06, 0x03, 0x55, 0x1D, 0x14}, tlv(0x04, tlv(0x02, {0x05}))})}));
  struct {
    const char* what;
    Bytes der;
    int status;
    uint32_t presence;
  } cases[] = {
      {"only required members", crl({}), 0, 0},
      {"with crlExtensions only", crl({crlExt}), 0, ASN1T_TBSCertList::crlExtensionsPresent},
      {"nextUpdate and entries", crl({utc(), seq({entry})}), 0,
       ASN1T_TBSCertList::nextUpdatePresent | ASN1T_TBSCertList::revokedCertificatesPresent},
      {"empty entry list", crl({seq({})}), 0, ASN1T_TBSCertList::revokedCertificatesPresent},
      // a present optional member that is malformed inside fails; it is not taken as absent
      {"entry with a wrong inner tag", crl({seq({seq({tlv(0x04, {0x07}), utc()})})}), ASN_E_UNEXP_TAG, 0},
      {"nextUpdate running past its SEQUENCE", crl({Bytes{0x17, 0x40, '2', '5'}}), ASN_E_INV_LEN, 0},
  };
  for (const auto& c : cases) {
    ASN1BERDecodeBuffer in(c.der.data(), static_cast<uint32_t>(c.der.size()));
    ASN1T_CertificateList v;
    ASN1C_CertificateList control(in, v);
    int stat = control.Decode();
    EXPECT_EQ(stat, c.status) << c.what;
    if (stat < 0) continue;
    EXPECT_EQ(v.tbsCertList.m, c.presence) << c.what;
    Decoded r = roundTrip<ASN1T_CertificateList, ASN1C_CertificateList>(c.der);
    EXPECT_EQ(r.reencoded, c.der) << c.what;
  }
}

TEST(CertificateCases, SerialNumberText) {
  Bytes der = cert(tlv(0x30, cat({serial(0), algId(), dn("i"), validity(), dn("s"), spki()})));
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_Certificate v;
  ASN1C_Certificate c(in, v);
  ASSERT_EQ(c.Decode(), 0);
  EXPECT_STREQ(v.tbsCertificate.serialNumber, "0x0");
  EXPECT_FALSE(v.tbsCertificate.m & ASN1T_TBSCertificate::versionPresent);
}

TEST(CertificateCases, EncoderConstraintsAndWrongBufferKinds) {
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  // empty SIZE (1..MAX) list
  ASN1T_Extensions empty;
  EXPECT_EQ(BerEncode_Extensions(ctxt, &empty), ASN_E_CONSTRAINT);
  EXPECT_GE(out.getErrorInfo().paramCount, 2);
  EXPECT_STREQ(out.getErrorInfo().params[0], "pvalue->count");
  EXPECT_STREQ(out.getErrorInfo().params[1], "0");
  rtErrReset(&ctxt->errInfo);
  // CHOICE without a selection
  ASN1T_Time t;
  EXPECT_EQ(BerEncode_Time(ctxt, &t), ASN_E_INV_CHOICE);
  rtErrReset(&ctxt->errInfo);
  // BOOLEAN DEFAULT FALSE: written only when true, as FF
  ASN1T_Extension ext;
  ext.extnID.numids = 4;
  ext.extnID.subid[0] = 2; ext.extnID.subid[1] = 5; ext.extnID.subid[2] = 29; ext.extnID.subid[3] = 99;
  ext.critical = 1;
  const uint8_t value[] = {0x05, 0x00};
  ext.extnValue.numocts = 2;
  ext.extnValue.data = value;
  ASN1C_Extension ec(out, ext);
  int len = ec.Encode();
  ASSERT_GT(len, 0);
  Bytes expected = seq({Bytes{0x06, 0x03, 0x55, 0x1D, 0x63}, tlv(0x01, {0xFF}), tlv(0x04, {0x05, 0x00})});
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), expected);
  // wrong buffer kinds: -99, nothing pushed, value untouched
  Bytes der = cert(tbs({}));
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_Certificate v;
  ASN1C_Certificate c(in, v);
  EXPECT_EQ(c.Encode(in), ASN_E_NOT_SUPPORTED);
  EXPECT_EQ(c.Decode(out), ASN_E_NOT_SUPPORTED);
  ASN1T_CertificateSerialNumber sn = nullptr;
  const char xml[] = "<CertificateSerialNumber>5</CertificateSerialNumber>";
  ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml), sizeof xml - 1);
  ASN1C_CertificateSerialNumber snc(xin, sn);
  EXPECT_EQ(snc.Decode(), ASN_E_NOT_SUPPORTED);
}

TEST(CertificateCases, OpenTypesKnownUnknownAndOwned) {
  // countryName (known): decoded as a PrintableString value; an unknown OID stays bytes
  Bytes der = seq({set({atv(kCOid, text(0x13, "RU")), atv(Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}, text(0x0C, "q"))})});
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_RDNSequence rdns;
  ASN1C_RDNSequence c(in, rdns);
  ASSERT_EQ(c.Decode(), 0);
  auto* rdn = static_cast<ASN1T_RelativeDistinguishedName*>(rdns.head->data);
  auto* country = static_cast<ASN1T_AttributeTypeAndValue*>(rdn->head->data);
  auto* unknown = static_cast<ASN1T_AttributeTypeAndValue*>(rdn->tail->data);
  ASSERT_NE(country->value.decoded, nullptr);
  EXPECT_STREQ(*static_cast<ASN1T__countryName_Type*>(country->value.decoded), "RU");
  EXPECT_EQ(unknown->value.decoded, nullptr);

  // the encoder writes the decoded value, not the stored bytes
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  *static_cast<ASN1T__countryName_Type*>(country->value.decoded) = "US";
  int len = BerEncode_AttributeTypeAndValue(ctxt, country);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), atv(kCOid, text(0x13, "US")));

  // a known object without a decoded value is written from its bytes
  void* decoded = country->value.decoded;
  country->value.decoded = nullptr;
  out.init();
  len = BerEncode_AttributeTypeAndValue(ctxt, country);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), atv(kCOid, text(0x13, "RU")));
  country->value.decoded = decoded;

  // a record that names no owner keeps the bytes it had: the fresh encoding would live in the
  // encode buffer's heap, which may go before the record
  ASSERT_GT(BerEncodeOpenType_AttributeTypeAndValue(ctxt, country), 0);
  EXPECT_FALSE(rtHeapCheckPtr(&ctxt->dataHeap, country->value.data));
  out.init();
  ASSERT_GT(BerEncode_RDNSequence(ctxt, &rdns), 0);   // reuses the encode buffer
  EXPECT_EQ(Bytes(country->value.data, country->value.data + country->value.numocts), text(0x13, "RU"));
  Free_RDNSequence(ctxt, &rdns);
}

TEST(CertificateCases, XerFailures) {
  struct {
    const char* what;
    const char* xml;
    int status;
  } cases[] = {
      {"another root element", "<Certificat/>", ASN_E_XML_STATE},
      {"unknown member", "<Validity><notBefore><utcTime>250101000000Z</utcTime></notBefore><later/></Validity>",
       ASN_E_UNEXP_TAG},
      {"member out of order",
       "<Validity><notAfter><utcTime>250101000000Z</utcTime></notAfter>"
       "<notBefore><utcTime>250101000000Z</utcTime></notBefore></Validity>",
       ASN_E_UNEXP_TAG},
      {"missing required member", "<Validity><notBefore><utcTime>250101000000Z</utcTime></notBefore></Validity>",
       ASN_E_MISSING_REQ},
      {"not XML", "<Validity><notBefore>", ASN_E_XML_PARSE},
      {"complete", "<Validity><notBefore><utcTime>250101000000Z</utcTime></notBefore>"
                   "<notAfter><generalTime>20500101000000Z</generalTime></notAfter></Validity>", 0},
  };
  for (const auto& c : cases) {
    ASN1XERDecodeBuffer in(reinterpret_cast<const uint8_t*>(c.xml), static_cast<uint32_t>(std::strlen(c.xml)));
    ASN1T_Validity v;
    ASN1C_Validity control(in, v);
    EXPECT_EQ(control.Decode(), c.status) << c.what;
  }
}

TEST(CertificateCases, AttributesWithSetsOfOpenTypes) {
  const Bytes unknownOid = {0x06, 0x03, 0x2A, 0x03, 0x04};
  struct {
    const char* what;
    Bytes der;
    int status;
    Bytes reencoded;   // empty: identical
    bool decoded;      // the values carry decoded values
  } cases[] = {
      {"known type, values out of DER order", seq({kCnOid, set({text(0x13, "b"), text(0x0C, "a")})}), 0,
       seq({kCnOid, set({text(0x0C, "a"), text(0x13, "b")})}), true},
      {"unknown type keeps its bytes", seq({unknownOid, set({tlv(0x02, {0x05}), text(0x0C, "x")})}), 0,
       seq({unknownOid, set({tlv(0x02, {0x05}), text(0x0C, "x")})}), false},
      {"no value", seq({kCnOid, set({})}), ASN_E_CONSTRAINT, {}, false},
      {"a value of another type than its attribute's", seq({kCnOid, set({tlv(0x02, {0x05})})}), ASN_E_INV_CHOICE,
       {}, false},
  };
  for (const auto& c : cases) {
    ASN1BERDecodeBuffer in(c.der.data(), static_cast<uint32_t>(c.der.size()));
    ASN1T_Attribute a;
    ASN1C_Attribute control(in, a);
    int stat = control.Decode();
    EXPECT_EQ(stat, c.status) << c.what;
    if (stat < 0) continue;
    for (ASN1DListNode* n = a.values.head; n; n = n->next) {
      EXPECT_EQ(static_cast<ASN1OpenTypeField*>(n->data)->decoded != nullptr, c.decoded) << c.what;
    }
    ASN1BEREncodeBuffer out;
    ASN1C_Attribute encoder(out, a);
    int len = encoder.Encode();
    ASSERT_GT(len, 0) << c.what;
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), c.reencoded) << c.what;
    // through XER and back, then a deep copy: the same DER
    ASN1XEREncodeBuffer xout;
    ASN1C_Attribute xe(xout, a);
    ASSERT_EQ(xe.Encode(), 0) << c.what;
    std::string xml(reinterpret_cast<const char*>(xout.getMsgPtr()), xout.getMsgLen());
    ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    ASN1T_Attribute back;
    ASN1C_Attribute xd(xin, back);
    ASSERT_EQ(xd.Decode(), 0) << c.what << "\n" << xml;
    ASN1T_Attribute copy;
    ASSERT_EQ(Copy_Attribute(out.getContext(), &back, &copy), 0) << c.what;
    out.init();
    len = BerEncode_Attribute(out.getContext(), &copy);
    ASSERT_GT(len, 0) << c.what;
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), c.reencoded) << c.what << "\n" << xml;
    Free_Attribute(out.getContext(), &copy);
  }
}

namespace {

ASN1HeapStats heapStats(ASN1RunContext* ctxt) {
  ASN1HeapStats s{};
  EXPECT_TRUE(rtHeapGetStats(&ctxt->dataHeap, &s));
  return s;
}

// One run in the buffer's context: the first (under the budget), or again after it failed.
using BudgetedRun = std::function<int(ASN1BERDecodeBuffer& buffer, bool again)>;

// Runs run under every budget from no room beyond what a fresh context holds upwards, in steps of
// the heap's 8-byte granularity, until it succeeds. Each failure must be -12 with an error stack,
// within the budget; the blocks allocated before the failures must take every count up to what
// the successful run allocated, so every allocation point has failed once. After each failure the
// same context, given room, must run again to the end. Each budget runs on a thread of its own:
// the heap's per-thread chunk cache, filled by the runs before, would otherwise move where chunks
// end and let some allocation points always pass.
void stepBudgets(const std::string& what, const Bytes& message, const BudgetedRun& run) {
  std::set<uint32_t> failedAt;
  uint32_t allocated = 0;
  bool succeeded = false;
  for (uint64_t extra = 0; !succeeded && !::testing::Test::HasFatalFailure(); extra += 8) {
    ASSERT_LT(extra, uint64_t{1} << 20) << what << ": never succeeds";
    std::thread([&] {
      ASN1BERDecodeBuffer buffer(message.data(), static_cast<uint32_t>(message.size()));
      ASN1RunContext* ctxt = buffer.getContext();
      const ASN1HeapStats before = heapStats(ctxt);
      const uint64_t limit = before.bytesReserved + extra;
      ASSERT_EQ(rtSetHeapLimit(ctxt, limit), 0);
      int stat = run(buffer, false);
      const ASN1HeapStats after = heapStats(ctxt);
      if (stat == 0) {
        allocated = after.liveBlocks - before.liveBlocks;
        succeeded = true;
        return;
      }
      ASSERT_EQ(stat, ASN_E_NO_MEM) << what << " with " << extra << " bytes of room";
      EXPECT_GT(buffer.getErrorInfo().count, 0) << what << " with " << extra << " bytes of room: no error stack";
      EXPECT_LE(after.bytesReserved, limit) << what;
      failedAt.insert(after.liveBlocks - before.liveBlocks);
      rtErrReset(&ctxt->errInfo);
      ASSERT_EQ(rtSetHeapLimit(ctxt, ASN1_DEFAULT_HEAP_LIMIT), 0);
      EXPECT_EQ(run(buffer, true), 0) << what << ": the context after failing with " << extra << " bytes of room";
    }).join();
  }
  EXPECT_FALSE(failedAt.empty()) << what;
  EXPECT_GT(allocated, 10u) << what;
  for (uint32_t n = 0; n < allocated; ++n) {
    EXPECT_TRUE(failedAt.count(n)) << what << ": allocation " << n << " never failed";
  }
}

// Decoding message as T; again: from its start into a second value that re-encodes to message.
template <typename T, typename C>
BudgetedRun decodeRun(const Bytes& message) {
  return [&message](ASN1BERDecodeBuffer& buffer, bool again) {
    T value;
    C control(buffer, value);
    if (!again) return control.Decode();
    ASN1Tag tag;
    int32_t total;
    int stat = xd_setBuffer(buffer.getContext(), message.data(), static_cast<int32_t>(message.size()), &tag, &total);
    if (stat < 0 || (stat = control.Decode()) < 0) return stat;
    ASN1BEREncodeBuffer out;
    int len = control.Encode(out);
    return len > 0 && Bytes(out.getMsgPtr(), out.getMsgPtr() + len) == message ? 0 : -1;
  };
}

}  // namespace

// Every allocation of the generated decoders and of the deep copy failing in turn, on a real
// certificate with many extensions and a CRL with a revoked entry: a clean -12 each time, never a
// crash, a leak or a write beyond a block (the debug build checks those), and the context runs
// again once given room.
TEST(CertificateCases, EveryAllocationFailingInTurn) {
  TempDir dir;
  OpenSslCa ca(dir);
  ASSERT_TRUE(ca.ok());
  fs::path leaf = ca.issue("leaf", "-newkey rsa:1024", "/C=RU/O=Org/OU=A+OU=B/CN=Leaf");
  ASSERT_FALSE(leaf.empty());
  ASSERT_TRUE(ca.revoke(leaf, "keyCompromise"));
  fs::path crlFile = ca.crl("leaf.crl");
  ASSERT_FALSE(crlFile.empty());
  const Bytes cert = derOf(dir, "x509", leaf);
  const Bytes crl = derOf(dir, "crl", crlFile);
  ASSERT_FALSE(cert.empty());
  ASSERT_FALSE(crl.empty());

  stepBudgets("certificate", cert, decodeRun<ASN1T_Certificate, ASN1C_Certificate>(cert));
  stepBudgets("CRL", crl, decodeRun<ASN1T_CertificateList, ASN1C_CertificateList>(crl));

  // The deep copy into a context with too small a budget, from a value decoded with room.
  ASN1BERDecodeBuffer source(cert.data(), static_cast<uint32_t>(cert.size()));
  ASN1T_Certificate original;
  ASN1C_Certificate decoder(source, original);
  ASSERT_EQ(decoder.Decode(), 0);
  stepBudgets("copy", {}, [&](ASN1BERDecodeBuffer& buffer, bool again) {
    ASN1T_Certificate copy;
    int stat = Copy_Certificate(buffer.getContext(), &original, &copy);
    if (!again || stat < 0) return stat;
    ASN1BEREncodeBuffer out;
    ASN1C_Certificate encoder(out, copy);
    int len = encoder.Encode();
    return len > 0 && Bytes(out.getMsgPtr(), out.getMsgPtr() + len) == cert ? 0 : -1;
  });
}
