// The message engine against openssl on 1 GiB, each side a process of its own on the same files:
// verifying and signing attached messages (SHA-256 with RSA-2048, Streebog-256 with GOST R 34.10-
// 2012, three signers in one pass) against openssl dgst of the content and openssl cms; enveloping
// and opening (AES-256-CBC to RSA, GOST 28147-89 to GOST R 34.10-2012) against openssl enc with the
// same cipher and openssl cms; and the content cipher alone against openssl enc.
//
// The files are made at run time in a temporary folder; a side's input is read through before each
// of its runs, outside the timing, and its outputs are removed after it. Each comparison runs its
// sides in turn (ours, then each peer), three rounds, and reports the median time of each side with
// its peak resident memory (peak_MB). A side that cannot run (an engine
// path not there yet, no GOST engine) is reported as an error naming the failing step.
// Signing beside openssl dgst (which writes nothing) delivers the whole message to the callback,
// which writes it to /dev/null; beside openssl cms both sides write their message to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/processes.h"
#include "platform/csp/wincrypt_csp.h"

namespace {

namespace fs = std::filesystem;

// 1 GiB; SIGMORA_MSG_BENCH_MIB gives another size in MiB for a quick look.
const size_t kSize = [] {
  const char* mib = std::getenv("SIGMORA_MSG_BENCH_MIB");
  return (mib && std::atoi(mib) > 0 ? static_cast<size_t>(std::atoi(mib)) : size_t{1024}) << 20;
}();
constexpr int kRounds = 3;

const char* kSha256 = "2.16.840.1.101.3.4.2.1";
const char* kSha384 = "2.16.840.1.101.3.4.2.2";
const char* kStreebog256 = "1.2.643.7.1.1.2.2";
const char* kAes256 = "2.16.840.1.101.3.4.1.42";
const char* kGost89 = "1.2.643.2.2.21";

// A fixed key and IV for the openssl enc sides (the content is not secret).
const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kAesIvHex = "f0e0d0c0b0a090807060504030201000";
const char* kGostIvHex = "0102030405060708";
// AlgorithmIdentifiers of the content cipher alone: AES-256-CBC with the IV above; GOST 28147-89
// with the IV above and the parameter set openssl enc uses by default (TC26-Z).
const char* kAesAlgHex = "301d060960864801650304012a0410f0e0d0c0b0a090807060504030201000";
const char* kGostAlgHex = "301f06062a85030202153015040801020304050607080609" "2a8503070102050101";

struct Workspace {
  fs::path dir;
  Workspace() {
    char tmpl[] = "/tmp/sigmora-msg-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("SIGMORA_HOME", (dir / "user").c_str(), 1);
    setenv("SIGMORA_MACHINE_HOME", (dir / "machine").c_str(), 1);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

Workspace& Space() {
  static Workspace w;
  return w;
}

// Runs a command in the workspace with its output streams to /dev/null, through the tool's --peak
// wrapper (a small process, so the peak is the command's own); its time in seconds, or -1.
double Spawn(const std::vector<std::string>& args, long* peakKb) {
  const std::string peakFile = Space() / "peak";
  std::vector<std::string> all = {MSG_BENCH_TOOL, "--peak", peakFile};
  all.insert(all.end(), args.begin(), args.end());
  auto start = std::chrono::steady_clock::now();
  if (!benchsupport::SpawnQuiet(all, Space().dir.string(), Space() / "stderr")) return -1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *peakKb = 0;
  std::ifstream(peakFile) >> *peakKb;
  return secs;
}

// What the last failing command said.
std::string LastError() {
  std::ifstream in(Space() / "stderr");
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.empty() ? "failed" : last;
}

bool Run(const std::vector<std::string>& args) {
  long peak = 0;
  return Spawn(args, &peak) >= 0;
}

bool Shell(const std::string& line) { return Run({"sh", "-c", line}); }

// ---- The files, made once ----

struct Files {
  bool ok = false;
  bool gost = false;
  std::string error;
  std::string plain, rsaSignKey, rsaExchKey, gostSignKey, gostExchKey;
};

using benchsupport::Fill;

// Reads a file through, so that every side finds it in the page cache.
void Warm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

bool MakeContainer(const char* name, DWORD type) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  if (!CryptAcquireContextA(&prov, name, nullptr, type, CRYPT_NEWKEYSET)) return false;
  bool ok = true;
  for (DWORD spec : {DWORD{AT_SIGNATURE}, DWORD{AT_KEYEXCHANGE}}) {
    ok = ok && CryptGenKey(prov, spec, type == PROV_RSA_AES ? (2048u << 16) : 0, &key);
    if (ok) CryptDestroyKey(key);
  }
  CryptReleaseContext(prov, 0);
  return ok;
}

// A self-signed certificate of a container's key, PEM and DER.
bool MakeCert(const std::string& name, const std::string& key, const char* engine, const char* md) {
  return Shell(std::string("openssl req ") + engine + " -new -x509 -days 2 " + md + " -subj /CN=" + name + " -key " + key +
               " -out " + name + ".pem && openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
}

const Files& TheFiles() {
  static Files f = [] {
    Files f;
    Workspace& w = Space();
    f.plain = w / "plain.bin";
    {
      std::ofstream out(f.plain, std::ios::binary);
      std::vector<char> block(1u << 20);
      for (size_t i = 0; out && i < kSize / block.size(); ++i) {
        Fill(block, i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      if (!out) {
        f.error = "the 1 GiB file could not be written";
        return f;
      }
    }
    f.rsaSignKey = w / "user/keys/rsa/signature.pem";
    f.rsaExchKey = w / "user/keys/rsa/exchange.pem";
    if (!MakeContainer("rsa", PROV_RSA_AES) || !MakeCert("rsa-sign", f.rsaSignKey, "", "-sha256") ||
        !MakeCert("rsa-x", f.rsaExchKey, "", "-sha256")) {
      f.error = "RSA keys: " + LastError();
      return f;
    }
    const std::string p = " -in " + f.plain;
    if (!Shell("openssl cms -sign -stream -binary -md sha256 -signer rsa-sign.pem -inkey " + f.rsaSignKey +
               " -outform DER -out signed-rsa.der" + p) ||
        !Shell("openssl cms -encrypt -stream -binary -aes256 -outform DER -out env-aes.der" + p + " rsa-x.pem") ||
        !Shell(std::string("openssl enc -e -aes-256-cbc -K ") + kKeyHex + " -iv " + kAesIvHex + p + " -out enc-aes.bin")) {
      f.error = "RSA files: " + LastError();
      return f;
    }
    f.gostSignKey = w / "user/keys/gost/signature.pem";
    f.gostExchKey = w / "user/keys/gost/exchange.pem";
    f.gost = MakeContainer("gost", PROV_GOST_2012_256) &&
             MakeCert("gost-sign", f.gostSignKey, "-engine gost", "-md_gost12_256") &&
             MakeCert("gost-x", f.gostExchKey, "-engine gost", "-md_gost12_256") &&
             Shell("openssl cms -engine gost -sign -stream -binary -md md_gost12_256 -signer gost-sign.pem -inkey " +
                   f.gostSignKey + " -outform DER -out signed-gost.der" + p) &&
             Shell("openssl cms -engine gost -encrypt -stream -binary -gost89 -outform DER -out env-gost.der" + p +
                   " gost-x.pem") &&
             Shell(std::string("env CRYPT_PARAMS=1.2.643.7.1.2.5.1.1 openssl enc -engine gost -gost89 -e -K ") + kKeyHex +
                   " -iv " + kGostIvHex + p + " -out enc-gost.bin");
    for (const char* name : {"plain.bin", "signed-rsa.der", "env-aes.der", "enc-aes.bin", "signed-gost.der",
                             "env-gost.der", "enc-gost.bin"}) {
      if (fs::exists(w / name)) Warm(w / name);
    }
    f.ok = true;
    return f;
  }();
  return f;
}

// The large files a command reads, found by name in its arguments, are read through right before
// it runs, so that every side starts from the page cache (a peer that loads a whole message can
// push the other sides' files out of it).
void WarmInputs(const std::vector<std::string>& args) {
  static const char* kInputs[] = {"plain.bin",   "signed-rsa.der", "signed-gost.der", "env-aes.der",
                                  "env-gost.der", "enc-aes.bin",    "enc-gost.bin",    "three.der"};
  for (const char* name : kInputs) {
    for (const std::string& a : args) {
      if (a.find(name) != std::string::npos) {
        Warm(Space() / name);
        break;
      }
    }
  }
}

// The outputs of a run ("ours-*", "peer-*") go at once, so they hold neither disk nor cache.
void RemoveOutputs() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Space().dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ours-", 0) == 0 || name.rfind("peer-", 0) == 0) fs::remove(e.path(), ec);
  }
}

// ---- Comparisons ----

struct Side {
  std::string label;  // "ours" or the peer's name
  std::function<std::vector<std::string>(const Files&)> args;
  std::vector<double> secs;
  long peakKb = 0;
  std::string error;
};

struct Comparison {
  std::string name;
  bool gost = false;
  // A message our engine must make first (the three-signer message); empty when none.
  std::function<std::vector<std::string>(const Files&)> prepare;
  // Decryptions: the file our side writes, which must equal the content.
  std::string oursOutput;
  std::vector<Side> sides;
  bool measured = false;
  std::string error;

  void Measure() {
    if (measured) return;
    measured = true;
    const Files& f = TheFiles();
    if (!f.ok) {
      error = f.error;
      return;
    }
    if (gost && !f.gost) {
      error = "no GOST engine";
      return;
    }
    if (prepare && !Run(prepare(f))) {
      error = "preparing: " + LastError();
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      for (Side& s : sides) {
        if (!s.error.empty()) continue;
        long peak = 0;
        const std::vector<std::string> args = s.args(f);
        WarmInputs(args);
        double t = Spawn(args, &peak);
        if (t < 0) {
          s.error = s.label + ": " + LastError();
          RemoveOutputs();
          continue;
        }
        s.secs.push_back(t);
        s.peakKb = std::max(s.peakKb, peak);
        if (&s == &sides[0] && !oursOutput.empty() && !Shell("cmp -s " + oursOutput + " " + f.plain)) {
          s.error = "ours: the decrypted file differs from the content";
        }
        RemoveOutputs();
      }
    }
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report(benchmark::State& state, Comparison& c, size_t side) {
  c.Measure();
  const Side& s = c.sides[side];
  const std::string& error = !c.error.empty() ? c.error : s.error;
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  double t = Median(s.secs);
  for (auto _ : state) state.SetIterationTime(t);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_MB"] = static_cast<double>(s.peakKb) / 1024.0;
  state.counters["runs"] = static_cast<double>(s.secs.size());
  // On the peer's line: its time over ours (above 1: we are faster).
  if (side != 0 && c.sides[0].error.empty() && !c.sides[0].secs.empty()) {
    state.counters["ratio"] = t / Median(c.sides[0].secs);
  }
}

using Args = std::function<std::vector<std::string>(const Files&)>;

Args Tool(std::vector<std::string> tail) {
  return [tail](const Files&) {
    std::vector<std::string> a{MSG_BENCH_TOOL};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
}
Args Command(std::function<std::string(const Files&)> line) {
  return [line](const Files& f) { return std::vector<std::string>{"sh", "-c", line(f)}; };
}

std::vector<std::unique_ptr<Comparison>>& Comparisons() {
  static std::vector<std::unique_ptr<Comparison>> all;
  return all;
}

Comparison* Add(const std::string& name, bool gost, Args ours, std::vector<std::pair<std::string, Args>> peers,
                Args prepare = nullptr) {
  auto c = std::make_unique<Comparison>();
  c->name = name;
  c->gost = gost;
  c->prepare = std::move(prepare);
  c->sides.push_back(Side{"ours", std::move(ours), {}, 0, {}});
  for (auto& [label, args] : peers) c->sides.push_back(Side{label, std::move(args), {}, 0, {}});
  Comparison* raw = c.get();
  Comparisons().push_back(std::move(c));
  // One pair per peer: "BM_Msg/<name>/<peer>/ours" against ".../peer".
  for (size_t i = 1; i < raw->sides.size(); ++i) {
    const std::string base = "BM_Msg/" + name + "/" + raw->sides[i].label;
    benchmark::RegisterBenchmark((base + "/ours").c_str(), [raw](benchmark::State& s) { Report(s, *raw, 0); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/peer").c_str(), [raw, i](benchmark::State& s) { Report(s, *raw, i); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return raw;
}

std::string Signer(const char* type, const char* container, const char* cert, const char* oid) {
  return std::string(type) + ":" + container + ":" + cert + ".der:" + oid;
}

void RegisterAll() {
  auto dgst = [](const char* md) { return Command([md](const Files& f) { return "openssl dgst " + std::string(md) + " " + f.plain; }); };
  const char* gostDgst = "-engine gost -md_gost12_256";

  Add("verify/sha256-rsa2048", false, Tool({"verify", "signed-rsa.der", "rsa-sign.der"}),
      {{"dgst", dgst("-sha256")},
       {"cms", Command([](const Files&) {
          return std::string("openssl cms -verify -binary -noverify -inform DER -in signed-rsa.der -out /dev/null");
        })}});
  // Against openssl dgst, which writes nothing, our side hands every byte of the message to its
  // callback, which writes it to /dev/null: the comparison is of hashing and encoding, not of the
  // disk. Against openssl cms both sides write their message to a file.
  Add("sign/sha256-rsa2048", false,
      Tool({"sign", "plain.bin", "/dev/null", Signer("24", "rsa", "rsa-sign", kSha256)}),
      {{"dgst", dgst("-sha256")}});
  Add("sign/sha256-rsa2048", false,
      Tool({"sign", "plain.bin", "ours-signed.der", Signer("24", "rsa", "rsa-sign", kSha256)}),
      {{"cms", Command([](const Files& f) {
          return "openssl cms -sign -stream -binary -md sha256 -signer rsa-sign.pem -inkey " + f.rsaSignKey +
                 " -outform DER -out peer-signed.der -in " + f.plain;
        })}});
  Add("verify/streebog256-gost2012", true, Tool({"verify", "signed-gost.der", "gost-sign.der"}), {{"dgst", dgst(gostDgst)}});
  Add("sign/streebog256-gost2012", true,
      Tool({"sign", "plain.bin", "/dev/null", Signer("80", "gost", "gost-sign", kStreebog256)}),
      {{"dgst", dgst(gostDgst)}});
  // Three signers in one pass against the three digests one after another.
  const std::vector<std::string> three = {Signer("24", "rsa", "rsa-sign", kSha256), Signer("24", "rsa", "rsa-sign", kSha384),
                                          Signer("80", "gost", "gost-sign", kStreebog256)};
  auto threeDgst = Command([gostDgst](const Files& f) {
    return "openssl dgst -sha256 " + f.plain + " && openssl dgst -sha384 " + f.plain + " && openssl dgst " + gostDgst +
           " " + f.plain;
  });
  std::vector<std::string> signThree = {"sign", "plain.bin", "/dev/null"};
  signThree.insert(signThree.end(), three.begin(), three.end());
  Add("sign/three-signers", true, Tool(signThree), {{"dgst", threeDgst}});
  Add("verify/three-signers", true, Tool({"verify", "three.der", "rsa-sign.der", "rsa-sign.der", "gost-sign.der"}),
      {{"dgst", threeDgst}}, [three](const Files&) {
        std::vector<std::string> a{MSG_BENCH_TOOL, "sign", "plain.bin", "three.der"};
        a.insert(a.end(), three.begin(), three.end());
        return a;
      });

  struct Cipher {
    const char* name;
    bool gost;
    const char* oid;
    const char* engine;
    const char* enc;      // openssl enc's cipher
    const char* cms;      // openssl cms's cipher
    const char* ivHex;
    const char* algHex;
    const char* envelope;  // the peer-made message
    const char* recipient;
    const char* provType;
    const char* container;
    const char* ciphertext;
  };
  for (const Cipher& c : {Cipher{"aes256", false, kAes256, "", "-aes-256-cbc", "-aes256", kAesIvHex, kAesAlgHex, "env-aes.der",
                                 "rsa-x", "24", "rsa", "enc-aes.bin"},
                          Cipher{"gost28147", true, kGost89, "-engine gost ", "-gost89", "-gost89", kGostIvHex, kGostAlgHex,
                                 "env-gost.der", "gost-x", "80", "gost", "enc-gost.bin"}}) {
    const std::string engine = c.engine, params = c.gost ? "env CRYPT_PARAMS=1.2.643.7.1.2.5.1.1 " : "";
    auto enc = [=](bool decrypt) {
      return Command([=](const Files& f) {
        return params + "openssl enc " + engine + c.enc + (decrypt ? " -d" : " -e") + " -K " + kKeyHex + " -iv " + c.ivHex +
               " -in " + (decrypt ? std::string(c.ciphertext) : f.plain) + " -out peer-out.bin";
      });
    };
    const std::string exchKey = c.gost ? "user/keys/gost/exchange.pem" : "user/keys/rsa/exchange.pem";
    Add(std::string("encrypt/") + c.name, c.gost, Tool({"encrypt", "plain.bin", "ours-env.der", c.oid, std::string(c.recipient) + ".der"}),
        {{"enc", enc(false)},
         {"cms", Command([=](const Files& f) {
            return "openssl cms " + engine + "-encrypt -stream -binary " + c.cms + " -outform DER -in " + f.plain +
                   " -out peer-env.der " + c.recipient + ".pem";
          })}});
    Comparison* decrypt = Add(std::string("decrypt/") + c.name, c.gost, Tool({"decrypt", c.envelope, "ours-out.bin", c.provType, c.container}),
        {{"enc", enc(true)},
         {"cms", Command([=](const Files&) {
            return "openssl cms " + engine + "-decrypt -binary -inform DER -in " + c.envelope + " -recip " + c.recipient +
                   ".pem -inkey " + exchKey + " -out peer-out.bin";
          })}});
    Add(std::string("cipher-encrypt/") + c.name, c.gost, Tool({"cipher-encrypt", "plain.bin", "ours-out.bin", c.oid}),
        {{"enc", enc(false)}});
    Comparison* cipherDecrypt = Add(std::string("cipher-decrypt/") + c.name, c.gost, Tool({"cipher-decrypt", c.ciphertext, "ours-out.bin", c.algHex, kKeyHex}),
        {{"enc", enc(true)}});
    decrypt->oursOutput = cipherDecrypt->oursOutput = "ours-out.bin";
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Comparisons().clear();
  return 0;
}
