// The certificate and store helpers of the time-stamp classes: shared stores and collections,
// detached copies of certificates with their properties, the search by identifier, and the
// readers of message parameters and signed attributes, on a certificate and a signed message
// made by openssl.
#include <gtest/gtest.h>

#include <string>

#include "pki/CertHelpers.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/msg/wincrypt_msg.h"
#include "tests/pki/tsp_fixture.h"

using namespace Tessaviro::PKI;
using tsptest::Code;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kContentTypeOid = "1.2.840.113549.1.9.3";

class CertHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = home_.str();
    ASSERT_EQ(tsptest::Shell(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj "
                                  "'/CN=Helper Test/O=Sigmora Test' -days 2 && "
                                  "openssl x509 -in c.pem -outform DER -out c.der && echo data > d.txt && "
                                  "openssl cms -sign -binary -nodetach -in d.txt -signer c.pem -inkey k.pem "
                                  "-outform DER -out m.der"),
              0);
    cert_ = tsptest::ReadFile(dir + "/c.der");
    message_ = tsptest::ReadFile(dir + "/m.der");
    ASSERT_GT(cert_.size(), 512u);
  }

  HCERTSTORE MemoryStoreWithTheCertificate(PCCERT_CONTEXT* added = nullptr) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(cert_.data()),
                                                 static_cast<DWORD>(cert_.size()), CERT_STORE_ADD_ALWAYS, added));
    return s;
  }

  testsupport::TempHome home_;
  std::string cert_, message_;
};

size_t CountCertificates(HCERTSTORE store) {
  size_t n = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) ++n;
  return n;
}

}  // namespace

TEST_F(CertHelpersTest, SharedStoresCloseOnceAndCollectionsKeepTheirMembers) {
  CSharedCertStore first;
  first.Set(MemoryStoreWithTheCertificate());
  {
    CSharedCertStore second(first), third;
    third = second;
    EXPECT_EQ(first.UseCount(), 3);
    EXPECT_EQ(third.Get(), first.Get());
  }
  EXPECT_EQ(first.UseCount(), 1);
  EXPECT_EQ(CountCertificates(first.Get()), 1u);

  CSharedCertStore empty, collection;
  EXPECT_EQ(AddStoreToCollection(empty, first), E_FAIL);  // no store in the collection's cell
  collection.Set(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  {
    CSharedCertStore member;
    member.Set(MemoryStoreWithTheCertificate());
    ASSERT_EQ(AddStoreToCollection(collection, member), S_OK);
  }
  // the member's own value is gone; the collection still holds its store open
  EXPECT_EQ(collection.Members().size(), 1u);
  EXPECT_EQ(CountCertificates(collection.Get()), 1u);
}

TEST_F(CertHelpersTest, ACopyKeepsItsPropertiesAndOutlivesItsStore) {
  PCCERT_CONTEXT added = nullptr;
  HCERTSTORE store = MemoryStoreWithTheCertificate(&added);
  const char16_t name[] = u"friendly";
  CRYPT_DATA_BLOB friendly{sizeof name, const_cast<BYTE*>(reinterpret_cast<const BYTE*>(name))};
  ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0, &friendly));
  char16_t container[] = u"helper-container";
  CRYPT_KEY_PROV_INFO info{reinterpret_cast<LPWSTR>(container), nullptr, 24, 0, 0, nullptr, AT_SIGNATURE};
  ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

  CCertContextHolder holder(added);
  ASSERT_EQ(CopyCertificateWithProperties(holder), S_OK);
  EXPECT_NE(holder.Get(), added);
  CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);  // frees `added` and every context of the store

  ASSERT_NE(holder.Get(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(holder.Get()->pbCertEncoded), holder.Get()->cbCertEncoded), cert_);
  DWORD cb = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(holder.Get(), CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
  std::u16string got(cb / 2, u'\0');
  ASSERT_TRUE(CertGetCertificateContextProperty(holder.Get(), CERT_FRIENDLY_NAME_PROP_ID, got.data(), &cb));
  EXPECT_EQ(got, std::u16string(name, sizeof name / 2));
  cb = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(holder.Get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  std::vector<BYTE> bytes(cb);
  ASSERT_TRUE(CertGetCertificateContextProperty(holder.Get(), CERT_KEY_PROV_INFO_PROP_ID, bytes.data(), &cb));
  const auto* copied = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes.data());
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(copied->pwszContainerName)), u"helper-container");
  EXPECT_EQ(copied->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));

  CCertContextHolder none;
  EXPECT_EQ(CopyCertificateWithProperties(none), E_FAIL);
}

TEST_F(CertHelpersTest, MessageReadersAndTheSearchByIdentifier) {
  CMsgHolder msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  ASSERT_TRUE(CryptMsgUpdate(msg.Get(), reinterpret_cast<const BYTE*>(message_.data()),
                             static_cast<DWORD>(message_.size()), TRUE));
  // a parameter larger than the first 512 bytes comes with one retry
  GrowableBuffer certificate;
  ASSERT_EQ(GetMsgParamBuffer(msg.Get(), CMSG_CERT_PARAM, certificate), S_OK);
  EXPECT_EQ(std::string(certificate.begin(), certificate.end()), cert_);
  EXPECT_EQ(GetMsgParamBuffer(nullptr, CMSG_CERT_PARAM, certificate), E_FAIL);

  GrowableBuffer attributes;
  const CRYPT_ATTRIBUTES* signed_ = GetSignerAuthAttributes(msg.Get(), attributes);
  ASSERT_NE(signed_, nullptr);
  const CRYPT_ATTRIBUTE* contentType = FindSingleAttribute(signed_, kContentTypeOid);
  ASSERT_NE(contentType, nullptr);
  EXPECT_EQ(FindSingleAttribute(signed_, "1.2.3.4"), nullptr);

  // the signer's identifier finds the certificate in a store, and nothing else does
  GrowableBuffer idBuffer;
  ASSERT_EQ(GetMsgParamBuffer(msg.Get(), CMSG_SIGNER_CERT_ID_PARAM, idBuffer), S_OK);
  CERT_ID id = *reinterpret_cast<const CERT_ID*>(idBuffer.data());
  CSharedCertStore store;
  store.Set(MemoryStoreWithTheCertificate());
  CCertContextHolder found;
  ASSERT_EQ(FindCertificateById(store, found, &id), S_OK);
  EXPECT_EQ(found.Get()->cbCertEncoded, cert_.size());
  BYTE otherSerial[] = {0x01};
  id.IssuerSerialNumber.SerialNumber = {sizeof otherSerial, otherSerial};
  EXPECT_EQ(FindCertificateById(store, found, &id), CRYPT_E_NOT_FOUND);
  EXPECT_EQ(found.Get(), nullptr);
  EXPECT_EQ(FindCertificateById(CSharedCertStore(), found, &id), E_FAIL);

  // an attribute twice, or with two values, is malformed
  CRYPT_ATTRIBUTE twice[2] = {*contentType, *contentType};
  CRYPT_ATTRIBUTES both{2, twice};
  EXPECT_EQ(Code([&] { FindSingleAttribute(&both, kContentTypeOid); }), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  CRYPT_ATTR_BLOB values[2] = {contentType->rgValue[0], contentType->rgValue[0]};
  CRYPT_ATTRIBUTE twoValues{contentType->pszObjId, 2, values};
  CRYPT_ATTRIBUTES one{1, &twoValues};
  EXPECT_EQ(Code([&] { FindSingleAttribute(&one, kContentTypeOid); }), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
}
