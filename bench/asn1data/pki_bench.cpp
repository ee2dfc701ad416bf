// OCSP responses and CMP messages through the generated codecs, side by side with OpenSSL on the
// same bytes:
//   BM_DecodeOcsp100/{ours,peer}: an OCSP response of 100 single responses, decoded down to the
//       basic response and freed (d2i_OCSP_RESPONSE + OCSP_response_get1_basic + the frees)
//   BM_DecodeCmpIp10/{ours,peer}: a CMP ip message carrying 10 certificates (the issued one and
//       nine CA certificates), decoded and freed (d2i_OSSL_CMP_MSG + OSSL_CMP_MSG_free)
// The messages are made with openssl at start: `openssl ocsp` answers a request for 100 serial
// numbers from an index file, the CMP client's mock server answers an ir.
#include <benchmark/benchmark.h>
#include <openssl/cmp.h>
#include <openssl/ocsp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asn1data/PKIXCMP.h"
#include "asn1data/PKIXOCSP.h"
#include "bench/asn1data/bench_files.h"

namespace {

using asn1bench::Bytes;
using asn1bench::readFile;
using asn1bench::sh;
namespace fs = std::filesystem;

// The raw string hands backslashes to the shell untouched. "set -e" ends the script at the first
// failing command. Serials run from 0001 to 0064 in hex; every third entry is revoked, so 33 are R
// and 67 are V: i = 100 gives 0064 and, as 100 % 3 is 1, a V line. In the ip message c1.pem is the
// issued certificate and capubs.pem holds c1 to c9, ten in all. The request uses k1.key, so its
// public key matches the one in c1.pem.
const char kScript[] = R"(set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/C=RU/O=Example Organisation/CN=Benchmark CA" -days 30
: > index.txt
serials=""
for i in $(seq 1 100); do
  s=$(printf '%04X' $i)
  if [ $((i % 3)) -eq 0 ]; then
    printf 'R\t301231000000Z\t240101000000Z,keyCompromise\t%s\tunknown\t/CN=user%d\n' $s $i >> index.txt
  else
    printf 'V\t301231000000Z\t\t%s\tunknown\t/CN=user%d\n' $s $i >> index.txt
  fi
  serials="$serials -serial 0x$s"
done
openssl ocsp -issuer ca.pem $serials -reqout many.req -no_nonce
openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -reqin many.req -respout many.resp -ndays 1
: > capubs.pem
for i in $(seq 1 9); do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k$i.key -out c$i.pem \
    -subj "/C=RU/O=Example Organisation/CN=Intermediate $i" -days 30 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
  cat c$i.pem >> capubs.pem
done
openssl cmp -use_mock_srv -srv_ref mock -srv_secret pass:test -ref client -secret pass:test \
  -recipient /CN=CA -rsp_cert c1.pem -rsp_capubs capubs.pem -certout out.pem -cmd ir \
  -newkey k1.key -subject /CN=user -rspout ip.der -disable_confirm
)";

// One script run makes both messages; if it fails, both stay empty and the benchmarks report that
// instead of measuring.
struct Fixtures {
  Bytes ocsp, ip;
  Fixtures() {
    std::string tmpl = (fs::temp_directory_path() / "pkibench-XXXXXX").string();
    fs::path dir = mkdtemp(tmpl.data());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the shell opens it.
    std::ofstream(dir / "make.sh") << kScript;
    if (sh(dir, "sh make.sh")) {
      ocsp = readFile(dir / "many.resp");
      ip = readFile(dir / "ip.der");
    }
    // Removes the generated private keys along with the rest; an error here is dropped and does
    // not throw.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Nothing calls this during registration, so the script runs inside the first benchmark that asks
// for a message, ahead of its timed loop. Later calls, including repeated runs of the same
// benchmark, get the same object.
const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void ocspOurs(benchmark::State& state) {
  const Bytes& der = fixtures().ocsp;
  if (der.empty()) return state.SkipWithError("openssl could not make the OCSP response");
  for (auto _ : state) {
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    asn1data::ASN1T_OCSPResponse resp;
    int stat = in.init();
    if (stat >= 0) stat = asn1data::BerDecode_OCSPResponse(in.getContext(), &resp);
    // responseBytes carries the basic response as an open type, and decoded points to its typed
    // value. The pointer is only fetched here; the next line dereferences it after testing stat
    // and null, in that order.
    auto* basic = static_cast<asn1data::ASN1T_BasicOCSPResponse*>(resp.responseBytes.openType.decoded);
    if (stat < 0 || !basic || basic->tbsResponseData.responses.count != 100) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(basic);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

// OCSP_RESPONSE keeps the basic response as undecoded octets, so the second call is needed to
// match the depth that BerDecode_OCSPResponse reaches in one.
void ocspPeer(benchmark::State& state) {
  const Bytes& der = fixtures().ocsp;
  if (der.empty()) return state.SkipWithError("openssl could not make the OCSP response");
  for (auto _ : state) {
    const unsigned char* p = der.data();
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
    // get1 returns a new object owned by the caller, separate from resp, which is why both are
    // freed below. The null test keeps a failed outer decode from reaching it.
    OCSP_BASICRESP* basic = resp ? OCSP_response_get1_basic(resp) : nullptr;
    if (!basic || OCSP_resp_count(basic) != 100) state.SkipWithError("d2i_OCSP_RESPONSE failed");
    benchmark::DoNotOptimize(basic);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void cmpOurs(benchmark::State& state) {
  const Bytes& der = fixtures().ip;
  if (der.empty()) return state.SkipWithError("openssl could not make the CMP message");
  for (auto _ : state) {
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    asn1data::ASN1T_PKIMessage msg;
    int stat = in.init();
    if (stat >= 0) stat = asn1data::BerDecode_PKIMessage(in.getContext(), &msg);
    // body is a tagged choice: t must be T_ip before u.ip has a meaning. An error message from the
    // mock server would decode well and be caught by this test.
    if (stat < 0 || msg.body.t != asn1data::ASN1T_PKIBody::T_ip) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg.body.u.ip);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void cmpPeer(benchmark::State& state) {
  const Bytes& der = fixtures().ip;
  if (der.empty()) return state.SkipWithError("openssl could not make the CMP message");
  // One d2i call covers the whole message, certificates included, so no second step is needed as
  // in ocspPeer.
  for (auto _ : state) {
    const unsigned char* p = der.data();
    OSSL_CMP_MSG* msg = d2i_OSSL_CMP_MSG(nullptr, &p, static_cast<long>(der.size()));
    if (!msg) state.SkipWithError("d2i_OSSL_CMP_MSG failed");
    benchmark::DoNotOptimize(msg);
    OSSL_CMP_MSG_free(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

}  // namespace

// Name replaces the function name, so that the pairs share a prefix and a filter such as
// BM_DecodeOcsp100 selects both sides.
BENCHMARK(ocspOurs)->Name("BM_DecodeOcsp100/ours");
BENCHMARK(ocspPeer)->Name("BM_DecodeOcsp100/peer");
BENCHMARK(cmpOurs)->Name("BM_DecodeCmpIp10/ours");
BENCHMARK(cmpPeer)->Name("BM_DecodeCmpIp10/peer");

BENCHMARK_MAIN();
