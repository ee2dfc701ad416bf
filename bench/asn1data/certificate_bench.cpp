// Certificates and CRLs through the generated codecs, side by side with OpenSSL on the same bytes:
//   BM_DecodeCertificate/{rsa,gost}/{ours,peer,peer_parsed}: decode and free; ours decodes every
//       extension to its typed value through ExtensionObjectSet (counter typed_extensions), peer is
//       d2i_X509 + X509_free (which leaves the extensions unparsed), peer_parsed adds
//       X509_check_purpose, which parses them
//   BM_EncodeCertificate/{rsa,gost}/{ours,peer}: DER of a decoded certificate (OpenSSL re-encodes
//       its to-be-signed part, whose cached encoding is dropped first)
//   BM_DecodeCrl100k/{ours,peer}: a CRL of 100,000 entries, each with a reason code that ours
//       decodes to its typed value (d2i_X509_CRL + X509_CRL_free, which parses the entry
//       extensions too); the counter heap_per_crl_byte is the peak size of our context heap over
//       the CRL's size.
//   BM_DecodeCrl100kKeptPages/{ours,peer}: the same with the C heap told to keep freed memory
//       (no trimming, no per-chunk mmap), so neither side pays fresh page faults on each round:
//       the context heap gives its chunks back at the end of every decode, OpenSSL's small blocks
//       are reused from the allocator's free lists.
//   Both CRL benchmarks report minor_faults_per_decode, the page faults of one decode and free
//       (fresh pages the process had to take from the system).
//   BM_FreeCrl100k/{ours,peer}: freeing the decoded 100,000-entry CRL value by value
//       (Free_CertificateList, block by block; X509_CRL_free); the decode is not timed.
// The certificates are made with openssl at start (RSA-2048 and GOST R 34.10-2012 when the GOST
// engine is there); the CRL is built with the generated encoder.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "asn1data/CertificateExtensions.h"
#include "asn1data/PKIX1Explicit88.h"
#include "bench/asn1data/bench_files.h"

namespace {

using asn1bench::Bytes;
using asn1bench::readFile;
using asn1bench::sh;
namespace fs = std::filesystem;

// A self-signed certificate with the extensions a typical end-entity certificate carries.
Bytes makeCertificate(const fs::path& dir, const std::string& name, const std::string& keyArgs,
                      const std::string& md) {
  const std::string ext =
      " -addext 'basicConstraints=critical,CA:FALSE' -addext 'keyUsage=critical,digitalSignature,keyEncipherment'"
      " -addext 'extendedKeyUsage=clientAuth,emailProtection' -addext 'subjectAltName=email:user@example.org,DNS:example.org'"
      " -addext 'crlDistributionPoints=URI:http://example.org/ca.crl'"
      " -addext 'authorityInfoAccess=OCSP;URI:http://ocsp.example.org/,caIssuers;URI:http://example.org/ca.cer'"
      " -addext 'certificatePolicies=1.2.643.100.113.1,2.5.29.32.0'";
  std::string cmd = "openssl req -new -x509 " + keyArgs + " -nodes -keyout " + name + ".key " + md +
                    " -utf8 -subj '/C=RU/ST=Moscow/L=Moscow/O=Example Organisation/OU=Certification/CN=Benchmark User "
                    + name + "/emailAddress=user@example.org' -days 365" + ext + " -outform DER -out " + name + ".der";
  if (!sh(dir, cmd)) return {};
  return readFile(dir / (name + ".der"));
}

struct Fixtures {
  Bytes rsa, gost, crl;
  Fixtures() {
    std::string tmpl = (fs::temp_directory_path() / "asn1bench-XXXXXX").string();
    fs::path dir = mkdtemp(tmpl.data());
    rsa = makeCertificate(dir, "rsa", "-newkey rsa:2048", "-sha256");
    gost = makeCertificate(dir, "gost", "-engine gost -newkey gost2012_256 -pkeyopt paramset:A", "-md_gost12_256");
    std::error_code ec;
    fs::remove_all(dir, ec);
    crl = buildCrl(100000);
  }

  // A CRL with n entries (16-octet serials, a reason code on each), encoded by our encoder.
  static Bytes buildCrl(uint32_t n) {
    using namespace asn1data;
    ASN1BEREncodeBuffer out;
    ASN1RunContext* ctxt = out.getContext();
    ASN1T_CertificateList crl;
    ASN1T_TBSCertList& tbs = crl.tbsCertList;
    static const ASN1ObjIdValue sha256Rsa = {7, {1, 2, 840, 113549, 1, 1, 11}};
    static const uint8_t nullParams[] = {0x05, 0x00};
    static const ASN1ObjIdValue cn = {4, {2, 5, 4, 3}};
    static const uint8_t cnValue[] = {0x0C, 0x07, 'B', 'e', 'n', 'c', 'h', 'C', 'A'};
    static const ASN1ObjIdValue reason = {4, {2, 5, 29, 21}};
    static const uint8_t reasonValue[] = {0x0A, 0x01, 0x01};
    auto setAlg = [](ASN1T_AlgorithmIdentifier& a) {
      a.algorithm = sha256Rsa;
      a.m = ASN1T_AlgorithmIdentifier::parametersPresent;
      a.parameters.numocts = 2;
      a.parameters.data = nullParams;
    };
    setAlg(tbs.signature);
    setAlg(crl.signatureAlgorithm);
    tbs.m = ASN1T_TBSCertList::versionPresent | ASN1T_TBSCertList::nextUpdatePresent |
            ASN1T_TBSCertList::revokedCertificatesPresent;
    tbs.version = 1;
    auto* rdns = static_cast<ASN1T_RDNSequence*>(rtxMemAllocZ(ctxt, sizeof(ASN1T_RDNSequence)));
    auto* rdn = static_cast<ASN1T_RelativeDistinguishedName*>(rtxMemAllocZ(ctxt, sizeof(ASN1T_RelativeDistinguishedName)));
    auto* atv = static_cast<ASN1T_AttributeTypeAndValue*>(rtxMemAllocZ(ctxt, sizeof(ASN1T_AttributeTypeAndValue)));
    atv->type = cn;
    atv->value.numocts = sizeof cnValue;
    atv->value.data = cnValue;
    rtDListAppend(ctxt, rdn, atv);
    rtDListAppend(ctxt, rdns, rdn);
    tbs.issuer.t = ASN1T_Name::T_rdnSequence;
    tbs.issuer.u.rdnSequence = rdns;
    tbs.thisUpdate.t = ASN1T_Time::T_utcTime;
    tbs.thisUpdate.u.utcTime = "250101000000Z";
    tbs.nextUpdate.t = ASN1T_Time::T_utcTime;
    tbs.nextUpdate.u.utcTime = "250108000000Z";
    for (uint32_t i = 0; i < n; ++i) {
      auto* e = static_cast<ASN1T_TBSCertList_revokedCertificates_element*>(
          rtxMemAllocZ(ctxt, sizeof(ASN1T_TBSCertList_revokedCertificates_element)));
      char* text = static_cast<char*>(rtxMemAlloc(ctxt, 40));
      std::snprintf(text, 40, "0x5a%06x00112233445566778899aabb", i);
      e->userCertificate = text;
      e->revocationDate.t = ASN1T_Time::T_utcTime;
      e->revocationDate.u.utcTime = "241231235959Z";
      auto* ext = static_cast<ASN1T_Extension*>(rtxMemAllocZ(ctxt, sizeof(ASN1T_Extension)));
      ext->extnID = reason;
      ext->extnValue.numocts = sizeof reasonValue;
      ext->extnValue.data = reasonValue;
      rtDListAppend(ctxt, &e->crlEntryExtensions, ext);
      e->m = ASN1T_TBSCertList_revokedCertificates_element::crlEntryExtensionsPresent;
      rtDListAppend(ctxt, &tbs.revokedCertificates, e);
    }
    static const uint8_t sig[] = {0x00, 0x11, 0x22, 0x33};
    crl.signature.numbits = 32;
    crl.signature.data = sig;
    int len = BerEncode_CertificateList(ctxt, &crl);
    if (len <= 0) return {};
    return Bytes(out.getMsgPtr(), out.getMsgPtr() + len);
  }
};

const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// Extensions of a decoded list that carry their typed value; -1 when a known one does not.
int typedExtensions(const asn1data::ASN1T_Extensions& list) {
  int typed = 0;
  for (ASN1DListNode* n = list.head; n; n = n->next) {
    const auto* ext = static_cast<const asn1data::ASN1T_Extension*>(n->data);
    if (!asn1data::ExtensionObjectSet::instance()->lookup(&ext->extnID)) continue;
    if (!ext->openType.decoded) return -1;
    ++typed;
  }
  return typed;
}

void decodeOurs(benchmark::State& state, const Bytes* der) {
  if (der->empty()) {
    state.SkipWithError("no certificate (openssl or its GOST engine is missing)");
    return;
  }
  {
    ASN1BERDecodeBuffer in(der->data(), static_cast<uint32_t>(der->size()));
    asn1data::ASN1T_Certificate cert;
    int stat = in.init();
    if (stat >= 0) stat = asn1data::BerDecode_Certificate(in.getContext(), &cert);
    int typed = stat < 0 ? -1 : typedExtensions(cert.tbsCertificate.extensions);
    if (typed <= 0) state.SkipWithError("extensions not decoded to typed values");
    state.counters["typed_extensions"] = typed;
  }
  for (auto _ : state) {
    ASN1BERDecodeBuffer in(der->data(), static_cast<uint32_t>(der->size()));
    asn1data::ASN1T_Certificate cert;
    int stat = in.init();
    if (stat >= 0) stat = asn1data::BerDecode_Certificate(in.getContext(), &cert);
    if (stat < 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(cert.tbsCertificate.serialNumber);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der->size()));
}

// parse: X509_check_purpose after decoding, which parses and caches the extensions.
void decodePeer(benchmark::State& state, const Bytes* der, bool parse) {
  if (der->empty()) {
    state.SkipWithError("no certificate (openssl or its GOST engine is missing)");
    return;
  }
  for (auto _ : state) {
    const unsigned char* p = der->data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (!x) state.SkipWithError("d2i_X509 failed");
    if (parse) X509_check_purpose(x, -1, 0);
    benchmark::DoNotOptimize(x);
    X509_free(x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der->size()));
}

void encodeOurs(benchmark::State& state, const Bytes* der) {
  if (der->empty()) {
    state.SkipWithError("no certificate");
    return;
  }
  ASN1BERDecodeBuffer in(der->data(), static_cast<uint32_t>(der->size()));
  asn1data::ASN1T_Certificate cert;
  if (in.init() < 0 || asn1data::BerDecode_Certificate(in.getContext(), &cert) < 0) {
    state.SkipWithError("decode failed");
  }
  ASN1BEREncodeBuffer out;
  for (auto _ : state) {
    out.init();
    int len = asn1data::BerEncode_Certificate(out.getContext(), &cert);
    if (len != static_cast<int>(der->size())) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.getMsgPtr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der->size()));
}

void encodePeer(benchmark::State& state, const Bytes* der) {
  if (der->empty()) {
    state.SkipWithError("no certificate");
    return;
  }
  const unsigned char* p = der->data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  std::vector<unsigned char> buf(der->size() + 64);
  for (auto _ : state) {
    i2d_re_X509_tbs(x, nullptr);   // drops the cached to-be-signed encoding
    unsigned char* q = buf.data();
    int len = i2d_X509(x, &q);
    if (len != static_cast<int>(der->size())) state.SkipWithError("i2d_X509 failed");
    benchmark::DoNotOptimize(buf.data());
  }
  X509_free(x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der->size()));
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Keeps freed C-heap memory in the process for the duration of a benchmark.
class KeptPages {
 public:
  explicit KeptPages(bool on) : on_(on) {
    if (on_) {
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
  }
  ~KeptPages() {
    if (on_) {
      mallopt(M_TRIM_THRESHOLD, 128 * 1024);
      mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
  }

 private:
  bool on_;
};

void crlOurs(benchmark::State& state, bool keepPages) {
  KeptPages kept(keepPages);
  const Bytes& der = fixtures().crl;
  uint64_t peak = 0;
  const long faults = minorFaults();
  for (auto _ : state) {
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    asn1data::ASN1T_CertificateList crl;
    int stat = in.init();
    if (stat >= 0) stat = asn1data::BerDecode_CertificateList(in.getContext(), &crl);
    if (stat < 0 || crl.tbsCertList.revokedCertificates.count != 100000) state.SkipWithError("decode failed");
    const auto* last = static_cast<const asn1data::ASN1T_TBSCertList_revokedCertificates_element*>(
        crl.tbsCertList.revokedCertificates.tail->data);
    if (typedExtensions(last->crlEntryExtensions) != 1) state.SkipWithError("reason code not typed");
    ASN1HeapStats stats{};
    if (rtHeapGetStats(&in.getContext()->dataHeap, &stats) && stats.bytesReserved > peak) peak = stats.bytesReserved;
  }
  state.counters["minor_faults_per_decode"] =
      static_cast<double>(minorFaults() - faults) / static_cast<double>(state.iterations());
  state.counters["heap_per_crl_byte"] = static_cast<double>(peak) / static_cast<double>(der.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void crlPeer(benchmark::State& state, bool keepPages) {
  KeptPages kept(keepPages);
  const Bytes& der = fixtures().crl;
  const long faults = minorFaults();
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (!c) state.SkipWithError("d2i_X509_CRL failed");
    benchmark::DoNotOptimize(c);
    X509_CRL_free(c);
  }
  state.counters["minor_faults_per_decode"] =
      static_cast<double>(minorFaults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void freeCrlOurs(benchmark::State& state) {
  const Bytes& der = fixtures().crl;
  uint32_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    asn1data::ASN1T_CertificateList crl;
    int stat = in.init();
    if (stat >= 0) stat = asn1data::BerDecode_CertificateList(in.getContext(), &crl);
    state.ResumeTiming();
    if (stat < 0) {
      state.SkipWithError("decode failed");
      break;
    }
    asn1data::Free_CertificateList(in.getContext(), &crl);
    state.PauseTiming();
    ASN1HeapStats stats{};
    rtHeapGetStats(&in.getContext()->dataHeap, &stats);
    left = stats.liveBlocks;
    state.ResumeTiming();
  }
  state.counters["blocks_left"] = left;
}

void freeCrlPeer(benchmark::State& state) {
  const Bytes& der = fixtures().crl;
  for (auto _ : state) {
    state.PauseTiming();
    const unsigned char* p = der.data();
    X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    state.ResumeTiming();
    if (!c) {
      state.SkipWithError("d2i_X509_CRL failed");
      break;
    }
    X509_CRL_free(c);
  }
}

const bool registered = [] {
  const Fixtures& f = fixtures();
  for (auto [name, der] : {std::pair<const char*, const Bytes*>{"rsa", &f.rsa}, {"gost", &f.gost}}) {
    std::string n(name);
    benchmark::RegisterBenchmark(("BM_DecodeCertificate/" + n + "/ours").c_str(), decodeOurs, der);
    benchmark::RegisterBenchmark(("BM_DecodeCertificate/" + n + "/peer").c_str(), decodePeer, der, false);
    benchmark::RegisterBenchmark(("BM_DecodeCertificate/" + n + "/peer_parsed").c_str(), decodePeer, der, true);
    benchmark::RegisterBenchmark(("BM_EncodeCertificate/" + n + "/ours").c_str(), encodeOurs, der);
    benchmark::RegisterBenchmark(("BM_EncodeCertificate/" + n + "/peer").c_str(), encodePeer, der);
  }
  for (bool keep : {false, true}) {
    std::string n = keep ? "BM_DecodeCrl100kKeptPages/" : "BM_DecodeCrl100k/";
    benchmark::RegisterBenchmark((n + "ours").c_str(), crlOurs, keep)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((n + "peer").c_str(), crlPeer, keep)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_FreeCrl100k/ours", freeCrlOurs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_FreeCrl100k/peer", freeCrlPeer)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
