// Signing-certificate attribute values: read from encodings made by openssl, written back byte for
// byte, the SHA-256 default of the second version, policies and malformed values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pki/Asn1Wrap.h"
#include "pki/SigningCertificate.h"
#include "tests/pki/tsp_fixture.h"
#include "tests/support/tsa_test_server.h"

using namespace Tessaviro;
using namespace Tessaviro::ASN1;
using tsptest::Code;

namespace {

CBlob Hex(const char* text) {
  CBlob b;
  b.fromHex(text);
  return b;
}

// The DER that `openssl asn1parse -genconf` makes of a configuration.
CBlob Generate(const std::string& config) {
  std::string dir = testing::TempDir() + "sigcert_XXXXXX";
  if (!mkdtemp(dir.data())) return CBlob();
  std::ofstream(dir + "/v.cnf") << config;
  int rc = testsupport::RunProgram({"sh", "-c", "cd '" + dir +
                                                    "' && openssl asn1parse -genconf v.cnf -out v.der -noout "
                                                    ">/dev/null 2>&1"});
  std::ifstream in(dir + "/v.der", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  if (rc != 0) return CBlob();
  return CBlob(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
}

// A signing-certificate value opening with its identifier list.
constexpr const char* kValueHead = "asn1=SEQUENCE:sc\n[sc]\ncerts=SEQUENCE:certs\n";

// An issuer (a dNSName and a directoryName) and a serial with a sign byte.
constexpr const char* kIssuerSerial = R"(
[is1]
names=SEQUENCE:gn
serial=INTEGER:0x00FF01
[gn]
dns=IMPLICIT:2C,IA5STRING:tsa.example
dir=EXPLICIT:4C,SEQUENCE:name
[name]
rdn=SET:rdn1
[rdn1]
atv=SEQUENCE:cn
[cn]
type=OID:commonName
value=UTF8:Test TSA
)";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of the signed attribute `name` (as openssl asn1parse names it) in a DER signed message.
CBlob AttributeValue(const std::string& dir, const std::string& file, const std::string& name) {
  std::string script = "openssl asn1parse -inform DER -in '" + file + "' | awk -v name='" + name +
                       "' 'found==1 && /cons: SET/ {found=2; next} "
                       "found==2 {split($1,a,\":\"); hl=$2; sub(/hl=/,\"\",hl); l=$3; sub(/l=/,\"\",l); "
                       "if (l==\"\") l=$4; print a[1], hl, l; exit} "
                       "index($0, \":\" name) {found=1}' > '" + dir + "/pos'";
  if (testsupport::RunProgram({"sh", "-c", script}) != 0) return CBlob();
  std::ifstream pos(dir + "/pos");
  size_t offset = 0, header = 0, length = 0;
  if (!(pos >> offset >> header >> length)) return CBlob();
  std::string bytes = ReadAll(file);
  if (offset + header + length > bytes.size()) return CBlob();
  return CBlob(reinterpret_cast<const BYTE*>(bytes.data() + offset), static_cast<DWORD>(header + length));
}

}  // namespace

// What openssl writes: signingCertificate in a time-stamp token of `ts -reply`, signingCertificateV2
// in a CAdES signature of `cms -sign -cades`; both read and written back byte for byte.
TEST(TspSigningCertificate, OpensslAttributesRoundTrip) {
  const auto& a = testsupport::TsaAuthorities::Get();
  ASSERT_TRUE(a.ok());
  std::string dir = testing::TempDir() + "sigcert_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir.data()));
  std::string rsa = (a / "rsa").string();
  std::ofstream(dir + "/data.txt") << "data\n";
  std::ofstream(dir + "/serial") << "01\n";
  // SHA-1 identifiers of the whole chain: a signingCertificate with two ESSCertIDs.
  std::ofstream(dir + "/ts.cnf") << "[tsa1]\nserial = " << dir << "/serial\nsigner_cert = " << rsa
                                 << "/tsa.pem\ncerts = " << rsa << "/ca.pem\nsigner_key = " << rsa
                                 << "/tsa.key\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                    "digests = sha256\ness_cert_id_chain = yes\ness_cert_id_alg = sha1\n";
  ASSERT_EQ(testsupport::RunProgram(
                {"sh", "-c",
                 "cd '" + dir + "' && openssl ts -query -data data.txt -sha256 -cert -out q.tsq && "
                     "openssl ts -reply -config ts.cnf -section tsa1 -queryfile q.tsq -out r.tsr && "
                     "openssl ts -reply -in r.tsr -token_out -out t.tst && "
                     "openssl cms -sign -binary -in data.txt -signer '" + rsa + "/tsa.pem' -inkey '" + rsa +
                     "/tsa.key' -cades -outform DER -out c.p7s >/dev/null 2>&1"}),
            0);
  CBlob token = AttributeValue(dir, dir + "/t.tst", "id-smime-aa-signingCertificate");
  CBlob cades = AttributeValue(dir, dir + "/c.p7s", "id-smime-aa-signingCertificateV2");
  std::filesystem::remove_all(dir);

  ASSERT_GT(token.cbData(), 0u);
  CSigningCertificate v1;
  v1.Decode(token);
  ASSERT_EQ(v1.certs.size(), 2u);
  EXPECT_EQ(v1.certs.front().certHash.cbData(), 20u);
  EXPECT_EQ(v1.Encode(), token);

  ASSERT_GT(cades.cbData(), 0u);
  CSigningCertificateV2 v2;
  v2.Decode(cades);
  ASSERT_EQ(v2.certs.size(), 1u);
  EXPECT_EQ(v2.certs.front().hashAlgorithm, CAlgorithmIdentifier(szOID_SHA256));
  EXPECT_EQ(v2.certs.front().certHash.cbData(), 32u);
  EXPECT_TRUE(v2.certs.front().issuerSerial);
  EXPECT_EQ(v2.Encode(), cades);
}

TEST(TspSigningCertificate, VersionOneWithPoliciesRoundTrips) {
  CBlob der = Generate(std::string(kValueHead) + R"(policies=SEQUENCE:pols
[certs]
c1=SEQUENCE:id1
c2=SEQUENCE:id2
[id1]
hash=FORMAT:HEX,OCTETSTRING:00112233445566778899AABBCCDDEEFF00112233
is=SEQUENCE:is1
[id2]
hash=FORMAT:HEX,OCTETSTRING:FFEEDDCCBBAA99887766554433221100FFEEDDCC
[pols]
p1=SEQUENCE:pi1
p2=SEQUENCE:pi2
[pi1]
id=OID:1.2.3.4.5
[pi2]
id=OID:2.5.29.32.0
)" + kIssuerSerial);
  ASSERT_GT(der.cbData(), 0u);
  CSigningCertificate v;
  v.Decode(der);
  ASSERT_EQ(v.certs.size(), 2u);
  const CESSCertID& first = v.certs.front();
  EXPECT_EQ(first.certHash, Hex("00112233445566778899AABBCCDDEEFF00112233"));
  ASSERT_TRUE(first.issuerSerial);
  ASSERT_EQ(first.issuerSerial->issuer.size(), 2u);
  EXPECT_EQ(first.issuerSerial->issuer.front().GetType(), CGeneralName::kDnsName);
  EXPECT_EQ(first.issuerSerial->issuer.back().GetType(), CGeneralName::kDirectoryName);
  EXPECT_EQ(first.issuerSerial->serialNumber, Hex("00FF01"));
  EXPECT_FALSE(v.certs.back().issuerSerial);
  ASSERT_TRUE(v.policies);
  EXPECT_EQ(*v.policies, (std::list<std::string>{"1.2.3.4.5", "2.5.29.32.0"}));
  EXPECT_EQ(v.Encode(), der);

  // The verifier's reading of the same value gives the identifiers in the otherHash form.
  auto ids = ReadSigningCertificate(der);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].hash.GetValue().algorithm.GetAlgorithm(), szOID_SHA1);
  EXPECT_EQ(ids[0].issuerSerial, first.issuerSerial);

  // An empty policies list is not written; qualifiers of a received policy are dropped.
  v.policies.emplace();
  CBlob noPolicies = v.Encode();
  CSigningCertificate back;
  back.Decode(noPolicies);
  EXPECT_FALSE(back.policies);
  EXPECT_EQ(back.certs.size(), 2u);
}

TEST(TspSigningCertificate, PolicyQualifiersAreDropped) {
  CBlob der = Generate(std::string(kValueHead) + R"(policies=SEQUENCE:pols
[certs]
c1=SEQUENCE:id1
[id1]
hash=FORMAT:HEX,OCTETSTRING:0011
[pols]
p1=SEQUENCE:pi1
p2=SEQUENCE:pi2
[pi1]
id=OID:1.2.3.4.5
q=SEQUENCE:quals
[quals]
q1=SEQUENCE:q1
[q1]
id=OID:1.3.6.1.5.5.7.2.1
v=IA5STRING:http://cps.example
[pi2]
id=OID:1.2.3
)");
  ASSERT_GT(der.cbData(), 0u);
  CSigningCertificate v;
  v.Decode(der);
  ASSERT_TRUE(v.policies);
  EXPECT_EQ(*v.policies, (std::list<std::string>{"1.2.3.4.5", "1.2.3"}));
  CSigningCertificate back;
  back.Decode(v.Encode());
  EXPECT_EQ(*back.policies, *v.policies);
}

TEST(TspSigningCertificate, VersionTwoOmitsTheDefaultAlgorithm) {
  // SHA-256 absent, SHA-256 with NULL parameters (not DER for a DEFAULT, but seen), and SHA-1.
  CBlob der = Generate(std::string(kValueHead) + R"([certs]
c1=SEQUENCE:id1
c2=SEQUENCE:id2
c3=SEQUENCE:id3
[id1]
hash=FORMAT:HEX,OCTETSTRING:AA
is=SEQUENCE:is1
[id2]
alg=SEQUENCE:sha256
hash=FORMAT:HEX,OCTETSTRING:BB
[sha256]
oid=OID:sha256
p=NULL
[id3]
alg=SEQUENCE:sha1
hash=FORMAT:HEX,OCTETSTRING:CC
[sha1]
oid=OID:sha1
)" + kIssuerSerial);
  ASSERT_GT(der.cbData(), 0u);
  CSigningCertificateV2 v;
  v.Decode(der);
  ASSERT_EQ(v.certs.size(), 3u);
  auto it = v.certs.begin();
  EXPECT_EQ(it->hashAlgorithm, CAlgorithmIdentifier(szOID_SHA256));
  EXPECT_TRUE(it->issuerSerial);
  ++it;
  EXPECT_EQ(it->hashAlgorithm.GetAlgorithm(), szOID_SHA256);
  EXPECT_EQ(it->hashAlgorithm.GetParameters(), Hex("0500"));
  ++it;
  EXPECT_EQ(it->hashAlgorithm, CAlgorithmIdentifier(szOID_SHA1));
  EXPECT_FALSE(v.policies);

  CSigningCertificateV2 back;
  back.Decode(v.Encode());
  ASSERT_EQ(back.certs.size(), 3u);
  it = back.certs.begin();
  ++it;
  EXPECT_EQ(it->hashAlgorithm, CAlgorithmIdentifier(szOID_SHA256));  // the default is never written
  ++it;
  EXPECT_EQ(it->hashAlgorithm, CAlgorithmIdentifier(szOID_SHA1));
  EXPECT_EQ(back.certs.front().issuerSerial, v.certs.front().issuerSerial);
  // Re-encoding the canonical form is stable.
  EXPECT_EQ(back.Encode(), v.Encode());
}

TEST(TspSigningCertificate, OtherSigningCertificateBothHashForms) {
  CBlob der = Generate(std::string(kValueHead) + R"([certs]
c1=SEQUENCE:id1
c2=SEQUENCE:id2
[id1]
hash=FORMAT:HEX,OCTETSTRING:0102
[id2]
pair=SEQUENCE:pair
is=SEQUENCE:is1
[pair]
alg=SEQUENCE:alg
hash=FORMAT:HEX,OCTETSTRING:0304
[alg]
oid=OID:sha256
)" + kIssuerSerial);
  ASSERT_GT(der.cbData(), 0u);
  COtherSigningCertificate v;
  v.Decode(der);
  ASSERT_EQ(v.certs.size(), 2u);
  EXPECT_EQ(v.certs.front().hash.GetKind(), COtherHash::kSha1Hash);
  EXPECT_EQ(v.certs.back().hash.GetKind(), COtherHash::kOtherHash);
  EXPECT_EQ(v.Encode(), der);

  // Serial numbers 01 and 00 01 are the same integer.
  COtherCertID a = v.certs.back(), b = v.certs.back();
  a.issuerSerial->serialNumber = Hex("01");
  b.issuerSerial->serialNumber = Hex("0001");
  EXPECT_EQ(a, b);
  b.issuerSerial.reset();
  EXPECT_FALSE(a == b);
}

TEST(TspSigningCertificate, MalformedValuesAndBadValuesToWrite) {
  const char* malformed[] = {
      "",
      "3000",                  // no identifier list
      "30023000" "00",         // trailing byte
      "3004300230" "00",       // identifier without a hash
      "300630043002" "0500",   // identifier opens with a NULL, not a hash
      "30063000" "30020500",   // a policy that is not an OID
      "30053000" "300106",     // truncated
  };
  for (const char* hex : malformed) {
    CSigningCertificate v;
    v.certs.emplace_back();
    EXPECT_EQ(Code([&] { v.Decode(Hex(hex)); }), CRYPT_E_ASN1_INTERNAL) << hex;
    EXPECT_EQ(v.certs.size(), 1u) << hex;  // a failed read leaves the value as it was
  }
  // An empty list decodes as a value; the verifier's reader refuses it.
  CSigningCertificate empty;
  empty.Decode(Hex("30023000"));
  EXPECT_TRUE(empty.certs.empty());
  EXPECT_EQ(Code([] { ReadSigningCertificate(Hex("30023000")); }), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));

  CSigningCertificate badPolicy;
  badPolicy.policies = std::list<std::string>{"not an oid"};
  EXPECT_EQ(Code([&] { badPolicy.Encode(); }), E_INVALIDARG);
  COtherSigningCertificate noHash;
  noHash.certs.emplace_back();
  EXPECT_EQ(Code([&] { noHash.Encode(); }), E_INVALIDARG);
  CSigningCertificate noSerial;
  noSerial.certs.emplace_back();
  noSerial.certs.back().issuerSerial.emplace();
  EXPECT_EQ(Code([&] { noSerial.Encode(); }), E_INVALIDARG);
}

TEST(TspSigningCertificate, TypedAttributes) {
  CTypedAttribute<CContentType> contentType(Hex("060b2a864886f70d0109100104"));
  EXPECT_STREQ(contentType.GetType(), "1.2.840.113549.1.9.3");
  EXPECT_EQ(contentType.Typed().oid, "1.2.840.113549.1.9.16.1.4");
  EXPECT_EQ(contentType.GetValue(), Hex("060b2a864886f70d0109100104"));

  // The stored value is the canonical form: the SHA-256 of an ESSCertIDv2 is dropped.
  CTypedAttribute<CSigningCertificateV2> v2(Hex("3013" "3011" "300f" "300b0609608648016503040201" "0400"));
  EXPECT_STREQ(v2.GetType(), "1.2.840.113549.1.9.16.2.47");
  EXPECT_EQ(v2.Typed().certs.size(), 1u);
  EXPECT_EQ(v2.GetValue(), Hex("3006" "3004" "3002" "0400"));

  EXPECT_STREQ(CTypedAttribute<CSigningCertificate>(Hex("30023000")).GetType(), "1.2.840.113549.1.9.16.2.12");
  EXPECT_STREQ(CTypedAttribute<COtherSigningCertificate>(Hex("30023000")).GetType(), "1.2.840.113549.1.9.16.2.19");
  EXPECT_EQ(Code([] { CTypedAttribute<CContentType>(Hex("0500")); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(Code([] { CTypedAttribute<CSigningCertificate>(Hex("0400")); }), CRYPT_E_ASN1_INTERNAL);
}
