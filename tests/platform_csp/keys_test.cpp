#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/csp/container.h"
#include "tests/platform_csp/csp_fixture.h"
#include "tests/support/descriptors_taken.h"
#include "tests/support/unprivileged.h"

namespace {

struct KeyKind {
  DWORD type;
  ALG_ID hash;
  const char* dgst;    // openssl dgst option of the hash
  const char* engine;  // openssl option that loads the GOST engine
};
const KeyKind kKinds[] = {
    {PROV_RSA_AES, CALG_SHA_256, "-sha256", ""},
    {PROV_GOST_2001_DH, CALG_GR3411, "-md_gost94", "-engine gost"},
    {PROV_GOST_2012_256, CALG_GR3411_2012_256, "-md_gost12_256", "-engine gost"},
    {PROV_GOST_2012_512, CALG_GR3411_2012_512, "-md_gost12_512", "-engine gost"},
};

std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& content) {
  std::vector<BYTE> out;
  out.reserve(content.size() + 4);
  out.push_back(tag);
  size_t n = content.size();
  if (n >= 0x100) {
    out.push_back(0x82);
    out.push_back(static_cast<BYTE>(n >> 8));
  } else if (n >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<BYTE>(n & 0xFF));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<BYTE> OidDer(const std::string& dotted) {
  std::vector<unsigned long> arcs;
  size_t pos = 0;
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  std::vector<BYTE> body{static_cast<BYTE>(arcs[0] * 40 + arcs[1])};
  for (size_t i = 2; i < arcs.size(); ++i) {
    std::vector<BYTE> tmp;
    unsigned long v = arcs[i];
    do {
      tmp.push_back(static_cast<BYTE>(v & 0x7F));
      v >>= 7;
    } while (v);
    for (size_t k = tmp.size(); k-- > 0;) body.push_back(static_cast<BYTE>(tmp[k] | (k ? 0x80 : 0)));
  }
  return Tlv(0x06, body);
}

// SubjectPublicKeyInfo DER from what CryptExportPublicKeyInfo returned.
std::vector<BYTE> SpkiDer(const CERT_PUBLIC_KEY_INFO& info) {
  std::vector<BYTE> alg = OidDer(info.Algorithm.pszObjId);
  alg.insert(alg.end(), info.Algorithm.Parameters.pbData,
             info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
  std::vector<BYTE> bits{static_cast<BYTE>(info.PublicKey.cUnusedBits)};
  bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
  std::vector<BYTE> body = Tlv(0x30, alg);
  std::vector<BYTE> bs = Tlv(0x03, bits);
  body.insert(body.end(), bs.begin(), bs.end());
  return Tlv(0x30, body);
}

std::vector<BYTE> ExportInfo(HCRYPTPROV h, DWORD spec) {
  DWORD cb = 0;
  if (!CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, &cb)) return {};
  std::vector<BYTE> buf(cb);
  DWORD small = cb - 1;
  EXPECT_FALSE(CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data()),
                                        &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, cb);
  if (!CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data()), &cb)) {
    return {};
  }
  // Everything it points at lies inside the buffer.
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  auto inside = [&](const void* p) {
    return p >= static_cast<const void*>(buf.data()) && p < static_cast<const void*>(buf.data() + buf.size());
  };
  EXPECT_TRUE(inside(info->Algorithm.pszObjId));
  EXPECT_TRUE(inside(info->PublicKey.pbData));
  return buf;
}

std::vector<BYTE> Sign(HCRYPTPROV h, ALG_ID alg, DWORD spec, const std::string& data, DWORD* error = nullptr) {
  HCRYPTHASH hash = 0;
  std::vector<BYTE> sig;
  if (error) *error = 0;
  if (!CryptCreateHash(h, alg, 0, 0, &hash)) {
    if (error) *error = GetLastError();
    return sig;
  }
  CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
  DWORD cb = 0;
  if (CryptSignHashA(hash, spec, nullptr, 0, nullptr, &cb)) {
    sig.resize(cb);
    if (!CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &cb)) sig.clear();
  }
  if (sig.empty() && error) *error = GetLastError();
  CryptDestroyHash(hash);
  return sig;
}

DWORD Verify(HCRYPTPROV h, ALG_ID alg, HCRYPTKEY key, const std::string& data, const std::vector<BYTE>& sig) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(h, alg, 0, 0, &hash)) return GetLastError();
  CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
  SetLastError(0);
  BOOL ok = CryptVerifySignatureA(hash, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0);
  DWORD rc = ok ? 0 : GetLastError();
  CryptDestroyHash(hash);
  return rc;
}

// Makes a user container with a signature key pair, protected by `pin` when one is given.
bool MakeSignatureKey(const char* name, DWORD type, const char* pin = nullptr) {
  HCRYPTPROV h = 0;
  HCRYPTKEY key = 0;
  if (!CryptAcquireContextA(&h, name, nullptr, type, CRYPT_NEWKEYSET | CRYPT_SILENT)) return false;
  bool ok = (pin == nullptr || CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0)) &&
            CryptGenKey(h, AT_SIGNATURE, 0, &key);
  if (ok) CryptDestroyKey(key);
  CryptReleaseContext(h, 0);
  return ok;
}

std::string ContainerFile(const std::string& home, const std::string& name, const char* file) {
  return home + "/keys/" + name + "/" + file;
}

TEST_F(CspTest, ContainerKeysSignWhatOpenSslVerifiesAndTheReverse) {
  const std::string data = "signed by the provider stand-in\n";
  Write(root_ + "/data", data);
  for (const KeyKind& k : kKinds) {
    SCOPED_TRACE(k.type);
    const std::string name = "sig" + std::to_string(k.type);
    HCRYPTPROV h = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, name.c_str(), nullptr, k.type, CRYPT_NEWKEYSET | CRYPT_SILENT));
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
    CryptDestroyKey(key);
    std::vector<BYTE> sig = Sign(h, k.hash, AT_SIGNATURE, data);
    ASSERT_FALSE(sig.empty());

    // The public key as CryptExportPublicKeyInfo gives it, read by OpenSSL.
    std::vector<BYTE> info = ExportInfo(h, AT_SIGNATURE);
    ASSERT_FALSE(info.empty());
    std::vector<BYTE> spki = SpkiDer(*reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()));
    Write(root_ + "/pub.der", spki.data(), spki.size());
    ASSERT_EQ(Run("openssl pkey " + std::string(k.engine) + " -pubin -inform DER -in " + root_ + "/pub.der -out " +
                  root_ + "/pub.pem"),
              0);
    // The platform's blob is little-endian: OpenSSL takes it reversed.
    std::vector<BYTE> be(sig.rbegin(), sig.rend());
    Write(root_ + "/sig", be.data(), be.size());
    const std::string verify = "openssl dgst " + std::string(k.engine) + " " + k.dgst + " -verify ";
    EXPECT_EQ(Run(verify + root_ + "/pub.pem -signature " + root_ + "/sig " + root_ + "/data"), 0);
    Write(root_ + "/sig", sig.data(), sig.size());
    EXPECT_NE(Run(verify + root_ + "/pub.pem -signature " + root_ + "/sig " + root_ + "/data"), 0);

    // A certificate made by OpenSSL from the container's key file goes into the container.
    const std::string keyFile = ContainerFile(user_, name, "signature.pem");
    ASSERT_EQ(Run("openssl req " + std::string(k.engine) + " -new -x509 -days 2 -subj /CN=" + name + " " +
                  (k.type == PROV_RSA_AES ? "" : k.dgst) + " -key " + keyFile + " -outform DER -out " + root_ +
                  "/cert.der"),
              0);
    std::string cert = Read(root_ + "/cert.der");
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key));
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(cert.data()), 0));
    DWORD cb = 0;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &cb, 0));
    std::string back(cb, '\0');
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(back.data()), &cb, 0));
    EXPECT_EQ(back, cert);
    ALG_ID alg = 0;
    cb = sizeof alg;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &cb, 0));
    EXPECT_EQ(GET_ALG_CLASS(alg), ALG_CLASS_SIGNATURE);
    CryptDestroyKey(key);
    ASSERT_EQ(Run("openssl x509 " + std::string(k.engine) + " -inform DER -in " + root_ + "/cert.der -pubkey -noout > " +
                  root_ + "/certpub.pem"),
              0);
    std::reverse(sig.begin(), sig.end());
    Write(root_ + "/sig", sig.data(), sig.size());
    EXPECT_EQ(Run(verify + root_ + "/certpub.pem -signature " + root_ + "/sig " + root_ + "/data"), 0);

    // OpenSSL's signature with the same key verifies here through the imported public key.
    ASSERT_EQ(Run("openssl dgst " + std::string(k.engine) + " " + k.dgst + " -sign " + keyFile + " -out " + root_ +
                  "/osig " + root_ + "/data"),
              0);
    std::string osig = Read(root_ + "/osig");
    std::vector<BYTE> le(osig.rbegin(), osig.rend());
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(h, X509_ASN_ENCODING, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()), &pub));
    EXPECT_EQ(Verify(h, k.hash, pub, data, le), 0u);
    le[le.size() / 2] ^= 1;
    EXPECT_EQ(Verify(h, k.hash, pub, data, le), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    EXPECT_EQ(Verify(h, k.hash, pub, data + "x", std::vector<BYTE>(osig.rbegin(), osig.rend())),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    CryptDestroyKey(pub);
    CryptReleaseContext(h, 0);
  }
}

TEST_F(CspTest, GostKeyRefusesADigestItDoesNotTake) {
  HCRYPTPROV h = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptGenKey(h, CALG_GR3410_12_256, 0, &key));
  DWORD error = 0;
  EXPECT_TRUE(Sign(h, CALG_GR3411_2012_512, AT_SIGNATURE, "data", &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_ALGID));
  EXPECT_EQ(Sign(h, CALG_GR3411_2012_256, AT_SIGNATURE, "data").size(), 64u);
  EXPECT_TRUE(Sign(h, CALG_GR3411, AT_KEYEXCHANGE, "data", &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(NTE_NO_KEY));
  CryptDestroyKey(key);
  CryptReleaseContext(h, 0);
}

TEST_F(CspTest, PinProtectsThePrivateKey) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(MakeSignatureKey("pinned", PROV_GOST_2012_256, "1234"));
  const std::string file = ContainerFile(user_, "pinned", "signature.pem");
  EXPECT_NE(Read(file).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Run("openssl pkey -engine gost -passin pass:1234 -in " + file + " -noout"), 0);

  ASSERT_TRUE(CryptAcquireContextA(&h, "pinned", nullptr, PROV_GOST_2012_256, CRYPT_SILENT));
  EXPECT_FALSE(ExportInfo(h, AT_SIGNATURE).empty());  // the public key needs no PIN
  DWORD error = 0;
  EXPECT_TRUE(Sign(h, CALG_GR3411_2012_256, AT_SIGNATURE, "x", &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(NTE_SILENT_CONTEXT));
  EXPECT_EQ(FailureOf([&] { return CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("0000"), 0); }),
            static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_TRUE(Sign(h, CALG_GR3411_2012_256, AT_SIGNATURE, "x", &error).empty());
  ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  // Another handle of the same container in this process sees the PIN.
  HCRYPTPROV other = 0;
  ASSERT_TRUE(CryptAcquireContextA(&other, "pinned", nullptr, PROV_GOST_2012_256, CRYPT_SILENT));
  EXPECT_EQ(Sign(other, CALG_GR3411_2012_256, AT_SIGNATURE, "x").size(), 64u);
  CryptReleaseContext(other, 0);
  // With every encrypted key of the container open the PIN is forgotten: the open key still
  // signs, but a new key, which the PIN would seal, needs the PIN set again.
  EXPECT_EQ(Sign(h, CALG_GR3411_2012_256, AT_SIGNATURE, "x").size(), 64u);
  HCRYPTKEY key = 0;
  EXPECT_EQ(FailureOf([&] { return CryptGenKey(h, AT_KEYEXCHANGE, 0, &key); }), static_cast<DWORD>(NTE_BAD_KEY_STATE));
  ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &key));
  CryptDestroyKey(key);
  EXPECT_NE(Read(ContainerFile(user_, "pinned", "exchange.pem")).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"),
            std::string::npos);
  CryptReleaseContext(h, 0);
}

// A new PIN seal is PBKDF2-HMAC-SHA-256 at 600,000 rounds; a key sealed the older, lighter way
// (10,000 rounds of HMAC-SHA-1) still opens with its PIN.
TEST_F(CspTest, PinSealIsStrongAndOlderSealsStillOpen) {
  ASSERT_TRUE(MakeSignatureKey("sealed", PROV_RSA_AES, "1234"));
  const std::string file = ContainerFile(user_, "sealed", "signature.pem");
  const std::string dump = root_ + "/sealed.txt";
  ASSERT_EQ(Run("sed -n '/BEGIN ENCRYPTED/,/END ENCRYPTED/p' " + file + " | openssl asn1parse -i > " + dump), 0);
  const std::string parsed = Read(dump);
  EXPECT_NE(parsed.find("hmacWithSHA256"), std::string::npos);
  EXPECT_NE(parsed.find("INTEGER           :0927C0"), std::string::npos) << parsed;  // 600000

  // A copy of the container under another name (so nothing of it is known to this process yet),
  // its key sealed again the older way.
  const std::string old = root_ + "/old.pem", folder = user_ + "/keys/oldseal";
  ASSERT_EQ(Run("cp -r " + user_ + "/keys/sealed " + folder + " && sed -i 's/^name=sealed$/name=oldseal/' " + folder +
                "/container && openssl pkey -passin pass:1234 -in " + file + " | openssl pkcs8 -topk8 -v2 aes-256-cbc "
                "-v2prf hmacWithSHA1 -iter 10000 -passout pass:1234 -out " + old +
                " && sed -n '/BEGIN PUBLIC/,/END PUBLIC/p' " + file + " > " + folder + "/signature.pem && cat " + old +
                " >> " + folder + "/signature.pem"),
            0);
  ASSERT_NE(Read(folder + "/signature.pem").find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, "oldseal", nullptr, PROV_RSA_AES, CRYPT_SILENT));
  ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  EXPECT_FALSE(Sign(h, CALG_SHA_256, AT_SIGNATURE, "x").empty());
  CryptReleaseContext(h, 0);
}

// Without a PIN set, an encrypted key asks for it on the terminal: the PIN is not echoed, the key
// signs, and the terminal has its echo back afterwards, also when a signal ends the process while
// it asks.
TEST_F(CspTest, PinIsAskedOnTheTerminalWithoutEcho) {
  ASSERT_TRUE(MakeSignatureKey("asked", PROV_RSA_AES, "s3cret"));

  struct Case {
    const char* typed;
    int status;  // 0: signed, 1: wrong PIN, 2: no answer, -1: ended by SIGTERM
  } cases[] = {{"s3cret\n", 0}, {"wrong\r", 1}, {"\x04", 2}, {nullptr, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only a bound against a hang: a sanitizer build on a busy machine takes long over the
      // key's derivation from a wrong PIN.
      alarm(600);
      HCRYPTPROV child = 0;
      if (!CryptAcquireContextA(&child, "asked", nullptr, PROV_RSA_AES, 0)) _exit(10);
      DWORD error = 0;
      const bool ok = Sign(child, CALG_SHA_256, AT_SIGNATURE, "x", &error).size() == 256;
      if (ok) _exit(0);
      _exit(error == static_cast<DWORD>(SCARD_W_WRONG_CHV) ? 1 : error == static_cast<DWORD>(NTE_SILENT_CONTEXT) ? 2 : 11);
    }
    std::string screen;
    auto drain = [&](int ms) {
      pollfd p{master, POLLIN, 0};
      char buf[256];
      while (poll(&p, 1, ms) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        screen.append(buf, static_cast<size_t>(n));
      }
      return true;
    };
    bool quiet = false;
    for (int i = 0; i < 24000 && !quiet; ++i) {
      termios t{};
      quiet = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0;
      drain(5);
    }
    ASSERT_TRUE(quiet);
    if (c.typed != nullptr) {
      ASSERT_EQ(write(master, c.typed, std::strlen(c.typed)), static_cast<ssize_t>(std::strlen(c.typed)));
    } else {
      kill(pid, SIGTERM);
    }
    for (int i = 0; i < 200 && drain(50);) ++i;
    int status = 0;
    waitpid(pid, &status, 0);
    termios after{};
    tcgetattr(master, &after);
    close(master);
    if (c.status < 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
    EXPECT_NE(screen.find("PIN for key container asked: "), std::string::npos);
    EXPECT_EQ(screen.find("s3cret"), std::string::npos);
    EXPECT_EQ(screen.find("wrong"), std::string::npos);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
  }
}

// Short of descriptors, a list of the containers (the tool's, and the provider's enumeration)
// holds every container or fails with the system's reason: never fewer.
TEST_F(CspTest, AListShortOfDescriptorsFailsRatherThanShrinks) {
  for (const char* name : {"one", "two"}) ASSERT_TRUE(MakeSignatureKey(name, PROV_RSA_AES));
  const auto enumerate = [](std::vector<std::string>* names) -> DWORD {
    names->clear();
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return GetLastError();
    DWORD rc = 0;
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      char name[256];
      DWORD size = sizeof name;
      if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flags)) {
        rc = GetLastError();
        break;
      }
      names->push_back(name);
    }
    CryptReleaseContext(h, 0);
    return rc == ERROR_NO_MORE_ITEMS ? 0 : rc;
  };
  std::vector<platform::csp::ContainerSummary> all;
  std::vector<std::string> names;
  ASSERT_EQ(platform::csp::ListContainerSummaries(false, &all), 0u);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(enumerate(&names), 0u);
  ASSERT_EQ(names.size(), 2u);
  int failed = 0, whole = 0;
  for (int spare = 0; spare <= 10; ++spare) {
    SCOPED_TRACE(spare);
    DWORD listed = 0, enumerated = 0;
    {
      const testsupport::DescriptorsTaken taken(spare);
      listed = platform::csp::ListContainerSummaries(false, &all);
      enumerated = enumerate(&names);
    }
    if (listed == 0) {
      EXPECT_EQ(all.size(), 2u);
    } else {
      EXPECT_EQ(listed, ERROR_TOO_MANY_OPEN_FILES);
      EXPECT_TRUE(all.empty());
    }
    if (enumerated == 0) EXPECT_EQ(names.size(), 2u);
    else EXPECT_EQ(enumerated, static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)));
    (listed == 0 ? whole : failed) += 1;
  }
  // The range reaches both ends: lists cut short by the limit, and lists read whole.
  EXPECT_GT(failed, 0);
  EXPECT_GT(whole, 0);
}

// A FIFO, a link to an endless device or an oversized file put in a container folder fails at once
// with the provider's code: nothing waits for a writer or reads without end.
TEST_F(CspTest, PlantedFilesInAContainerFolderFailAtOnce) {
  alarm(60);  // a hang ends the test run instead of blocking it
  for (const char* name : {"fifo", "zero", "big", "info"}) ASSERT_TRUE(MakeSignatureKey(name, PROV_RSA_AES));
  const std::string fifo = ContainerFile(user_, "fifo", "signature.pem");
  const std::string zero = ContainerFile(user_, "zero", "signature.pem");
  const std::string big = ContainerFile(user_, "big", "signature.pem");
  const std::string info = ContainerFile(user_, "info", "container");
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(unlink(zero.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  ASSERT_EQ(truncate(big.c_str(), 3 << 20), 0);
  ASSERT_EQ(unlink(info.c_str()), 0);
  ASSERT_EQ(mkfifo(info.c_str(), 0600), 0);

  HCRYPTPROV h = 0;
  HCRYPTKEY key = 0;
  for (const char* name : {"fifo", "zero", "big"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(CryptAcquireContextA(&h, name, nullptr, PROV_RSA_AES, 0));
    EXPECT_EQ(FailureOf([&] { return CryptGetUserKey(h, AT_SIGNATURE, &key); }), static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
    CryptReleaseContext(h, 0);
  }
  EXPECT_EQ(FailureOf([&] { return CryptAcquireContextA(&h, "info", nullptr, PROV_RSA_AES, 0); }),
            static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
  // Listing reads every container's files: the readable ones are listed, the planted ones not.
  std::vector<std::string> listed;
  std::vector<platform::csp::ContainerSummary> summaries;
  ASSERT_EQ(platform::csp::ListContainerSummaries(false, &summaries), 0u);
  for (const auto& summary : summaries) {
    listed.push_back(summary.name + (summary.hasKey[1] ? "+key" : ""));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"big", "fifo", "zero"}));
  alarm(0);
}

TEST_F(CspTest, ContainersEnumerateByKeySet) {
  const char* names[] = {"b-longer-name", "a", "with/slash \xD0\x96"};
  for (const char* n : names) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, n, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(h, 0);
  }
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, "gost", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
  CryptReleaseContext(h, 0);
  ASSERT_TRUE(CryptAcquireContextA(&h, "m", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
  CryptReleaseContext(h, 0);

  auto list = [](DWORD type, DWORD flags) {
    std::vector<std::string> out;
    HCRYPTPROV p = 0;
    if (!CryptAcquireContextA(&p, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT | flags)) return out;
    DWORD longest = 0;
    EXPECT_TRUE(CryptGetProvParam(p, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST));
    std::vector<char> buf(longest);
    for (DWORD f = CRYPT_FIRST;; f = 0) {
      DWORD cb = longest;
      if (!CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &cb, f)) {
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        break;
      }
      out.push_back(buf.data());
    }
    CryptReleaseContext(p, 0);
    return out;
  };
  EXPECT_EQ(list(PROV_RSA_AES, 0), (std::vector<std::string>{"a", "b-longer-name", "with/slash \xD0\x96"}));
  EXPECT_EQ(list(PROV_GOST_2001_DH, 0), (std::vector<std::string>{"gost"}));
  EXPECT_EQ(list(PROV_RSA_FULL, CRYPT_MACHINE_KEYSET), (std::vector<std::string>{"m"}));
  EXPECT_TRUE(list(PROV_GOST_2012_256, 0).empty());

  // The unique name opens the same container.
  ASSERT_TRUE(CryptAcquireContextA(&h, "with/slash \xD0\x96", nullptr, PROV_RSA_FULL, 0));
  char unique[64];
  DWORD cb = sizeof unique;
  ASSERT_TRUE(CryptGetProvParam(h, PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(unique), &cb, 0));
  DWORD type = 0;
  cb = sizeof type;
  ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0));
  EXPECT_EQ(type, PROV_RSA_FULL);
  CryptReleaseContext(h, 0);
  ASSERT_TRUE(CryptAcquireContextA(&h, unique, nullptr, PROV_RSA_FULL, 0));
  cb = 0;
  ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, nullptr, &cb, 0));
  EXPECT_EQ(cb, strlen(unique) + 1);
  HCRYPTKEY key = 0;
  EXPECT_EQ(FailureOf([&] { return CryptGetUserKey(h, AT_KEYEXCHANGE, &key); }), static_cast<DWORD>(NTE_NO_KEY));
  CryptReleaseContext(h, 0);
}

TEST_F(CspTest, DamagedOrForeignKeyFilesFailClearly) {
  HCRYPTPROV h = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, "good", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
  ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &key));
  CryptDestroyKey(key);
  CryptReleaseContext(h, 0);
  const std::string good = Read(ContainerFile(user_, "good", "signature.pem"));

  // A foreign key: an RSA pair in a GOST container.
  ASSERT_EQ(Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + root_ + "/rsa.pem"), 0);
  ASSERT_EQ(Run("openssl pkey -in " + root_ + "/rsa.pem -pubout -out " + root_ + "/rsapub.pem"), 0);
  const std::string foreign = Read(root_ + "/rsapub.pem") + Read(root_ + "/rsa.pem");
  struct Row {
    std::string file;
    std::string text;
    HRESULT openCode;  // 0: the container opens
    HRESULT keyCode;
  };
  const Row rows[] = {
      {"signature.pem", "garbage", 0, NTE_KEYSET_ENTRY_BAD},
      {"signature.pem", good.substr(0, good.size() / 2), 0, NTE_KEYSET_ENTRY_BAD},
      {"signature.pem", foreign, 0, NTE_KEYSET_ENTRY_BAD},
      {"container", "name=bad\n", NTE_KEYSET_ENTRY_BAD, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 30));
    ASSERT_TRUE(CryptAcquireContextA(&h, "bad", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    CryptReleaseContext(h, 0);
    Write(ContainerFile(user_, "bad", r.file.c_str()), r.text);
    DWORD code = FailureOf([&] { return CryptAcquireContextA(&h, "bad", nullptr, PROV_GOST_2012_256, 0); });
    EXPECT_EQ(code, static_cast<DWORD>(r.openCode));
    if (code == 0) {
      EXPECT_EQ(FailureOf([&] { return CryptGetUserKey(h, AT_SIGNATURE, &key); }), static_cast<DWORD>(r.keyCode));
      CryptReleaseContext(h, 0);
    }
    std::filesystem::remove_all(user_ + "/keys/bad");
  }
  // The good container is untouched and still signs.
  EXPECT_EQ(Read(ContainerFile(user_, "good", "signature.pem")), good);
  ASSERT_TRUE(CryptAcquireContextA(&h, "good", nullptr, PROV_GOST_2012_256, 0));
  EXPECT_EQ(Sign(h, CALG_GR3411_2012_256, AT_SIGNATURE, "x").size(), 64u);
  // A certificate of another key, or no certificate at all, is refused and changes nothing.
  ASSERT_EQ(Run("openssl req -x509 -key " + root_ + "/rsa.pem -subj /CN=other -days 1 -outform DER -out " + root_ +
                "/other.der"), 0);
  const std::string other = Read(root_ + "/other.der");
  ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key));
  EXPECT_EQ(FailureOf([&] { return CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(other.data()), 0); }),
            static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
  const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(FailureOf([&] { return CryptSetKeyParam(key, KP_CERTIFICATE, junk, 0); }), static_cast<DWORD>(NTE_BAD_DATA));
  DWORD cb = 0;
  EXPECT_EQ(FailureOf([&] { return CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &cb, 0); }),
            static_cast<DWORD>(NTE_NOT_FOUND));
  CryptDestroyKey(key);
  EXPECT_EQ(Read(ContainerFile(user_, "good", "signature.pem")), good);
  CryptReleaseContext(h, 0);
}

TEST_F(CspTest, UnusableKeyFoldersFailWithCodes) {
  Write(user_ + "/keys", "a file where the containers would be");
  HCRYPTPROV h = 0;
  EXPECT_EQ(FailureOf([&] { return CryptAcquireContextA(&h, "x", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET); }),
            static_cast<DWORD>(NTE_FAIL));
  EXPECT_EQ(FailureOf([&] { return CryptAcquireContextA(&h, "x", nullptr, PROV_RSA_FULL, 0); }),
            static_cast<DWORD>(NTE_BAD_KEYSET));
  ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  char name[64];
  DWORD cb = sizeof name;
  EXPECT_EQ(FailureOf([&] { return CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &cb, CRYPT_FIRST); }),
            ERROR_NO_MORE_ITEMS);
  CryptReleaseContext(h, 0);
  EXPECT_EQ(Read(user_ + "/keys"), "a file where the containers would be");
}

// Key containers in a keys folder the user may read but not write, run as an unprivileged user
// (root would pass the permissions): creating or deleting a container and writing a key fail with
// NTE_PERM, and the container there keeps its files and still signs.
TEST_F(CspTest, ReadOnlyKeysFolderFailsWithoutLosingKeys) {
  using testsupport::UnprivilegedRun;
  HCRYPTPROV h = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, "kept", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &key));
  CryptDestroyKey(key);
  CryptReleaseContext(h, 0);
  const std::string keys = user_ + "/keys";
  const std::string kept = keys + "/kept";
  auto listing = [&kept] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(kept)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> files = listing();
  const std::string keyFile = Read(kept + "/signature.pem");
  const std::string info = Read(kept + "/container");
  if (std::string why = testsupport::GiveToUnprivilegedUser(root_, user_); !why.empty()) GTEST_SKIP() << why;

  auto code = [](BOOL ok) { return ok ? 0u : static_cast<uint32_t>(GetLastError()); };
  auto newContainer = [&code] {
    HCRYPTPROV p = 0;
    uint32_t c = code(CryptAcquireContextA(&p, "new", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    if (c == 0) CryptReleaseContext(p, 0);
    return c;
  };
  auto newKey = [&code](DWORD spec) {
    return [&code, spec] {
      HCRYPTPROV p = 0;
      if (!CryptAcquireContextA(&p, "kept", nullptr, PROV_RSA_AES, CRYPT_SILENT)) return 0x10000u;  // not the write
      HCRYPTKEY k = 0;
      uint32_t c = code(CryptGenKey(p, spec, 0, &k));
      if (c == 0) CryptDestroyKey(k);
      CryptReleaseContext(p, 0);
      return c;
    };
  };
  const struct {
    const char* what;
    std::function<uint32_t()> call;
  } writes[] = {
      {"a new container", newContainer},
      {"a new key in the container", newKey(AT_KEYEXCHANGE)},
      {"a key over the one there", newKey(AT_SIGNATURE)},
      {"deleting the container",
       [&code] {
         HCRYPTPROV p = 0;
         return code(CryptAcquireContextA(&p, "kept", nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET));
       }},
  };
  struct Writable {  // the folders made writable again however the test ends, so they can go
    const std::string &keys, &kept;
    void restore() const {
      chmod(keys.c_str(), 0700);
      chmod(kept.c_str(), 0700);
    }
    ~Writable() { restore(); }
  } writable{keys, kept};
  chmod(keys.c_str(), 0500);
  chmod(kept.c_str(), 0500);
  for (const auto& w : writes) {
    UnprivilegedRun run = testsupport::RunUnprivileged(w.call);
    if (run.outcome == UnprivilegedRun::kCannotDrop) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.outcome, UnprivilegedRun::kRan) << w.what << ": " << run.why;
    EXPECT_EQ(run.code, static_cast<uint32_t>(NTE_PERM)) << w.what << std::hex << ": 0x" << run.code;
    EXPECT_EQ(listing(), files) << w.what;
    EXPECT_EQ(Read(kept + "/signature.pem"), keyFile) << w.what;
    EXPECT_EQ(Read(kept + "/container"), info) << w.what;
  }
  EXPECT_FALSE(std::filesystem::exists(keys + "/new"));
  // The same user writes once the folders are writable: the failures came from the folders.
  writable.restore();
  UnprivilegedRun run = testsupport::RunUnprivileged(newContainer);
  ASSERT_EQ(run.outcome, UnprivilegedRun::kRan) << run.why;
  EXPECT_EQ(run.code, 0u);
  EXPECT_TRUE(std::filesystem::exists(keys + "/new/container"));
  // The kept key still signs (read by the folders' owner: another account's folder is no one
  // else's to read keys from).
  run = testsupport::RunUnprivileged([&]() -> uint32_t {
    HCRYPTPROV k = 0;
    if (!CryptAcquireContextA(&k, "kept", nullptr, PROV_RSA_AES, 0)) return GetLastError();
    const size_t size = Sign(k, CALG_SHA_256, AT_SIGNATURE, "x").size();
    CryptReleaseContext(k, 0);
    return size == 256u ? 0u : 1u;
  });
  ASSERT_EQ(run.outcome, UnprivilegedRun::kRan) << run.why;
  EXPECT_EQ(run.code, 0u);
}

TEST_F(CspTest, ConcurrentKeyWritersNeverLeaveAHalfWrittenFile) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, "shared", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
  CryptReleaseContext(h, 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < 4; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HCRYPTPROV p = 0;
      if (!CryptAcquireContextA(&p, "shared", nullptr, PROV_GOST_2012_256, CRYPT_SILENT)) _exit(1);
      for (int i = 0; i < 5; ++i) {
        HCRYPTKEY k = 0;
        if (!CryptGenKey(p, AT_SIGNATURE, 0, &k)) _exit(2);
        CryptDestroyKey(k);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(CryptAcquireContextA(&h, "shared", nullptr, PROV_GOST_2012_256, CRYPT_SILENT));
  EXPECT_EQ(Sign(h, CALG_GR3411_2012_256, AT_SIGNATURE, "x").size(), 64u);
  CryptReleaseContext(h, 0);
  for (const auto& e : std::filesystem::directory_iterator(user_ + "/keys/shared")) {
    std::string n = e.path().filename();
    EXPECT_TRUE(n == "container" || n == "signature.pem") << n;
  }
}

}  // namespace
