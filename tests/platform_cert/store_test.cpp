// Certificate contexts, properties and stores: parsing into CERT_INFO, reference counting, the
// size protocol, system stores on disk, file stores, collections and the find types.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "platform/base/lasterror.h"
#include "platform/cert/digest.h"
#include "platform/cert/store_data.h"
#include "platform/cert/store_index.h"
#include "platform/cert/store_read.h"
#include "platform/state/statechange.h"
#include "tests/platform_cert/pki.h"

using namespace certtest;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string NameStr(const CERT_NAME_BLOB& n, DWORD type = CERT_X500_NAME_STR) {
  CERT_NAME_BLOB b = n;
  DWORD len = CertNameToStrA(kEnc, &b, type, nullptr, 0);
  std::string s(len, '\0');
  CertNameToStrA(kEnc, &b, type, s.data(), len);
  s.resize(len ? len - 1 : 0);
  return s;
}

Bytes Sha1Of(PCCERT_CONTEXT c) {
  Bytes h(20);
  DWORD cb = 20;
  EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, h.data(), &cb));
  return h;
}

int Count(HCERTSTORE s) {
  int n = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) ++n;
  return n;
}

HCERTSTORE OpenUser(const char16_t* name, DWORD extra = 0) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | extra, name);
}

class CertContexts : public CertTest {};
class CertStores : public CertTest {};

TEST_F(CertContexts, CertInfoIsFilledFromTheDer) {
  PCCERT_CONTEXT c = Load("tsa.pem");
  ASSERT_NE(c, nullptr);
  const CERT_INFO* i = c->pCertInfo;
  EXPECT_EQ(i->dwVersion, CERT_V3);
  ASSERT_EQ(i->SerialNumber.cbData, 1u);  // 100, little-endian
  EXPECT_EQ(i->SerialNumber.pbData[0], 100);
  EXPECT_STREQ(i->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
  EXPECT_STREQ(i->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  EXPECT_EQ(NameStr(i->Subject), "CN=Sigmora TSA, O=Sigmora, C=RU");
  EXPECT_EQ(NameStr(i->Issuer), "CN=Sigmora Test CA, O=Sigmora");
  EXPECT_EQ(NameStr(i->Subject, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG), "RU, Sigmora, Sigmora TSA");
  uint64_t nb = (static_cast<uint64_t>(i->NotBefore.dwHighDateTime) << 32) | i->NotBefore.dwLowDateTime;
  EXPECT_EQ(static_cast<int64_t>(nb / 10000000) - 11644473600LL, GetPki().leafFrom);
  PCERT_EXTENSION eku = CertFindExtension("2.5.29.37", i->cExtension, i->rgExtension);
  ASSERT_NE(eku, nullptr);
  EXPECT_TRUE(eku->fCritical);
  BYTE ku = 0;
  EXPECT_TRUE(CertGetIntendedKeyUsage(kEnc, c->pCertInfo, &ku, 1));
  EXPECT_EQ(ku, CERT_DIGITAL_SIGNATURE_KEY_USAGE);

  // Thumbprints agree with OpenSSL's.
  const unsigned char* p = c->pbCertEncoded;
  X509* x = d2i_X509(nullptr, &p, c->cbCertEncoded);
  unsigned char md[20];
  unsigned len = 20;
  X509_digest(x, EVP_sha1(), md, &len);
  X509_free(x);
  EXPECT_EQ(Sha1Of(c), Bytes(md, md + 20));
  CertFreeCertificateContext(c);
}

TEST_F(CertContexts, ReferenceCountingAndDuplicates) {
  PCCERT_CONTEXT c = Load("tsa.pem");
  PCCERT_CONTEXT d = CertDuplicateCertificateContext(c);
  EXPECT_EQ(c, d);
  EXPECT_TRUE(CertFreeCertificateContext(d));
  EXPECT_EQ(c->pCertInfo->SerialNumber.pbData[0], 100);  // still alive
  EXPECT_TRUE(CertFreeCertificateContext(c));
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST_F(CertContexts, PropertiesFollowTheSizeProtocol) {
  PCCERT_CONTEXT c = Load("tsa.pem");
  const char16_t name[] = u"Friendly";
  CRYPT_DATA_BLOB blob{sizeof name, reinterpret_cast<BYTE*>(const_cast<char16_t*>(name))};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
  DWORD cb = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
  EXPECT_EQ(cb, sizeof name);
  Bytes buf(cb);
  DWORD small = 3;
  SetLastError(0);
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, buf.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, sizeof name);

  char16_t cont[] = u"container-1", prov[] = u"Provider";
  CRYPT_KEY_PROV_INFO kpi{cont, prov, 80, 0x20, 0, nullptr, 2};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi));
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  std::vector<uint64_t> out((cb + 7) / 8);
  auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(out.data());
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, got, &cb));
  auto inside = [&](const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(out.data());
    return a >= b && a < b + cb;
  };
  EXPECT_TRUE(inside(got->pwszContainerName));
  EXPECT_TRUE(inside(got->pwszProvName));
  EXPECT_EQ(std::u16string(got->pwszContainerName), u"container-1");
  EXPECT_EQ(got->dwProvType, 80u);
  EXPECT_EQ(got->dwFlags, 0x20u);
  EXPECT_EQ(got->dwKeySpec, 2u);
  DWORD spec = 0;
  cb = 4;
  EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_SPEC_PROP_ID, &spec, &cb));
  EXPECT_EQ(spec, 2u);

  std::vector<DWORD> ids;
  for (DWORD id = 0; (id = CertEnumCertificateContextProperties(c, id)) != 0;) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<DWORD>{CERT_KEY_PROV_INFO_PROP_ID, CERT_FRIENDLY_NAME_PROP_ID}));

  SetLastError(0);
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_DESCRIPTION_PROP_ID, nullptr, &cb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  CertFreeCertificateContext(c);
}

std::vector<HCRYPTPROV> g_released;
void Release(HCRYPTPROV h) { g_released.push_back(h); }

TEST_F(CertContexts, CachedKeyHandlesStayInMemory) {
  SigmoraRegisterProvReleaser(Release);
  g_released.clear();
  PCCERT_CONTEXT c = Load("tsa.pem");
  CERT_KEY_CONTEXT kc{sizeof kc, 0x5151, 2};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, 0, &kc));
  CERT_KEY_CONTEXT got{};
  DWORD cb = sizeof got;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, &got, &cb));
  EXPECT_EQ(got.hCryptProv, 0x5151u);
  // Handles are not properties to copy: enumeration does not offer them, stores do not keep them.
  EXPECT_EQ(CertEnumCertificateContextProperties(c, 0), 0u);
  HCERTSTORE s = CertOpenSystemStoreA(0, "My");
  PCCERT_CONTEXT in = nullptr;
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, &in));
  cb = sizeof got;
  EXPECT_FALSE(CertGetCertificateContextProperty(in, CERT_KEY_CONTEXT_PROP_ID, &got, &cb));
  CertFreeCertificateContext(in);
  CertCloseStore(s, 0);
  CertFreeCertificateContext(c);  // the cached handle goes back to the provider layer
  EXPECT_EQ(g_released, std::vector<HCRYPTPROV>{0x5151});
  SigmoraRegisterProvReleaser(nullptr);
}

TEST_F(CertContexts, MalformedInputFailsWithACode) {
  Bytes good = Der(GetPki().dir + "/tsa.pem");
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes longLength = good;
  longLength[1] = 0x84;  // a length far past the end
  Bytes badName = good;
  // Turn the issuer's first RDN SET into a SEQUENCE: not a Name any more.
  for (size_t i = 0; i + 2 < badName.size(); ++i)
    if (badName[i] == 0x31 && badName[i + 2] == 0x30) {
      badName[i] = 0x30;
      break;
    }
  const Bytes cases[] = {{}, {0x30}, {0x30, 0x00}, {0x04, 0x02, 0x30, 0x00}, truncated, longLength, badName};
  for (const auto& b : cases) {
    SetLastError(0);
    EXPECT_EQ(CertCreateCertificateContext(kEnc, b.data(), static_cast<DWORD>(b.size())), nullptr);
    EXPECT_NE(GetLastError(), 0u);
  }
  // An extension whose value is not valid DER is kept as bytes; the certificate still loads.
  PCCERT_CONTEXT odd = Load("badext.pem");
  ASSERT_NE(odd, nullptr);
  PCERT_EXTENSION ext = CertFindExtension("1.2.3.4.5", odd->pCertInfo->cExtension, odd->pCertInfo->rgExtension);
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(ext->fCritical);
  EXPECT_EQ(ext->Value.cbData, 2u);
  CertFreeCertificateContext(odd);
}

// A store in memory is no state: adding, binding and deleting there take no lock of the state, so
// they go on while a read of this process holds it (where a change of the state is refused).
TEST_F(CertStores, MemoryStoreAddEnumerateFindDelete) {
  std::filesystem::create_directories(home_);
  platform::StateRead held;
  ASSERT_TRUE(held.ok());
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(s, nullptr);
  for (const char* n : {"tsa.pem", "server.pem", "ca.pem"}) {
    PCCERT_CONTEXT c = Load(n);
    PCCERT_CONTEXT in = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, &in));
    EXPECT_NE(in, c);  // the store holds its own copy
    EXPECT_EQ(in->hCertStore, s);
    SetLastError(0);
    EXPECT_FALSE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));
    CertFreeCertificateContext(in);
    CertFreeCertificateContext(c);
  }
  EXPECT_EQ(Count(s), 3);
  // The previous context is freed by the next call: hand in an extra reference each time.
  PCCERT_CONTEXT c = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_STR_A, "sigmora server", nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(NameStr(c->pCertInfo->Subject), "CN=Sigmora Server, O=Sigmora, C=RU");
  CRYPT_DATA_BLOB name{4, reinterpret_cast<BYTE*>(const_cast<char*>("n\0a\0"))};
  EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
  SetLastError(0);
  EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_STR_A, "sigmora server",
                                       CertDuplicateCertificateContext(c)),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  EXPECT_TRUE(CertDeleteCertificateFromStore(c));  // frees c
  EXPECT_EQ(Count(s), 2);
  EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(CertStores, SystemStoresPersistWithPropertiesAndIgnoreCase) {
  HCERTSTORE s = OpenUser(u"My");
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT c = Load("tsa.pem");
  char16_t cont[] = u"box", prov[] = u"Prov";
  CRYPT_KEY_PROV_INFO kpi{cont, prov, 75, 0, 0, nullptr, 1};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi));
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
  Bytes thumb = Sha1Of(c);
  CertFreeCertificateContext(c);
  ASSERT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));

  std::string hex;
  for (uint8_t b : thumb) {
    char t[3];
    snprintf(t, sizeof t, "%02X", b);
    hex += t;
  }
  EXPECT_TRUE(fs::exists(home_ + "/stores/My/" + hex + ".cer"));
  EXPECT_EQ(ReadFile(home_ + "/stores/My/" + hex + ".cer"), Der(GetPki().dir + "/tsa.pem"));

  s = OpenUser(u"mY", CERT_STORE_OPEN_EXISTING_FLAG);
  ASSERT_NE(s, nullptr);
  CRYPT_HASH_BLOB h{20, thumb.data()};
  c = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &h, nullptr);
  ASSERT_NE(c, nullptr);
  DWORD cb = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  std::vector<uint64_t> buf((cb + 7) / 8);
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb));
  EXPECT_EQ(std::u16string(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data())->pwszContainerName), u"box");
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);

  // The machine's store is another folder; a missing store is not created with OPEN_EXISTING.
  SetLastError(0);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG,
                          u"My"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(machine_ + "/stores/My"));
  EXPECT_EQ(OpenUser(u"../evil"), nullptr);
}

TEST_F(CertStores, CorruptAndForeignFilesAreSkippedAndKept) {
  HCERTSTORE s = OpenUser(u"CA");
  PCCERT_CONTEXT c = Load("ca.pem");
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
  std::string dir = home_ + "/stores/CA/";
  const std::pair<std::string, Bytes> junk[] = {
      {"0000000000000000000000000000000000000000.cer", {0x30, 0x03, 0x02, 0x01}},   // truncated
      {"1111111111111111111111111111111111111111.cer", Der(GetPki().dir + "/tsa.pem")},  // wrong name
      {"README", {'h', 'i'}},
      {"2222222222222222222222222222222222222222.crl", {0xFF, 0xFF}}};
  for (const auto& [name, bytes] : junk) WriteFile(dir + name, bytes);
  ASSERT_EQ(mkfifo((dir + "3333333333333333333333333333333333333333.cer").c_str(), 0600), 0);  // must not block
  fs::create_directory(dir + "4444444444444444444444444444444444444444.cer");
  s = OpenUser(u"CA");
  SetLastError(12345);  // successful calls leave the last error alone
  PCCERT_CONTEXT only = CertEnumCertificatesInStore(s, nullptr);
  EXPECT_NE(only, nullptr);
  EXPECT_EQ(GetLastError(), 12345u);
  CertFreeCertificateContext(only);
  EXPECT_EQ(Count(s), 1);
  EXPECT_EQ(CertEnumCRLsInStore(s, nullptr), nullptr);
  CertCloseStore(s, 0);
  for (const auto& [name, bytes] : junk) EXPECT_EQ(ReadFile(dir + name), bytes) << name;

  // A damaged file under a certificate's own name gives way when that certificate is added.
  PCCERT_CONTEXT tsa = Load("tsa.pem");
  std::string own;
  for (uint8_t b : Sha1Of(tsa)) {
    char h[3];
    snprintf(h, sizeof h, "%02X", b);
    own += h;
  }
  WriteFile(dir + own + ".cer", {0x30, 0x01});
  s = OpenUser(u"CA");
  EXPECT_TRUE(CertAddCertificateContextToStore(s, tsa, CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(s, 0);
  EXPECT_EQ(ReadFile(dir + own + ".cer"), Bytes(tsa->pbCertEncoded, tsa->pbCertEncoded + tsa->cbCertEncoded));
  CertFreeCertificateContext(tsa);
}

TEST_F(CertStores, DeletingThroughTwoHandlesOfOneStore) {
  Install("My", "tsa.pem");
  HCERTSTORE a = OpenUser(u"My"), b = OpenUser(u"My");
  PCCERT_CONTEXT ca = CertEnumCertificatesInStore(a, nullptr);
  PCCERT_CONTEXT cb = CertEnumCertificatesInStore(b, nullptr);
  ASSERT_TRUE(ca && cb);
  EXPECT_TRUE(CertDeleteCertificateFromStore(ca));
  EXPECT_TRUE(CertDeleteCertificateFromStore(cb));  // already gone from the folder: fine
  CertCloseStore(a, 0);
  CertCloseStore(b, 0);
  HCERTSTORE s = OpenUser(u"My");
  EXPECT_EQ(Count(s), 0);
  CertCloseStore(s, 0);
}

// An add checks the folder under its own exclusive lock, not before it: a handle opened while the
// store lacked the certificate, whose add has to wait for another process's change that adds it
// with a key binding, finds it there (ADD_NEW fails with CRYPT_E_EXISTS) and leaves the binding.
TEST_F(CertStores, AnAddChecksTheStoreUnderItsOwnLock) {
  HCERTSTORE mine = OpenUser(u"My");  // read while the certificate is not there
  ASSERT_NE(mine, nullptr);
  PCCERT_CONTEXT c = Load("tsa.pem");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t parent = getpid();
  const pid_t other = fork();
  if (other == 0) {
    // Another process: a change that holds the state's locks until this process waits for them,
    // then adds the certificate with its binding and commits.
    close(ready[0]);
    platform::StateChange change;
    if (!change.Begin() || !platform::LockForStateChange(&change, home_ + "/stores/My/x")) _exit(2);
    if (write(ready[1], "L", 1) != 1) _exit(3);
    bool waits = false;
    for (int looks = 0; looks < 6000 && !waits; ++looks) {  // at most two minutes
      std::ifstream in("/proc/" + std::to_string(parent) + "/syscall");
      long call = -1;
      waits = (in >> call) && (call == SYS_flock || call == SYS_nanosleep || call == SYS_clock_nanosleep);
      if (!waits) usleep(20000);
    }
    HCERTSTORE theirs = OpenUser(u"My");
    char16_t cont[] = u"box", prov[] = u"Prov";
    CRYPT_KEY_PROV_INFO kpi{cont, prov, 75, 0, 0, nullptr, 1};
    PCCERT_CONTEXT bound = CertDuplicateCertificateContext(c);
    const bool added = waits && theirs != nullptr &&
                       CertSetCertificateContextProperty(bound, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi) &&
                       CertAddCertificateContextToStore(theirs, bound, CERT_STORE_ADD_NEW, nullptr) && change.Commit();
    _exit(added ? 0 : 4);
  }
  ASSERT_GT(other, 0);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  SetLastError(0);
  EXPECT_FALSE(CertAddCertificateContextToStore(mine, c, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  CertCloseStore(mine, 0);
  // The binding the other process wrote stands.
  HCERTSTORE s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT stored = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_EXISTING, c, nullptr);
  ASSERT_NE(stored, nullptr);
  DWORD cb = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  CertFreeCertificateContext(stored);
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
}

// A store opened under a StoresRead reads its entries as they are used. Used after that read has
// ended, it shows the folder as it stands at that use: with no change meanwhile, every entry with
// its properties; when another handle rewrote an entry's properties meanwhile, that entry with the
// new ones, the others as they were.
TEST_F(CertStores, AStoreReadAsUsedShowsTheFolderAtItsUse) {
  std::map<std::string, std::string> named;  // thumbprint (raw) -> friendly name given
  Bytes root;
  HCERTSTORE setup = OpenUser(u"My");
  ASSERT_NE(setup, nullptr);
  for (const char* name : {"root", "ca", "tsa"}) {
    PCCERT_CONTEXT c = Load(std::string(name) + ".pem");
    ASSERT_NE(c, nullptr);
    const Bytes thumb = Sha1Of(c);
    if (std::strcmp(name, "root") != 0) {
      const std::u16string text(name, name + std::strlen(name));
      CRYPT_DATA_BLOB v{static_cast<DWORD>((text.size() + 1) * 2), reinterpret_cast<BYTE*>(const_cast<char16_t*>(text.c_str()))};
      ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &v));
      named[std::string(thumb.begin(), thumb.end())] = name;
    } else {
      named[std::string(thumb.begin(), thumb.end())] = "";
      root = thumb;
    }
    ASSERT_TRUE(CertAddCertificateContextToStore(setup, c, CERT_STORE_ADD_NEW, nullptr));
    CertFreeCertificateContext(c);
  }
  CertCloseStore(setup, 0);
  const std::string tsa = [] {
    PCCERT_CONTEXT c = Load("tsa.pem");
    const Bytes t = Sha1Of(c);
    CertFreeCertificateContext(c);
    return std::string(t.begin(), t.end());
  }();
  auto friendly = [](PCCERT_CONTEXT c) {
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb)) return std::string();
    std::u16string text(cb / 2, u'\0');
    CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, text.data(), &cb);
    return std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::char_traits<char16_t>::length(text.c_str())));
  };
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a property rewritten meanwhile" : "no change meanwhile");
    HCERTSTORE s = nullptr;
    {
      platform::cert::StoresRead read;
      ASSERT_TRUE(read.ok());
      s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
      ASSERT_NE(s, nullptr);
      CRYPT_HASH_BLOB h{20, root.data()};
      PCCERT_CONTEXT c = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &h, nullptr);
      ASSERT_NE(c, nullptr);
      CertFreeCertificateContext(c);
    }
    if (changed) {
      HCERTSTORE other = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
      ASSERT_NE(other, nullptr);
      CRYPT_HASH_BLOB h{20, reinterpret_cast<BYTE*>(const_cast<char*>(tsa.data()))};
      PCCERT_CONTEXT c = CertFindCertificateInStore(other, kEnc, 0, CERT_FIND_SHA1_HASH, &h, nullptr);
      ASSERT_NE(c, nullptr);
      const std::u16string text = u"renamed";
      CRYPT_DATA_BLOB v{static_cast<DWORD>((text.size() + 1) * 2), reinterpret_cast<BYTE*>(const_cast<char16_t*>(text.c_str()))};
      EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &v));
      CertFreeCertificateContext(c);
      CertCloseStore(other, 0);
    }
    std::map<std::string, std::string> seen;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) {
      const Bytes t = Sha1Of(c);
      seen[std::string(t.begin(), t.end())] = friendly(c);
    }
    std::map<std::string, std::string> want = named;
    if (changed) want[tsa] = "renamed";
    EXPECT_EQ(seen, want);
    CertCloseStore(s, 0);
  }
}

Bytes ThumbOfFile(const std::string& name) {
  PCCERT_CONTEXT c = Load(name);
  const Bytes t = Sha1Of(c);
  CertFreeCertificateContext(c);
  return t;
}

std::string Hex(const Bytes& b) {
  std::string hex;
  for (uint8_t v : b) {
    char t[3];
    snprintf(t, sizeof t, "%02X", v);
    hex += t;
  }
  return hex;
}

// The SHA-1 of `der`, as a store names the file that holds it.
Bytes Sha1Of(const Bytes& der) {
  Bytes thumb(20);
  SHA1(der.data(), der.size(), thumb.data());
  return thumb;
}

// Puts `der` into `folder` by hand, under the name the store gives it (`ext`: ".cer" or ".crl").
void PutByHand(const std::string& folder, const Bytes& der, const char* ext) {
  WriteFile(folder + "/" + Hex(Sha1Of(der)) + ext, der);
}

PCCERT_CONTEXT FindByThumbprint(HCERTSTORE s, const Bytes& thumb, PCCERT_CONTEXT prev = nullptr) {
  CRYPT_HASH_BLOB h{static_cast<DWORD>(thumb.size()), const_cast<BYTE*>(thumb.data())};
  return CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &h, prev);
}

// A store opened under a StoresRead lists its folder only when a use needs the whole list. A lookup
// by thumbprint reads that certificate alone (one not there, or whose file holds another, is not
// found). An enumeration of the same handle afterwards, with the read still open or ended, gives
// every certificate once in the listing's order, the one looked up as the same context; a search
// continued from that context goes on from its place in the listing.
TEST_F(CertStores, ALookupByThumbprintThenAnEnumerationOfTheSameHandle) {
  std::vector<Bytes> sorted;
  for (const char* n : {"ca.pem", "tsa.pem", "server.pem", "revoked.pem"}) {
    Install("My", n);
    sorted.push_back(ThumbOfFile(n));
  }
  std::sort(sorted.begin(), sorted.end());
  const Bytes misnamed = ThumbOfFile("badext.pem");
  WriteFile(home_ + "/stores/My/" + Hex(misnamed) + ".cer", Der(GetPki().dir + "/self.pem"));
  // Two certificates sort before it in the listing; before the listing, at most the misnamed file.
  const Bytes wanted = sorted[2];
  struct Lookup {
    const char* what;
    Bytes thumb;
    bool found;
  };
  const Lookup lookups[] = {{"not in the store", ThumbOfFile("self.pem"), false},
                            {"a file holding another certificate", misnamed, false},
                            {"in the store", wanted, true}};
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "enumerated after the read ended" : "enumerated under the read");
    std::optional<platform::cert::StoresRead> read;
    read.emplace();
    ASSERT_TRUE(read->ok());
    HCERTSTORE s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT found = nullptr;
    for (const Lookup& l : lookups) {
      SetLastError(0);
      PCCERT_CONTEXT c = FindByThumbprint(s, l.thumb);
      EXPECT_EQ(c != nullptr, l.found) << l.what;
      if (c != nullptr) found = c;
      else EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND)) << l.what;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Sha1Of(found), wanted);
    EXPECT_EQ(FindByThumbprint(s, wanted, CertDuplicateCertificateContext(found)), nullptr);
    if (ended) read.reset();
    std::vector<Bytes> order;
    int same = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) {
      order.push_back(Sha1Of(c));
      same += c == found;
    }
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(same, 1);
    PCCERT_CONTEXT next = CertEnumCertificatesInStore(s, CertDuplicateCertificateContext(found));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Sha1Of(next), sorted[3]);
    CertFreeCertificateContext(next);
    CertFreeCertificateContext(found);
    CertCloseStore(s, 0);
  }
}

// After a lookup by thumbprint, every other use of the same handle sees the whole store, not the
// one entry looked up: a search by name, the CRLs, a save, and an add (the read over) followed by
// an enumeration that gives each certificate once.
TEST_F(CertStores, EveryOtherUseAfterALookupByThumbprintSeesTheWholeStore) {
  for (const char* n : {"ca.pem", "tsa.pem", "server.pem"}) Install("My", n);
  Install("My", "ca.crl", true);
  const Bytes tsa = ThumbOfFile("tsa.pem");
  struct Use {
    const char* what;
    std::function<void(std::optional<platform::cert::StoresRead>& read, HCERTSTORE s)> check;
  };
  const Use uses[] = {
      {"a search by name",
       [](std::optional<platform::cert::StoresRead>&, HCERTSTORE s) {
         PCCERT_CONTEXT c = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_STR_A, "Sigmora Server", nullptr);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(NameStr(c->pCertInfo->Subject), "CN=Sigmora Server, O=Sigmora, C=RU");
         CertFreeCertificateContext(c);
       }},
      {"the CRLs",
       [](std::optional<platform::cert::StoresRead>&, HCERTSTORE s) {
         PCCRL_CONTEXT crl = CertEnumCRLsInStore(s, nullptr);
         ASSERT_NE(crl, nullptr);
         EXPECT_EQ(CertEnumCRLsInStore(s, crl), nullptr);
       }},
      {"a save",
       [](std::optional<platform::cert::StoresRead>&, HCERTSTORE s) {
         CRYPT_DATA_BLOB blob{0, nullptr};
         ASSERT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
         Bytes out(blob.cbData);
         blob.pbData = out.data();
         ASSERT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
         HCERTSTORE back = CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEnc, 0, 0, &blob);
         ASSERT_NE(back, nullptr);
         EXPECT_EQ(Count(back), 3);
         CertCloseStore(back, 0);
       }},
      {"an add, then an enumeration",
       [](std::optional<platform::cert::StoresRead>& read, HCERTSTORE s) {
         read.reset();  // a change waits for the read to end
         PCCERT_CONTEXT c = Load("revoked.pem");
         EXPECT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
         CertFreeCertificateContext(c);
         std::vector<Bytes> seen;
         for (PCCERT_CONTEXT e = nullptr; (e = CertEnumCertificatesInStore(s, e)) != nullptr;) seen.push_back(Sha1Of(e));
         std::sort(seen.begin(), seen.end());
         std::vector<Bytes> want;
         for (const char* n : {"ca.pem", "tsa.pem", "server.pem", "revoked.pem"}) want.push_back(ThumbOfFile(n));
         std::sort(want.begin(), want.end());
         EXPECT_EQ(seen, want);
         PCCERT_CONTEXT gone = FindByThumbprint(s, ThumbOfFile("revoked.pem"));
         ASSERT_NE(gone, nullptr);
         EXPECT_TRUE(CertDeleteCertificateFromStore(gone));
       }},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.what);
    std::optional<platform::cert::StoresRead> read;
    read.emplace();
    ASSERT_TRUE(read->ok());
    HCERTSTORE s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT c = FindByThumbprint(s, tsa);
    ASSERT_NE(c, nullptr);
    use.check(read, s);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
}

// The listing of a store whose read ended before the listing was needed is the folder at that use:
// a certificate another process added since is in it, and one it removed is not handed out, unless
// this handle read it before (its element stays).
TEST_F(CertStores, AListingTakenAfterTheReadEndedIsTheFolderAtThatUse) {
  for (const char* n : {"ca.pem", "tsa.pem", "server.pem"}) Install("My", n);
  const Bytes ca = ThumbOfFile("ca.pem"), tsa = ThumbOfFile("tsa.pem"), server = ThumbOfFile("server.pem"),
              revoked = ThumbOfFile("revoked.pem");
  HCERTSTORE s = nullptr;
  PCCERT_CONTEXT held = nullptr;
  {
    platform::cert::StoresRead read;
    ASSERT_TRUE(read.ok());
    s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr);
    held = FindByThumbprint(s, ca);
    ASSERT_NE(held, nullptr);
  }
  const pid_t other = fork();
  if (other == 0) {
    HCERTSTORE theirs = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
    bool ok = theirs != nullptr;
    for (const Bytes* gone : {&ca, &tsa}) {
      PCCERT_CONTEXT c = ok ? FindByThumbprint(theirs, *gone) : nullptr;
      ok = c != nullptr && CertDeleteCertificateFromStore(c);
    }
    PCCERT_CONTEXT added = Load("revoked.pem");
    ok = ok && CertAddCertificateContextToStore(theirs, added, CERT_STORE_ADD_NEW, nullptr);
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(other, 0);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(fs::exists(home_ + "/stores/My/" + Hex(tsa) + ".cer"));
  ASSERT_TRUE(fs::exists(home_ + "/stores/My/" + Hex(revoked) + ".cer"));
  std::vector<Bytes> seen;
  int same = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) {
    seen.push_back(Sha1Of(c));
    same += c == held;
  }
  std::vector<Bytes> want = {ca, server, revoked};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_EQ(same, 1);
  SetLastError(0);
  EXPECT_EQ(FindByThumbprint(s, tsa), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  PCCERT_CONTEXT added = FindByThumbprint(s, revoked);
  ASSERT_NE(added, nullptr);
  CertFreeCertificateContext(added);
  CertFreeCertificateContext(held);
  CertCloseStore(s, 0);
}

// A file system mounted for a test whose files keep whole-second times (ext4 with 128-byte inodes,
// loop-mounted: root only) at the folder `at` (made, its root given mode 0700 as a store's folder),
// unmounted (its loop device let go with it) when the test ends.
class WholeSecondFolder {
 public:
  WholeSecondFolder(const std::string& image, const std::string& at) : at_(at) {
    if (::geteuid() != 0) {
      why_ = "not root";
      return;
    }
    std::error_code made;
    if (!fs::create_directory(at, made) || ::chmod(at.c_str(), 0700) != 0) {
      why_ = "its folder could not be made";
      return;
    }
    const std::string make = "mkfs.ext4 -q -F -I 128 " + image + " 8M >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      why_ = "mkfs.ext4 -I 128 failed";
      return;
    }
    mounted_ = std::system(("mount -o loop " + image + " " + at + " >/dev/null 2>&1").c_str()) == 0;
    if (!mounted_) {
      why_ = "the loop mount failed";
      return;
    }
    const std::string probe = at + "/probe";
    WriteFile(probe, Bytes{1});
    struct stat st {};
    if (::stat(probe.c_str(), &st) != 0 || st.st_ctim.tv_nsec != 0) why_ = "its times are not whole seconds";
    ::unlink(probe.c_str());
    if (why_.empty() && ::chmod(at.c_str(), 0700) != 0) why_ = "its root's mode could not be set";
  }
  ~WholeSecondFolder() {
    if (mounted_ && std::system(("umount " + at_).c_str()) != 0) ADD_FAILURE() << "umount " << at_;
  }
  WholeSecondFolder(const WholeSecondFolder&) = delete;
  WholeSecondFolder& operator=(const WholeSecondFolder&) = delete;
  bool ok() const { return mounted_ && why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::string at_, why_;
  bool mounted_ = false;
};

// Returns just after a second of the clock begins, so that what follows at once lies in one second
// of a whole-second file system's times (however long it takes, a test asserts nothing of it).
void WaitForASecondToBegin() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  usleep(static_cast<useconds_t>((1'000'000'000 - now.tv_nsec) / 1000 + 1000));
}

// On a file system whose times are whole seconds, a CRL and a certificate put into a store folder
// by hand within the second of the store's last change and of a search of it are seen by the next
// search: nothing is taken from the folder's time.
TEST_F(CertStores, WhatIsPutInByHandIsSeenWhereTimesAreWholeSeconds) {
  Install("CA", "tsa.pem");  // the stores folder made as a change makes it
  const std::string folder = home_ + "/stores/My";
  WholeSecondFolder coarse(tmp_ + "/whole-seconds.img", folder);
  if (!coarse.ok()) GTEST_SKIP() << "no file system of whole-second times here: " << coarse.why();
  WaitForASecondToBegin();
  Install("My", "ca.pem");
  usleep(60'000);
  // Searches "My" opened under a read: the certificates of the subject of `subjectOf`, and the CRLs.
  const auto search = [&](const char* subjectOf, int* found, int* crls) {
    PCCERT_CONTEXT want = Load(subjectOf);
    ASSERT_NE(want, nullptr);
    platform::cert::StoresRead read;
    ASSERT_TRUE(read.ok());
    HCERTSTORE s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr);
    *found = *crls = 0;
    for (PCCERT_CONTEXT f = nullptr;
         (f = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_NAME, &want->pCertInfo->Subject, f)) != nullptr;)
      ++*found;
    for (PCCRL_CONTEXT crl = nullptr; (crl = CertEnumCRLsInStore(s, crl)) != nullptr;) ++*crls;
    CertFreeCertificateContext(want);
    CertCloseStore(s, 0);
  };
  int found = 0, crls = 0;
  search("ca.pem", &found, &crls);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(crls, 0);
  PutByHand(folder, Der(GetPki().dir + "/ca.crl", true), ".crl");
  PutByHand(folder, Der(GetPki().dir + "/server.pem"), ".cer");
  search("server.pem", &found, &crls);
  EXPECT_EQ(found, 1) << "a certificate put in by hand";
  EXPECT_EQ(crls, 1) << "a CRL put in by hand";
}

// On a file system whose times are whole seconds, a store opened under a read, used after the read
// ended and another handle's change added a certificate within the same second, is the folder at
// that use: the certificate put in before the open and the one added after it are both there, and
// nothing depends on where in the second the open fell.
TEST_F(CertStores, AStoreUsedAfterItsReadIsTheFolderAtThatUseWhereTimesAreWholeSeconds) {
  Install("CA", "tsa.pem");  // the stores folder made as a change makes it
  const std::string folder = home_ + "/stores/My";
  WholeSecondFolder coarse(tmp_ + "/whole-seconds.img", folder);
  if (!coarse.ok()) GTEST_SKIP() << "no file system of whole-second times here: " << coarse.why();
  Install("My", "ca.pem");
  WaitForASecondToBegin();
  PutByHand(folder, Der(GetPki().dir + "/tsa.pem"), ".cer");  // before the open, within its second
  HCERTSTORE s = nullptr;
  {
    platform::cert::StoresRead read;
    ASSERT_TRUE(read.ok());
    s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr);
  }
  HCERTSTORE other = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
  ASSERT_NE(other, nullptr);
  PCCERT_CONTEXT server = Load("server.pem");
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(CertAddCertificateContextToStore(other, server, CERT_STORE_ADD_NEW, nullptr));
  CertFreeCertificateContext(server);
  CertCloseStore(other, 0);
  std::vector<Bytes> seen;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) seen.push_back(Sha1Of(c));
  std::sort(seen.begin(), seen.end());
  std::vector<Bytes> want;
  for (const char* n : {"ca.pem", "tsa.pem", "server.pem"}) want.push_back(ThumbOfFile(n));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  CertCloseStore(s, 0);
}

// A store folder whose names take the system several reads to hand out (over 256 KiB of them) is
// listed whole: every certificate is found, whichever read its name came in.
TEST_F(CertStores, AFolderListedInSeveralReadsIsListedWhole) {
  Install("My", "ca.pem");
  const std::string folder = home_ + "/stores/My";
  // Certificates that differ in the last byte of their signature, which nothing here checks.
  constexpr int kMany = 6000;
  const Bytes base = Der(GetPki().dir + "/server.pem");
  ASSERT_GT(base.size(), 2u);
  for (int i = 0; i < kMany; ++i) {
    Bytes der = base;
    der[der.size() - 1] = static_cast<uint8_t>(i);
    der[der.size() - 2] = static_cast<uint8_t>(i >> 8);
    PutByHand(folder, der, ".cer");
  }
  platform::cert::StoresRead read;
  ASSERT_TRUE(read.ok());
  HCERTSTORE s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
  ASSERT_NE(s, nullptr);
  int found = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) ++found;
  EXPECT_EQ(found, kMany + 1);
  CertCloseStore(s, 0);
}

// A CRL put into a store folder by hand while a change of that store runs is seen by the next
// search, as one put in at any other time.
TEST_F(CertStores, ACrlPutInByHandWhileAChangeRunsIsSeenAfterIt) {
  Install("My", "ca.pem");
  const std::string folder = home_ + "/stores/My";
  {
    platform::StateChange change;
    ASSERT_TRUE(change.Begin());
    HCERTSTORE s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT c = Load("tsa.pem");
    EXPECT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
    PutByHand(folder, Der(GetPki().dir + "/ca.crl", true), ".crl");
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    ASSERT_TRUE(change.Commit());
  }
  platform::cert::StoresRead read;
  ASSERT_TRUE(read.ok());
  HCERTSTORE s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
  ASSERT_NE(s, nullptr);
  int crls = 0;
  for (PCCRL_CONTEXT crl = nullptr; (crl = CertEnumCRLsInStore(s, crl)) != nullptr;) ++crls;
  EXPECT_EQ(crls, 1);
  CertCloseStore(s, 0);
}

// A change made after a certificate or CRL was put in or taken out by hand leaves an index of the
// folder's truth: a search by subject afterwards finds what the folder holds.
TEST_F(CertStores, AChangeAfterAHandInTheFolderLeavesItsTruth) {
  Install("My", "ca.pem");
  Install("My", "ca.crl", true);
  const std::string folder = home_ + "/stores/My";
  const auto name = [&](const Bytes& thumb, const char* ext) { return folder + "/" + Hex(thumb) + ext; };
  const Bytes rootCrl = Der(GetPki().dir + "/root.crl", true);
  const Bytes rootCrlThumb = Sha1Of(rootCrl);
  struct Case {
    const char* what;
    std::function<void()> byHand;
    const char* added;      // by a change after it
    const char* subjectOf;  // searched after that change
    int found, crls;
  };
  const std::vector<Case> cases = {
      {"nothing by hand", [] {}, "tsa.pem", "tsa.pem", 1, 1},
      {"a certificate put in by hand",
       [&] { WriteFile(name(ThumbOfFile("server.pem"), ".cer"), Der(GetPki().dir + "/server.pem")); }, "revoked.pem",
       "server.pem", 1, 1},
      {"a certificate taken out by hand", [&] { fs::remove(name(ThumbOfFile("tsa.pem"), ".cer")); }, "badext.pem",
       "tsa.pem", 0, 1},
      {"a CRL put in by hand", [&] { WriteFile(name(rootCrlThumb, ".crl"), rootCrl); }, "root.pem", "server.pem", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.byHand();
    Install("My", c.added);
    PCCERT_CONTEXT want = Load(c.subjectOf);
    ASSERT_NE(want, nullptr);
    HCERTSTORE s = nullptr;
    {
      platform::cert::StoresRead read;
      ASSERT_TRUE(read.ok());
      s = OpenUser(u"My", CERT_STORE_OPEN_EXISTING_FLAG);
      ASSERT_NE(s, nullptr);
    }
    int found = 0, crls = 0;
    for (PCCERT_CONTEXT f = nullptr;
         (f = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SUBJECT_NAME, &want->pCertInfo->Subject, f)) != nullptr;)
      ++found;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    for (PCCRL_CONTEXT crl = nullptr; (crl = CertEnumCRLsInStore(s, crl)) != nullptr;) ++crls;
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(crls, c.crls);
    CertFreeCertificateContext(want);
    CertCloseStore(s, 0);
  }
}

TEST_F(CertStores, CloseWithOutstandingContexts) {
  Install("My", "tsa.pem");
  HCERTSTORE s = OpenUser(u"My");
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  SetLastError(0);
  EXPECT_FALSE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
  EXPECT_EQ(c->pCertInfo->SerialNumber.pbData[0], 100);  // the context keeps the store alive
  CertFreeCertificateContext(c);                          // and frees it now

  // A forced close frees every context of the store, also those the caller still lists.
  s = OpenUser(u"My");
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(CertDuplicateCertificateContext(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_ANY, nullptr, nullptr)),
              nullptr);
  EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_FORCE_FLAG));
}

TEST_F(CertStores, FileStoresInEveryForm) {
  const std::string& d = GetPki().dir;
  std::string t = tmp_ + "/";
  ASSERT_EQ(0, Shell("openssl crl2pkcs7 -nocrl -certfile " + d + "/tsa.pem -certfile " + d + "/ca.pem -outform DER -out " +
                   t + "b.p7b"));
  ASSERT_EQ(0, Shell("openssl crl2pkcs7 -in " + d + "/ca.crl -certfile " + d + "/tsa.pem -out " + t + "b.p7c"));
  Bytes two = ReadFile(d + "/tsa.pem"), root = ReadFile(d + "/root.pem");
  two.insert(two.end(), root.begin(), root.end());
  WriteFile(t + "two.pem", two);
  // A PEM file with notes and a private key around the certificate.
  Bytes mixed = ReadFile(d + "/leaf.key");
  std::string note = "Сертификат TSA:\n";
  mixed.insert(mixed.begin(), note.begin(), note.end());
  Bytes tsaPem = ReadFile(d + "/tsa.pem");
  mixed.insert(mixed.end(), tsaPem.begin(), tsaPem.end());
  WriteFile(t + "mixed.pem", mixed);
  WriteFile(t + "one.cer", Der(d + "/tsa.pem"));
  Bytes p7 = ReadFile(t + "b.p7b");
  WriteFile(t + "cut.p7b", Bytes(p7.begin(), p7.begin() + static_cast<std::ptrdiff_t>(p7.size() - 100)));
  // A streamed signed message: BER with indefinite lengths around the certificates.
  WriteText(t + "m.txt", "hello");
  ASSERT_EQ(0, Shell("openssl cms -sign -stream -binary -in " + t + "m.txt -signer " + d + "/tsa.pem -inkey " + d +
                     "/leaf.key -certfile " + d + "/ca.pem -outform DER -out " + t + "signed.p7s"));
  Bytes signedMsg = ReadFile(t + "signed.p7s");
  ASSERT_GT(signedMsg.size(), 2u);
  ASSERT_EQ(signedMsg[1], 0x80);
  WriteFile(t + "cut.p7s", Bytes(signedMsg.begin(), signedMsg.end() - 2));

  struct Row {
    const char* file;
    int certs, crls;
  } rows[] = {{"one.cer", 1, 0}, {"two.pem", 2, 0}, {"mixed.pem", 1, 0}, {"b.p7b", 2, 0}, {"b.p7c", 1, 1},
              {"signed.p7s", 2, 0}, {"empty", 0, 0}};
  WriteFile(t + "empty", {});
  for (const auto& r : rows) {
    std::string path = t + r.file;
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, CERT_STORE_OPEN_EXISTING_FLAG, path.c_str());
    ASSERT_NE(s, nullptr) << r.file;
    EXPECT_EQ(Count(s), r.certs) << r.file;
    int crls = 0;
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(s, c)) != nullptr;) ++crls;
    EXPECT_EQ(crls, r.crls) << r.file;
    // Deleting from a file store leaves the file alone.
    Bytes before = ReadFile(path);
    if (r.certs) {
      EXPECT_TRUE(CertDeleteCertificateFromStore(CertEnumCertificatesInStore(s, nullptr)));
    }
    EXPECT_EQ(ReadFile(path), before);
    CertCloseStore(s, 0);
  }
  // PKCS #7 order is kept (the numbered choice shows it).
  std::u16string wpath;
  for (char ch : t + "b.p7b") wpath.push_back(static_cast<char16_t>(ch));
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_FILENAME_W, kEnc, 0, CERT_STORE_OPEN_EXISTING_FLAG, wpath.c_str());
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(s, nullptr);
  EXPECT_EQ(NameStr(first->pCertInfo->Subject), "CN=Sigmora TSA, O=Sigmora, C=RU");
  CertFreeCertificateContext(first);

  // Saved as a serialized store and as PKCS #7, both load back.
  for (DWORD as : {CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_AS_PKCS7}) {
    std::string out = t + "saved" + std::to_string(as);
    ASSERT_TRUE(CertSaveStore(s, kEnc, as, CERT_STORE_SAVE_TO_FILENAME_A, const_cast<char*>(out.c_str()), 0));
    HCERTSTORE back = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, CERT_STORE_OPEN_EXISTING_FLAG, out.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Count(back), 2);
    CertCloseStore(back, 0);
  }
  EXPECT_EQ(0, Shell("openssl pkcs7 -inform DER -in " + t + "saved2 -print_certs -noout"));
  CertCloseStore(s, 0);

  // Bad files: clear codes.
  WriteFile(t + "junk.bin", {0x01, 0x02, 0x03});
  const std::pair<std::string, DWORD> bad[] = {{"cut.p7b", static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
                                               {"cut.p7s", static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
                                               {"junk.bin", static_cast<DWORD>(CRYPT_E_NO_MATCH)},
                                               {"missing", ERROR_FILE_NOT_FOUND}};
  for (const auto& [name, code] : bad) {
    SetLastError(0);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, CERT_STORE_OPEN_EXISTING_FLAG, (t + name).c_str()),
              nullptr);
    EXPECT_EQ(GetLastError(), code) << name;
  }
}

TEST_F(CertStores, FindTypes) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const char* n : {"root.pem", "ca.pem", "tsa.pem", "server.pem"}) {
    PCCERT_CONTEXT c = Load(n);
    CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr);
    CertFreeCertificateContext(c);
  }
  PCCERT_CONTEXT tsa = Load("tsa.pem");
  Bytes thumb = Sha1Of(tsa);
  CRYPT_HASH_BLOB h{20, thumb.data()};
  Bytes kid(64);
  DWORD cb = 64;
  ASSERT_TRUE(CertGetCertificateContextProperty(tsa, CERT_KEY_IDENTIFIER_PROP_ID, kid.data(), &cb));
  kid.resize(cb);
  CRYPT_HASH_BLOB kidBlob{cb, kid.data()};
  CERT_ID byIssuer{};
  byIssuer.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
  byIssuer.IssuerSerialNumber.Issuer = tsa->pCertInfo->Issuer;
  byIssuer.IssuerSerialNumber.SerialNumber = tsa->pCertInfo->SerialNumber;
  CERT_ID byKey{};
  byKey.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
  byKey.KeyId = kidBlob;
  CERT_ID byHash{};
  byHash.dwIdChoice = CERT_ID_SHA1_HASH;
  byHash.HashId = h;

  struct Row {
    const char* what;
    DWORD type;
    const void* para;
    int matches;
  } rows[] = {
      {"sha1", CERT_FIND_SHA1_HASH, &h, 1},
      {"subject str", CERT_FIND_SUBJECT_STR_A, "SIGMORA", 4},
      {"subject str wide", CERT_FIND_SUBJECT_STR_W, u"test ca", 1},
      {"issuer name", CERT_FIND_ISSUER_NAME, &tsa->pCertInfo->Issuer, 2},
      {"subject name", CERT_FIND_SUBJECT_NAME, &tsa->pCertInfo->Subject, 1},
      {"issuer of", CERT_FIND_ISSUER_OF, tsa, 1},
      {"existing", CERT_FIND_EXISTING, tsa, 1},
      {"public key", CERT_FIND_PUBLIC_KEY, &tsa->pCertInfo->SubjectPublicKeyInfo, 2},  // both leaves share a key
      {"key id", CERT_FIND_KEY_IDENTIFIER, &kidBlob, 2},
      {"cert id issuer", CERT_FIND_CERT_ID, &byIssuer, 1},
      {"cert id key", CERT_FIND_CERT_ID, &byKey, 2},
      {"cert id hash", CERT_FIND_CERT_ID, &byHash, 1},
      {"subject cert", CERT_FIND_SUBJECT_CERT, tsa->pCertInfo, 1},
  };
  for (const auto& r : rows) {
    int n = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertFindCertificateInStore(s, kEnc, 0, r.type, r.para, c)) != nullptr;) ++n;
    EXPECT_EQ(n, r.matches) << r.what;
  }
  PCCERT_CONTEXT issuer = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_ISSUER_OF, tsa, nullptr);
  EXPECT_EQ(NameStr(issuer->pCertInfo->Subject), "CN=Sigmora Test CA, O=Sigmora");
  CertFreeCertificateContext(issuer);
  PCCERT_CONTEXT byId = CertGetSubjectCertificateFromStore(s, kEnc, tsa->pCertInfo);
  EXPECT_TRUE(byId && CertCompareCertificate(kEnc, byId->pCertInfo, tsa->pCertInfo));
  CertFreeCertificateContext(byId);
  SetLastError(0);
  EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, 0x12345, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  CertFreeCertificateContext(tsa);
  CertCloseStore(s, 0);
}

TEST_F(CertStores, CollectionsKeepTheirMembersAndCopiesOutliveStores) {
  Install("AddressBook", "tsa.pem");
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT ca = Load("ca.pem");
  CertAddCertificateContextToStore(mem, ca, CERT_STORE_ADD_ALWAYS, nullptr);
  CertFreeCertificateContext(ca);
  HCERTSTORE book = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"AddressBook");
  HCERTSTORE coll = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  ASSERT_TRUE(CertAddStoreToCollection(coll, mem, 0, 0));
  ASSERT_TRUE(CertAddStoreToCollection(coll, book, 0, 0));
  CertCloseStore(mem, 0);
  EXPECT_EQ(Count(coll), 2);

  // A read-only store refuses changes.
  PCCERT_CONTEXT found = CertFindCertificateInStore(book, kEnc, 0, CERT_FIND_ANY, nullptr, nullptr);
  char16_t box[] = u"x";
  CRYPT_KEY_PROV_INFO kpi{box, box, 1, 0, 0, nullptr, 1};
  SetLastError(0);
  EXPECT_FALSE(CertSetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));

  // A copy made from the bytes with its properties is independent of the store.
  PCCERT_CONTEXT copy = CertCreateCertificateContext(kEnc, found->pbCertEncoded, found->cbCertEncoded);
  const char16_t name[] = u"n";
  CRYPT_DATA_BLOB blob{sizeof name, reinterpret_cast<BYTE*>(const_cast<char16_t*>(name))};
  ASSERT_TRUE(CertSetCertificateContextProperty(copy, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
  CertFreeCertificateContext(found);
  CertCloseStore(book, 0);
  CertCloseStore(coll, CERT_CLOSE_STORE_FORCE_FLAG);
  EXPECT_EQ(NameStr(copy->pCertInfo->Subject), "CN=Sigmora TSA, O=Sigmora, C=RU");
  EXPECT_EQ(copy->hCertStore, nullptr);
  CertFreeCertificateContext(copy);
}

BOOL LoadTwo(HCRYPTMSG msg, HCERTSTORE store) {
  if (msg != reinterpret_cast<HCRYPTMSG>(0x1234)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    return FALSE;
  }
  for (const char* n : {"tsa.pem", "ca.pem"}) {
    Bytes der = Der(GetPki().dir + "/" + n);
    CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_ALWAYS, nullptr);
  }
  return TRUE;
}

TEST_F(CertStores, MessageStoresAndSavingToMemory) {
  SigmoraRegisterMsgStoreLoader(nullptr);
  SetLastError(0);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, reinterpret_cast<void*>(0x1234)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  SigmoraRegisterMsgStoreLoader(LoadTwo);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, reinterpret_cast<void*>(0x99)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, reinterpret_cast<void*>(0x1234));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Count(s), 2);
  SigmoraRegisterMsgStoreLoader(nullptr);

  CRYPT_DATA_BLOB blob{0, nullptr};
  ASSERT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  Bytes out(blob.cbData);
  DWORD need = blob.cbData;
  blob = {need - 1, out.data()};
  SetLastError(0);
  EXPECT_FALSE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(blob.cbData, need);
  blob = {need, out.data()};
  ASSERT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  CertCloseStore(s, 0);
  CRYPT_DATA_BLOB in{need, out.data()};
  HCERTSTORE back = CertOpenStore(CERT_STORE_PROV_PKCS7, kEnc, 0, 0, &in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Count(back), 2);
  CertCloseStore(back, 0);
}

TEST_F(CertStores, CrlsInStores) {
  Install("CA", "ca.crl", true);
  HCERTSTORE s = CertOpenSystemStoreA(0, "ca");
  PCCERT_CONTEXT issuer = Load("ca.pem");
  DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
  PCCRL_CONTEXT crl = CertGetCRLFromStore(s, issuer, nullptr, &flags);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(flags, 0u);  // signature and time both good
  ASSERT_EQ(crl->pCrlInfo->cCRLEntry, 1u);
  EXPECT_EQ(crl->pCrlInfo->rgCRLEntry[0].SerialNumber.pbData[0], 102);
  flags = 0;
  EXPECT_EQ(CertGetCRLFromStore(s, issuer, crl, &flags), nullptr);
  PCCERT_CONTEXT other = Load("root.pem");
  flags = 0;
  EXPECT_EQ(CertGetCRLFromStore(s, other, nullptr, &flags), nullptr);
  CertFreeCertificateContext(other);
  CertFreeCertificateContext(issuer);
  CertCloseStore(s, 0);
}

// An index head names its layout: a head of the first layout (its magic ending in 1, 256 parts) or
// one that names its number of parts as a power of two (ending in 2), whose parts must all be
// among them. Any other is refused, never read with another layout's meaning.
TEST(StoreIndexHeads, AHeadIsReadOnlyInTheLayoutItNames) {
  const auto u32 = [](Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // magic, [bits], count, digest, no certificate without a row, then the parts (number, rows, hash)
  const auto head = [&](const char* magic, int bits, const std::vector<uint32_t>& parts) {
    Bytes b(magic, magic + 8);
    if (bits >= 0) u32(&b, static_cast<uint32_t>(bits));
    u32(&b, static_cast<uint32_t>(parts.size()));
    b.insert(b.end(), 20, 0x11);
    u32(&b, 0);
    u32(&b, static_cast<uint32_t>(parts.size()));
    for (uint32_t k : parts) {
      u32(&b, k);
      u32(&b, 1);
      b.insert(b.end(), 20, 0x22);
    }
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool head;
  };
  const std::vector<Case> cases = {
      {"first layout", head("SGMIDXH1", -1, {0x00, 0x7F, 0xFF}), true},
      {"one part", head("SGMIDXH2", 0, {0}), true},
      {"four parts", head("SGMIDXH2", 2, {0, 1, 2, 3}), true},
      {"256 parts", head("SGMIDXH2", 8, {0x00, 0xFF}), true},
      {"a part beyond its layout", head("SGMIDXH2", 2, {0, 4}), false},
      {"more parts than its layout", head("SGMIDXH2", 1, {0, 1, 1}), false},
      {"more than 256 parts", head("SGMIDXH2", 9, {0}), false},
      {"a digest summed over the listing", head("SGMIDXH3", 2, {0, 1, 2, 3}), true},
      {"a head of another release", head("SGMIDXH4", 0, {0}), false},
      {"the first layout's magic over a head that names its parts", head("SGMIDXH1", 0, {0}), false},
      {"the newer magic over a head of the first layout", head("SGMIDXH2", -1, {0x00, 0x7F}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ((platform::cert::DecodeIndexBytes(c.bytes.data(), c.bytes.size()) & 1) != 0, c.head) << c.what;
}

}  // namespace

// The index head's digest of a listing: the same whatever order it is summed in, and one member
// more or less changes it by that member's term alone, across the carries of the 160-bit sum.
TEST(IndexDigests, ASumTakesOneMemberMoreOrLessByOneTerm) {
  std::vector<std::array<uint8_t, 20>> members(40);
  for (size_t i = 0; i < members.size(); ++i)
    for (size_t k = 0; k < 20; ++k) members[i][k] = static_cast<uint8_t>(i * 37 + k * 11);
  const auto sum = [](const std::vector<std::array<uint8_t, 20>>& set) {
    std::array<uint8_t, 20> d{};
    platform::cert::SetSumOf20s(set.size(), [](const void* of, size_t i) {
      return static_cast<const std::array<uint8_t, 20>*>(of)[i].data(); }, set.data(), d.data());
    return d;
  };
  const std::array<uint8_t, 20> all = sum(members);
  std::vector<std::array<uint8_t, 20>> reversed(members.rbegin(), members.rend());
  EXPECT_EQ(sum(reversed), all);
  std::array<uint8_t, 20> stepped{};
  for (const auto& m : members) platform::cert::SetSumOf20(m.data(), false, stepped.data());
  EXPECT_EQ(stepped, all);
  std::vector<std::array<uint8_t, 20>> fewer(members.begin() + 1, members.end());
  platform::cert::SetSumOf20(members[0].data(), true, stepped.data());
  EXPECT_EQ(stepped, sum(fewer));
  EXPECT_NE(stepped, all);
  std::array<uint8_t, 20> wrapped{};  // below zero and back
  platform::cert::SetSumOf20(members[0].data(), true, wrapped.data());
  EXPECT_NE(wrapped, (std::array<uint8_t, 20>{}));
  platform::cert::SetSumOf20(members[0].data(), false, wrapped.data());
  EXPECT_EQ(wrapped, (std::array<uint8_t, 20>{}));
}

