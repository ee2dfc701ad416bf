// A system store of 10,000 certificates, side by side with a loop that only reads the same files
// and parses them with d2i_X509:
//   BM_StoreEnumerate/{ours,peer}: open the store and enumerate every certificate
//   BM_StoreFindSubject/{ours,peer}: open and find by a part of the subject name (the whole store
//       is searched: the part matches one certificate)
//   BM_StoreFindThumbprint/{ours,peer}: open and find one certificate by its SHA-1 thumbprint
// The store (one key, 10,000 small certificates signed in-process) is cached under the build folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cert/wincrypt_cert.h"

namespace {

namespace fs = std::filesystem;
// The number is also written into the folder name and the marker file. MakeStore looks only at
// whether the marker exists, so a new count needs a new folder name, or the old store is used and
// Enumerate reports it incomplete.
constexpr int kCount = 10000;

fs::path Home() { return fs::path(SIGMORA_BINARY_DIR) / "bench-data" / "cert-store-10000"; }
// This layout must match what CertOpenSystemStoreA opens for "My" once Setup has pointed
// SIGMORA_HOME at Home().
fs::path Folder() { return Home() / "stores" / "My"; }

// Upper case, two digits a byte: a 20-byte SHA-1 gives 40 characters, and ".cer" makes the 44 that
// ReadAndParseAll looks for.
std::string Hex(const unsigned char* p, size_t n) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

void AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject. The "hash" value for the key identifier is
  // worked out from the subject's public key, so the key must be set before this is called.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // The certificate takes a copy, so the extension is still ours to free; -1 appends it at the
  // end.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Makes the store once; a marker file says it is complete.
void MakeStore() {
  if (fs::exists(Home() / "complete")) return;
  // Without the marker, an earlier run may have stopped halfway, so its files are cleared first.
  fs::remove_all(Home());
  fs::create_directories(Folder());
  // One key is made for the whole store and serves both as each certificate's public key and as
  // the signing key, which saves 9999 key generations.
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kc);
  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kc, NID_X9_62_prime256v1);
  EVP_PKEY_keygen(kc, &key);
  EVP_PKEY_CTX_free(kc);
  for (int i = 0; i < kCount; ++i) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1000000 + i);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
    X509_NAME* subject = X509_NAME_new();
    std::string cn = "Bench User " + std::to_string(i);
    X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Sigmora Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1, 0);
    // Both setters copy the name, so the originals are freed right after.
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, key);
    AddExt(x, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(x, NID_ext_key_usage, "clientAuth,emailProtection");
    AddExt(x, NID_subject_key_identifier, "hash");
    // The signature covers all the fields and extensions, so it has to come after the last of
    // them.
    X509_sign(x, key, EVP_sha256());
    // A null pointer makes i2d_X509 allocate the output, which is why OPENSSL_free follows.
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    unsigned char md[20];
    unsigned len = 20;
    // The file is named by the SHA-1 of its DER bytes, the certificate's thumbprint.
    EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha1(), nullptr);
    std::ofstream(Folder() / (Hex(md, 20) + ".cer"), std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    X509_free(x);
  }
  EVP_PKEY_free(key);
  // Written last, so that a run broken off earlier leaves no marker and the next one starts
  // afresh.
  std::ofstream(Home() / "complete") << "10000\n";
}

// Prepares what the benchmarks share. The store must exist and the environment variables must be
// set before the first store is opened.
struct Setup {
  std::vector<unsigned char> thumb;  // of the certificate "Bench User 5000"
  Setup() {
    MakeStore();
    setenv("SIGMORA_HOME", Home().c_str(), 1);
    setenv("SIGMORA_MACHINE_HOME", (Home() / "machine").c_str(), 1);
    HCERTSTORE s = CertOpenSystemStoreA(0, "My");
    // The comma matches only if the subject text has something after the CN; the second search
    // drops it. That is still unambiguous, because the numbers end at 9999 and no longer one
    // starts with 5000.
    PCCERT_CONTEXT c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, "Bench User 5000,", nullptr);
    if (!c) c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, "Bench User 5000", nullptr);
    thumb.resize(20);
    DWORD cb = 20;
    CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, thumb.data(), &cb);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
};

// The first call does the setup and later calls reuse it. Benchmarks call this ahead of their
// timed loop, so making the store is not measured.
Setup& Get() {
  static Setup s;
  return s;
}

// The peer: list the folder, read every file, parse it with d2i_X509.
int ReadAndParseAll() {
  std::string dir = Folder().string();
  DIR* d = opendir(dir.c_str());
  int n = 0;
  std::vector<unsigned char> buf;
  while (dirent* e = readdir(d)) {
    // Skips dot entries and any name that is not 40 hex digits plus ".cer" long.
    if (e->d_name[0] == '.' || std::string(e->d_name).size() != 44) continue;
    std::string path = dir + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    buf.resize(static_cast<size_t>(st.st_size));
    ssize_t got = read(fd, buf.data(), buf.size());
    close(fd);
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and buf
    // stays usable for the next file.
    const unsigned char* p = buf.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(got));
    if (x) ++n;
    X509_free(x);
  }
  closedir(d);
  return n;
}

// Serves as the peer of all three benchmarks: whatever is being looked for, it reads and parses
// the whole folder.
void Peer(benchmark::State& state) {
  Get();
  for (auto _ : state) benchmark::DoNotOptimize(ReadAndParseAll());
  state.SetItemsProcessed(state.iterations() * kCount);
}

void Enumerate(benchmark::State& state) {
  Get();
  for (auto _ : state) {
    HCERTSTORE s = CertOpenSystemStoreA(0, "My");
    int n = 0;
    // The call frees the context passed in as the previous one, and the loop runs until null, so
    // no context is left to free.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) n += c->cbCertEncoded > 0;
    CertCloseStore(s, 0);
    if (n != kCount) state.SkipWithError("store incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void FindSubject(benchmark::State& state) {
  Get();
  for (auto _ : state) {
    HCERTSTORE s = CertOpenSystemStoreA(0, "My");
    int n = 0;
    // The search goes on from the last match until null, so the whole store is covered. The
    // lower-case text relies on the match ignoring case, and no other number contains 9999.
    for (PCCERT_CONTEXT c = nullptr;
         (c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, "bench user 9999", c)) != nullptr;)
      ++n;
    CertCloseStore(s, 0);
    if (n != 1) state.SkipWithError("expected one match");
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void FindThumbprint(benchmark::State& state) {
  Setup& setup = Get();
  // The blob only points at the thumbprint, which lives in the static Setup and so outlasts the
  // loop.
  CRYPT_HASH_BLOB h{20, setup.thumb.data()};
  for (auto _ : state) {
    HCERTSTORE s = CertOpenSystemStoreA(0, "My");
    PCCERT_CONTEXT c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &h, nullptr);
    if (!c) state.SkipWithError("not found");
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
  // Counts the whole store though one certificate is fetched, so the rate has the same base as the
  // peer's.
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The initializer of this constant registers the benchmarks before main runs; its value serves no
// other purpose.
const bool registered = [] {
  benchmark::RegisterBenchmark("BM_StoreEnumerate/ours", Enumerate)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StoreEnumerate/peer", Peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StoreFindSubject/ours", FindSubject)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StoreFindSubject/peer", Peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StoreFindThumbprint/ours", FindThumbprint)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StoreFindThumbprint/peer", Peer)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
