// The administration tool: imports made by it are used through the provider functions.
#include <cstring>

#include "tests/platform_csp/csp_fixture.h"

namespace {

class ToolTest : public CspTest {
 protected:
  int Tool(const std::string& args, std::string* out = nullptr) {
    std::string cmd = std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + args;
    if (!out) return Run(cmd);
    int rc = Run(cmd + " > " + root_ + "/tool.out");
    *out = Read(root_ + "/tool.out");
    return rc;
  }
  // The tool's exit status, with what it wrote to standard error.
  int ToolErr(const std::string& args, std::string* err) {
    int rc = Run(std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + args + " 2> " + root_ + "/tool.err");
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
  ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " + d + "/r.key -out " + d +
                "/r.crt"),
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
  ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " + d + "/r.key -out " + d +
                "/r.crt"),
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
    const char* password;
    const char* error;  // nullptr: imported, and the key signs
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
      {"legacy.pfx", "true", "y", "cannot read the PKCS #12 file: wrong password\n"},
      {"aes.pfx", "true", "", "cannot read the PKCS #12 file: wrong password\n"},
      // Without a MAC the password is still checked where the bags are decrypted.
      {"nomac.pfx", "openssl pkcs12 -export -nomac" + fromKey + "nomac.pfx", "y",
       "cannot read the PKCS #12 file: wrong password\n"},
      {"r.crt", "true", "x", "cannot read the key or certificate (not a PKCS #12 file with a key)\n"},
      // pbeWithSHA1And3-KeyTripleDES-CBC of the key, pbeWithSHA1And40BitRC2-CBC of the certificates, the
      // AES-256-CBC of PBES2, the SHA-256 of the MAC, each turned into an OID nobody offers. The MAC
      // no longer matches either: still the algorithm is named, not the password blamed.
      {"u-3des.pfx", patch("legacy.pfx", "u-3des.pfx", "2a864886f70d010c0103", "2a864886f70d010c0163"), "x",
       "cannot read the PKCS #12 file: it uses 1.2.840.113549.1.12.1.99, which no provider here offers\n"},
      {"u-rc2.pfx", patch("legacy.pfx", "u-rc2.pfx", "2a864886f70d010c0106", "2a864886f70d010c0162"), "x",
       "cannot read the PKCS #12 file: it uses 1.2.840.113549.1.12.1.98, which no provider here offers\n"},
      {"u-aes.pfx", patch("aes.pfx", "u-aes.pfx", "060960864801650304012a", "060960864801650304017f"), "x",
       "cannot read the PKCS #12 file: it uses 2.16.840.1.101.3.4.1.127, which no provider here offers\n"},
      {"u-mac.pfx", patch("aes.pfx", "u-mac.pfx", "0609608648016503040201", "0609608648016503040263"), "y",
       "cannot read the PKCS #12 file: it uses 2.16.840.1.101.3.4.2.99, which no provider here offers\n"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file + std::string(" ") + r.password);
    ASSERT_EQ(Run(r.make), 0) << r.make;
    const std::string container = "c" + std::to_string(n++);
    std::string err;
    const int rc = ToolErr("import --container " + container + " --pfx " + d + "/" + r.file + " --password '" +
                               r.password + "' --keyspec signature",
                           &err);
    if (r.error) {
      EXPECT_EQ(rc, 2);
      EXPECT_EQ(err, "sigmora-platform: " + std::string(r.error));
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
  ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " + d + "/r.key -out " + d +
                "/r.crt"),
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

TEST_F(ToolTest, RefusalsNameTheirCause) {
  const std::string d = root_;
  ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " + d + "/r.key -out " + d +
                "/r.crt && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout " + d +
                "/o.key -out " + d + "/o.crt && openssl pkcs8 -topk8 -in " + d + "/r.key -passout pass:x -out " + d +
                "/enc.pem"),
            0);
  ASSERT_EQ(Tool("import --container taken --key " + d + "/r.key"), 0);
  ASSERT_EQ(Tool("import --container taken --key " + d + "/r.key --machine"), 0);
  struct Row {
    std::string args;
    int status;
    std::string err;  // standard error, whole
    std::string out = {};  // standard output, whole (not looked at when the status is 2)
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
      // Never the library's own pass phrase prompt.
      {"import --container e --key " + d + "/enc.pem", 2, "sigmora-platform: the key is encrypted: give --password\n"},
      {"import --container e --key " + d + "/enc.pem --password y", 2,
       "sigmora-platform: cannot read the key or certificate (wrong file or password)\n"},
      {"import --cert " + d + "/o.crt --store CA", 0, "", "certificate added to the user's \"CA\" store\n"},
      {"import --cert " + d + "/o.crt --store CA", 0, "",
       "the certificate is in the user's \"CA\" store already; nothing added\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const int rc = Run("setsid -w " + std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + r.args + " < /dev/null > " +
                       d + "/tool.out 2> " + d + "/tool.err");
    EXPECT_EQ(rc, r.status);
    EXPECT_EQ(Read(d + "/tool.err"), r.err);
    if (r.status == 0) {
      EXPECT_EQ(Read(d + "/tool.out"), r.out);
    }
  }
  for (const char* gone : {"m", "p", "e"}) EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/" + gone)) << gone;
}

TEST_F(ToolTest, KeepsTheChainAPfxCarries) {
  const std::string d = root_;
  // A root, a CA under it and a leaf under that; the PFX carries all three.
  ASSERT_EQ(Run("cd " + d + " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext"
                " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Chain Root' -keyout root.key"
                " -out root.pem -addext basicConstraints=critical,CA:TRUE"
                " && openssl req -newkey rsa:2048 -nodes -subj '/CN=Sub CA' -keyout sub.key"
                " | openssl x509 -req -CA root.pem -CAkey root.key -set_serial 2 -days 2 -extfile ca.ext -out sub.pem"
                " && openssl req -newkey rsa:2048 -nodes -subj /CN=Leaf -keyout leaf.key"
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
            "--machine (\"openssl pkcs12 -in " + d + "/chain.pfx -cacerts -nokeys\" prints the file's CA certificates)\n"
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
  ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Root -keyout " + d + "/root.key -out " + d +
                "/root.pem"), 0);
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
    std::string out;
    EXPECT_EQ(Tool(r.args, &out), r.status) << r.args;
    EXPECT_EQ(out.rfind("usage:\n", 0) == 0, r.usageOnStdout) << r.args << ": " << out;
  }
}

}  // namespace
