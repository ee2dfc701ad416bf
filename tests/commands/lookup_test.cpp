// The pieces under the certificate and hash commands, called in-process: thumbprint text, paths,
// provider and algorithm lookup, and the PIN options.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Certs.h"
#include "app/Commands.h"
#include "app/files.h"
#include "app/sigmora.h"
#include "core/Providers.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace {

namespace fs = std::filesystem;

// Temporary state folders for the whole program of this test.
class Lookup : public ::testing::Test {
 protected:
    static void SetUpTestSuite() {
        std::string t = (fs::temp_directory_path() / "sigmora-lookup-XXXXXX").string();
        home_ = mkdtemp(t.data());
        setenv("SIGMORA_HOME", (home_ / "user").c_str(), 1);
        setenv("SIGMORA_MACHINE_HOME", (home_ / "machine").c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(home_); }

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

    static fs::path home_;
};

fs::path Lookup::home_;

TEST_F(Lookup, HexToBytes) {
    struct Case {
        const char* text;
        int digits;
        DWORD capacity;
        BOOL ok;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"0aFf10", 40, 3, TRUE, {0x0A, 0xFF, 0x10}},
        {"0aFf10", 40, 20, FALSE, {}},       // fewer digits than asked: the terminator is no digit
        {"0aFf1", 40, 20, FALSE, {}},        // the terminator ends a pair
        {"0a f1", 40, 20, FALSE, {}},        // no character is skipped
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
    EXPECT_NE(out.find("Error while getting pin."), std::string::npos);
    EXPECT_TRUE(HasOption("pin"));
    CryptReleaseContext(prov, 0);
    ClearArguments();
}

TEST_F(Lookup, FoundCertificatesGoWithTheirStores) {
    // One certificate in the user's My store, as the store keeps it.
    const fs::path store = home_ / "user/stores/My";
    fs::create_directories(store);
    const std::string dir = home_.string();
    const std::string make = "cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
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
