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
#include "pki/TimeStampResponseImpl.h"
#include "pki/TimeStampVerify.h"
#include "tests/pki/tsp_fixture.h"
#include "tests/support/tsa_test_server.h"

using namespace Tessaviro;
using namespace Tessaviro::ASN1;
using tsptest::Code;
using tsptest::Hex;

namespace {

// The value decoded from DER and its DER, through the codecs of its ASN.1 type.
template <typename V>
V Dec(const CBlob& der) {
  V v;
  DecodeValue<typename TypedAttributeTraits<V>::Record>(der, v);
  return v;
}
template <typename V>
CBlob Enc(const V& v) {
  return EncodeValue<typename TypedAttributeTraits<V>::Record>(v);
}

// Signed attributes as the message layer hands them over: each with its single value.
class Attributes {
 public:
  void Add(const char* oid, const CBlob& value) {
    oids_.emplace_back(oid);
    values_.push_back(value);
  }
  const CRYPT_ATTRIBUTES* Get() {
    blobs_.clear();
    attrs_.clear();
    for (auto& v : values_) blobs_.push_back(CRYPT_ATTR_BLOB{v.cbData(), v.pbData()});
    for (size_t i = 0; i < oids_.size(); ++i) attrs_.push_back(CRYPT_ATTRIBUTE{oids_[i].data(), 1, &blobs_[i]});
    all_ = CRYPT_ATTRIBUTES{static_cast<DWORD>(attrs_.size()), attrs_.data()};
    return &all_;
  }

 private:
  std::vector<std::string> oids_;
  std::vector<CBlob> values_;
  std::vector<CRYPT_ATTR_BLOB> blobs_;
  std::vector<CRYPT_ATTRIBUTE> attrs_;
  CRYPT_ATTRIBUTES all_{};
};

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
  v1 = Dec<decltype(v1)>(token);
  ASSERT_EQ(v1.certs.size(), 2u);
  EXPECT_EQ(v1.certs.front().certHash.cbData(), 20u);
  EXPECT_EQ(Enc(v1), token);

  ASSERT_GT(cades.cbData(), 0u);
  CSigningCertificateV2 v2;
  v2 = Dec<decltype(v2)>(cades);
  ASSERT_EQ(v2.certs.size(), 1u);
  EXPECT_EQ(v2.certs.front().hashAlgorithm, CAlgorithmIdentifier(szOID_SHA256));
  EXPECT_EQ(v2.certs.front().certHash.cbData(), 32u);
  EXPECT_TRUE(v2.certs.front().issuerSerial);
  EXPECT_EQ(Enc(v2), cades);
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
  v = Dec<decltype(v)>(der);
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
  EXPECT_EQ(Enc(v), der);

  // The verifier's reading of the same value gives the first identifier in the otherHash form.
  Attributes attrs;
  attrs.Add(szOID_SIGNING_CERTIFICATE, der);
  auto ref = PKI::ReadSigningCertificateRef(attrs.Get());
  ASSERT_TRUE(ref);
  ASSERT_TRUE(ref->otherCertHash.OtherHash());
  EXPECT_EQ(*ref->otherCertHash.OtherHash(),
            COtherHashAlgAndValue(first.certHash, CAlgorithmIdentifier(szOID_SHA1)));
  EXPECT_EQ(ref->issuerSerial, first.issuerSerial);

  // An empty policies list is not written; qualifiers of a received policy are dropped.
  v.policies.emplace();
  CBlob noPolicies = Enc(v);
  CSigningCertificate back;
  back = Dec<decltype(back)>(noPolicies);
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
  v = Dec<decltype(v)>(der);
  ASSERT_TRUE(v.policies);
  EXPECT_EQ(*v.policies, (std::list<std::string>{"1.2.3.4.5", "1.2.3"}));
  CSigningCertificate back;
  back = Dec<decltype(back)>(Enc(v));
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
  v = Dec<decltype(v)>(der);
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
  back = Dec<decltype(back)>(Enc(v));
  ASSERT_EQ(back.certs.size(), 3u);
  it = back.certs.begin();
  ++it;
  EXPECT_EQ(it->hashAlgorithm, CAlgorithmIdentifier(szOID_SHA256));  // the default is never written
  ++it;
  EXPECT_EQ(it->hashAlgorithm, CAlgorithmIdentifier(szOID_SHA1));
  EXPECT_EQ(back.certs.front().issuerSerial, v.certs.front().issuerSerial);
  // Re-encoding the canonical form is stable.
  EXPECT_EQ(Enc(back), Enc(v));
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
  v = Dec<decltype(v)>(der);
  ASSERT_EQ(v.certs.size(), 2u);
  EXPECT_EQ(v.certs.front().otherCertHash.Index(), COtherHash::kSha1Hash);
  EXPECT_EQ(v.certs.back().otherCertHash.Index(), COtherHash::kOtherHash);
  EXPECT_EQ(Enc(v), der);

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
    EXPECT_EQ(Code([&] { DecodeValue<asn1data::ASN1T_SigningCertificate>(Hex(hex), v); }), CRYPT_E_ASN1_INTERNAL) << hex;
    EXPECT_EQ(v.certs.size(), 1u) << hex;  // a failed read leaves the value as it was
  }
  // An empty list decodes as a value; the verifier's reader refuses it.
  CSigningCertificate empty;
  empty = Dec<decltype(empty)>(Hex("30023000"));
  EXPECT_TRUE(empty.certs.empty());
  Attributes attrs;
  attrs.Add(szOID_SIGNING_CERTIFICATE, Hex("30023000"));
  EXPECT_EQ(Code([&] { PKI::ReadSigningCertificateRef(attrs.Get()); }), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));

  CSigningCertificate badPolicy;
  badPolicy.policies = std::list<std::string>{"not an oid"};
  EXPECT_EQ(Code([&] { Enc(badPolicy); }), E_INVALIDARG);
  COtherSigningCertificate noHash;
  noHash.certs.emplace_back();
  EXPECT_EQ(Code([&] { Enc(noHash); }), E_INVALIDARG);
  CSigningCertificate noSerial;
  noSerial.certs.emplace_back();
  noSerial.certs.back().issuerSerial.emplace();
  EXPECT_EQ(Code([&] { Enc(noSerial); }), E_INVALIDARG);
}

TEST(TspSigningCertificate, TypedAttributes) {
  CTypedAttribute<CContentType> contentType(Hex("060b2a864886f70d0109100104"));
  EXPECT_EQ(contentType.GetType(), "1.2.840.113549.1.9.3");
  EXPECT_EQ(contentType.Typed().oid, "1.2.840.113549.1.9.16.1.4");
  EXPECT_EQ(contentType.GetValue(), Hex("060b2a864886f70d0109100104"));

  // The stored value is the canonical form: the SHA-256 of an ESSCertIDv2 is dropped.
  CTypedAttribute<CSigningCertificateV2> v2(Hex("3013" "3011" "300f" "300b0609608648016503040201" "0400"));
  EXPECT_EQ(v2.GetType(), "1.2.840.113549.1.9.16.2.47");
  EXPECT_EQ(v2.Typed().certs.size(), 1u);
  EXPECT_EQ(v2.GetValue(), Hex("3006" "3004" "3002" "0400"));
  EXPECT_EQ(Code([&] { v2.SetValue(Hex("0400")); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(v2.GetValue(), Hex("3006" "3004" "3002" "0400"));  // a refused value changes nothing
  EXPECT_EQ(v2.Typed().certs.size(), 1u);

  EXPECT_EQ(CTypedAttribute<CSigningCertificate>(Hex("30023000")).GetType(), "1.2.840.113549.1.9.16.2.12");
  EXPECT_EQ(CTypedAttribute<COtherSigningCertificate>(Hex("30023000")).GetType(), "1.2.840.113549.1.9.16.2.19");
  EXPECT_EQ(Code([] { CTypedAttribute<CContentType>(Hex("0500")); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(Code([] { CTypedAttribute<CSigningCertificate>(Hex("0400")); }), CRYPT_E_ASN1_INTERNAL);
}

TEST(TspSigningCertificate, VerifierReadersAndSelection) {
  // v2 without hashAlgorithm (SHA-256), with an issuerSerial (directoryName C=RU, serial 01)
  CBlob v2 = Hex("303e303c303a04201111111111111111111111111111111111111111111111111111111111111111"
                 "30163011a40f300d310b3009060355040613025255020101");
  CBlob v1 = Hex("301a3018301604142222222222222222222222222222222222222222");
  CBlob otherSha1 = Hex("301a3018301604143333333333333333333333333333333333333333");
  {
    Attributes attrs;
    attrs.Add(szOID_SIGNING_CERTIFICATE_V2, v2);
    auto ref = PKI::ReadSigningCertificateV2Ref(attrs.Get());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->otherCertHash.OtherHash()->hashAlgorithm, CAlgorithmIdentifier(szOID_SHA256));
    ASSERT_TRUE(ref->issuerSerial);
    CIssuerSerial other = *ref->issuerSerial;
    other.serialNumber = Hex("0001");
    EXPECT_EQ(other, *ref->issuerSerial);  // serials compare as integers
    other.serialNumber = Hex("02");
    EXPECT_NE(other, *ref->issuerSerial);
    EXPECT_FALSE(PKI::ReadSigningCertificateRef(attrs.Get()));
  }
  {
    // otherSigningCertificate in the sha1Hash form stays in that form
    Attributes attrs;
    attrs.Add(szOID_OTHER_SIGNING_CERTIFICATE, otherSha1);
    auto ref = PKI::ReadOtherSigningCertificateRef(attrs.Get());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->otherCertHash.Index(), COtherHash::kSha1Hash);
  }
  // which identifier the authority's certificate is searched by
  const HRESULT kBadFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
  struct Case {
    bool v1, other, v2;
    HRESULT hr;
    char picked;  // '1' or '2'
  } cases[] = {
      {false, false, false, CRYPT_E_NOT_FOUND, 0}, {true, false, false, S_OK, '1'}, {false, false, true, S_OK, '2'},
      {true, false, true, S_OK, '2'},              {false, true, true, S_OK, '2'},  {false, true, false, kBadFormat, 0},
      {true, true, false, kBadFormat, 0},          {true, true, true, kBadFormat, 0},
  };
  for (const auto& c : cases) {
    Attributes attrs;
    if (c.v1) attrs.Add(szOID_SIGNING_CERTIFICATE, v1);
    if (c.other) attrs.Add(szOID_OTHER_SIGNING_CERTIFICATE, otherSha1);
    if (c.v2) attrs.Add(szOID_SIGNING_CERTIFICATE_V2, v2);
    COtherCertID picked;
    EXPECT_EQ(Code([&] { picked = PKI::SelectSigningCertificateRef(attrs.Get()); }), c.hr)
        << c.v1 << c.other << c.v2;
    if (c.hr != S_OK) continue;
    EXPECT_EQ(picked.otherCertHash.OtherHash()->hashAlgorithm.GetAlgorithm(), c.picked == '1' ? szOID_SHA1 : szOID_SHA256);
  }
  // an attribute twice is malformed; so is a value that is not a signing-certificate value
  Attributes twice;
  twice.Add(szOID_SIGNING_CERTIFICATE, v1);
  twice.Add(szOID_SIGNING_CERTIFICATE, v1);
  EXPECT_EQ(Code([&] { PKI::ReadSigningCertificateRef(twice.Get()); }), kBadFormat);
  Attributes garbage;
  garbage.Add(szOID_SIGNING_CERTIFICATE_V2, Hex("0400"));
  EXPECT_EQ(Code([&] { PKI::ReadSigningCertificateV2Ref(garbage.Get()); }), CRYPT_E_ASN1_INTERNAL);
}

TEST(TspSigningCertificate, CertificateValuesKeptAsReceived) {
  // each certificate kept as encoded (here not even DER: a long-form length)
  std::vector<CBlob> certs{Hex("01")};
  DecodeCertificateValues(Hex("300f" "3081020500" "3003020101" "3003020102"), certs);
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0], Hex("3081020500"));
  EXPECT_EQ(certs[2], Hex("3003020102"));
  std::vector<CBlob> kept{Hex("01")};
  EXPECT_EQ(Code([&] { DecodeCertificateValues(Hex("3003040100"), kept); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(kept.size(), 1u);
}

namespace {

CBlob Tlv(BYTE tag, const CBlob& content) {
  CBlob out;
  BYTE head[4] = {tag};
  DWORD n = content.cbData(), h = 2;
  if (n < 0x80) {
    head[1] = static_cast<BYTE>(n);
  } else if (n < 0x100) {
    head[1] = 0x81, head[2] = static_cast<BYTE>(n), h = 3;
  } else {
    head[1] = 0x82, head[2] = static_cast<BYTE>(n >> 8), head[3] = static_cast<BYTE>(n), h = 4;
  }
  out.assign(head, h);
  out.append(content);
  return out;
}

CBlob Cat(std::initializer_list<CBlob> parts) {
  CBlob out;
  for (const auto& p : parts) out.append(p);
  return out;
}

std::string ToString(const CBlob& b) { return std::string(reinterpret_cast<const char*>(b.pbData()), b.cbData()); }

}  // namespace

// A certificate whose issuer Name is valid BER but not DER (a two-valued RDN out of order) is
// still the one an identifier names when that identifier carries the issuer as received: both
// sides are compared as this library writes the Name.
TEST(TspSigningCertificate, IssuerThatIsNotDerStillMatches) {
  std::string dir = testing::TempDir() + "sigcert_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir.data()));
  ASSERT_EQ(testsupport::RunProgram(
                {"sh", "-c",
                 "cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-keyout k.pem -subj '/CN=bbbb+C=RU' -multivalue-rdn -set_serial 0x0100 -days 2 "
                     "-outform DER -out c.der >/dev/null 2>&1"}),
            0);
  std::string cert = ReadAll(dir + "/c.der");
  std::filesystem::remove_all(dir);

  // openssl writes the RDN sorted (C first); swap the two values in the issuer only
  std::string c = ToString(Hex("3009060355040613025255"));
  std::string cn = ToString(Hex("300b06035504030c0462626262"));
  size_t at = cert.find(c + cn);
  ASSERT_NE(at, std::string::npos);
  cert.replace(at, c.size() + cn.size(), cn + c);
  CBlob certificate(reinterpret_cast<const BYTE*>(cert.data()), static_cast<DWORD>(cert.size()));
  CBlob rawIssuer = Tlv(0x30, Tlv(0x31, Cat({Hex("300b06035504030c0462626262"), Hex("3009060355040613025255")})));
  ASSERT_NE(NameDerAsWritten(rawIssuer), rawIssuer);

  // signingCertificateV2 { ESSCertIDv2 { hash, IssuerSerial { { [4] issuer as received }, 0100 } } }
  CBlob hash = PKI::HashCertificateWithOid(certificate, szOID_SHA256);
  CBlob issuerSerial = Tlv(0x30, Cat({Tlv(0x30, Tlv(0xA4, rawIssuer)), Hex("02020100")}));
  CBlob value = Tlv(0x30, Tlv(0x30, Tlv(0x30, Cat({Tlv(0x04, hash), issuerSerial}))));
  Attributes attrs;
  attrs.Add(szOID_SIGNING_CERTIFICATE_V2, value);
  auto ref = PKI::ReadSigningCertificateV2Ref(attrs.Get());
  ASSERT_TRUE(ref);
  EXPECT_TRUE(PKI::MatchesCertId(*ref, certificate));
  EXPECT_TRUE(PKI::CheckSigningCertificateRefs(attrs.Get(), certificate));

  // another serial, or another hash, is another certificate
  COtherCertID wrongSerial = *ref;
  wrongSerial.issuerSerial->serialNumber = Hex("0101");
  EXPECT_FALSE(PKI::MatchesCertId(wrongSerial, certificate));
  COtherCertID wrongHash(Hex("00"), CAlgorithmIdentifier(szOID_SHA256));
  EXPECT_FALSE(PKI::MatchesCertId(wrongHash, certificate));
  // the sha1Hash form is the SHA-1 of the whole certificate
  COtherCertID sha1;
  sha1.otherCertHash.SetSha1Hash(PKI::HashCertificateWithOid(certificate, szOID_SHA1));
  EXPECT_TRUE(PKI::MatchesCertId(sha1, certificate));
}
