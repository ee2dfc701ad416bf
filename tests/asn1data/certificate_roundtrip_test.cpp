// Certificates and CRLs through the generated codecs: real certificates (the system's trust
// store and openssl-made ones with RSA, EC and GOST keys, many extensions, multi-valued RDNs, BMP
// and UTF-8 names) decode and re-encode byte for byte, also from BER with indefinite lengths, by
// way of a deep copy, and through XER.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asn1/runtime/asn1xer.h"
#include "tests/asn1data/fixtures.h"

using namespace asn1test;
using namespace asn1data;

namespace {

// Collects candidate files from the first directory that yields any; the second is only a
// fallback. An empty result means that there is no trust store, and the caller then skips its
// test.
std::vector<fs::path> trustStoreFiles() {
  std::vector<fs::path> files;
  for (const char* dir : {"/usr/share/ca-certificates", "/etc/ssl/certs"}) {
    // With an error code, a directory that is missing or cannot be opened gives false or an end
    // iterator instead of an exception.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      const auto& p = it->path();
      // Files ending in .crt count in both places, those ending in .pem only under /etc/ssl/certs.
      if (p.extension() == ".crt" || (p.extension() == ".pem" && std::string(dir) == "/etc/ssl/certs")) {
        files.push_back(p);
      }
    }
    if (!files.empty()) break;
  }
  return files;
}

// BER -> XER -> BER; the XML document is returned.
std::string xerRoundTrip(const Bytes& der, const std::string& what) {
  // Declared outside the block so that only the text survives it: the first value and both of its
  // buffers are gone before the XML is read back, and nothing can be shared between the two
  // halves.
  std::string xml;
  {
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    ASN1T_Certificate v;
    ASN1C_Certificate c(in, v);
    EXPECT_EQ(c.Decode(), 0) << what;
    ASN1XEREncodeBuffer out;
    EXPECT_EQ(c.Encode(out), 0) << what;
    // The message belongs to the encode buffer, so it is copied out before that buffer is
    // destroyed.
    xml.assign(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
  }
  ASN1XERDecodeBuffer in(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
  ASN1T_Certificate v;
  ASN1C_Certificate c(in, v);
  EXPECT_EQ(c.Decode(), 0) << what << "\n" << xml;
  ASN1BEREncodeBuffer out;
  // The control object was built on the XER decode buffer; passing another buffer to Encode writes
  // the same value as BER.
  int len = c.Encode(out);
  EXPECT_GT(len, 0) << what;
  // A failed encoding returns no positive length, and the pointer range below would then be
  // invalid. EXPECT does not leave the function, so the guard is needed.
  if (len > 0) {
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der) << what << "\n" << xml;
  }
  return xml;
}

// The ASSERT macros return from this helper only, so after a bad certificate the calling loop
// still goes on to the next one. The direct BER round trip comes first, so a codec fault shows up
// before XER is involved.
void expectIdentical(const Bytes& der, const std::string& what) {
  Decoded r = roundTrip<ASN1T_Certificate, ASN1C_Certificate>(der);
  ASSERT_EQ(r.status, 0) << what;
  ASSERT_EQ(r.reencodeStatus, 0) << what;
  EXPECT_EQ(r.reencoded, der) << what;
  // The returned document is not needed here; the comparisons are made inside the call.
  xerRoundTrip(der, what);
}

}  // namespace

TEST(CertificateRoundTrip, TrustStoreCertificatesReencodeIdentically) {
  auto files = trustStoreFiles();
  if (files.empty()) GTEST_SKIP() << "no system trust store (ca-certificates is not installed)";
  TempDir dir;
  int checked = 0;
  for (const auto& f : files) {
    Bytes der = pemToDer(readFile(f));
    // Files that yield no DER are passed over, not counted as failures.
    if (der.empty()) continue;
    expectIdentical(der, f.string());
    ++checked;
  }
  // Without this the test would pass even if every file had been passed over.
  EXPECT_GT(checked, 0);
}

// Each case issues one certificate with its own key type and name form, and sends it through the
// BER and XER round trips.
TEST(CertificateRoundTrip, OpenSslCertificatesOfEveryKeyKind) {
  TempDir dir;
  OpenSslCa ca(dir);
  ASSERT_TRUE(ca.ok());
  struct Case {
    std::string name, key, subj, extra;
  };
  std::vector<Case> cases = {
      {"rsa", "-newkey rsa:2048", "/C=US/O=Example/OU=Unit+CN=Multi Valued/emailAddress=a@example.org", ""},
      {"ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "/CN=EC key/serialNumber=42/DC=example/DC=org", ""},
      {"utf8", "-newkey rsa:1024", "/CN=Сертификат Тест/O=Организация/L=Москва", "-utf8"},
      {"bmp", "-newkey rsa:1024", "/CN=Сертификат BMP/O=Ünïcödé", "-utf8 -section bmpreq"},
  };
  // GOST keys need an openssl engine that may not be installed, so these cases are added only
  // where it is available.
  if (gostAvailable(dir.path())) {
    cases.push_back({"gost", "-engine gost -newkey gost2012_256 -pkeyopt paramset:A", "/CN=GOST 2012/O=Test", ""});
    cases.push_back({"gost512", "-engine gost -newkey gost2012_512 -pkeyopt paramset:A", "/CN=GOST 2012 512", ""});
  }
  ASSERT_TRUE(fs::exists(dir / "ca.pem"));
  expectIdentical(derOf(dir, "x509", dir / "ca.pem"), "CA");
  for (const auto& c : cases) {
    fs::path pem = ca.issue(c.name, c.key, c.subj, c.extra);
    ASSERT_FALSE(pem.empty()) << c.name;
    Bytes der = derOf(dir, "x509", pem);
    ASSERT_FALSE(der.empty()) << c.name;
    expectIdentical(der, c.name);
    // xmllint is optional as well: command -v fails when it is not found, and only the outside
    // check of the XML is then left out.
    if (run(dir.path(), "command -v xmllint")) {
      fs::path xmlFile = dir / (c.name + ".xml");
      // The round trip is run again for its document. The temporary stream closes at the end of
      // the statement, so xmllint sees the whole file.
      std::ofstream(xmlFile) << xerRoundTrip(der, c.name);
      EXPECT_TRUE(run(dir.path(), "xmllint --noout '" + xmlFile.string() + "'")) << c.name;
    }
  }
}

TEST(CertificateRoundTrip, CrlsWithRevokedEntriesAndExtensions) {
  TempDir dir;
  OpenSslCa ca(dir);
  ASSERT_TRUE(ca.ok());
  // a CRL without revoked entries, then one with several reasons
  fs::path empty = ca.crl("empty.crl");
  ASSERT_FALSE(empty.empty());
  // Three certificates are issued and revoked, each with its own reason; the counts and the first
  // serial number checked below depend on this loop.
  for (int i = 0; i < 3; ++i) {
    fs::path c = ca.issue("u" + std::to_string(i), "-newkey rsa:1024", "/CN=user" + std::to_string(i));
    ASSERT_FALSE(c.empty());
    ASSERT_TRUE(ca.revoke(c, i == 0 ? "keyCompromise" : i == 1 ? "superseded" : "unspecified"));
  }
  fs::path full = ca.crl("full.crl");
  // The empty CRL leaves out the list of revoked entries that the full one carries, so both forms
  // are compared byte for byte.
  for (const auto& f : {empty, full}) {
    Bytes der = derOf(dir, "crl", f);
    ASSERT_FALSE(der.empty());
    Decoded r = roundTrip<ASN1T_CertificateList, ASN1C_CertificateList>(der);
    ASSERT_EQ(r.status, 0) << f;
    EXPECT_EQ(r.reencoded, der) << f;
  }
  // the revoked entries are there, with their extensions
  Bytes der = derOf(dir, "crl", full);
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_CertificateList crl;
  ASN1C_CertificateList control(in, crl);
  ASSERT_EQ(control.Decode(), 0);
  const ASN1T_TBSCertList& tbs = crl.tbsCertList;
  // Optional members are flagged by bits in m; a member's bit is tested before its contents are
  // relied on.
  EXPECT_TRUE(tbs.m & ASN1T_TBSCertList::revokedCertificatesPresent);
  EXPECT_TRUE(tbs.m & ASN1T_TBSCertList::crlExtensionsPresent);
  ASSERT_EQ(tbs.revokedCertificates.count, 3u);
  auto* first = static_cast<ASN1T_TBSCertList_revokedCertificates_element*>(tbs.revokedCertificates.head->data);
  EXPECT_TRUE(first->m & ASN1T_TBSCertList_revokedCertificates_element::crlEntryExtensionsPresent);
  // The first entry is the first certificate issued, revoked for keyCompromise. Serial numbers are
  // text, so the comparison is with "0x1000" and not with a number.
  EXPECT_EQ(std::string(first->userCertificate), "0x1000");
}

TEST(CertificateRoundTrip, IndefiniteLengthBerDecodesToTheSameValue) {
  TempDir dir;
  OpenSslCa ca(dir);
  ASSERT_TRUE(ca.ok());
  fs::path pem = ca.issue("ber", "-newkey rsa:1024", "/O=Org/OU=A+OU=B/CN=Nested");
  ASSERT_FALSE(pem.empty());
  for (const auto& [kind, file] : {std::pair<std::string, fs::path>{"x509", pem}}) {
    Bytes der = derOf(dir, kind, file);
    Bytes ber;
    toIndefinite(der.data(), der.size(), ber);
    // If the conversion changed nothing, the rest would merely repeat the DER test.
    ASSERT_NE(ber, der);
    Decoded r = roundTrip<ASN1T_Certificate, ASN1C_Certificate>(ber);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.reencoded, der);   // re-encoding gives DER
    // the signed part stays available as the bytes received (here BER, not its DER form)
    ASN1BERDecodeBuffer in(ber.data(), static_cast<uint32_t>(ber.size()));
    ASN1T_Certificate cert;
    ASN1C_Certificate c(in, cert);
    ASSERT_EQ(c.Decode(), 0);
    // Finds where the contents of the outer SEQUENCE start. For a header 30 82 hi lo, der[1] is
    // 0x82, so two length octets follow and the result is 2 + 2 = 4; a short length adds nothing.
    size_t tbsStart = 2 + (der[1] & 0x80 ? der[1] & 0x7F : 0);   // behind the DER header
    // Takes the signed part to have a header of four octets, 30 82 and a two-octet length. With
    // length octets 01 9C this is 4 + 412 = 416. A signed part shorter than 256 octets would have
    // a shorter header and break this calculation.
    size_t tbsLen = 4 + ((size_t{der[tbsStart + 2]} << 8) | der[tbsStart + 3]);
    Bytes tbsBer;
    // Converting the signed part alone gives the octets it has inside ber, so it can be compared
    // with what the decoder kept.
    toIndefinite(der.data() + tbsStart, tbsLen, tbsBer);
    const ASN1OpenTypeValue& kept = cert.tbsCertificate.encoded;
    // A signature covers the octets as received, so they must be kept and not produced again from
    // the decoded members.
    EXPECT_EQ(Bytes(kept.data, kept.data + kept.numocts), tbsBer);
  }
  ca.revoke(pem, "keyCompromise");
  Bytes der = derOf(dir, "crl", ca.crl("ber.crl"));
  Bytes ber;
  toIndefinite(der.data(), der.size(), ber);
  Decoded r = roundTrip<ASN1T_CertificateList, ASN1C_CertificateList>(ber);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.reencoded, der);
  // an end-of-contents missing at the end of the outermost value is an error, not a success
  Bytes cut(ber.begin(), ber.end() - 2);
  // Dropping the last two octets removes the end-of-contents of the outermost value; everything
  // inside it is still complete.
  EXPECT_LT((roundTrip<ASN1T_CertificateList, ASN1C_CertificateList>(cut).status), 0);
}

TEST(CertificateRoundTrip, DeepCopyOutlivesTheDecodedMessage) {
  TempDir dir;
  OpenSslCa ca(dir);
  ASSERT_TRUE(ca.ok());
  Bytes der = derOf(dir, "x509", ca.issue("copy", "-newkey rsa:1024", "/CN=Copy/O=Org"));
  ASSERT_FALSE(der.empty());
  // Declared before the copy and so destroyed after it, which keeps the context alive as long as
  // the record that uses its memory.
  ASN1BEREncodeBuffer out;   // the copy lives on this buffer's context
  ASN1T_Certificate copy;
  {
    // A private duplicate of the message, so that it can be overwritten while der stays intact for
    // the comparison.
    Bytes message = der;
    ASN1BERDecodeBuffer in(message.data(), static_cast<uint32_t>(message.size()));
    ASN1T_Certificate original;
    ASN1C_Certificate decoder(in, original);
    ASSERT_EQ(decoder.Decode(), 0);
    ASSERT_EQ(Copy_Certificate(out.getContext(), &original, &copy), 0);
    EXPECT_EQ(Copy_Certificate(out.getContext(), &copy, &copy), 0);   // same record: nothing
    // Any pointer in the copy that still led into the message would now read zeros and spoil the
    // encoding below.
    std::fill(message.begin(), message.end(), 0);
  }
  ASN1C_Certificate encoder(out, copy);
  int len = encoder.Encode();
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der);
  // a record that holds a reference on its context frees through it and drops it when destroyed
  ASN1ContextHolder* holder = out.getContextHolder().get();   // the buffer keeps it alive
  // The count is compared with this starting value, not with a fixed number, because the buffer
  // holds a reference of its own.
  const uint32_t before = holder->refCount;
  {
    ASN1T_Certificate owned;
    ASSERT_EQ(Copy_Certificate(out.getContext(), &copy, &owned), 0);
    // The reference is taken before pContext is set, because the record gives one back when it is
    // destroyed. Setting pContext without it would drop a reference that belongs to someone else.
    rtContextRef(holder);
    owned.pContext = holder;
    EXPECT_EQ(holder->refCount, before + 1);
  }
  // Back at the starting value: the destructor released exactly the reference taken in the block.
  EXPECT_EQ(holder->refCount, before);
  // a name component was decoded through the attribute set and copied as a value
  const ASN1T_RDNSequence* rdns = copy.tbsCertificate.subject.u.rdnSequence;
  auto* rdn = static_cast<ASN1T_RelativeDistinguishedName*>(rdns->head->data);
  auto* atv = static_cast<ASN1T_AttributeTypeAndValue*>(rdn->head->data);
  EXPECT_NE(atv->value.decoded, nullptr);
}

TEST(CertificateRoundTrip, XerDocumentIsWellFormedAndReadsBackEqual) {
  TempDir dir;
  OpenSslCa ca(dir);
  ASSERT_TRUE(ca.ok());
  // The name contains the characters that XML must escape, and Cyrillic letters, so both escaping
  // and UTF-8 output are exercised.
  ca.issue("x1", "-newkey rsa:1024", "/CN=XER <&> Test/O=Организация");
  ca.revoke(dir / "x1.pem", "keyCompromise");
  struct Item {
    std::string kind;
    fs::path file;
  };
  // The CRL is made while this list is built, after the revocation above, so it contains an entry
  // for x1.
  for (const auto& item : {Item{"x509", dir / "x1.pem"}, Item{"crl", ca.crl("x.crl")}}) {
    Bytes der = derOf(dir, item.kind, item.file);
    ASSERT_FALSE(der.empty());
    const bool isCert = item.kind == "x509";
    // BER -> XER
    std::string xml;
    {
      ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
      ASN1XEREncodeBuffer out;
      int stat;
      if (isCert) {
        ASN1T_Certificate v;
        ASN1C_Certificate c(in, v);
        ASSERT_EQ(c.Decode(), 0);
        // Encoding to XER returns 0 on success, while encoding to BER returns the length; hence
        // the different checks on stat and len.
        stat = c.Encode(out);
      } else {
        ASN1T_CertificateList v;
        ASN1C_CertificateList c(in, v);
        ASSERT_EQ(c.Decode(), 0);
        stat = c.Encode(out);
      }
      ASSERT_EQ(stat, 0);
      xml.assign(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
    }
    // A search that may only match at position 0, which makes it a test that the document starts
    // with the XML declaration.
    ASSERT_EQ(xml.rfind("<?xml", 0), 0u);
    fs::path xmlFile = dir / (item.kind + ".xml");
    std::ofstream(xmlFile) << xml;
    if (run(dir.path(), "command -v xmllint")) {
      EXPECT_TRUE(run(dir.path(), "xmllint --noout '" + xmlFile.string() + "'")) << xml;
    }
    // XER -> BER equals the original
    ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    ASN1BEREncodeBuffer out;
    int len;
    // The value and its control object live only inside the branch, but the encoded message
    // belongs to out, which is declared outside and can still be compared afterwards.
    if (isCert) {
      ASN1T_Certificate v;
      ASN1C_Certificate c(xin, v);
      ASSERT_EQ(c.Decode(), 0) << xml;
      len = c.Encode(out);
    } else {
      ASN1T_CertificateList v;
      ASN1C_CertificateList c(xin, v);
      ASSERT_EQ(c.Decode(), 0) << xml;
      len = c.Encode(out);
    }
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der) << item.kind;
  }
}
