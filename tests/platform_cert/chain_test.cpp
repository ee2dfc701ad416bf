// Chains judged against `openssl verify` on the same certificates and times, the time-stamp
// chain policy at the stamp's time, the base policy's codes, and hostile chains (cycles, depth).
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <strings.h>

#include <ctime>

#include "platform/base/lasterror.h"
#include "platform/cert/trust.h"
#include "tests/platform_cert/pki.h"
#include "tests/support/build_shared.h"

using namespace certtest;

namespace {

constexpr DWORD kRev = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

struct Row {
  const char* name;
  const char* leaf;
  std::vector<const char*> roots;  // installed into the machine's "Root"
  std::vector<const char*> cas;    // installed into the user's "CA" (certificates)
  std::vector<const char*> crls;   // installed into the user's "CA" (CRLs)
  int64_t offset;                  // seconds from now at which the chain is judged
  int when;                        // 0: now+offset, 1: after the leaf expired, 2: before it began
  DWORD flags;
  const char* usage;               // requested usage or null
  DWORD expect;                    // error status bits that must be set (0: none at all)
  bool gost;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

int64_t TimeFor(const Row& r) {
  const Pki& p = GetPki();
  if (r.when == 1) return p.leafTo + 10 * 86400;
  if (r.when == 2) return p.leafFrom - 10 * 86400;
  return time(nullptr) + r.offset;
}

std::string OpensslVerify(const Row& r) {
  const std::string d = GetPki().dir + "/";
  std::string cmd = "openssl verify -attime " + std::to_string(TimeFor(r));
  if (r.gost) cmd += " -engine gost";
  if (r.roots.empty()) cmd += " -no-CAfile -no-CApath";
  for (const char* root : r.roots) cmd += " -CAfile " + d + root;
  for (const char* ca : r.cas) cmd += " -untrusted " + d + ca;
  if (r.flags & kRev) cmd += " -crl_check_all";
  for (const char* crl : r.crls) cmd += " -CRLfile " + d + crl;
  if (r.usage) cmd += " -purpose timestampsign";
  return cmd + " " + d + r.leaf;
}

PCCERT_CHAIN_CONTEXT Chain(PCCERT_CONTEXT c, int64_t when, DWORD flags, const char* usage = nullptr,
                           HCERTSTORE extra = nullptr) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usages[] = {const_cast<LPSTR>(usage)};
  if (usage) {
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage = {1, usages};
  }
  FILETIME ft = At(when);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_TRUE(CertGetCertificateChain(nullptr, c, &ft, extra, &para, flags, nullptr, &chain));
  return chain;
}

class CertChainVsOpenssl : public CertTest, public ::testing::WithParamInterface<Row> {};

TEST_P(CertChainVsOpenssl, SameVerdict) {
  const Row& r = GetParam();
  if (r.gost && !GetPki().gost) GTEST_SKIP() << "GOST engine not available";
  for (const char* n : r.roots) Install("Root", n);
  for (const char* n : r.cas) Install("CA", n);
  for (const char* n : r.crls) Install("CA", n, true);
  PCCERT_CONTEXT c = Load(r.leaf);
  ASSERT_NE(c, nullptr);
  SetLastError(12345);
  PCCERT_CHAIN_CONTEXT chain = Chain(c, TimeFor(r), r.flags, r.usage);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(GetLastError(), 12345u);  // success leaves the last error alone
  DWORD status = chain->TrustStatus.dwErrorStatus;
  if (r.expect == 0)
    EXPECT_EQ(status, 0u) << std::hex << status;
  else
    EXPECT_EQ(status & r.expect, r.expect) << std::hex << status;
  ASSERT_EQ(chain->cChain, 1u);
  EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->pCertContext, c);
  bool opensslOk = Shell(OpensslVerify(r)) == 0;
  EXPECT_EQ(status == 0, opensslOk) << OpensslVerify(r);
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(c);
}

const Row kRows[] = {
    {"good", "tsa.pem", {"root.pem"}, {"ca.pem"}, {}, 0, 0, 0, nullptr, 0, false},
    {"expired", "tsa.pem", {"root.pem"}, {"ca.pem"}, {}, 0, 1, 0, nullptr, CERT_TRUST_IS_NOT_TIME_VALID, false},
    {"not_yet_valid", "tsa.pem", {"root.pem"}, {"ca.pem"}, {}, 0, 2, 0, nullptr, CERT_TRUST_IS_NOT_TIME_VALID, false},
    {"untrusted_root", "tsa.pem", {}, {"ca.pem", "root.pem"}, {}, 0, 0, 0, nullptr, CERT_TRUST_IS_UNTRUSTED_ROOT, false},
    {"missing_intermediate", "tsa.pem", {"root.pem"}, {}, {}, 0, 0, 0, nullptr,
     CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT, false},
    {"bad_signature", "badsig.pem", {"root.pem"}, {"ca.pem"}, {}, 0, 0, 0, nullptr, CERT_TRUST_IS_NOT_SIGNATURE_VALID, false},
    {"revoked", "revoked.pem", {"root.pem"}, {"ca.pem"}, {"ca.crl", "root.crl"}, 7200, 0, kRev, nullptr,
     CERT_TRUST_IS_REVOKED, false},
    {"revoked_unchecked", "revoked.pem", {"root.pem"}, {"ca.pem"}, {"ca.crl"}, 7200, 0, 0, nullptr, 0, false},
    {"revocation_unknown", "tsa.pem", {"root.pem"}, {"ca.pem"}, {}, 0, 0, kRev, nullptr,
     CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, false},
    {"good_with_crls", "tsa.pem", {"root.pem"}, {"ca.pem"}, {"ca.crl", "root.crl"}, 0, 0, kRev, nullptr, 0, false},
    {"wrong_usage", "server.pem", {"root.pem"}, {"ca.pem"}, {}, 0, 0, 0, szOID_PKIX_KP_TIMESTAMP_SIGNING,
     CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false},
    {"right_usage", "tsa.pem", {"root.pem"}, {"ca.pem"}, {}, 0, 0, 0, szOID_PKIX_KP_TIMESTAMP_SIGNING, 0, false},
    {"lonely_self_signed", "self.pem", {}, {}, {}, 0, 0, 0, nullptr, CERT_TRUST_IS_UNTRUSTED_ROOT, false},
    {"gost_good", "gleaf.pem", {"groot.pem"}, {}, {}, 0, 0, 0, nullptr, 0, true},
    {"gost_untrusted", "gleaf.pem", {}, {}, {}, 0, 0, 0, nullptr, CERT_TRUST_IS_PARTIAL_CHAIN, true},
};

INSTANTIATE_TEST_SUITE_P(Table, CertChainVsOpenssl, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

class CertPolicies : public CertTest {};

DWORD TspPolicy(PCCERT_CHAIN_CONTEXT chain, int64_t genTime, LONG* element = nullptr) {
  FILETIME ft = At(genTime);
  SIGMORA_TSP_POLICY_PARA extra{sizeof extra, &ft};
  CERT_CHAIN_POLICY_PARA para{sizeof para, 0x20000, &extra};
  CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
  EXPECT_TRUE(CertVerifyCertificateChainPolicy(SIGMORA_TSP_CHAIN_POLICY, chain, &para, &status));
  if (element) *element = status.lElementIndex;
  return status.dwError;
}

DWORD BasePolicy(PCCERT_CHAIN_CONTEXT chain) {
  CERT_CHAIN_POLICY_PARA para{sizeof para, 0, nullptr};
  CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
  EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &para, &status));
  return status.dwError;
}

TEST_F(CertPolicies, TimeStampPolicyJudgesAtTheStampTime) {
  Install("Root", "root.pem");
  Install("CA", "ca.pem");
  const Pki& p = GetPki();
  int64_t now = time(nullptr);
  struct Case {
    const char* leaf;
    int64_t chainTime, genTime;
    bool crls;
    HRESULT expect;
  } cases[] = {
      {"tsa.pem", now, now, true, S_OK},
      {"tsa.pem", p.leafTo + 86400, now, true, S_OK},  // expired now, valid when stamped
      {"tsa.pem", now, p.leafFrom - 86400, true, CERT_E_EXPIRED},
      {"server.pem", now, now, true, CERT_E_WRONG_USAGE},
      {"revoked.pem", now, now, true, S_OK},            // revoked an hour after the stamp
      {"revoked.pem", now, now + 7200, true, CRYPT_E_REVOKED},
      {"tsa.pem", now, now, false, CRYPT_E_REVOCATION_OFFLINE},
      {"badsig.pem", now, now, true, TRUST_E_CERT_SIGNATURE},
  };
  for (const auto& c : cases) {
    HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
    for (PCCRL_CONTEXT crl = nullptr; (crl = CertEnumCRLsInStore(ca, crl)) != nullptr;)
      CertDeleteCRLFromStore(CertDuplicateCRLContext(crl));
    CertCloseStore(ca, 0);
    if (c.crls) {
      Install("CA", "ca.crl", true);
      Install("CA", "root.crl", true);
    }
    PCCERT_CONTEXT leaf = Load(c.leaf);
    PCCERT_CHAIN_CONTEXT chain =
        Chain(leaf, c.chainTime, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
    EXPECT_EQ(TspPolicy(chain, c.genTime), static_cast<DWORD>(c.expect)) << c.leaf << " at " << c.genTime - now;
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(leaf);
  }
}

TEST_F(CertPolicies, TrustProblemsOfTheTimeStampAuthority) {
  PCCERT_CONTEXT leaf = Load("tsa.pem");
  int64_t now = time(nullptr);
  // Intermediate missing: the chain cannot be completed.
  Install("Root", "root.pem");
  PCCERT_CHAIN_CONTEXT chain = Chain(leaf, now, 0);
  EXPECT_EQ(TspPolicy(chain, now), static_cast<DWORD>(CERT_E_CHAINING));
  EXPECT_EQ(BasePolicy(chain), static_cast<DWORD>(CERT_E_CHAINING));
  CertFreeCertificateChain(chain);
  // The intermediate comes with the stamp (an additional store); the root is not trusted.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const char* n : {"ca.pem", "root.pem"}) {
    PCCERT_CONTEXT c = Load(n);
    CertAddCertificateContextToStore(extra, c, CERT_STORE_ADD_ALWAYS, nullptr);
    CertFreeCertificateContext(c);
  }
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  CertDeleteCertificateFromStore(CertEnumCertificatesInStore(root, nullptr));
  CertCloseStore(root, 0);
  chain = Chain(leaf, now, 0, nullptr, extra);
  CertCloseStore(extra, 0);  // the chain keeps what it needs
  EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);
  EXPECT_EQ(TspPolicy(chain, now), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
  EXPECT_EQ(BasePolicy(chain), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(leaf);
}

TEST_F(CertPolicies, BasePolicyCodes) {
  Install("Root", "root.pem");
  Install("CA", "ca.pem");
  Install("CA", "ca.crl", true);
  Install("CA", "root.crl", true);
  int64_t now = time(nullptr);
  struct Case {
    const char* leaf;
    int64_t when;
    DWORD flags;
    HRESULT expect;
  } cases[] = {{"tsa.pem", now, kRev, S_OK},
               {"revoked.pem", now + 7200, kRev, CRYPT_E_REVOKED},
               {"tsa.pem", GetPki().leafTo + 86400, 0, CERT_E_EXPIRED},
               {"badsig.pem", now, 0, TRUST_E_CERT_SIGNATURE}};
  for (const auto& c : cases) {
    PCCERT_CONTEXT leaf = Load(c.leaf);
    PCCERT_CHAIN_CONTEXT chain = Chain(leaf, c.when, c.flags);
    EXPECT_EQ(BasePolicy(chain), static_cast<DWORD>(c.expect)) << c.leaf;
    PCCERT_CHAIN_CONTEXT dup = CertDuplicateCertificateChain(chain);
    CertFreeCertificateChain(chain);
    CertFreeCertificateChain(dup);
    CertFreeCertificateContext(leaf);
  }
  SetLastError(0);
  PCCERT_CHAIN_CONTEXT none = nullptr;
  EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &none));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

// Certificates made in-process for the hostile chains.
struct Maker {
  EVP_PKEY* key = nullptr;
  Maker() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Maker() { EVP_PKEY_free(key); }
  // Valid from an hour ago for `seconds`, signed by `signer` (this key when null).
  Bytes Make(const std::string& subject, const std::string& issuer, long serial, long seconds = 86400,
             EVP_PKEY* signer = nullptr) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), seconds);
    X509_NAME* s = X509_NAME_new();
    X509_NAME_add_entry_by_txt(s, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    X509_NAME* i = X509_NAME_new();
    X509_NAME_add_entry_by_txt(i, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(issuer.c_str()), -1, -1, 0);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_set_pubkey(x, key);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    X509_sign(x, signer != nullptr ? signer : key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
  }
};

void AddTo(const char* store, const Bytes& der) {
  const DWORD location = strcasecmp(store, "Root") == 0 ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, store);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_ALWAYS, nullptr));
  CertCloseStore(s, 0);
}

// A self-signed certificate that "Root" holds is a chain of one, trusted, whatever the other stores
// hold of its name (a cross-certificate of its key in "CA"). With another root of its name in "Root"
// (an older key), which a bridge's certificate in "CA" leads back to, that root is among the anchors
// the lookup chooses from: judged once the first has ended and the older still holds, the lookup
// takes the older one, which is not the certificate, and the chain has no trusted root.
TEST_F(CertPolicies, ASelfSignedCertificateInRootIsItsOwnAnchor) {
  Maker anchor, older, bridge;
  const Bytes self = anchor.Make("Own Anchor", "Own Anchor", 1);
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING, self.data(), static_cast<DWORD>(self.size()));
  ASSERT_NE(leaf, nullptr);
  AddTo("Root", self);
  AddTo("CA", anchor.Make("Own Anchor", "Bridge", 2, 10 * 86400, bridge.key));
  PCCERT_CHAIN_CONTEXT chain = Chain(leaf, time(nullptr), kRev);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
  ASSERT_EQ(chain->rgpChain[0]->cElement, 1u);
  EXPECT_NE(chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, 0u);
  CertFreeCertificateChain(chain);

  AddTo("CA", bridge.Make("Bridge", "Own Anchor", 3, 10 * 86400, older.key));
  AddTo("Root", older.Make("Own Anchor", "Own Anchor", 4, 10 * 86400));
  chain = Chain(leaf, time(nullptr) + 2 * 86400, kRev);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->TrustStatus.dwErrorStatus, static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_UNTRUSTED_ROOT));
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(leaf);
}

TEST_F(CertPolicies, CyclicAndDeepChainsEndCleanly) {
  Maker m;
  // A issued by B and B issued by A: the search must stop.
  AddTo("CA", m.Make("Cycle A", "Cycle B", 1));
  AddTo("CA", m.Make("Cycle B", "Cycle A", 2));
  Bytes leafDer = m.Make("Cycle Leaf", "Cycle A", 3);
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(), static_cast<DWORD>(leafDer.size()));
  PCCERT_CHAIN_CONTEXT chain = Chain(leaf, time(nullptr), kRev);
  ASSERT_NE(chain, nullptr);
  EXPECT_NE(chain->TrustStatus.dwErrorStatus, 0u);
  EXPECT_LE(chain->rgpChain[0]->cElement, 3u);
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(leaf);

  // 60 levels below a trusted root: longer than any chain we accept.
  AddTo("Root", m.Make("Level 0", "Level 0", 100));
  for (int i = 1; i < 60; ++i) AddTo("CA", m.Make("Level " + std::to_string(i), "Level " + std::to_string(i - 1), 100 + i));
  leafDer = m.Make("Deep Leaf", "Level 59", 999);
  leaf = CertCreateCertificateContext(X509_ASN_ENCODING, leafDer.data(), static_cast<DWORD>(leafDer.size()));
  chain = Chain(leaf, time(nullptr), 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_TRUE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN);
  EXPECT_EQ(BasePolicy(chain), static_cast<DWORD>(CERT_E_CHAINING));
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(leaf);
}

// One certificate held by several contexts at once (a message's copy, a store's, a second store's)
// is parsed once for all of them: each context keeps it for itself, so freeing one in any order,
// or parsing more certificates than the process keeps in between, leaves the others whole.
TEST_F(CertPolicies, ContextsOfOneCertificateOutliveEachOther) {
  Maker m;
  AddTo("Root", m.Make("Shared Root", "Shared Root", 1));
  const Bytes leafDer = m.Make("Shared Leaf", "Shared Root", 2);
  auto create = [&](const Bytes& der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  };
  auto trusted = [&](PCCERT_CONTEXT c) {
    PCCERT_CHAIN_CONTEXT chain = Chain(c, time(nullptr), 0);
    if (chain == nullptr) return false;
    const bool ok = chain->TrustStatus.dwErrorStatus == 0 && chain->rgpChain[0]->cElement == 2;
    CertFreeCertificateChain(chain);
    return ok;
  };
  PCCERT_CONTEXT first = create(leafDer), second = create(leafDer);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(trusted(first));
  CertFreeCertificateContext(first);
  EXPECT_TRUE(trusted(second));
  // Forty other certificates parsed in between: the first parsed form is no longer kept by the
  // process, only by the context.
  for (int i = 0; i < 40; ++i) {
    PCCERT_CONTEXT other = create(m.Make("Other " + std::to_string(i), "Shared Root", 10 + i));
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(trusted(other));
    CertFreeCertificateContext(other);
  }
  EXPECT_TRUE(trusted(second));
  PCCERT_CONTEXT third = create(leafDer);
  EXPECT_TRUE(trusted(third));
  CertFreeCertificateContext(second);
  EXPECT_TRUE(trusted(third));
  CertFreeCertificateContext(third);
}

TEST_F(CertPolicies, TheIssuerWhoseSignatureHolds) {
  // Two trusted roots of one name, each with a leaf of its own: with key identifiers, and without
  // (no subject key identifier on the roots, no authority key identifier on the leaves, as a bare
  // "openssl x509 -req" makes them). Whichever root's thumbprint sorts first, each leaf's chain
  // ends in the root that signed it; the second round meets the first round's roots as well.
  for (const bool ids : {true, false}) {
    const std::string d = tmp_ + (ids ? "/ids" : "/bare");
    const std::string rootExt = ids ? "" : " -addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none";
    const std::string leafExt = ids ? " -extfile ext.cnf" : "";
    // Four keys of each round's own: the second round's roots are not the first round's.
    ASSERT_EQ(Shell("mkdir -p " + d + " && cd " + d + " && " +
                    testsupport::CopyRsaKeys({"A.key", "B.key", "leafA.key", "leafB.key"}, ids ? 0 : 4) +
                    " && printf 'authorityKeyIdentifier=keyid\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
                    " && for r in A B; do openssl req -x509 -key $r.key -days 2 -subj '/CN=Twin Root'"
                    " -addext basicConstraints=critical,CA:TRUE" + rootExt + " -out $r.pem"
                    " && openssl req -new -key leaf$r.key -subj /CN=Leaf$r"
                    " | openssl x509 -req -CA $r.pem -CAkey $r.key -set_serial 7 -days 2" + leafExt +
                    " -out leaf$r.pem || exit 1; done"),
              0);
    InstallFile("Root", d + "/A.pem");
    InstallFile("Root", d + "/B.pem");
    const Bytes roots[] = {Der(d + "/A.pem"), Der(d + "/B.pem")};
    for (int r = 0; r < 2; ++r) {
      const std::string leafFile = d + "/leaf" + (r == 0 ? "A" : "B") + ".pem";
      SCOPED_TRACE(leafFile);
      const Bytes der = Der(leafFile);
      PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
      ASSERT_NE(leaf, nullptr);
      PCCERT_CHAIN_CONTEXT chain = Chain(leaf, time(nullptr), 0);
      ASSERT_NE(chain, nullptr);
      EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u) << std::hex << chain->TrustStatus.dwErrorStatus;
      ASSERT_EQ(chain->rgpChain[0]->cElement, 2u);
      PCCERT_CONTEXT top = chain->rgpChain[0]->rgpElement[1]->pCertContext;
      EXPECT_TRUE(Bytes(top->pbCertEncoded, top->pbCertEncoded + top->cbCertEncoded) == roots[r])
          << "the chain ends in a root that did not sign the leaf";
      EXPECT_EQ(BasePolicy(chain), 0u);
      CertFreeCertificateChain(chain);
      CertFreeCertificateContext(leaf);
    }
    ASSERT_NE(roots[0], roots[1]);
  }
}

// The user's "Root" store as a folder of DER files named by thumbprint, filled without the
// question a user's root is asked about.
void PlaceInUserRoot(const std::string& home, const std::string& pem) {
  ASSERT_EQ(Shell("d='" + home + "/stores/Root' && mkdir -p \"$d\" && openssl x509 -in '" + pem +
                  "' -outform DER -out \"$d/new\" && mv \"$d/new\" \"$d/$(openssl dgst -sha1 -r \"$d/new\" | cut -c1-40 | "
                  "tr a-f A-F).cer\""),
            0);
}

TEST_F(CertPolicies, MachineEngineTrustsOnlyTheMachineRoot) {
  PlaceInUserRoot(home_, GetPki().dir + "/root.pem");
  Install("CA", "ca.pem");
  PCCERT_CONTEXT leaf = Load("tsa.pem");
  FILETIME now = At(time(nullptr));
  for (HCERTCHAINENGINE engine : {HCCE_CURRENT_USER, HCCE_LOCAL_MACHINE}) {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(engine, leaf, &now, nullptr, nullptr, 0, nullptr, &chain));
    // The machine's engine sees neither the user's root nor the user's intermediate.
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus != 0, engine == HCCE_LOCAL_MACHINE);
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(leaf);
}

TEST_F(CertPolicies, TrustedRootsForTls) {
  EXPECT_EQ(platform::cert::TrustedRootsPem(), "");
  PlaceInUserRoot(home_, GetPki().dir + "/root.pem");
  HCERTSTORE m = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  PCCERT_CONTEXT self = Load("self.pem");
  ASSERT_TRUE(CertAddCertificateContextToStore(m, self, CERT_STORE_ADD_NEW, nullptr));
  CertFreeCertificateContext(self);
  CertCloseStore(m, 0);
  std::string pem = platform::cert::TrustedRootsPem();
  WriteText(tmp_ + "/roots.pem", pem);
  // The user's root first, then the machine's; openssl reads both.
  EXPECT_EQ(Shell("openssl verify -CAfile " + tmp_ + "/roots.pem " + GetPki().dir + "/self.pem"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile " + tmp_ + "/roots.pem -untrusted " + GetPki().dir + "/ca.pem " +
                  GetPki().dir + "/tsa.pem"),
            0);
  EXPECT_LT(pem.find("MII"), pem.rfind("-----BEGIN CERTIFICATE-----"));
}

}  // namespace
