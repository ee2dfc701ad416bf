// The provider stand-in against raw OpenSSL EVP on the same data: hashing in 64 KiB chunks and
// signatures through CryptSignHash.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/csp/wincrypt_csp.h"

namespace {

// This must stay a whole multiple of kChunk: 64 MiB / 64 KiB gives 1024 full chunks. The hashing
// loops pass kChunk bytes at each position without checking for a shorter tail, so an uneven size
// would read past the end.
constexpr size_t kBuffer = 64u << 20;
constexpr size_t kChunk = 64u << 10;
// Each iteration hashes 1 GiB: the buffer sixteen times over, so it stays in memory, not in files.
constexpr int kPasses = 16;

const std::vector<BYTE>& Buffer() {
  static const std::vector<BYTE> buf = [] {
    std::vector<BYTE> b(kBuffer);
    // The shifted term breaks the 256-byte period that i * 131 alone would have: byte 0 is 0,
    // while byte 4096 is 0 + 1 = 1.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<BYTE>(i * 131 + (i >> 12));
    return b;
  }();
  return buf;
}

// The provider state lives in a temporary folder for the whole run.
struct Home {
  std::string dir;
  Home() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/sigmora-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // Both variables must be set before the first provider call, which is why the benchmarks go
    // through TheHome() first. The last argument replaces values inherited from the shell.
    setenv("SIGMORA_HOME", (dir + "/user").c_str(), 1);
    setenv("SIGMORA_MACHINE_HOME", (dir + "/machine").c_str(), 1);
  }
  // Runs when the static in TheHome() is destroyed at exit, and takes the key containers made by
  // Setup with it.
  ~Home() { std::filesystem::remove_all(dir); }
};
Home& TheHome() {
  static Home h;
  return h;
}

void HashOurs(benchmark::State& state, DWORD provType, ALG_ID alg) {
  TheHome();
  const auto& buf = Buffer();
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, provType, CRYPT_VERIFYCONTEXT)) {
    state.SkipWithError("no provider");
    return;
  }
  for (auto _ : state) {
    HCRYPTHASH h = 0;
    CryptCreateHash(prov, alg, 0, 0, &h);
    for (int pass = 0; pass < kPasses; ++pass)
      for (size_t pos = 0; pos < buf.size(); pos += kChunk) CryptHashData(h, buf.data() + pos, kChunk, 0);
    BYTE out[64];
    // Capacity on the way in, digest length on the way out; 64 bytes hold a digest of up to 512
    // bits.
    DWORD cb = sizeof out;
    CryptGetHashParam(h, HP_HASHVAL, out, &cb, 0);
    benchmark::DoNotOptimize(out);
    CryptDestroyHash(h);
  }
  CryptReleaseContext(prov, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPasses * buf.size()));
}

void HashPeer(benchmark::State& state, DWORD provType, ALG_ID alg, const char* name) {
  TheHome();
  // Loads the engine the way the provider does, so that both sides use the same digest.
  HCRYPTPROV prov = 0;
  CryptAcquireContextA(&prov, nullptr, nullptr, provType, CRYPT_VERIFYCONTEXT);
  HCRYPTHASH probe = 0;
  CryptCreateHash(prov, alg, 0, 0, &probe);
  CryptDestroyHash(probe);
  CryptReleaseContext(prov, 0);
  // The lookup follows the probe because a digest supplied by the engine has a name here only once
  // the engine is loaded.
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (!md) {
    state.SkipWithError("no digest");
    return;
  }
  const auto& buf = Buffer();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // One context serves the whole run; this call resets it for each iteration.
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (int pass = 0; pass < kPasses; ++pass)
      for (size_t pos = 0; pos < buf.size(); pos += kChunk) EVP_DigestUpdate(ctx, buf.data() + pos, kChunk);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPasses * buf.size()));
}

// One signature per iteration: hash a short message and sign it.
const char kMessage[] = "a message of a typical signed-attributes size, about a hundred bytes long, for the bench.";

struct SignSetup {
  HCRYPTPROV prov = 0;
  EVP_PKEY* key = nullptr;  // the same key, for the peer
  bool ok = false;
};

// Makes one key container and signature key per provider type and keeps them for later calls, so
// ours and peer sign with the same key. References stay valid when another type is added, because
// std::map does not move its elements.
SignSetup& Setup(DWORD provType) {
  static std::map<DWORD, SignSetup> setups;
  SignSetup& s = setups[provType];
  // Tests the handle, not ok: if the provider opened but the key failed, later callers get the
  // same failed entry without a second attempt.
  if (s.prov) return s;
  TheHome();
  std::string name = "bench" + std::to_string(provType);
  HCRYPTKEY key = 0;
  // The upper 16 bits of the flags carry the RSA key length, here 2048; the other provider type
  // gets 0, its default.
  s.ok = CryptAcquireContextA(&s.prov, name.c_str(), nullptr, provType, CRYPT_NEWKEYSET | CRYPT_SILENT) &&
         CryptGenKey(s.prov, AT_SIGNATURE, provType == PROV_RSA_AES ? (2048u << 16) : 0, &key);
  if (s.ok) {
    // Releases the handle only; the key pair stays in the container for signing.
    CryptDestroyKey(key);
    // Depends on the provider's own file layout below SIGMORA_HOME. If that layout changes, ok
    // turns false and both signing benchmarks are skipped.
    std::string file = TheHome().dir + "/user/keys/" + name + "/signature.pem";
    FILE* f = fopen(file.c_str(), "rb");
    s.key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    s.ok = s.key != nullptr;
  }
  return s;
}

void SignOurs(benchmark::State& state, DWORD provType, ALG_ID alg) {
  SignSetup& s = Setup(provType);
  if (!s.ok) {
    state.SkipWithError("no key");
    return;
  }
  BYTE sig[512];
  for (auto _ : state) {
    HCRYPTHASH h = 0;
    CryptCreateHash(s.prov, alg, 0, 0, &h);
    // The length leaves out the terminating zero, as in SignPeer, so both sides hash the same
    // bytes.
    CryptHashData(h, reinterpret_cast<const BYTE*>(kMessage), sizeof kMessage - 1, 0);
    // Set again for each signature, since the call overwrites it with the signature's length.
    DWORD cb = sizeof sig;
    if (!CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &cb)) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
    CryptDestroyHash(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void SignPeer(benchmark::State& state, DWORD provType, const char* digest) {
  SignSetup& s = Setup(provType);
  const EVP_MD* md = EVP_get_digestbyname(digest);
  if (!s.ok || !md) {
    state.SkipWithError("no key");
    return;
  }
  unsigned char sig[512];
  for (auto _ : state) {
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(kMessage, sizeof kMessage - 1, dgst, &dlen, md, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s.key, nullptr);
    EVP_PKEY_sign_init(ctx);
    if (provType == PROV_RSA_AES) {
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      // Naming the digest makes EVP wrap the hash in a DigestInfo before PKCS #1 padding; without
      // it the bare hash would be padded and the signature would differ from an ordinary RSA one.
      EVP_PKEY_CTX_set_signature_md(ctx, md);
    }
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, dgst, dlen) != 1) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Arguments after the function are stored and passed to it on each run, so one body serves both
// algorithms. The /ours and /peer endings pair the results.
int Register() {
  benchmark::RegisterBenchmark("BM_HashSha256/ours", HashOurs, PROV_RSA_AES, CALG_SHA_256)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HashSha256/peer", HashPeer, PROV_RSA_AES, CALG_SHA_256, "SHA256")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HashStreebog256/ours", HashOurs, PROV_GOST_2012_256, CALG_GR3411_2012_256)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HashStreebog256/peer", HashPeer, PROV_GOST_2012_256, CALG_GR3411_2012_256,
                               "md_gost12_256")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SignRsa2048/ours", SignOurs, PROV_RSA_AES, CALG_SHA_256);
  benchmark::RegisterBenchmark("BM_SignRsa2048/peer", SignPeer, PROV_RSA_AES, "SHA256");
  benchmark::RegisterBenchmark("BM_SignGost2012_256/ours", SignOurs, PROV_GOST_2012_256, CALG_GR3411_2012_256);
  benchmark::RegisterBenchmark("BM_SignGost2012_256/peer", SignPeer, PROV_GOST_2012_256, "md_gost12_256");
  return 0;
}
// The variable exists for its initializer, which registers the benchmarks before main starts.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
