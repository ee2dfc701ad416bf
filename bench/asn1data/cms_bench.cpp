// CMS and time-stamp messages through the generated codecs, side by side with OpenSSL on the same
// bytes (decode and free):
//   BM_DecodeSignedData3x5/{ours,peer}: a signed message of 3 signers (RSA, EC, RSA) carrying 5
//       certificates (d2i_CMS_ContentInfo + CMS_ContentInfo_free); ours decodes the content through
//       the content-type set, the signed attributes through the attribute set
//   BM_DecodeTimeStampResp/{ours,peer}: a granted response with its token, accuracy, ordering and
//       the TSA's name (d2i_TS_RESP + TS_RESP_free); ours decodes the token's TSTInfo too
// The messages are made with openssl at start.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/ts.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asn1data/CryptographicMessageSyntax.h"
#include "asn1data/PKIXTSP.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The parentheses run cmd in a subshell of its own, so a redirection inside it, as in the cat that
// writes extra.pem, still reaches its file while the outer one discards the rest. The && keeps cmd
// from running when the cd fails.
bool sh(const fs::path& dir, const std::string& cmd) {
  std::string line = "cd '" + dir.string() + "' && (" + cmd + ") >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// A file that cannot be opened gives an empty result, because the iterator over a failed stream
// equals the end iterator at once; decodeOurs takes an empty message as "could not be made".
Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Fixtures {
  Bytes signedData, tsResp;
  Fixtures() {
    // mkdtemp replaces the X characters in place and therefore needs the writable buffer of a
    // string, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "cmsbench-XXXXXX").string();
    fs::path dir = mkdtemp(tmpl.data());
    std::ofstream(dir / "data.txt") << "Benchmark content of a signed message\n";
    std::ofstream(dir / "serial") << "01\n";
    // One file serves two commands: "openssl ts -reply" reads [tsa] and [t], and "openssl x509"
    // takes [ext] through -extfile. The ./ paths resolve because sh changes into dir first. The
    // critical timeStamping usage is what OpenSSL demands of a time-stamp signer's certificate.
    std::ofstream(dir / "tsa.cnf")
        << "[tsa]\ndefault_tsa = t\n[t]\nserial = ./serial\nsigner_cert = ./s1.pem\nsigner_key = ./s1.key\n"
           "certs = ./ca.pem\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
           "accuracy = secs:1, millisecs:500, microsecs:100\nordering = yes\ntsa_name = yes\n"
           "ess_cert_id_alg = sha256\n[ext]\nextendedKeyUsage = critical,timeStamping\n";
    // Makes a key with a request, then has the CA sign it. It needs ca.pem and ca.key in dir, so
    // it may run only after the CA command below.
    auto cert = [&](const std::string& name, const std::string& key) {
      return sh(dir, "openssl req -new " + key + " -nodes -keyout " + name + ".key -subj '/C=RU/O=Bench/CN=" + name +
                         "' -out " + name + ".csr") &&
             sh(dir, "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 "
                     "-extfile tsa.cnf -extensions ext -out " + name + ".pem");
    };
    // The && chain fixes the order and stops at the first failure. The five certificates of the
    // signed message are the three signers, which "cms -sign" adds itself, and the two of
    // extra.pem (the CA and x1). s1 signs the time-stamp token as well.
    bool ok = sh(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/C=RU/O=Bench/CN=CA' "
                      "-days 3 -out ca.pem") &&
              cert("s1", "-newkey rsa:2048") && cert("s2", "-newkey ec -pkeyopt ec_paramgen_curve:P-256") &&
              cert("s3", "-newkey rsa:2048") && cert("x1", "-newkey rsa:2048") &&
              sh(dir, "cat ca.pem x1.pem > extra.pem") &&
              sh(dir, "openssl cms -sign -binary -nodetach -md sha256 -in data.txt -signer s1.pem -inkey s1.key "
                      "-signer s2.pem -inkey s2.key -signer s3.pem -inkey s3.key -certfile extra.pem "
                      "-outform DER -out signed.der") &&
              sh(dir, "openssl ts -query -data data.txt -sha256 -cert -out q.tsq && "
                      "openssl ts -reply -config tsa.cnf -queryfile q.tsq -out r.tsr");
    // The two messages are read together or not at all: any failed step leaves both empty.
    if (ok) {
      signedData = readFile(dir / "signed.der");
      tsResp = readFile(dir / "r.tsr");
    }
    // With the error_code overload a failed clean-up is ignored instead of throwing out of the
    // constructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The messages are made once, on the first call, which comes from the initializer of registered
// and so before main. The object lives until exit, which keeps the pointers handed to the
// benchmarks valid.
const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// The decoder is a template argument, so one body serves both message types. Default arguments do
// not travel with a function pointer, hence the tagging and length are passed explicitly in the
// call.
template <typename T, int (*Decode)(ASN1RunContext*, T*, ASN1Tagging, int32_t)>
void decodeOurs(benchmark::State& state, const Bytes* der) {
  if (der->empty()) {
    state.SkipWithError("no message (openssl is missing)");
    return;
  }
  for (auto _ : state) {
    // A new buffer and context each round put set-up and release inside the measured time, as the
    // peer's free is. Being declared before value, the buffer is destroyed after it.
    ASN1BERDecodeBuffer in(der->data(), static_cast<uint32_t>(der->size()));
    T value;
    int stat = in.init();
    if (stat >= 0) stat = Decode(in.getContext(), &value, ASN1EXPL, 0);
    if (stat < 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der->size()));
}

void cmsPeer(benchmark::State& state) {
  const Bytes& der = fixtures().signedData;
  for (auto _ : state) {
    // d2i moves the pointer past what it read, so each round starts from a fresh copy.
    const unsigned char* p = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (!cms) state.SkipWithError("d2i_CMS_ContentInfo failed");
    benchmark::DoNotOptimize(cms);
    CMS_ContentInfo_free(cms);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void tsPeer(benchmark::State& state) {
  const Bytes& der = fixtures().tsResp;
  for (auto _ : state) {
    const unsigned char* p = der.data();
    // Passing nullptr as the first argument makes d2i allocate a new object each round, which
    // TS_RESP_free below gives back.
    TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size()));
    if (!resp) state.SkipWithError("d2i_TS_RESP failed");
    benchmark::DoNotOptimize(resp);
    TS_RESP_free(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

// Only the side effect of this initializer matters: it registers the benchmarks during static
// initialization, before the main of BENCHMARK_MAIN looks for them.
const bool registered = [] {
  using namespace asn1data;
  const Fixtures& f = fixtures();
  benchmark::RegisterBenchmark("BM_DecodeSignedData3x5/ours",
                               decodeOurs<ASN1T_ContentInfo, &BerDecode_ContentInfo>, &f.signedData);
  benchmark::RegisterBenchmark("BM_DecodeSignedData3x5/peer", cmsPeer);
  benchmark::RegisterBenchmark("BM_DecodeTimeStampResp/ours",
                               decodeOurs<ASN1T_TimeStampResp, &BerDecode_TimeStampResp>, &f.tsResp);
  benchmark::RegisterBenchmark("BM_DecodeTimeStampResp/peer", tsPeer);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
