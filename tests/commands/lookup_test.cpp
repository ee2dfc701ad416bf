// The pieces under the certificate and hash commands, called in-process: thumbprint text, paths,
// provider and algorithm lookup, and the PIN options.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Certs.h"
#include "app/Commands.h"
#include "app/files.h"
#include "app/sigmora.h"
#include "core/Providers.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Temporary state folders for the whole program of this test.
class Lookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<testsupport::TempHome>("sigmora-lookup");
    home_ = temp_->path();
  }
  static void TearDownTestSuite() { temp_.reset(); }

  // Parses a command line, so that the option list holds its keys.
  static void Parse(std::vector<std::string> args) {
    ClearArguments();
    args.insert(args.begin(), "sigmora");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data()), 0u);
    testing::internal::GetCapturedStdout();
  }

  // Runs a shell command in the temporary folder; true when it succeeds.
  static bool Shell(const std::string& command) {
    return std::system(("cd '" + home_.string() + "' && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
  }

  static std::unique_ptr<testsupport::TempHome> temp_;
  static fs::path home_;
};

std::unique_ptr<testsupport::TempHome> Lookup::temp_;
fs::path Lookup::home_;

// A hash of `text` signed with the key `prov` holds (spec), verified with the public key of `cert`.
bool SignsForCertificate(HCRYPTPROV prov, DWORD spec, PCCERT_CONTEXT cert) {
  const BYTE text[] = "bound key";
  CCryptHashHolder hash;
  if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) || !CryptHashData(hash.get(), text, sizeof text, 0))
    return false;
  DWORD size = 0;
  if (!CryptSignHashA(hash.get(), spec, nullptr, 0, nullptr, &size)) return false;
  std::vector<BYTE> signature(size);
  if (!CryptSignHashA(hash.get(), spec, nullptr, 0, signature.data(), &size)) return false;
  CCryptKeyHolder key;
  return CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &key) &&
         CryptVerifySignatureA(hash.get(), signature.data(), size, key.get(), nullptr, 0);
}

TEST_F(Lookup, HexToBytes) {
  struct Case {
    const char* text;
    int digits;
    DWORD capacity;
    BOOL ok;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"0aFf10", 40, 3, TRUE, {0x0A, 0xFF, 0x10}},
      {"0aFf10", 40, 20, FALSE, {}},  // fewer digits than asked: the terminator is no digit
      {"0aFf1", 40, 20, FALSE, {}},   // the terminator ends a pair
      {"0a f1", 40, 20, FALSE, {}},   // no character is skipped
      {"0g", 40, 20, FALSE, {}},
      {"a1b2c3", 40, 2, TRUE, {0xA1, 0xB2}},  // the capacity stops it
      {"a1b2c3", 4, 20, TRUE, {0xA1, 0xB2}},  // so does the digit count
      {"", 40, 20, FALSE, {}},
  };
  for (const Case& c : cases) {
    BYTE out[20] = {};
    DWORD count = c.capacity;
    EXPECT_EQ(HexToBytes(c.text, c.digits, out, &count), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<BYTE>(out, out + count), c.bytes) << c.text;
    }
  }
  // At most 40 digits are taken, whatever is asked.
  const std::string long60(60, '1');
  BYTE out[40] = {};
  DWORD count = sizeof out;
  EXPECT_TRUE(HexToBytes(long60.c_str(), 60, out, &count));
  EXPECT_EQ(count, 20u);
}

TEST_F(Lookup, Paths) {
  EXPECT_EQ(DirectoryPart("a.txt"), "./");
  EXPECT_EQ(DirectoryPart("in/sub/a.txt"), "in/sub/");
  EXPECT_EQ(DirectoryPart("/a.txt"), "/");
  EXPECT_EQ(FileNamePart("in/sub/a.txt"), "a.txt");
  EXPECT_EQ(FileNamePart("a\\b.txt"), "a\\b.txt");  // a backslash is part of the name
  EXPECT_EQ(WithTrailingSeparator("out"), "out/");
  EXPECT_EQ(WithTrailingSeparator("out/"), "out/");
  EXPECT_EQ(WithTrailingSeparator(""), "./");  // never the root
  EXPECT_EQ(PathSeparatorOf("x"), '/');
  EXPECT_TRUE(IsDirectory(home_.string()));
  EXPECT_FALSE(IsDirectory((home_ / "missing").string()));
}

TEST_F(Lookup, ProvidersForAlgorithms) {
  EXPECT_EQ(FindProviderForAlgId(0), 0u);
  EXPECT_EQ(FindProviderForAlgId(0x0000FFFF), 0u);
  HCRYPTPROV prov = FindProviderForAlgId(CALG_SHA_256);
  ASSERT_NE(prov, 0u);
  HCRYPTHASH hash = 0;
  EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  CryptDestroyHash(hash);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));

  std::vector<DWORD> types;
  DWORD type = 0;
  for (DWORD i = 0; GetRegisteredProviderType(i, &type); ++i) types.push_back(type);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_NE(std::find(types.begin(), types.end(), 24u), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), 75u), types.end());
}

TEST_F(Lookup, AlgorithmForCertificate) {
  // A certificate of our own key, made by the provider of type 24 in a container.
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "lookup-rsa", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 2048u << 16, &key));
  DWORD size = 0;
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
  std::vector<BYTE> info(size);
  auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, spki, &size));
  CERT_INFO certInfo{};
  certInfo.SubjectPublicKeyInfo = *spki;
  CERT_CONTEXT cert{};
  cert.pCertInfo = &certInfo;
  CRYPT_ALGORITHM_IDENTIFIER hashAlg{};
  ASSERT_EQ(FindAlgorithmForCertificate(&cert, CRYPT_HASH_ALG_OID_GROUP_ID, hashAlg), 0u);
  ASSERT_NE(hashAlg.pszObjId, nullptr);
  EXPECT_EQ(CertOIDToAlgId(hashAlg.pszObjId) & ALG_CLASS_MASK, ALG_CLASS_HASH);
  EXPECT_EQ(hashAlg.Parameters.cbData, 0u);
  CRYPT_ALGORITHM_IDENTIFIER cipher{};
  ASSERT_EQ(FindAlgorithmForCertificate(&cert, CRYPT_ENCRYPT_ALG_OID_GROUP_ID, cipher), 0u);
  EXPECT_EQ(CertOIDToAlgId(cipher.pszObjId) & ALG_CLASS_MASK, ALG_CLASS_DATA_ENCRYPT);
  // A key algorithm no provider lists.
  char unknown[] = "1.2.3.4.5";
  certInfo.SubjectPublicKeyInfo.Algorithm.pszObjId = unknown;
  EXPECT_EQ(FindAlgorithmForCertificate(&cert, CRYPT_HASH_ALG_OID_GROUP_ID, hashAlg), ERR_NO_CSP_FOR_ALG);
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
}

TEST_F(Lookup, PinOptions) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "lookup-pin", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  // No PIN option: nothing is set, and that is no failure.
  Parse({"-decr", "in", "out"});
  EXPECT_FALSE(HasPinOption());
  testing::internal::CaptureStdout();
  EXPECT_EQ(SetProviderPin(prov, AT_KEYEXCHANGE), 0u);
  testing::internal::GetCapturedStdout();

  // "pin" is consumed by the first reading; an empty value is a PIN of the terminator alone.
  Parse({"-decr", "in", "out", "-pin", ""});
  EXPECT_TRUE(HasPinOption());
  CSecureBuffer pin;
  EXPECT_TRUE(ReadPin("c", pin));
  EXPECT_EQ(pin.size(), 1u);
  EXPECT_FALSE(HasPinOption());
  Parse({"-decr", "in", "out", "-pin", "1234"});
  EXPECT_TRUE(ReadPin("c", pin));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin.data())), "1234");

  // "askpin" wins over "pin"; without a console the PIN cannot be asked.
  Parse({"-decr", "in", "out", "-askpin", "-pin", "1234"});
  testing::internal::CaptureStdout();
  const int saved = dup(0);
  FILE* devnull = std::fopen("/dev/null", "r");
  dup2(fileno(devnull), 0);
  const ErrorCode rc = SetProviderPin(prov, AT_SIGNATURE);
  dup2(saved, 0);
  close(saved);
  std::fclose(devnull);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, ERR_GETTING_PIN);
  // The line says why and names the container; no prompt is left without its name.
  EXPECT_NE(out.find("The PIN of the container 'lookup-pin' is asked for on a terminal only, and standard input is "
                     "not one: run the command on a terminal or give the PIN with -pin.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Enter pin for container"), std::string::npos) << out;
  EXPECT_NE(out.find("Error while getting pin."), std::string::npos);
  EXPECT_TRUE(HasOption("pin"));
  CryptReleaseContext(prov, 0);
  ClearArguments();
}

TEST_F(Lookup, PinUnlocksTheContainerAndAWrongOneIsReported) {
  // A container whose key is kept under the PIN 1234.
  {
    CCryptProvHolder prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "lookup-locked", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET | CRYPT_SILENT));
    ASSERT_TRUE(CryptSetProvParam(prov.get(), PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
    CCryptKeyHolder key;
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_KEYEXCHANGE, 2048u << 16, &key));
  }
  struct Case {
    const char* pin;
    ErrorCode code;
  } cases[] = {
      {"9999", static_cast<ErrorCode>(SCARD_W_WRONG_CHV)},
      {"1234", 0},
  };
  for (const Case& c : cases) {
    CCryptProvHolder prov;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "lookup-locked", nullptr, PROV_RSA_AES, CRYPT_SILENT));
    Parse({"-decr", "in", "out", "-pin", c.pin});
    testing::internal::CaptureStdout();
    const ErrorCode rc = SetProviderPin(prov.get(), AT_KEYEXCHANGE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.code) << c.pin << out;
    CCryptHashHolder hash;
    ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>("x"), 1, 0));
    std::vector<BYTE> signature(1024);
    DWORD size = static_cast<DWORD>(signature.size());
    const bool signs = CryptSignHashA(hash.get(), AT_KEYEXCHANGE, nullptr, 0, signature.data(), &size) != FALSE;
    if (c.code == 0) {
      EXPECT_TRUE(signs) << std::hex << GetLastError();
      EXPECT_EQ(out, "");
    } else {
      // The key stays locked, and the report names the platform's code.
      EXPECT_FALSE(signs);
      EXPECT_NE(out.find(".\\Certs:"), std::string::npos) << out;
      EXPECT_NE(out.find(": 0x8010006B\n"), std::string::npos) << out;
    }
  }
  ClearArguments();
}

TEST_F(Lookup, CspCertBindsTheStoredCertificateToItsContainer) {
  // A container holding its key and certificate, as the administration tool imports them.
  ASSERT_TRUE(
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout bound.key -subj /CN=Bound -days 2 "
            "-out bound.pem && openssl x509 -in bound.pem -outform DER -out bound.der"));
  ASSERT_TRUE(Shell(std::string(SIGMORA_PLATFORM_EXE) + " import --container bound --key bound.key --cert bound.pem"));
  const std::string thumb = [] {
    std::string t;
    FILE* p = popen(
        ("openssl dgst -sha1 -r '" + (home_ / "bound.der").string() + "' | cut -c1-40 | tr a-f A-F").c_str(), "r");
    char buf[64] = {};
    if (p && std::fgets(buf, sizeof buf, p)) t = buf;
    if (p) pclose(p);
    return t.substr(0, 40);
  }();
  ASSERT_EQ(thumb.size(), 40u);
  // Into a store without the certificate, and into one that holds it unbound already.
  for (const bool held : {false, true}) {
    const std::string store = held ? "Held" : "Fresh";
    if (held) {
      fs::create_directories(home_ / "user/stores" / store);
      fs::copy_file(home_ / "bound.der", home_ / "user/stores" / store / (thumb + ".cer"));
    }
    Parse({"-CSPcert", "-cont", "bound", "-provtype", "24", "-du" + store});
    testing::internal::CaptureStdout();
    const ErrorCode rc = CmdCspCert();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0u) << out;
    EXPECT_EQ(out.find("Certificate's not been copied because the same one was in store.") != std::string::npos, held)
        << out;

    std::u16string wideStore(store.begin(), store.end());
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wideStore.c_str());
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(CertEnumCertificatesInStore(s, CertDuplicateCertificateContext(cert)), nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) << store;
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_EQ(std::u16string(info->pwszContainerName), u"bound");
    EXPECT_EQ(info->dwProvType, static_cast<DWORD>(PROV_RSA_AES));
    EXPECT_EQ(info->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_EQ(info->dwFlags, 0u);
    // The binding leads to the certificate's own key.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &spec, &callerFree));
    EXPECT_TRUE(SignsForCertificate(static_cast<HCRYPTPROV>(prov), spec, cert));
    if (callerFree) CryptReleaseContext(static_cast<HCRYPTPROV>(prov), 0);
    CertFreeCertificateContext(cert);
    CertCloseStore(s, 0);
  }
  ClearArguments();
}

TEST_F(Lookup, FoundCertificatesGoWithTheirStores) {
  // One certificate in the user's My store, as the store keeps it.
  const fs::path store = home_ / "user/stores/My";
  fs::create_directories(store);
  const std::string dir = home_.string();
  const std::string make = "cd '" + dir +
                           "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-keyout k.pem -subj '/CN=Held/O=Beta' -days 2 -outform DER -out c.der 2>/dev/null && "
                           "cp c.der user/stores/My/$(openssl dgst -sha1 -r c.der | cut -c1-40 | tr a-f A-F).cer";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Parse({"-copycert", "-dn", "CN=Held", "-nochain"});
  testing::internal::CaptureStdout();
  ASSERT_EQ(BuildSearchCriteria(true), 0u);
  {
    OpenedStoreList opened;
    ASSERT_EQ(FindCertificates(opened, false), 0u);
    ASSERT_EQ(FoundCertList.size(), 1u);
    EXPECT_EQ(opened.size(), 1u);  // My; the address book, not there, is not listed
    std::string subject;
    EXPECT_TRUE(SimpleSubjectText(FoundCertList[0], subject));
    EXPECT_EQ(subject, "Beta, Held");
  }
  testing::internal::GetCapturedStdout();
  // Closing the stores took the found certificates with them: nothing is left to use.
  EXPECT_TRUE(FoundCertList.empty());
  FreeSearchCriteria();
  ClearArguments();
}

}  // namespace
