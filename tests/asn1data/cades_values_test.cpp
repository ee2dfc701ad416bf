// CAdES attribute values: certificate values of openssl-made certificates, revocation values of
// an openssl CRL and OCSP response, revocation references and signature policies built here;
// each decodes, re-encodes byte for byte and survives a copy; the statuses of malformed values.
#include <gtest/gtest.h>

#include <string>

#include "asn1data/ETS-ElectronicSignatureFormats-97Syntax.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/typed_value.h"
#include "tests/asn1rt/test_util.h"

using namespace asn1test;
using namespace asn1data;
using asn1rt_test::Hex;

namespace {

// Decodes der as the named type, expects status; a value that decodes must re-encode to der,
// also from a copy that outlives the message, and read back its own XER.
void expectValue(const char* type, const Bytes& der, int status, const std::string& what) {
  // The type is chosen by name at run time, so an unknown name has to stop here; otherwise a
  // misspelt type could look like a decoding failure.
  TypedValue v(type);
  ASSERT_TRUE(v.known()) << type;
  ASSERT_EQ(v.decode(der), status) << what;
  // A malformed value ends here: the status was the whole expectation, and there is no decoded
  // value to encode or copy.
  if (status != 0) return;
  EXPECT_EQ(v.encode(), der) << what;
  // The checks form a chain: v is copied and released, the copy is encoded and written as XER, and
  // a third value is read from that XML. Every stage is compared with the same der, so the first
  // mismatch shows which step lost something. Nothing may use v after the release.
  TypedValue copy(type);
  ASSERT_EQ(copy.copyFromAndRelease(v), 0) << what;
  EXPECT_EQ(copy.encode(), der) << what;
  TypedValue xer(type);
  ASSERT_EQ(xer.decodeXer(copy.xer()), 0) << what;
  EXPECT_EQ(xer.encode(), der) << what;
}

}  // namespace

// The values are assembled from real openssl output: the test wraps the DER files in the outer
// SEQUENCE and context tags itself, so only the framing is hand-made.
TEST(CadesValues, CertificateAndRevocationValuesOfOpenSsl) {
  TempDir dir;
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before openssl reads them.
  std::ofstream(dir / "ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                                   "default_md = sha256\ndefault_crl_days = 7\n";
  // The empty database means that the CRL is generated without revoked entries.
  std::ofstream(dir / "index.txt") << "";
  std::ofstream(dir / "crlnumber") << "0102030405060708\n";
  // The commands are joined by && so that one failing tool fails the assertion. The ee certificate
  // is self-signed; the OCSP request only combines its serial number with the name and key of
  // ca.pem, so ca need not have issued it. With -resp_key_id the responder is named by key hash,
  // not by subject.
  ASSERT_TRUE(run(dir.path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=CA -days 3 "
                              "-addext basicConstraints=critical,CA:TRUE -out ca.pem && "
                              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ee.key "
                              "-subj /CN=EE -days 3 -out ee.pem && "
                              "openssl x509 -in ca.pem -outform DER -out ca.der && "
                              "openssl x509 -in ee.pem -outform DER -out ee.der && "
                              "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem && "
                              "openssl crl -in crl.pem -outform DER -out crl.der && "
                              "openssl ocsp -issuer ca.pem -cert ee.pem -reqout req.der && "
                              "openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin req.der "
                              "-resp_key_id -respout resp.der"));
  // the BasicOCSPResponse inside the response's OCTET STRING
  ASSERT_TRUE(run(dir.path(), "off=$(openssl asn1parse -inform DER -in resp.der | grep 'OCTET STRING' | head -1 | "
                              "cut -d: -f1) && openssl asn1parse -inform DER -in resp.der -strparse $off -noout "
                              "-out basic.der"));
  const Bytes ca = readFile(dir / "ca.der"), ee = readFile(dir / "ee.der");
  const Bytes crl = readFile(dir / "crl.der"), basic = readFile(dir / "basic.der");
  // An empty file would still be wrapped into a well-formed TLV below and fail with a misleading
  // status, so missing openssl output is caught here.
  ASSERT_FALSE(crl.empty());
  ASSERT_FALSE(basic.empty());

  expectValue("CertificateValues", tlv(0x30, cat({ee, ca})), 0, "certificates");
  // An empty list is accepted here, unlike the qualifier list of a signature policy, which needs
  // at least one element.
  expectValue("CertificateValues", Hex("30 00"), 0, "no certificate");
  // Both members are explicitly tagged lists: [0] holds a SEQUENCE of CRLs and [1] a SEQUENCE of
  // basic OCSP responses, here with one element each.
  const Bytes values = tlv(0x30, cat({tlv(0xA0, tlv(0x30, crl)), tlv(0xA1, tlv(0x30, basic))}));
  expectValue("RevocationValues", values, 0, "CRL and OCSP");
  // Leaving out [0] checks that the decoder goes straight to [1] when the CRL list is absent.
  expectValue("RevocationValues", tlv(0x30, tlv(0xA1, tlv(0x30, basic))), 0, "OCSP");
  // later formats carry other revocation values under [2]
  expectValue("RevocationValues", 
      tlv(0x30, cat({tlv(0xA0, tlv(0x30, crl)), Hex("a2 02 05 00")})), ASN_E_SEQ_OVERFLOW, "[2]");
}

TEST(CadesValues, RevocationReferences) {
  const Bytes hash = tlv(0x04, Bytes(20, 0xAB));
  // certificate references: a SHA-1 hash alone, and a hash with its algorithm and issuer serial
  const Bytes sha256Hash = tlv(0x30, cat({Hex("30 0b 06 09 60 86 48 01 65 03 04 02 01"), tlv(0x04, Bytes(32, 1))}));
  // The two elements take the two forms of the hash: a bare OCTET STRING, and a SEQUENCE of
  // algorithm and OCTET STRING. The tag alone tells them apart.
  expectValue("CompleteCertificateRefs", tlv(0x30, cat({tlv(0x30, hash), tlv(0x30, sha256Hash)})), 0,
              "certificate references");
  // a CRL number of eight octets: as large as certificate profiles allow numbers to be
  const Bytes crlId = tlv(0x30, cat({Hex("30 00"), tlv(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0',
                                                                    '0', '0', 'Z'}),
                                     Hex("02 08 01 02 03 04 05 06 07 08")}));
  // From the inside out: one reference made of hash and CRL identifier, the list of such
  // references, and the CRLListID that holds the list.
  const Bytes crlIds = tlv(0x30, tlv(0x30, tlv(0x30, cat({hash, crlId}))));
  // The responder is given by key hash, an OCTET STRING explicitly tagged [2], followed by the
  // time of the response as GeneralizedTime.
  const Bytes ocspId = tlv(0x30, cat({tlv(0xA2, hash), tlv(0x18, Bytes{'2', '0', '2', '6', '0', '1', '0', '1', '0',
                                                                      '0', '0', '0', '0', '0', 'Z'})}));
  const Bytes ocspIds = tlv(0x30, tlv(0x30, tlv(0x30, cat({ocspId, hash}))));
  // All three members are present in tag order. The content of [2] is an INTEGER here and a NULL
  // further down; both are accepted and must come back unchanged.
  const Bytes ref = tlv(0x30, cat({tlv(0xA0, crlIds), tlv(0xA1, ocspIds), Hex("a2 03 02 01 07")}));
  // The second element is an empty SEQUENCE, which is valid because each member of a reference is
  // optional.
  expectValue("CompleteRevocationRefs", tlv(0x30, cat({ref, Hex("30 00")})), 0,
                                                                          "references");
  {
    ASN1BERDecodeBuffer in(crlId.data(), static_cast<uint32_t>(crlId.size()));
    ASN1T_CrlIdentifier id;
    ASN1C_CrlIdentifier c(in, id);
    ASSERT_EQ(c.Decode(), 0);
    // Big numbers are held as hexadecimal text: eight octets give "0x" and sixteen digits, and the
    // zero of the leading octet 01 is kept.
    EXPECT_STREQ(id.crlNumber, "0x0102030405060708");
  }
  expectValue("CrlOcspRef", Hex("30 04 a2 02 05 00"), 0, "other only");
  // Members are matched in order. Once [1] is read, [0] can no longer match, so it counts as an
  // element beyond the end of the SEQUENCE.
  expectValue("CrlOcspRef", tlv(0x30, cat({tlv(0xA1, ocspIds), tlv(0xA0, crlIds)})),
                                                  ASN_E_SEQ_OVERFLOW, "[1] before [0]");
  expectValue("OcspResponsesID", tlv(0x30, cat({ocspId, hash, Hex("05 00")})),
                                                            ASN_E_SEQ_OVERFLOW, "trailing NULL");
  // The list inside CRLListID is mandatory, so an empty SEQUENCE lacks a member; it is not read as
  // an empty list.
  expectValue("CRLListID", Hex("30 00"), ASN_E_MISSING_REQ, "no list");
}

TEST(CadesValues, SignaturePolicies) {
  // sha256 hash of a policy, one qualifier of any kind (kept as received)
  const Bytes hashAlg = Hex("30 0b 06 09 60 86 48 01 65 03 04 02 01");
  const Bytes policyHash = tlv(0x30, cat({hashAlg, tlv(0x04, Bytes(32, 0x11))}));
  // The qualifier is an IA5String of 8 characters, so with its tag and length octets it takes 10
  // octets, the size checked at the end of this test.
  const Bytes qualifier = tlv(0x30, cat({Hex("06 0b 2a 86 48 86 f7 0d 01 09 10 05 01"),
                                         tlv(0x16, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'p'})}));
  const Bytes policyId = tlv(0x30, cat({Hex("06 03 2a 03 04"), policyHash, tlv(0x30, qualifier)}));
  expectValue("SignaturePolicy", policyId, 0, "explicit policy");
  expectValue("SignaturePolicy", Hex("05 00"), 0, "implied");
  // The tag selects the NULL alternative, then the length of 1 is refused, since a NULL has no
  // contents.
  expectValue("SignaturePolicy", Hex("05 01 00"), ASN_E_INV_LEN, "NULL with contents");
  // The choice is between a SEQUENCE and a NULL; any other tag selects nothing.
  expectValue("SignaturePolicy", Hex("02 01 00"), ASN_E_INV_CHOICE, "INTEGER");
  expectValue("SignaturePolicy", 
      tlv(0x30, cat({Hex("06 03 2a 03 04"), policyHash, Hex("30 00")})), ASN_E_CONSTRAINT, "no qualifier");
  expectValue("SigPolicyQualifierInfo", 
      tlv(0x30, cat({Hex("06 03 2a 03 04"), Hex("05 00 05 00")})), ASN_E_SEQ_OVERFLOW, "third element");

  ASN1BERDecodeBuffer in(policyId.data(), static_cast<uint32_t>(policyId.size()));
  ASN1T_SignaturePolicy p;
  ASN1C_SignaturePolicy c(in, p);
  ASSERT_EQ(c.Decode(), 0);
  // This must be fatal: the code below reads the union member that belongs to this selection.
  ASSERT_EQ(p.t, ASN1T_SignaturePolicy::T_signaturePolicyId);
  // List nodes hold untyped pointers, so the cast has to name the element type of this list.
  const auto* q = static_cast<ASN1T_SigPolicyQualifierInfo*>(p.u.signaturePolicyId->sigPolicyQualifiers.head->data);
  EXPECT_EQ(q->qualifier.decoded, nullptr);
  EXPECT_EQ(q->qualifier.numocts, 10u);
  // The object set is empty, which is why the qualifier above has no decoded value and is kept as
  // its 10 octets. Adding an object for this OID would change the expectations above.
  EXPECT_EQ(SigPolicyQualifierObjectSet::instance()->count(), 0u);
}
