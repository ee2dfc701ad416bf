// Extensions resolved through ExtensionObjectSet: openssl-made certificates and CRLs that carry
// every extension the set knows decode each extension to its typed value and re-encode byte for
// byte (directly, through a deep copy and through XER); unknown extensions stay bytes; a known
// extension whose value is malformed fails the whole certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "asn1data/CertificateExtensions.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/typed_value.h"
#include "tests/support/build_shared.h"

using namespace asn1test;
using namespace asn1data;

namespace {


// OIDs of the extensions of a list, each checked: known OIDs decoded, unknown ones bytes only.
std::set<std::string> typedExtensions(const ASN1T_Extensions& list, std::set<std::string>* unknown) {
  // The checks below are EXPECT and not ASSERT because a fatal gtest assertion can stand only in a
  // function that returns void. A failed check is recorded and the walk goes on to the next
  // extension.
  std::set<std::string> known;
  for (ASN1DListNode* n = list.head; n; n = n->next) {
    const auto* ext = static_cast<const ASN1T_Extension*>(n->data);
    std::string oid = oidText(ext->extnID);
    // The object set itself decides which of the two rules applies, so this function cannot notice
    // an OID that moved from known to unknown. Callers catch that by comparing the returned sets
    // with their own lists.
    if (ExtensionObjectSet::instance()->lookup(&ext->extnID)) {
      EXPECT_NE(ext->openType.decoded, nullptr) << oid;
      known.insert(oid);
    } else {
      EXPECT_EQ(ext->openType.decoded, nullptr) << oid;
      EXPECT_GT(ext->openType.numocts, 0u) << oid;
      unknown->insert(oid);
    }
  }
  return known;
}

const char kConfig[] = R"(
[ca]
default_ca = CA_default
[CA_default]
dir = ./ca
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = ./ca.pem
private_key = ./ca.key
default_md = sha256
default_days = 30
default_crl_days = 7
policy = policy_any
unique_subject = no
x509_extensions = every
[policy_any]
commonName = optional
[req]
distinguished_name = dn
[dn]
[every]
basicConstraints = critical,CA:TRUE,pathlen:2
keyUsage = critical,digitalSignature,keyCertSign,cRLSign,decipherOnly
extendedKeyUsage = serverAuth,clientAuth,1.2.3.4.5
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
subjectAltName = email:a@b.example,DNS:x.example,URI:http://x/,IP:10.0.0.1,IP:::1,RID:1.2.3,dirName:dir_sect,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@x
issuerAltName = DNS:issuer.example
certificatePolicies = ia5org,1.2.3.9,@pol
policyMappings = 1.2.3.4:1.2.3.5,1.2.3.6:1.2.3.7
nameConstraints = critical,permitted;DNS:.example,permitted;email:.example,excluded;IP:10.0.0.0/255.0.0.0,excluded;dirName:dir_sect
policyConstraints = requireExplicitPolicy:1,inhibitPolicyMapping:2
crlDistributionPoints = URI:http://x/ca.crl,dp
freshestCRL = URI:http://x/delta.crl
authorityInfoAccess = OCSP;URI:http://o/,caIssuers;URI:http://c/
subjectInfoAccess = caRepository;URI:http://r/
2.5.29.9 = DER:300F300D060355040331060C044E616D65
2.5.29.16 = DER:3022800F32303235303130313030303030305A810F32303236303130313030303030305A
1.2.3.4 = DER:0500
[dir_sect]
C = RU
O = Directory Org
CN = Directory Name
[pol]
policyIdentifier = 1.2.3.4
CPS.1 = http://cps.example/
userNotice.1 = @notice
[notice]
explicitText = "Notice text"
organization = "Org"
noticeNumbers = 1,2
[dp]
fullname = URI:http://x/dp.crl
reasons = keyCompromise,CACompromise
CRLissuer = dirName:dir_sect
[crlall]
authorityKeyIdentifier = keyid
issuerAltName = DNS:crl.example
issuingDistributionPoint = critical,@idp
freshestCRL = URI:http://x/delta.crl
[idp]
fullname = URI:http://x/ca.crl
onlysomereasons = keyCompromise,superseded
onlyuser = TRUE
indirectCRL = TRUE
[crldelta]
authorityKeyIdentifier = keyid
2.5.29.27 = critical,DER:020103
)";

const std::set<std::string> kCertificateExtensions = {
    "2.5.29.19", "2.5.29.15", "2.5.29.37", "2.5.29.14", "2.5.29.35", "2.5.29.17", "2.5.29.18",
    "2.5.29.32", "2.5.29.33", "2.5.29.30", "2.5.29.36", "2.5.29.31", "2.5.29.46",
    "1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.1.11", "2.5.29.9", "2.5.29.16"};

// The folder and the success flag are static, so the tests of the suite share one set of files and
// must only read them. SetUpTestSuite fills both before the first test, and SetUp turns a failed
// preparation into a failure of each test.
class ExtensionFixtures : public ::testing::Test {
 protected:
  // The CA, its certificates and CRLs are made once per build; each test program reads a copy.
  static void SetUpTestSuite() {
    // The folder must exist before the next call, whose callback copies the finished files into
    // it. ok_ starts false and is set only in that callback, so it also stays false if the
    // callback does not run.
    dir_ = new TempDir;
    testsupport::SharedBuildFolder("asn1data-extension-ca", Make,
                                   [](const fs::path& made) { ok_ = testsupport::CopyFolder(made, dir_->path()); });
  }
  // Works as a chain in which each step needs the files of the one before: CA state, root, four
  // requests with their certificates, revocations, CRLs. The result is true only if every command
  // succeeded, and the first failure stops the rest.
  static bool Make(const fs::path& d) {
    fs::create_directories(d / "ca/newcerts");
    // Constructing the stream is enough to create the empty file; openssl ca needs its database to
    // exist even when nothing has been issued yet.
    std::ofstream(d / "ca/index.txt");
    std::ofstream(d / "ca/serial") << "1000\n";
    std::ofstream(d / "ca/crlnumber") << "05\n";
    std::ofstream(d / "ca.cnf") << kConfig;
    bool ok = run(d, "openssl req -new -x509 -newkey rsa:2048 -nodes -keyout ca.key -config ca.cnf -extensions every "
                     "-subj '/C=RU/O=Test CA/CN=Every Extension' -days 30 -out ca.pem") &&
              run(d, "openssl x509 -in ca.pem -outform DER -out ca.der");
    // Four certificates, u0 to u3, one for each form of revocation below. Testing ok in the loop
    // condition keeps a failed command from being followed by others that need its output.
    for (int i = 0; ok && i < 4; ++i) {
      const std::string n = std::string("u").append(std::to_string(i));
      // The ca command names no extension section, so the certificate takes [every] from
      // x509_extensions in the configuration.
      ok = run(d, "openssl req -new -newkey rsa:1024 -nodes -keyout " + n + ".key -config ca.cnf -subj /CN=" + n +
                      " -out " + n + ".csr") &&
           run(d, "openssl ca -batch -config ca.cnf -in " + n + ".csr -out " + n + ".pem");
    }
    // The revocations come before -gencrl because a CRL lists what the database marks as revoked
    // at that moment. Each form leaves other entry extensions: u0 and u3 get a reason code, u1
    // also a hold instruction, u2 also an invalidity date. Both CRLs are made from the same
    // database, so they carry the same entries and differ in their CRL extensions.
    return ok && run(d, "openssl ca -config ca.cnf -revoke u0.pem -crl_reason superseded") &&
          run(d, "openssl ca -config ca.cnf -revoke u1.pem -crl_hold holdInstructionCallIssuer") &&
          run(d, "openssl ca -config ca.cnf -revoke u2.pem -crl_compromise 20250101000000Z") &&
          run(d, "openssl ca -config ca.cnf -revoke u3.pem -crl_reason cessationOfOperation") &&
          run(d, "openssl ca -config ca.cnf -gencrl -crlexts crlall -out full.crl && "
                 "openssl crl -in full.crl -outform DER -out full.der") &&
          run(d, "openssl ca -config ca.cnf -gencrl -crlexts crldelta -out delta.crl && "
                 "openssl crl -in delta.crl -outform DER -out delta.der") &&
          run(d, "openssl x509 -in u0.pem -outform DER -out u0.der");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to decode files
  // that were never made.
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the fixtures"; }
  // A missing file reads as empty bytes, so a wrong name shows up as a decoding failure and not as
  // a file error.
  static Bytes der(const std::string& name) { return readFile(*dir_ / name); }

  static TempDir* dir_;
  static bool ok_;
};
TempDir* ExtensionFixtures::dir_ = nullptr;
bool ExtensionFixtures::ok_ = false;

}  // namespace

TEST_F(ExtensionFixtures, CertificateCarryingEveryExtensionDecodesThemTyped) {
  Bytes cert = der("ca.der");
  expectRoundTrip("Certificate", cert);
  TypedValue v("Certificate");
  ASSERT_EQ(v.decode(cert), 0);
  std::set<std::string> unknown;
  // The walk checks each extension and sorts it into one of two sets; comparing both sets in full
  // also catches an extension that is absent or one that appears unexpectedly.
  std::set<std::string> known = typedExtensions(v.as<ASN1T_Certificate>().tbsCertificate.extensions, &unknown);
  EXPECT_EQ(known, kCertificateExtensions);
  EXPECT_EQ(unknown, std::set<std::string>{"1.2.3.4"});
  // a look at some typed values
  for (ASN1DListNode* n = v.as<ASN1T_Certificate>().tbsCertificate.extensions.head; n; n = n->next) {
    const auto* ext = static_cast<const ASN1T_Extension*>(n->data);
    const std::string oid = oidText(ext->extnID);
    if (oid == "2.5.29.19") {
      // decoded carries no type of its own, so the OID has to select the cast. Each branch must
      // name the type that the object set decodes for that OID.
      const auto* bc = static_cast<const ASN1T_BasicConstraintsSyntax*>(ext->openType.decoded);
      EXPECT_TRUE(bc->cA);
      EXPECT_EQ(bc->pathLenConstraint, 2u);
    } else if (oid == "2.5.29.17") {
      // Eight names from the subjectAltName line: email, DNS, URI, two IP addresses, RID, dirName
      // and otherName.
      EXPECT_EQ(static_cast<const ASN1T_GeneralNames*>(ext->openType.decoded)->count, 8u);
    } else if (oid == "2.5.29.18") {
      const auto* names = static_cast<const ASN1T_GeneralNames*>(ext->openType.decoded);
      const auto* first = static_cast<const ASN1T_GeneralName*>(names->head->data);
      // The alternative is asserted before the union is read, as another member of u would be
      // meaningless for it.
      ASSERT_EQ(first->t, ASN1T_GeneralName::T_dNSName);
      EXPECT_STREQ(first->u.dNSName, "issuer.example");
    } else if (oid == "2.5.29.37") {
      EXPECT_EQ(static_cast<const ASN1T__extKeyUsage_ExtnType*>(ext->openType.decoded)->n, 3u);
    } else if (oid == "2.5.29.32") {
      const auto* policies = static_cast<const ASN1T_CertificatePoliciesSyntax*>(ext->openType.decoded);
      ASSERT_EQ(policies->count, 2u);
      const auto* pol = static_cast<const ASN1T_PolicyInformation*>(policies->tail->data);
      ASSERT_TRUE(pol->m & ASN1T_PolicyInformation::policyQualifiersPresent);
      EXPECT_EQ(pol->policyQualifiers.count, 2u);   // CPS and user notice, kept as bytes
    } else if (oid == "2.5.29.30") {
      const auto* nc = static_cast<const ASN1T_NameConstraintsSyntax*>(ext->openType.decoded);
      EXPECT_EQ(nc->permittedSubtrees.count, 2u);
      EXPECT_EQ(nc->excludedSubtrees.count, 2u);
    }
  }
}

TEST_F(ExtensionFixtures, CrlsCarryingScopeDeltaAndEntryExtensionsDecodeThemTyped) {
  for (const char* name : {"full.der", "delta.der"}) {
    SCOPED_TRACE(name);
    Bytes crl = der(name);
    expectRoundTrip("CertificateList", crl);
    TypedValue v("CertificateList");
    ASSERT_EQ(v.decode(crl), 0);
    const ASN1T_TBSCertList& tbs = v.as<ASN1T_CertificateList>().tbsCertList;
    std::set<std::string> unknown;
    // unknown is shared by the CRL's own extensions and those of its entries. It is checked once
    // here and again after the loop, so the first check tells which level a stray OID came from.
    std::set<std::string> known = typedExtensions(tbs.crlExtensions, &unknown);
    EXPECT_TRUE(unknown.empty());
    std::set<std::string> entries;
    for (ASN1DListNode* n = tbs.revokedCertificates.head; n; n = n->next) {
      auto* e = static_cast<ASN1T_TBSCertList_revokedCertificates_element*>(n->data);
      // The extensions of an entry are optional; the presence bit in m says whether
      // crlEntryExtensions was filled.
      if (e->m & ASN1T_TBSCertList_revokedCertificates_element::crlEntryExtensionsPresent) {
        std::set<std::string> one = typedExtensions(e->crlEntryExtensions, &unknown);
        // The sets are merged over the entries because no single one carries all three OIDs: the
        // entry for u0, for example, has only the reason code 2.5.29.21.
        entries.insert(one.begin(), one.end());
      }
    }
    EXPECT_TRUE(unknown.empty());
    EXPECT_EQ(entries, (std::set<std::string>{"2.5.29.21", "2.5.29.23", "2.5.29.24"}));
    if (std::string(name) == "full.der") {
      EXPECT_EQ(known, (std::set<std::string>{"2.5.29.35", "2.5.29.18", "2.5.29.28", "2.5.29.46", "2.5.29.20"}));
    } else {
      EXPECT_EQ(known, (std::set<std::string>{"2.5.29.35", "2.5.29.27", "2.5.29.20"}));
    }
  }
}

TEST_F(ExtensionFixtures, TrustStoreExtensionsAllDecodeTyped) {
  int checked = 0;
  for (const char* dir : {"/etc/ssl/certs"}) {
    // With an error code the iterator does not throw when the folder is missing; ec is set and the
    // loop ends before its first pass.
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
      if (it->path().extension() != ".pem") continue;
      Bytes cert = pemToDer(readFile(it->path()));
      if (cert.empty()) continue;
      TypedValue v("Certificate");
      ASSERT_EQ(v.decode(cert), 0) << it->path();
      std::set<std::string> unknown;
      // The returned set is dropped on purpose: the expectations inside the call are the test.
      // Unknown extensions are allowed here, since the content of the system's store is not fixed.
      typedExtensions(v.as<ASN1T_Certificate>().tbsCertificate.extensions, &unknown);
      ++checked;
    }
  }
  // Without this, a machine with no certificates would report a pass although nothing had been
  // decoded.
  if (checked == 0) GTEST_SKIP() << "no system trust store";
}

TEST(ExtensionObjectSet, LookupAndOpenTypeRules) {
  EXPECT_EQ(ExtensionObjectSet::instance(), ExtensionObjectSet::instance());
  // The exact count makes any extension added to or removed from the set fail here until the
  // number is updated.
  EXPECT_EQ(ExtensionObjectSet::instance()->count(), 35u);
  ASN1ObjIdValue oid{};
  oid.numids = 4;
  oid.subid[0] = 2, oid.subid[1] = 5, oid.subid[2] = 29, oid.subid[3] = 15;
  ASSERT_NE(ExtensionObjectSet::instance()->lookup(&oid), nullptr);
  // Writes the fifth arc at subid[4] and raises numids from 4 to 5. The lookup must then compare
  // the whole OID and not stop at a known prefix.
  oid.subid[oid.numids++] = 1;   // 2.5.29.15.1 is another OID
  EXPECT_EQ(ExtensionObjectSet::instance()->lookup(&oid), nullptr);
  EXPECT_EQ(PolicyQualifierObjectSet::instance()->count(), 0u);

  // Extension: 2.5.29.30 decodes into NameConstraintsSyntax
  TypedValue nc("Extension");
  // The OCTET STRING of 16 bytes holds a SEQUENCE whose [0] part, the permitted subtrees, has one
  // entry: tag 82 with the eight characters of ".example".
  ASSERT_EQ(nc.decode(Hex("30 17 06 03 55 1D 1E 04 10 30 0E A0 0C 30 0A 82 08 2E 65 78 61 6D 70 6C 65")), 0);
  const auto* value = static_cast<const ASN1T_NameConstraintsSyntax*>(nc.as<ASN1T_Extension>().openType.decoded);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->permittedSubtrees.count, 1u);
  // a known OID with an empty value is not decoded; its bytes stay
  TypedValue empty("Extension");
  ASSERT_EQ(empty.decode(Hex("30 07 06 03 55 1D 0F 04 00")), 0);
  EXPECT_EQ(empty.as<ASN1T_Extension>().openType.decoded, nullptr);
  EXPECT_EQ(empty.encode(), Hex("30 07 06 03 55 1D 0F 04 00"));
  // a known OID whose value does not decode fails the extension with the value's status
  TypedValue bad("Extension");
  // The OCTET STRING has five bytes, but the BIT STRING 03 02 00 FF ends after four. The 00 left
  // over makes the value's length wrong.
  EXPECT_EQ(bad.decode(Hex("30 0C 06 03 55 1D 0F 04 05 03 02 00 FF 00")), ASN_E_INV_LEN);
  TypedValue wide("Extension");
  // Here the BIT STRING fills the five bytes exactly, so the length is right, but its 16 bits are
  // more than the key usage value has room for.
  EXPECT_EQ(wide.decode(Hex("30 0C 06 03 55 1D 0F 04 05 03 03 00 FF FF")), ASN_E_STR_OVERFLOW);
  // an issuer alternative name decodes like a subject alternative name
  TypedValue ian("Extension");
  ASSERT_EQ(ian.decode(Hex("30 0C 06 03 55 1D 12 04 05 30 03 86 01 78")), 0);
  EXPECT_EQ(static_cast<const ASN1T_GeneralNames*>(ian.as<ASN1T_Extension>().openType.decoded)->count, 1u);
}
