// The administration tool: imports made by it are used through the provider functions.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "tests/platform_csp/csp_fixture.h"
#include "tests/support/build_shared.h"

namespace {

class ToolTest : public CspTest {
 protected:
  // The tool speaks the locale's language: English here unless a test says otherwise.
  void SetUp() override {
    CspTest::SetUp();
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  // Each run has no terminal (a session of its own), as under CI: a run from a developer's
  // terminal asks nothing there either.
  int Tool(const std::string& args, std::string* out = nullptr) {
    std::string cmd = "setsid -w " + std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + args + " < /dev/null";
    if (!out) return Run(cmd);
    int rc = Run(cmd + " > " + root_ + "/tool.out");
    *out = Read(root_ + "/tool.out");
    return rc;
  }
  // The tool's exit status, with what it wrote to standard error.
  int ToolErr(const std::string& args, std::string* err) {
    int rc = Run("setsid -w " + std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + args + " < /dev/null 2> " +
                 root_ + "/tool.err");
    *err = Read(root_ + "/tool.err");
    return rc;
  }
  // The key of a container signs `data`, and OpenSSL verifies the signature with the certificate
  // the container holds (`verify`: the options of "openssl dgst").
  void ExpectSignsForOpenssl(const char* container, DWORD type, DWORD flags, DWORD spec, ALG_ID alg,
                             const std::string& verify, const char* pin);
};

std::vector<BYTE> SignAndGetCert(HCRYPTPROV h, ALG_ID alg, DWORD spec, const std::string& data, std::string& cert) {
  std::vector<BYTE> sig;
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(h, spec, &key)) return sig;
  DWORD cb = 0;
  if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &cb, 0)) {
    cert.resize(cb);
    CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(cert.data()), &cb, 0);
  }
  CryptDestroyKey(key);
  if (!CryptCreateHash(h, alg, 0, 0, &hash)) return sig;
  CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
  cb = 0;
  if (CryptSignHashA(hash, spec, nullptr, 0, nullptr, &cb)) {
    sig.resize(cb);
    if (!CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &cb)) sig.clear();
  }
  CryptDestroyHash(hash);
  return sig;
}

void ToolTest::ExpectSignsForOpenssl(const char* container, DWORD type, DWORD flags, DWORD spec, ALG_ID alg,
                                     const std::string& verify, const char* pin) {
  const std::string d = root_;
  const std::string data = "imported";
  Write(d + "/data", data);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, container, nullptr, type, flags));
  if (pin) {
    ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
  }
  std::string cert;
  std::vector<BYTE> sig = SignAndGetCert(h, alg, spec, data, cert);
  CryptReleaseContext(h, 0);
  ASSERT_FALSE(sig.empty());
  ASSERT_FALSE(cert.empty());
  Write(d + "/c.der", cert);
  std::vector<BYTE> be(sig.rbegin(), sig.rend());
  Write(d + "/sig", be.data(), be.size());
  const std::string engine = type == PROV_RSA_AES ? "" : "-engine gost ";
  ASSERT_EQ(Run("openssl x509 " + engine + "-inform DER -in " + d + "/c.der -pubkey -noout > " + d + "/pub.pem"), 0);
  EXPECT_EQ(Run("openssl dgst " + verify + " -verify " + d + "/pub.pem -signature " + d + "/sig " + d + "/data"), 0);
}

TEST_F(ToolTest, ImportsListsAndDeletesContainers) {
  const std::string d = root_;
  // A GOST 2012-256 key with its certificate in a PKCS #12 file, and an RSA key as PEM files.
  ASSERT_EQ(Run("openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -days 2 -subj /CN=gost"
                " -keyout " +
                d + "/g.key -out " + d + "/g.crt"),
            0);
  ASSERT_EQ(Run("openssl pkcs12 -engine gost -export -inkey " + d + "/g.key -in " + d +
                "/g.crt -passout pass:pfx -out " + d + "/g.pfx"),
            0);
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=rsa -out r.crt"),
            0);

  EXPECT_EQ(Tool("import --container g --pfx " + d + "/g.pfx --password wrong"), 2);
  EXPECT_EQ(Tool("import --container g --pfx " + d + "/g.pfx --password pfx --keyspec signature --pin 1111 --store My"),
            0);
  EXPECT_EQ(Tool("import --container r --key " + d + "/r.key --cert " + d + "/r.crt --machine"), 0);
  // An existing container is never overwritten.
  std::string before = Read(user_ + "/keys/g/signature.pem");
  EXPECT_EQ(Tool("import --container g --key " + d + "/r.key"), 2);
  EXPECT_EQ(Read(user_ + "/keys/g/signature.pem"), before);
  // A failed import leaves no container behind.
  Write(d + "/bad.key", "not a key");
  EXPECT_EQ(Tool("import --container bad --key " + d + "/bad.key"), 2);
  EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/bad"));

  std::string out;
  ASSERT_EQ(Tool("list", &out), 0);
  EXPECT_EQ(out, "g\ttype 80\tsignature+certificate (PIN)\n");
  ASSERT_EQ(Tool("list --machine", &out), 0);
  EXPECT_EQ(out, "r\ttype 24\texchange+certificate\n");
  // The certificate went into the user's "My" store.
  EXPECT_FALSE(std::filesystem::is_empty(user_ + "/stores"));

  // The imported keys sign what OpenSSL verifies with the imported certificates.
  struct Row {
    const char* container;
    DWORD type;
    DWORD flags;
    DWORD spec;
    ALG_ID alg;
    const char* verify;
    const char* pin;
  };
  const Row rows[] = {
      {"g", PROV_GOST_2012_256, CRYPT_SILENT, AT_SIGNATURE, CALG_GR3411_2012_256, "-engine gost -md_gost12_256",
       "1111"},
      {"r", PROV_RSA_AES, CRYPT_MACHINE_KEYSET, AT_KEYEXCHANGE, CALG_SHA_256, "-sha256", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.container);
    ExpectSignsForOpenssl(r.container, r.type, r.flags, r.spec, r.alg, r.verify, r.pin);
  }

  EXPECT_EQ(Tool("delete --container r --machine"), 0);
  EXPECT_EQ(Tool("delete --container r --machine"), 2);
  ASSERT_EQ(Tool("list --machine", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Tool("frobnicate"), 1);
}

TEST_F(ToolTest, ReadsPfxFilesOfLegacyAndCurrentAlgorithms) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=rsa -out r.crt"),
            0);
  const std::string fromKey = " -inkey " + d + "/r.key -in " + d + "/r.crt -passout pass:x -out " + d + "/";
  // NSS writes its own files from a database the key was put into.
  const std::string nss = "certutil -N -d sql:" + d + "/nss --empty-password && pk12util -i " + d +
                          "/aes.pfx -d sql:" + d + "/nss -W x && pk12util -n rsa -d sql:" + d + "/nss -W x -o " + d +
                          "/";
  // A PBE or digest OID of a file replaced by one nobody knows (same length, last arc changed).
  auto patch = [&](const std::string& from, const std::string& to, const char* oldHex, const char* newHex) {
    return "python3 -c \"import sys; b=open(sys.argv[1],'rb').read(); o=bytes.fromhex(sys.argv[3]); i=b.rfind(o); "
           "assert i>=0; open(sys.argv[2],'wb').write(b[:i]+bytes.fromhex(sys.argv[4])+b[i+len(o):])\" " +
           d + "/" + from + " " + d + "/" + to + " " + oldHex + " " + newHex;
  };
  ASSERT_EQ(Run("mkdir " + d + "/nss"), 0);
  struct Row {
    const char* file;
    std::string make;
    const char* password;  // nullptr: no --password
    const char* error;     // the reason after the file's name; nullptr: imported, and the key signs
  } rows[] = {
      // RC2-40 certificates, 3DES key, SHA-1 MAC: what older exports hand out.
      {"legacy.pfx", "openssl pkcs12 -export -legacy" + fromKey + "legacy.pfx", "x", nullptr},
      {"rc4.pfx",
       "openssl pkcs12 -export -legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-RC2-128" + fromKey + "rc4.pfx", "x",
       nullptr},
      {"rc4-40.pfx",
       "openssl pkcs12 -export -legacy -keypbe PBE-SHA1-2DES -certpbe PBE-SHA1-RC4-40" + fromKey + "rc4-40.pfx", "x",
       nullptr},
      {"3des.pfx",
       "openssl pkcs12 -export -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1" + fromKey + "3des.pfx", "x",
       nullptr},
      {"aes.pfx", "openssl pkcs12 -export -keypbe AES-256-CBC -certpbe AES-256-CBC" + fromKey + "aes.pfx", "x",
       nullptr},
      {"nss.pfx", nss + "nss.pfx", "x", nullptr},
      {"nss-legacy.pfx",
       "pk12util -n rsa -d sql:" + d +
           "/nss -W x -c 'PKCS #12 V2 PBE With SHA-1 And 3KEY Triple DES-CBC' "
           "-C 'PKCS #12 V2 PBE With SHA-1 And 40 Bit RC2 CBC' -o " +
           d + "/nss-legacy.pfx",
       "x", nullptr},
      {"legacy.pfx", "true", "y", "wrong password\n"},
      {"aes.pfx", "true", "", "wrong password\n"},
      {"aes.pfx", "true", nullptr, "it is protected by a password: give --password-from SOURCE\n"},
      // The empty password is a password; a file made with it reads without one too.
      {"empty.pfx", "openssl pkcs12 -export -inkey " + d + "/r.key -in " + d + "/r.crt -passout pass: -out " + d +
           "/empty.pfx", "", nullptr},
      {"empty.pfx", "true", nullptr, nullptr},
      // Without a MAC the password is still checked where the bags are decrypted.
      {"nomac.pfx", "openssl pkcs12 -export -nomac" + fromKey + "nomac.pfx", "y", "wrong password\n"},
      {"r.crt", "true", "x", "not a PKCS #12 file with a key\n"},
      // pbeWithSHA1And3-KeyTripleDES-CBC of the key, pbeWithSHA1And40BitRC2-CBC of the certificates, the
      // AES-256-CBC of PBES2, the SHA-256 of the MAC, each turned into an OID nobody offers. The MAC
      // no longer matches either: still the algorithm is named, not the password blamed.
      {"u-3des.pfx", patch("legacy.pfx", "u-3des.pfx", "2a864886f70d010c0103", "2a864886f70d010c0163"), "x",
       "it uses 1.2.840.113549.1.12.1.99, which no provider here offers\n"},
      {"u-rc2.pfx", patch("legacy.pfx", "u-rc2.pfx", "2a864886f70d010c0106", "2a864886f70d010c0162"), "x",
       "it uses 1.2.840.113549.1.12.1.98, which no provider here offers\n"},
      {"u-aes.pfx", patch("aes.pfx", "u-aes.pfx", "060960864801650304012a", "060960864801650304017f"), "x",
       "it uses 2.16.840.1.101.3.4.1.127, which no provider here offers\n"},
      {"u-mac.pfx", patch("aes.pfx", "u-mac.pfx", "0609608648016503040201", "0609608648016503040263"), "y",
       "it uses 2.16.840.1.101.3.4.2.99, which no provider here offers\n"},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string password = r.password ? " --password '" + std::string(r.password) + "'" : "";
    SCOPED_TRACE(r.file + password);
    ASSERT_EQ(Run(r.make), 0) << r.make;
    const std::string container = "c" + std::to_string(n++);
    std::string err;
    const int rc =
        ToolErr("import --container " + container + " --pfx " + d + "/" + r.file + password + " --keyspec signature", &err);
    if (r.error) {
      EXPECT_EQ(rc, 2);
      EXPECT_EQ(err, "sigmora-platform: cannot read the PKCS #12 file '" + d + "/" + r.file + "': " + r.error);
      EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/" + container));
    } else {
      ASSERT_EQ(rc, 0) << err;
      ExpectSignsForOpenssl(container.c_str(), PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256",
                            nullptr);
    }
  }
}

TEST_F(ToolTest, ReadsKeysAndFilesOtherToolsWrite) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=rsa -out r.crt"),
            0);
  const std::string legacy = "openssl pkcs8 -provider legacy -provider default -topk8 -in " + d + "/r.key -passout pass:x ";
  const std::string pfx = "openssl pkcs12 -export -inkey " + d + "/r.key -in " + d + "/r.crt -passout pass:pw -nomac ";
  const std::string withCert = " --cert " + d + "/r.crt --password x";
  struct Row {
    const char* name;
    std::string make;
    std::string source;  // the import's options naming what it reads
  } rows[] = {
      {"PKCS #12 without a MAC", pfx + "-out " + d + "/nomac.pfx", "--pfx " + d + "/nomac.pfx --password pw"},
      {"PKCS #12 with nothing encrypted", pfx + "-keypbe NONE -certpbe NONE -out " + d + "/plain.pfx",
       "--pfx " + d + "/plain.pfx --password pw"},
      {"traditional RSA key under DES",
       "openssl rsa -provider legacy -provider default -traditional -des -passout pass:x -in " + d + "/r.key -out " + d +
           "/des.pem && grep -q 'DEK-Info: DES-CBC' " + d + "/des.pem",
       "--key " + d + "/des.pem" + withCert},
      {"PKCS #8 under PBE-SHA1-RC2-40", legacy + "-v1 PBE-SHA1-RC2-40 -out " + d + "/rc2.pem",
       "--key " + d + "/rc2.pem" + withCert},
      {"PKCS #8 under PBES2 with DES", legacy + "-v2 des -out " + d + "/pbes2-des.pem",
       "--key " + d + "/pbes2-des.pem" + withCert},
      {"PKCS #8 under AES, DER", legacy + "-v2 aes-256-cbc -outform DER -out " + d + "/aes.der",
       "--key " + d + "/aes.der" + withCert},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(Run(r.make), 0) << r.make;
    const std::string container = "k" + std::to_string(n++);
    std::string err;
    ASSERT_EQ(ToolErr("import --container " + container + " " + r.source + " --keyspec signature", &err), 0) << err;
    ExpectSignsForOpenssl(container.c_str(), PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256", nullptr);
  }
}

// The shell commands that make NAME.crl, an empty CRL signed by NAME.key for NAME.crt.
std::string EmptyCrl(const std::string& name) {
  return "touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\n"
         "crlnumber=crlnumber\\ndefault_md=sha256\\ndefault_crl_days=30\\n' > ca.cnf && openssl ca -gencrl "
         "-config ca.cnf -keyfile " + name + ".key -cert " + name + ".crt -out " + name + ".crl";
}

TEST_F(ToolTest, RefusalsNameTheirCause) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key", "o.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=rsa -out r.crt"
                " && openssl req -x509 -key o.key -days 2 -subj /CN=other -out o.crt"
                " && openssl pkcs8 -topk8 -in r.key -passout pass:x -out enc.pem && echo junk > junk"
                // An empty CRL of "other".
                " && " + EmptyCrl("o") +
                // A GOST key as a PEM file, as encrypted PKCS #8 and in a PKCS #12 file.
                " && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -days 2"
                " -subj /CN=gost -keyout g.key -out g.crt"
                " && openssl pkcs8 -engine gost -topk8 -v2 aes256 -passout pass:pw -in g.key -out genc.pem"
                " && openssl pkcs12 -engine gost -export -inkey g.key -in g.crt -passout pass:pw -out g.pfx"),
            0);
  ASSERT_EQ(Tool("import --container taken --key " + d + "/r.key"), 0);
  ASSERT_EQ(Tool("import --container taken --key " + d + "/r.key --machine"), 0);
  const std::string noGost = "SIGMORA_NO_GOST=1 ";
  const std::string off = "; GOST is turned off by the environment variable SIGMORA_NO_GOST\n";
  const std::string gost = "GOST R 34.10-2012 with 256 bit modulus (1.2.643.7.1.1.1.1)";
  struct Row {
    std::string args;
    int status;
    std::string err;       // standard error, whole
    std::string out = {};  // standard output, whole (not looked at when the status is 2)
    std::string env = {};
  } rows[] = {
      {"import --container m --key " + d + "/r.key --cert " + d + "/o.crt", 2,
       "sigmora-platform: the key does not match the certificate '" + d + "/o.crt'\n"},
      {"import --container taken --key " + d + "/o.key", 2,
       "sigmora-platform: a user container named \"taken\" exists already; \"sigmora-platform delete --container "
       "taken\" removes it\n"},
      {"import --container taken --key " + d + "/o.key --machine", 2,
       "sigmora-platform: a machine container named \"taken\" exists already; \"sigmora-platform delete --container "
       "taken --machine\" removes it\n"},
      {"import --container p --pfx " + d + "/missing.pfx --password x", 2,
       "sigmora-platform: cannot open '" + d + "/missing.pfx': No such file or directory\n"},
      {"import --container p --key " + d + "/r.key --cert " + d + "/missing.crt", 2,
       "sigmora-platform: cannot open '" + d + "/missing.crt': No such file or directory\n"},
      {"import --cert " + d + "/missing.crt --store CA", 2,
       "sigmora-platform: cannot open '" + d + "/missing.crt': No such file or directory\n"},
      // The file that could not be read, and why; no password is blamed that was not given.
      {"import --container p --key " + d + "/r.key --cert " + d + "/r.key", 2,
       "sigmora-platform: cannot read the certificate '" + d + "/r.key': not a certificate (PEM or DER)\n"},
      {"import --container p --key " + d + "/junk", 2,
       "sigmora-platform: cannot read the key '" + d + "/junk': not a private key (PEM or DER)\n"},
      {"import --cert " + d + "/junk --store CA", 2,
       "sigmora-platform: cannot read the certificate '" + d + "/junk': not a certificate (PEM or DER)\n"},
      {"import --crl " + d + "/o.crt", 2,
       "sigmora-platform: cannot read the CRL '" + d + "/o.crt': not a CRL (PEM or DER)\n"},
      // Never the library's own pass phrase prompt.
      {"import --container e --key " + d + "/enc.pem", 2,
       "sigmora-platform: cannot read the key '" + d + "/enc.pem': it is encrypted: give --password-from SOURCE\n"},
      {"import --container e --key " + d + "/enc.pem --password y", 2,
       "sigmora-platform: cannot read the key '" + d + "/enc.pem': wrong password\n"},
      // The algorithm no provider takes, named.
      {"import --container e --key " + d + "/g.key", 2,
       "sigmora-platform: cannot read the key '" + d + "/g.key': it uses " + gost + ", which no provider here offers" +
           off,
       "", noGost},
      {"import --container e --key " + d + "/g.key", 2,
       "sigmora-platform: cannot read the key '" + d + "/g.key': it uses " + gost + ", which no provider here offers; " +
           "the GOST engine '/nonexistent/gost.so' (SIGMORA_GOST_ENGINE) cannot be loaded: the file does not exist\n",
       "", "SIGMORA_GOST_ENGINE=/nonexistent/gost.so "},
      {"import --container e --key " + d + "/genc.pem --password pw", 2,
       "sigmora-platform: cannot read the key '" + d + "/genc.pem': it uses " + gost +
           ", which no provider here offers" + off,
       "", noGost},
      {"import --container e --pfx " + d + "/g.pfx --password pw", 2,
       "sigmora-platform: cannot read the PKCS #12 file '" + d + "/g.pfx': it uses " + gost +
           ", which no provider here offers" + off,
       "", noGost},
      {"import --container e --key " + d + "/o.key --type 80", 2,
       "sigmora-platform: the key is an RSA key, which a provider of type 80 does not take; the key's own is type 24 "
       "(leave out --type)\n"},
      {"delete --container nowhere", 2, "sigmora-platform: there is no user container named \"nowhere\"\n"},
      {"delete --container nowhere --type 24 --machine", 2,
       "sigmora-platform: there is no machine container named \"nowhere\"\n"},
      {"import --cert " + d + "/o.crt --store CA", 0, "", "certificate added to the user's \"CA\" store\n"},
      {"import --cert " + d + "/o.crt --store CA", 0, "",
       "the certificate is in the user's \"CA\" store already; nothing added\n"},
      {"import --crl " + d + "/o.crl", 0, "", "CRL added to the user's \"CA\" store\n"},
      {"import --crl " + d + "/o.crl", 0, "", "the CRL is in the user's \"CA\" store already; nothing added\n"},
      // The same certificate bound to another container's key in the store: said, not done silently.
      {"import --container b1 --key " + d + "/o.key --cert " + d + "/o.crt --store My", 0, "",
       "imported into user container \"b1\" (provider type 24, exchange key with certificate)\n"},
      {"import --container b2 --key " + d + "/o.key --cert " + d + "/o.crt --store My", 0, "",
       "imported into user container \"b2\" (provider type 24, exchange key with certificate)\n"
       "the certificate in the user's \"My\" store was bound to container \"b1\"; it is bound to \"b2\" now\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.env + r.args);
    const int rc = Run(r.env + "setsid -w " + std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + r.args +
                       " < /dev/null > " + d + "/tool.out 2> " + d + "/tool.err");
    EXPECT_EQ(rc, r.status);
    EXPECT_EQ(Read(d + "/tool.err"), r.err);
    if (r.status == 0) {
      EXPECT_EQ(Read(d + "/tool.out"), r.out);
    }
  }
  for (const char* gone : {"m", "p", "e"}) EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/" + gone)) << gone;
}

// Certificate and CRL files are read as openssl reads them whatever their size: text of any length
// before the block, the first of a bundle's blocks; a file whose certificate would be larger than
// any is refused with a line naming the limit, never as "not a certificate".
TEST_F(ToolTest, CertificateFilesOfAnySize) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"b.key"}) +
                " && openssl req -x509 -key b.key -days 2 -subj /CN=big -out b.crt"
                " && " + EmptyCrl("b") +
                // 70 MiB of text before the block, and the certificate first in a bundle of them.
                " && { yes 'A line of the notes kept with the certificate.' | head -c 70M; echo; } > notes"
                " && cat notes b.crt > long.crt && cat notes b.crl > long.crl && cat b.crt b.crt b.crt > bundle.crt"
                // DER that says it fills 3 GiB (a file with holes: it takes no room).
                " && truncate -s 3G huge.der && printf '\\060\\204\\277\\377\\377\\372' | dd of=huge.der conv=notrunc"
                " status=none"),
            0);
  struct Row {
    std::string args;
    int status;
    std::string err;
  } rows[] = {
      {"import --cert " + d + "/long.crt --store CA", 0, ""},
      {"import --cert " + d + "/bundle.crt --store CA", 0, ""},
      {"import --crl " + d + "/long.crl", 0, ""},
      {"import --cert " + d + "/huge.der --store CA", 2,
       "sigmora-platform: cannot read '" + d + "/huge.der': larger than 2 GiB, the most a certificate or CRL may take\n"},
  };
  for (const Row& r : rows) {
    std::string err;
    EXPECT_EQ(ToolErr(r.args, &err), r.status) << r.args;
    EXPECT_EQ(err, r.err) << r.args;
  }
  // The first block of the bundle was the certificate already there.
  std::string out;
  ASSERT_EQ(Tool("import --cert " + d + "/bundle.crt --store CA", &out), 0);
  EXPECT_EQ(out, "the certificate is in the user's \"CA\" store already; nothing added\n");
}

TEST_F(ToolTest, TheEmptyPasswordIsAPassword) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=rsa -out r.crt"),
            0);
  const std::string pkcs8 = "openssl pkcs8 -topk8 -v2 aes256 -passout pass: -in " + d + "/r.key ";
  // openssl writes no traditional key under the empty password: the PEM way of encrypting it
  // (DEK-Info; the key from MD5 over the password and the salt) is done here.
  Write(d + "/trad.py",
        "import base64, hashlib, os, subprocess, sys\n"
        "der = subprocess.run(['openssl', 'rsa', '-traditional', '-in', sys.argv[1], '-outform', 'DER'],\n"
        "                     capture_output=True, check=True).stdout\n"
        "iv = os.urandom(16)\n"
        "k = hashlib.md5(iv[:8]).digest()\n"
        "k += hashlib.md5(k + iv[:8]).digest()\n"
        "body = subprocess.run(['openssl', 'enc', '-aes-256-cbc', '-K', k.hex(), '-iv', iv.hex()], input=der,\n"
        "                      capture_output=True, check=True).stdout\n"
        "b = base64.b64encode(body).decode()\n"
        "lines = '\\n'.join(b[i:i + 64] for i in range(0, len(b), 64))\n"
        "open(sys.argv[2], 'w').write('-----BEGIN RSA PRIVATE KEY-----\\nProc-Type: 4,ENCRYPTED\\n'\n"
        "                             'DEK-Info: AES-256-CBC,' + iv.hex().upper() + '\\n\\n' + lines +\n"
        "                             '\\n-----END RSA PRIVATE KEY-----\\n')\n");
  struct Row {
    const char* name;
    std::string make;
    const char* file;
  } rows[] = {
      {"PKCS #8, PEM", pkcs8 + "-out " + d + "/p8.pem", "p8.pem"},
      {"PKCS #8, DER", pkcs8 + "-outform DER -out " + d + "/p8.der", "p8.der"},
      {"traditional, PEM", "python3 " + d + "/trad.py " + d + "/r.key " + d + "/trad.pem", "trad.pem"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(Run(r.make), 0) << r.make;
    const std::string key = d + "/" + r.file;
    const std::string container = "k" + std::to_string(n++);
    std::string err;
    // No password is not the empty one; another one does not open it.
    EXPECT_EQ(ToolErr("import --container " + container + " --key " + key, &err), 2);
    EXPECT_EQ(err, "sigmora-platform: cannot read the key '" + key + "': it is encrypted: give --password-from SOURCE\n");
    EXPECT_EQ(ToolErr("import --container " + container + " --key " + key + " --password x", &err), 2);
    EXPECT_EQ(err, "sigmora-platform: cannot read the key '" + key + "': wrong password\n");
    ASSERT_EQ(ToolErr("import --container " + container + " --key " + key + " --cert " + d +
                          "/r.crt --password '' --keyspec signature",
                      &err),
              0)
        << err;
    ExpectSignsForOpenssl(container.c_str(), PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256", nullptr);
  }
}

TEST_F(ToolTest, PfxWhoseKeyMatchesNoneOfItsCertificates) {
  const std::string d = root_;
  // The key of one, the certificates of another: an end entity and its CA (a root).
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"ca.key", "leaf.key", "mine.key"}) +
                " && openssl req -x509 -key ca.key -days 2 -subj '/CN=Other CA'"
                " -out ca.pem -addext basicConstraints=critical,CA:TRUE"
                " && openssl req -new -key leaf.key -subj '/CN=Other Leaf'"
                " | openssl x509 -req -CA ca.pem -CAkey ca.key -set_serial 3 -days 2 -out leaf.pem"
                " && cat leaf.pem ca.pem > certs.pem"
                " && openssl pkcs12 -export -inkey mine.key -nocerts -certfile certs.pem -passout pass:p -out x.pfx"),
            0);
  ASSERT_EQ(Run(std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform import --container x --pfx " + d +
                "/x.pfx --password p --machine > " + d + "/tool.out 2> " + d + "/tool.err"),
            0);
  EXPECT_EQ(Read(d + "/tool.err"),
            "sigmora-platform: the key of '" + d + "/x.pfx' matches none of the file's certificates; it goes in "
            "without a certificate\n");
  // The end entity's certificate is not taken for an issuer.
  EXPECT_EQ(Read(d + "/tool.out"),
            "certificate \"CN=Other Leaf\" of the file is not a CA certificate; not put into the machine's \"CA\" store\n"
            "certificate \"CN=Other CA\" added to the machine's \"Root\" store\n"
            "imported into machine container \"x\" (provider type 24, exchange key)\n");
  EXPECT_FALSE(std::filesystem::exists(machine_ + "/stores/CA"));
}

TEST_F(ToolTest, KeepsTheChainAPfxCarries) {
  const std::string d = root_;
  // A root, a CA under it and a leaf under that; the PFX carries all three.
  ASSERT_EQ(Run("cd " + d + " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext"
                " && " + testsupport::CopyRsaKeys({"root.key", "sub.key", "leaf.key"}) +
                " && openssl req -x509 -key root.key -days 2 -subj '/CN=Chain Root'"
                " -out root.pem -addext basicConstraints=critical,CA:TRUE"
                " && openssl req -new -key sub.key -subj '/CN=Sub CA'"
                " | openssl x509 -req -CA root.pem -CAkey root.key -set_serial 2 -days 2 -extfile ca.ext -out sub.pem"
                " && openssl req -new -key leaf.key -subj /CN=Leaf"
                " | openssl x509 -req -CA sub.pem -CAkey sub.key -set_serial 3 -days 2 -out leaf.pem"
                " && cat sub.pem root.pem > chain.pem && openssl pkcs12 -export -inkey leaf.key -in leaf.pem"
                " -certfile chain.pem -passout pass:p -out chain.pfx"),
            0);
  auto thumb = [&](const char* pem) {
    Run("openssl x509 -in " + d + "/" + pem + " -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > " + d + "/t");
    std::string t = Read(d + "/t");
    return t.substr(0, t.find('\n'));
  };
  const std::string sub = thumb("sub.pem"), root = thumb("root.pem");
  // The user's: the CA certificate to "CA"; the root is asked about, and without a terminal it
  // is left out with a line saying how to trust it. The import itself succeeds; its line comes
  // last, once the container and the chain are in together.
  std::string out;
  ASSERT_EQ(Run("setsid -w " + std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform import --container u --pfx " + d +
                "/chain.pfx --password p < /dev/null > " + d + "/tool.out 2> " + d + "/tool.err"),
            0);
  EXPECT_EQ(Read(d + "/tool.out"),
            "certificate \"CN=Sub CA\" added to the user's \"CA\" store\n"
            "imported into user container \"u\" (provider type 24, exchange key with certificate)\n");
  EXPECT_EQ(Read(d + "/tool.err"),
            "sigmora-platform: the root \"CN=Chain Root\" (SHA-1 " + root + ") the file carries is not trusted; to trust "
            "it, import it alone with \"sigmora-platform import --cert FILE --store Root\" on a terminal or with "
            "--machine (\"openssl pkcs12 -in " + d + "/chain.pfx -cacerts -nokeys\" prints the file's CA certificates, "
            "with -legacy for a file of the older algorithms)\n"
            "sigmora-platform: a certificate becomes a trusted root of the user's only after a question, and the "
            "question needs a terminal; the machine's \"Root\" store (--machine) trusts without one\n");
  EXPECT_TRUE(std::filesystem::exists(user_ + "/stores/CA/" + sub + ".cer"));
  EXPECT_FALSE(std::filesystem::exists(user_ + "/stores/Root/" + root + ".cer"));
  EXPECT_FALSE(std::filesystem::exists(user_ + "/stores/CA/" + root + ".cer"));
  // The machine's: the root is trusted without a question.
  ASSERT_EQ(Tool("import --container m --pfx " + d + "/chain.pfx --password p --machine", &out), 0);
  EXPECT_EQ(out,
            "certificate \"CN=Sub CA\" added to the machine's \"CA\" store\n"
            "certificate \"CN=Chain Root\" added to the machine's \"Root\" store\n"
            "imported into machine container \"m\" (provider type 24, exchange key with certificate)\n");
  EXPECT_TRUE(std::filesystem::exists(machine_ + "/stores/CA/" + sub + ".cer"));
  EXPECT_TRUE(std::filesystem::exists(machine_ + "/stores/Root/" + root + ".cer"));
}

TEST_F(ToolTest, RootForTheUserWithoutATerminalSaysWhy) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"root.key"}) +
                " && openssl req -x509 -key root.key -days 2 -subj /CN=Root -out root.pem"),
            0);
  const std::string why =
      "sigmora-platform: a certificate becomes a trusted root of the user's only after a question, and the question "
      "needs a terminal; the machine's \"Root\" store (--machine) trusts without one\n";
  // In a session of its own the tool has no terminal to ask on, whatever its standard input is.
  struct Row {
    std::string args;
    int status;
    std::string err;
  } rows[] = {
      {"import --cert " + d + "/root.pem --store Root", 2,
       "sigmora-platform: adding the certificate failed: error 0x800704C7\n" + why},
      {"import --container k --key " + d + "/root.key --cert " + d + "/root.pem --store Root", 2,
       "sigmora-platform: importing the key pair failed: error 0x800704C7\n" + why},
      {"import --cert " + d + "/root.pem --store Root --machine", 0, ""},
  };
  for (const Row& r : rows) {
    std::string err;
    EXPECT_EQ(Run("echo y | setsid -w " + std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + r.args + " 2> " +
                  d + "/tool.err"), r.status) << r.args;
    EXPECT_EQ(Read(d + "/tool.err"), r.err) << r.args;
  }
  EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/k"));
}

TEST_F(ToolTest, HelpGoesToStandardOutputAndSucceeds) {
  // Asked for, the usage is the answer; a usage error stays a failure, on standard error.
  struct Row {
    const char* args;
    int status;
    bool usageOnStdout;
  } rows[] = {
      {"--help", 0, true},
      {"-h", 0, true},
      {"import --help", 0, true},
      {"list --machine --help", 0, true},
      {"", 1, false},
      {"frobnicate", 1, false},
      {"import --container", 1, false},
  };
  for (const Row& r : rows) {
    std::string out, err;
    EXPECT_EQ(Tool(r.args, &out), r.status) << r.args;
    EXPECT_EQ(out.rfind("usage:\n", 0) == 0, r.usageOnStdout) << r.args << ": " << out;
    if (r.usageOnStdout) continue;
    // On standard error every line of the usage is the tool's, as every complaint there is.
    ToolErr(r.args, &err);
    EXPECT_EQ(err.rfind("sigmora-platform: usage:\n", 0), 0u) << err;
    for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
      EXPECT_EQ(err.compare(at, 18, "sigmora-platform: "), 0) << err.substr(at, err.find('\n', at) - at);
    }
  }
}

}  // namespace

namespace {

// Runs the tool on a pseudo-terminal of its own and answers each prompt of `prompts` with the line
// paired with it, once the prompt shows (the terminal's typed-ahead input is dropped before it
// asks). The tool's exit status and what the terminal showed.
int OnTerminal(const std::string& args, const std::vector<std::pair<std::string, std::string>>& prompts,
               std::string* shown) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", (std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + args).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  size_t answered = 0, seen = 0;
  char buf[512];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;  // a wide bound: the tool waits on nothing but us
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown->append(buf, static_cast<size_t>(n));
    while (answered < prompts.size()) {
      const size_t at = shown->find(prompts[answered].first, seen);
      if (at == std::string::npos) break;
      seen = at + prompts[answered].first.size();
      const std::string line = prompts[answered].second + "\n";
      if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      ++answered;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool speaks the language sigmora speaks under the same locale, in the locale's codeset: its
// refusals, its lines, the list, and the question about a root.
TEST_F(ToolTest, SpeaksTheLocalesLanguage) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=root"
                " -out r.crt -addext basicConstraints=critical,CA:TRUE 2>/dev/null"),
            0);
  const struct {
    const char* lang;
    std::string args;
    int status;
    std::string err;
  } runs[] = {
      {"ru_RU.UTF-8", "delete --container nosuch", 2, "sigmora-platform: нет контейнера пользователя \"nosuch\"\n"},
      {"ru_RU.CP1251", "delete --container nosuch", 2,
       "sigmora-platform: \xED\xE5\xF2 \xEA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0\xE0 "
       "\xEF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFF \"nosuch\"\n"},  // the same in code page 1251
      {"C.UTF-8", "delete --container nosuch", 2, "sigmora-platform: there is no user container named \"nosuch\"\n"},
      {"ru_RU.UTF-8", "import --container x --key " + d + "/r.key --password-from s3cret", 1,
       "sigmora-platform: --password-from: 's3cret' не источник: допустимы prompt, file:ПУТЬ и fd:N\n"},
      {"ru_RU.UTF-8", "import --cert " + d + "/r.key --store CA", 2,
       "sigmora-platform: не удаётся прочитать сертификат '" + d + "/r.key': это не сертификат (PEM или DER)\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.lang) + " " + r.args);
    setenv("LC_ALL", r.lang, 1);
    std::string err;
    EXPECT_EQ(ToolErr(r.args, &err), r.status);
    EXPECT_EQ(err, r.err);
  }
  std::string out;
  ASSERT_EQ(Tool("import --container k --key " + d + "/r.key --cert " + d + "/r.crt --keyspec signature", &out), 0);
  EXPECT_EQ(out, "импортировано в контейнер пользователя \"k\" (тип провайдера 24, ключ подписи с сертификатом)\n");
  ASSERT_EQ(Tool("list", &out), 0);
  EXPECT_EQ(out, "k\tтип 24\tподписи+сертификат\n");
  // The question about a root, answered on the terminal.
  std::string shown;
  EXPECT_EQ(OnTerminal("import --cert " + d + "/r.crt --store Root", {{"Установить? [y/N] ", "y"}}, &shown), 0)
      << shown;
  EXPECT_NE(shown.find("Сертификат станет вашим доверенным корневым сертификатом:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("сертификат добавлен в хранилище \"Root\" пользователя"), std::string::npos) << shown;
  // A prompt in the terminal's codeset: "Пароль для" in code page 1251.
  ASSERT_EQ(Run("cd " + d + " && openssl pkcs8 -topk8 -in r.key -passout pass:s3cret -out enc.pem"), 0);
  setenv("LC_ALL", "ru_RU.CP1251", 1);
  shown.clear();
  EXPECT_EQ(OnTerminal("import --container p --key " + d + "/enc.pem --password-from prompt",
                       {{"\xCF\xE0\xF0\xEE\xEB\xFC \xE4\xEB\xFF '" + d + "/enc.pem': ", "s3cret"}}, &shown),
            0)
      << shown;
  setenv("LC_ALL", "C.UTF-8", 1);
}

// Passwords and PINs kept off the command line: from a file, from a descriptor, or asked on the
// terminal without echo; each source that gives no line is named.
TEST_F(ToolTest, SecretsComeFromAFileADescriptorOrTheTerminal) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=rsa -out r.crt"
                " && openssl pkcs8 -topk8 -in r.key -passout pass:s3cret -out enc.pem"
                " && openssl pkcs12 -export -inkey r.key -in r.crt -passout pass:s3cret -out r.pfx"
                " && openssl rsa -in r.key -aes256 -traditional -passout pass:s3cret -out trad.pem"
                " && printf 's3cret\\n' > pass && printf '1234\\r\\n' > pin && printf 's3cret\\n1234\\n' > both"
                " && head -c 2000 /dev/zero | tr '\\\\0' x > long"),
            0);
  std::string err;
  // A file's first line, a descriptor's lines one after the other (a CRLF line end is no part of it).
  EXPECT_EQ(ToolErr("import --container f --key " + d + "/enc.pem --cert " + d + "/r.crt --password-from file:" + d + "/pass --pin-from file:" +
                        d + "/pin --keyspec signature",
                    &err),
            0)
      << err;
  EXPECT_EQ(ToolErr("import --container fd --key " + d + "/enc.pem --cert " + d + "/r.crt --password-from fd:3 --pin-from fd:3 --keyspec signature 3<" +
                        d + "/both",
                    &err),
            0)
      << err;
  std::string out;
  ASSERT_EQ(Tool("list", &out), 0);
  EXPECT_NE(out.find("f\ttype 24\tsignature+certificate (PIN)"), std::string::npos) << out;
  EXPECT_NE(out.find("fd\ttype 24\tsignature+certificate (PIN)"), std::string::npos) << out;
  ExpectSignsForOpenssl("f", PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256", "1234");
  ExpectSignsForOpenssl("fd", PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256", "1234");

  const struct {
    std::string args;
    int status;
    std::string err;
  } refused[] = {
      {"--password-from file:" + d + "/none", 2,
       "sigmora-platform: --password-from: the file '" + d + "/none' cannot be opened: No such file or directory\n"},
      {"--password-from fd:9", 2, "sigmora-platform: --password-from: '9' is not an open descriptor\n"},
      {"--password-from s3cret", 1,
       "sigmora-platform: --password-from: 's3cret' is not a source: it takes prompt, file:PATH or fd:N\n"},
      {"--password-from file:" + d + "/long", 2,
       "sigmora-platform: --password-from: the file '" + d + "/long' holds a line longer than 1024 bytes\n"},
      {"--password-from file:" + d + "/pass --pin-from file:" + d + "/long", 2,
       "sigmora-platform: --pin-from: the file '" + d + "/long' holds a line longer than 255 bytes\n"},
      {"--password-from prompt", 2,
       "sigmora-platform: --password-from: there is no terminal to ask on\n"},
      // Without a terminal nothing is asked: the file's need is said.
      {"", 2, "sigmora-platform: cannot read the key '" + d + "/enc.pem': it is encrypted: give --password-from SOURCE\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(ToolErr("import --container x --key " + d + "/enc.pem " + r.args, &err), r.status);
    EXPECT_EQ(err, r.err);
  }
  EXPECT_EQ(ToolErr("import --container x --key " + d + "/enc.pem --password a --password-from file:" + d + "/pass", &err),
            1);
  EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/x"));

  // On a terminal: the password a file needs is asked for when none was given; the PIN when asked
  // for, twice, and refused when the two differ. Nothing typed is echoed.
  std::string shown;
  EXPECT_EQ(OnTerminal("import --container t --key " + d + "/enc.pem --cert " + d + "/r.crt --pin-from prompt --keyspec signature",
                       {{"Password for '" + d + "/enc.pem': ", "s3cret"},
                        {"PIN for the new container 't': ", "4321"},
                        {"The same again: ", "4321"}},
                       &shown),
            0)
      << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("4321"), std::string::npos) << shown;
  ExpectSignsForOpenssl("t", PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256", "4321");
  // A PKCS #12 file and a key encrypted the traditional PEM way ask the same.
  const std::pair<std::string, std::string> asked[] = {{"pfx", "--pfx " + d + "/r.pfx"},
                                                       {"trad", "--key " + d + "/trad.pem --cert " + d + "/r.crt"}};
  for (const auto& [container, source] : asked) {
    shown.clear();
    const std::string file = source.substr(source.find(' ') + 1, source.find(' ', 6) - source.find(' ') - 1);
    EXPECT_EQ(OnTerminal("import --container " + container + " " + source + " --keyspec signature",
                         {{"Password for '" + file + "': ", "s3cret"}}, &shown),
              0)
        << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  }
  shown.clear();
  EXPECT_EQ(OnTerminal("import --container u --key " + d + "/r.key --pin-from prompt",
                       {{"PIN for the new container 'u': ", "1111"}, {"The same again: ", "2222"}}, &shown),
            2)
      << shown;
  EXPECT_NE(shown.find("sigmora-platform: --pin-from: the two entries differ"), std::string::npos) << shown;
  EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/u"));
  // What is typed is taken whole or refused: a line too long is not cut to fit, and a zero byte
  // (Ctrl-V Ctrl-@) does not end the PIN where it stands.
  const std::pair<std::string, std::string> typed[] = {
      {std::string(300, 'p'), "--pin-from: what was typed holds a line longer than 255 bytes"},
      {std::string("ab\x16\0cd", 6), "--pin-from: what was typed holds a zero byte in its line"},
  };
  for (const auto& [keys, line] : typed) {
    SCOPED_TRACE(line);
    shown.clear();
    EXPECT_EQ(OnTerminal("import --container v --key " + d + "/r.key --pin-from prompt",
                         {{"PIN for the new container 'v': ", keys}}, &shown),
              2)
        << shown;
    EXPECT_NE(shown.find("sigmora-platform: " + line), std::string::npos) << shown;
    EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/v"));
  }
}

// A source that ends before its first byte gives no secret: the run stops with a line naming it and
// nothing is imported (no container with a key in the clear, no PKCS #12 opened with ""). A line end
// alone is the empty secret given on purpose, and a FIFO is waited for until its writer comes.
TEST_F(ToolTest, ASourceThatGivesNoLineIsRefused) {
  const std::string d = root_;
  ASSERT_EQ(Run("cd " + d + " && " + testsupport::CopyRsaKeys({"r.key"}) +
                " && openssl req -x509 -key r.key -days 2 -subj /CN=rsa -out r.crt"
                " && openssl pkcs12 -export -inkey r.key -in r.crt -passout pass: -out empty.pfx"
                " && openssl pkcs12 -export -inkey r.key -in r.crt -passout pass:s3cret -out s3.pfx"
                " && openssl pkcs8 -topk8 -v2 aes256 -passout pass: -in r.key -out e8.pem"
                " && : > empty && printf 's3cret\\n' > one && printf '\\n' > eol && mkfifo quiet"),
            0);
  const std::string key = "--key " + d + "/r.key --cert " + d + "/r.crt --keyspec signature ";
  const struct {
    std::string args;
    std::string err;
  } refused[] = {
      {key + "--pin-from file:" + d + "/empty", "--pin-from: the file '" + d + "/empty' gives no line"},
      {key + "--pin-from file:/dev/null", "--pin-from: the file '/dev/null' gives no line"},
      {key + "--pin-from fd:3 3</dev/null", "--pin-from: descriptor 3 gives no line"},
      // One line asked for twice: the PIN finds the source ended.
      {"--pfx " + d + "/s3.pfx --password-from fd:3 --pin-from fd:3 3<" + d + "/one", "--pin-from: descriptor 3 gives no line"},
      {"--pfx " + d + "/empty.pfx --password-from file:" + d + "/empty", "--password-from: the file '" + d + "/empty' gives no line"},
      // A FIFO whose writer comes and goes without a byte.
      {key + "--pin-from file:" + d + "/quiet", "--pin-from: the file '" + d + "/quiet' gives no line"},
  };
  std::string err;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args);
    // The writer's open waits for the tool's: no race either way.
    if (r.args.find("/quiet") != std::string::npos) {
      ASSERT_EQ(Run("timeout 60 sh -c ': > " + d + "/quiet' &"), 0);
    }
    EXPECT_EQ(ToolErr("import --container x " + r.args, &err), 2);
    EXPECT_EQ(err, "sigmora-platform: " + r.err + ": it ended before its first byte\n");
    EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/x"));
  }

  // A FIFO whose writer opens a moment after the run starts is read.
  ASSERT_EQ(Run("(sleep 0.3; timeout 60 sh -c 'printf 4321 > " + d + "/quiet') &"), 0);
  EXPECT_EQ(ToolErr("import --container late " + key + "--pin-from file:" + d + "/quiet", &err), 0) << err;
  std::string out;
  ASSERT_EQ(Tool("list", &out), 0);
  EXPECT_NE(out.find("late\ttype 24\tsignature+certificate (PIN)"), std::string::npos) << out;
  ExpectSignsForOpenssl("late", PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256", "4321");
  // A line end alone is the empty password, given on purpose.
  EXPECT_EQ(ToolErr("import --container e8 --key " + d + "/e8.pem --cert " + d + "/r.crt --keyspec signature --password-from file:" + d + "/eol", &err), 0)
      << err;
  ExpectSignsForOpenssl("e8", PROV_RSA_AES, CRYPT_SILENT, AT_SIGNATURE, CALG_SHA_256, "-sha256", nullptr);
}

}  // namespace
