// The built program against openssl, each run as a process on the same files: -sign and -verify of
// one large file in every form and -signf over 10,000 small files (see "Signed messages"), -addsign
// of the large attached message against -verify of it and openssl cms -verify, -verify of it into
// a pipe (the content held until verified) against -verify into a file, -hash and
// -vhash of one large file (SHA-256 through provider type 24, Streebog-256 through type 80) and -encr
// and -decr of it (against openssl enc with the same cipher, and openssl cms) with the peak memory of
// the process, -hash and -vhash over 10,000 small files in one run, and -copycert picking
// one certificate by a name part out of a store of 10,000 against a bare read and parse of the same
// store's files; and one small -hash, -sign and -verify against openssl, where the start of the
// process is most of the time (see "Start-up").
//
// The large-file comparisons are measured as pairs: the file is read once before any timing (so
// neither side pays for the disk), then the two commands run alternately, each five times, with
// their console output read through a pipe as a script reads it; each side reports the median of
// its runs (and the fastest and slowest, and the median processor time, as counters).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/processes.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kLargeSize = size_t{1} << 30;
constexpr int kSmallFiles = 10000;
constexpr int kStoreSize = 10000;

struct Workspace {
  fs::path dir;
  Workspace() {
    char tmpl[] = "/tmp/sigmora-cmd-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("SIGMORA_HOME", (dir / "user").c_str(), 1);
    setenv("SIGMORA_MACHINE_HOME", (dir / "machine").c_str(), 1);
    setenv("LANG", "C", 1);
  }
  ~Workspace() { fs::remove_all(dir); }
};

Workspace& Space() {
  static Workspace w;
  return w;
}

// Runs the command; false when it fails. Its standard output goes to /dev/null, or with `piped`
// into a pipe that this process reads to the end, as a script or a log collector reads a
// program's output (a write to a pipe costs far more than one to /dev/null). maxRssKb: the
// command's peak resident size; cpuSeconds: its processor time (user and system), which a busy
// machine disturbs less than the elapsed time. The kernel counts the memory of the process that spawned a program
// into the program's peak (the spawning process's figure at the moment of exec), so the command is
// run by a fresh copy of this program (see RunMeasured), which is small then, and not by this one,
// which may have grown to hold a store or a list of 10,000 names.
bool Spawn(const std::vector<std::string>& args, long* maxRssKb = nullptr, bool piped = false,
           double* cpuSeconds = nullptr) {
  const std::string peakFile = (Space().dir / "peak").string();
  std::vector<std::string> copies;
  if (maxRssKb) copies = {"/proc/self/exe", "--peak", peakFile};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  if (piped && pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (piped)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string cwd = Space().dir.string();
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (piped) {
    close(out[1]);
    if (rc == 0) {
      char buf[65536];
      while (read(out[0], buf, sizeof buf) > 0) {
      }
    }
    close(out[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  if (maxRssKb) {
    *maxRssKb = 0;
    double cpu = 0;
    std::ifstream(peakFile) >> *maxRssKb >> cpu;
    if (cpuSeconds) *cpuSeconds = cpu;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using benchsupport::Fill;
using benchsupport::RunMeasured;

// Real data in every block (no holes), written once per run; the workspace goes at the end of the
// run and the file with it. Empty when it could not be written whole.
const std::string& LargeFile() {
  static const std::string name = [] {
    const fs::path p = Space().dir / "large.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1u << 20);
    for (size_t i = 0; out && i < kLargeSize / block.size(); ++i) {
      Fill(block, i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    std::error_code ec;
    if (!out || fs::file_size(p, ec) != kLargeSize) {
      fs::remove(p, ec);
      return std::string();
    }
    return p.string();
  }();
  return name;
}

const std::vector<std::string>& SmallFiles() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    fs::create_directories(Space().dir / "small");
    std::vector<char> data(1024);
    for (int i = 0; i < kSmallFiles; ++i) {
      Fill(data, static_cast<uint64_t>(i) + 7);
      n.push_back("small/f" + std::to_string(i) + ".txt");
      std::ofstream(Space().dir / n.back(), std::ios::binary).write(data.data(), 1000 + i % 24);
    }
    return n;
  }();
  return names;
}

// The peer for each algorithm: openssl dgst with the same digest (Streebog through the engine,
// named after loading it), writing the digest into a file as -hash writes its hash file.
std::vector<std::string> PeerDigest(const std::string& algorithm, const std::string& file) {
  if (algorithm == "sha256") return {"openssl", "dgst", "-sha256", "-out", "peer-digest.txt", file};
  return {"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-out", "peer-digest.txt", file};
}

const char* ProvType(const std::string& algorithm) { return algorithm == "sha256" ? "24" : "80"; }

// The hash file of the large file that -vhash checks, made once per algorithm by -hash.
bool LargeHashFile(const std::string& algorithm) {
  static std::vector<std::string> made;
  for (const auto& a : made)
    if (a == algorithm) return true;
  const std::string dir = "verify-" + algorithm;
  if (!Spawn({SIGMORA_EXE, "-hash", LargeFile(), "-provtype", ProvType(algorithm), "-dir", dir})) return false;
  made.push_back(algorithm);
  return true;
}

// Reads the whole file, so that every timed run finds it in the page cache.
bool ReadThrough(const std::string& name) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(1u << 20);
  ssize_t n = 0;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
  }
  close(fd);
  return n == 0;
}

constexpr int kRuns = 5;

struct Side {
  std::vector<double> seconds, cpuSeconds;
  long peakKb = 0;
};

struct Comparison {
  Side ours, peer;
  std::string error;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs the commands alternately, kRuns rounds, the first of each round rotating, and records each
// side's times and peak; `sides` gets one entry per command. An empty result is success, otherwise
// the name of the side that failed.
std::string Alternate(const std::vector<std::vector<std::string>>& commands, std::vector<Side>& sides,
                      int runs = kRuns) {
  sides.assign(commands.size(), Side{});
  const size_t n = commands.size();
  for (int round = 0; round < runs; ++round) {
    for (size_t turn = 0; turn < n; ++turn) {
      const size_t which = (static_cast<size_t>(round) + turn) % n;
      Side& side = sides[which];
      long rss = 0;
      double cpu = 0;
      const auto start = std::chrono::steady_clock::now();
      const bool ok = Spawn(commands[which], &rss, true, &cpu);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!ok) return commands[which][0] == SIGMORA_EXE ? "the command failed" : commands[which][0] + " failed";
      side.seconds.push_back(took.count());
      side.cpuSeconds.push_back(cpu);
      side.peakKb = std::max(side.peakKb, rss);
    }
  }
  return {};
}

void RunAlternately(Comparison& c, const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                    int rounds, const char* peerError);

// -hash or -vhash of the large file against openssl dgst, measured once per command and algorithm
// for both of its benchmarks: the two sides alternate, and which one goes first alternates too.
const Comparison& CompareLarge(const std::string& command, const std::string& algorithm) {
  static std::map<std::string, Comparison> done;
  const std::string key = command + "/" + algorithm;
  if (auto it = done.find(key); it != done.end()) return it->second;
  Comparison& c = done[key];
  const std::string& file = LargeFile();
  const bool verify = command == "-vhash";
  if (file.empty()) {
    c.error = "the large file could not be written";
    return c;
  }
  if (verify && !LargeHashFile(algorithm)) {
    c.error = "the hash run failed";
    return c;
  }
  if (!ReadThrough(file)) {
    c.error = "the large file could not be read";
    return c;
  }
  const std::vector<std::string> ours = {SIGMORA_EXE,
                                         command,
                                         file,
                                         "-provtype",
                                         ProvType(algorithm),
                                         "-dir",
                                         verify ? "verify-" + algorithm : std::string("out")};
  RunAlternately(c, ours, PeerDigest(algorithm, file), kRuns, "openssl dgst failed (no GOST engine?)");
  return c;
}

// Runs the two commands alternately, `rounds` times each, the side that goes first alternating too.
void RunAlternately(Comparison& c, const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                    int rounds, const char* peerError) {
  std::vector<Side> sides;
  const std::string error = Alternate({ours, peer}, sides, rounds);
  if (!error.empty()) {
    c.error = error == "the command failed" ? error : peerError;
    return;
  }
  c.ours = sides[0];
  c.peer = sides[1];
}

// One side of a large-file comparison as a benchmark: its median time, and its peak memory,
// processor time and spread as counters.
void ReportSide(benchmark::State& state, const Side& side) {
  const double median = Median(side.seconds);
  for (auto _ : state) state.SetIterationTime(median);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
  state.counters["peak_MB"] = static_cast<double>(side.peakKb) / 1024.0;
  state.counters["runs"] = static_cast<double>(side.seconds.size());
  state.counters["cpu_ms"] = Median(side.cpuSeconds) * 1000.0;
  state.counters["fastest_ms"] = *std::min_element(side.seconds.begin(), side.seconds.end()) * 1000.0;
  state.counters["slowest_ms"] = *std::max_element(side.seconds.begin(), side.seconds.end()) * 1000.0;
}

// One side of a finished comparison as the benchmark's result.
void Report(benchmark::State& state, const Comparison& c, bool ours) {
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  ReportSide(state, ours ? c.ours : c.peer);
}

void Large(benchmark::State& state, const char* command, bool ours, const std::string& algorithm) {
  Report(state, CompareLarge(command, algorithm), ours);
}

void RegisterLarge() {
  for (const char* command : {"-hash", "-vhash"})
    for (const char* algorithm : {"sha256", "streebog256"})
      for (const bool ours : {true, false}) {
        const std::string name = std::string(command[1] == 'h' ? "BM_HashLarge/" : "BM_VerifyHashLarge/") + algorithm +
                                 (ours ? "/ours" : "/peer");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { Large(s, command, ours, algorithm); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
      }
}

// ---- -encr and -decr of the large file ----

// The recipient: an RSA key and its certificate made by openssl, imported into a key container and
// the user's AddressBook store (My holds the 10,000 certificates of the store benchmark).
constexpr char kAesKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kAesIv[] = "0f0e0d0c0b0a09080706050403020100";

bool MakeRecipient() {
  static int made = -1;
  if (made >= 0) return made == 1;
  made = 0;
  const std::string key = (Space().dir / "recipient.key").string(), cert = (Space().dir / "recipient.pem").string();
  if (!Spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-subj",
              "/CN=Bench Recipient", "-days", "30"}) ||
      !Spawn({SIGMORA_PLATFORM_EXE, "import", "--container", "bench", "--key", key, "--cert", cert, "--store",
              "AddressBook"}))
    return false;
  made = 1;
  return true;
}

// Each comparison is made once, for both of its benchmarks. "enc": against openssl enc with the
// cipher -encr chooses for an RSA recipient (AES-256-CBC); "cms": against openssl cms -encrypt
// -stream and -decrypt, which reads the whole message into memory and so runs fewer rounds.
const Comparison& CompareCipher(bool decrypt, const std::string& peerKind) {
  static std::map<std::string, Comparison> done;
  const std::string key = std::string(decrypt ? "decr/" : "encr/") + peerKind;
  if (auto it = done.find(key); it != done.end()) return it->second;
  Comparison& c = done[key];
  const std::string& file = LargeFile();
  if (file.empty() || !MakeRecipient()) {
    c.error = file.empty() ? "the large file could not be written" : "the recipient could not be made";
    return c;
  }
  const std::string cert = (Space().dir / "recipient.pem").string();
  const std::vector<std::string> encrypt = {SIGMORA_EXE, "-encr", "-f", cert, "-nochain", "-der", file, "ours.p7m"};
  const std::vector<std::string> peerEnc = {"openssl", "enc", "-aes-256-cbc", "-K",   kAesKey,   "-iv",
                                            kAesIv,    "-in", file,           "-out", "peer.enc"};
  // What the decrypting sides read is made first, once.
  if (decrypt && (!Spawn(encrypt) || !Spawn(peerEnc))) {
    c.error = "the messages to decrypt could not be made";
    return c;
  }
  if (!ReadThrough(file) || (decrypt && (!ReadThrough((Space().dir / "ours.p7m").string()) ||
                                         !ReadThrough((Space().dir / "peer.enc").string())))) {
    c.error = "the input could not be read";
    return c;
  }
  std::vector<std::string> ours = encrypt, peer = peerEnc;
  if (decrypt) {
    ours = {SIGMORA_EXE, "-decr", "-dn", "CN=Bench Recipient", "-uAddressBook", "-nochain", "ours.p7m", "ours.out"};
    peer = {"openssl", "enc",  "-d",  "-aes-256-cbc", "-K",   kAesKey,
            "-iv",     kAesIv, "-in", "peer.enc",     "-out", "peer.out"};
  }
  if (peerKind == "cms") {
    peer = decrypt
               ? std::vector<std::string>{"openssl", "cms",     "-decrypt", "-binary",
                                          "-inform", "DER",     "-in",      "ours.p7m",
                                          "-recip",  cert,      "-inkey",   (Space().dir / "recipient.key").string(),
                                          "-out",    "peer.out"}
               : std::vector<std::string>{"openssl", "cms", "-encrypt", "-binary", "-stream",  "-aes256", "-outform",
                                          "DER",     "-in", file,       "-out",    "peer.p7m", cert};
  }
  RunAlternately(c, ours, peer, peerKind == "cms" ? 3 : kRuns, "openssl failed");
  return c;
}

void RegisterCipher() {
  for (const bool decrypt : {false, true})
    for (const char* peerKind : {"enc", "cms"})
      for (const bool ours : {true, false}) {
        const std::string name = std::string(decrypt ? "BM_DecryptLarge/" : "BM_EncryptLarge/") + "aes256-" + peerKind +
                                 (ours ? "/ours" : "/peer");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& s) { Report(s, CompareCipher(decrypt, peerKind), ours); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
      }
}

void HashSmall(benchmark::State& state, bool ours) {
  const auto& files = SmallFiles();
  std::vector<std::string> args;
  if (ours)
    args = {SIGMORA_EXE, "-hash", "-provtype", "24", "-dir", "smallout"};
  else
    args = {"openssl", "dgst", "-sha256", "-r"};
  args.insert(args.end(), files.begin(), files.end());
  for (auto _ : state) {
    // Each run writes new hash files, as a first run over a folder does.
    state.PauseTiming();
    fs::remove_all(Space().dir / "smallout");
    state.ResumeTiming();
    if (!Spawn(args)) {
      state.SkipWithError("the command failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
void BM_HashSmall_ours(benchmark::State& s) { HashSmall(s, true); }
void BM_HashSmall_peer(benchmark::State& s) { HashSmall(s, false); }
BENCHMARK(BM_HashSmall_ours)->Name("BM_HashSmallFiles/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashSmall_peer)->Name("BM_HashSmallFiles/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

// -vhash over the same 10,000 files against the hash files of one -hash run (nothing is written);
// the peer is openssl dgst over the same files in one process, as for -hash.
void VerifyHashSmall(benchmark::State& state, bool ours) {
  const auto& files = SmallFiles();
  std::vector<std::string> args = {"openssl", "dgst", "-sha256", "-r"};
  if (ours) {
    std::vector<std::string> hash = {SIGMORA_EXE, "-hash", "-provtype", "24", "-dir", "verifyout"};
    hash.insert(hash.end(), files.begin(), files.end());
    fs::remove_all(Space().dir / "verifyout");
    if (!Spawn(hash)) {
      state.SkipWithError("the hash run failed");
      return;
    }
    args = {SIGMORA_EXE, "-vhash", "-provtype", "24", "-dir", "verifyout"};
  }
  args.insert(args.end(), files.begin(), files.end());
  for (auto _ : state)
    if (!Spawn(args)) {
      state.SkipWithError("the command failed");
      return;
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
void BM_VerifyHashSmall_ours(benchmark::State& s) { VerifyHashSmall(s, true); }
void BM_VerifyHashSmall_peer(benchmark::State& s) { VerifyHashSmall(s, false); }
BENCHMARK(BM_VerifyHashSmall_ours)->Name("BM_VerifyHashSmallFiles/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyHashSmall_peer)->Name("BM_VerifyHashSmallFiles/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

// A user "My" store of 10,000 certificates (one EC key, a distinct subject each), written as the
// store keeps them: one DER file per certificate named by its SHA-1 thumbprint.
bool MakeLargeStore() {
  static int made = -1;
  if (made >= 0) return made == 1;
  made = 0;
  const fs::path store = Space().dir / "user/stores/My";
  fs::create_directories(store);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return false;
  for (int i = 0; i < kStoreSize; ++i) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(x);
    char cn[32];
    std::snprintf(cn, sizeof cn, "Cert-%05d", i);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(der, static_cast<size_t>(n), sha);
    char hex[41];
    for (int j = 0; j < SHA_DIGEST_LENGTH; ++j) std::snprintf(hex + 2 * j, 3, "%02X", sha[j]);
    std::ofstream(store / (std::string(hex) + ".cer"), std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    X509_free(x);
  }
  EVP_PKEY_free(key);
  made = 1;
  return true;
}

void BM_CopyCertFromLargeStore_ours(benchmark::State& state) {
  if (!MakeLargeStore()) {
    state.SkipWithError("no store");
    return;
  }
  for (auto _ : state)
    if (!Spawn({SIGMORA_EXE, "-copycert", "-dn", "CN=Cert-04242,", "-uMy", "-df", "picked.der", "-der", "-nochain"})) {
      state.SkipWithError("the command failed");
      return;
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStoreSize));
}

// The peer, as the certificate layer's benchmark has it: list the store's folder, read every file
// and parse it with d2i_X509, in this process.
void BM_CopyCertFromLargeStore_peer(benchmark::State& state) {
  if (!MakeLargeStore()) {
    state.SkipWithError("no store");
    return;
  }
  const std::string folder = (Space().dir / "user/stores/My").string();
  std::vector<unsigned char> buf;
  for (auto _ : state) {
    DIR* d = opendir(folder.c_str());
    int n = 0;
    while (dirent* e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      const int fd = open((folder + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        continue;
      }
      buf.resize(static_cast<size_t>(st.st_size));
      const ssize_t got = read(fd, buf.data(), buf.size());
      close(fd);
      const unsigned char* p = buf.data();
      X509* x = got > 0 ? d2i_X509(nullptr, &p, static_cast<long>(got)) : nullptr;
      n += x != nullptr;
      X509_free(x);
    }
    if (d) closedir(d);
    if (n != kStoreSize) {
      state.SkipWithError("store incomplete");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStoreSize));
}
BENCHMARK(BM_CopyCertFromLargeStore_ours)
    ->Name("BM_CopyCertFromLargeStore/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CopyCertFromLargeStore_peer)
    ->Name("BM_CopyCertFromLargeStore/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Signed messages ----
//
// -sign and -verify of the large file, attached and detached, DER and Base64, with an RSA key
// (SHA-256) and a GOST 2012 key (Streebog-256), each against openssl dgst of the same hash and
// against openssl cms -sign -stream / -verify of the same form; and -signf over 10,000 files of
// 4 KiB against openssl cms -sign run once per file and against -hash over the same files.

constexpr int kSignedRuns = 3;
constexpr int kSignFiles = 10000;

struct Signer {
  std::string name;  // the certificate's common name
  std::string key, cert;
  bool ready = false;
};

// A key and a self-signed certificate per algorithm, made with openssl and imported into a key
// container bound to the user's "My" store.
const Signer& SignerFor(const std::string& algorithm) {
  static std::map<std::string, Signer> made;
  if (auto it = made.find(algorithm); it != made.end()) return it->second;
  Signer& s = made[algorithm];
  const bool gost = algorithm != "sha256";
  s.name = gost ? "Bench GOST" : "Bench RSA";
  const std::string base = (Space().dir / ("signer-" + algorithm)).string();
  s.key = base + ".key";
  s.cert = base + ".pem";
  std::string make = gost ? "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " + s.key +
                                " && openssl req -engine gost -x509 -new -key " + s.key + " -md_gost12_256"
                          : "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + s.key;
  make += " -out " + s.cert + " -days 2 -subj '/CN=" + s.name + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return s;
  std::vector<std::string> import = {SIGMORA_PLATFORM_EXE,
                                     "import",
                                     "--container",
                                     "bench-" + algorithm,
                                     "--key",
                                     s.key,
                                     "--cert",
                                     s.cert,
                                     "--store",
                                     "My"};
  if (gost) import.insert(import.end(), {"--type", "80"});
  s.ready = Spawn(import);
  return s;
}

struct SignedForm {
  std::string algorithm;
  bool detached, der;
  std::string Name() const { return algorithm + (detached ? "/detached" : "/attached") + (der ? "/der" : "/base64"); }
};

// Each form measured once for all its benchmarks: ours, openssl dgst and openssl cms in turn.
struct SignedComparison {
  Side ours, dgst, cms;
  std::string error;
};

const SignedComparison& CompareSigned(const std::string& command, const SignedForm& f) {
  static std::map<std::string, SignedComparison> done;
  const std::string key = command + "/" + f.Name();
  if (auto it = done.find(key); it != done.end()) return it->second;
  SignedComparison& c = done[key];
  const std::string& file = LargeFile();
  const Signer& signer = SignerFor(f.algorithm);
  if (file.empty() || !signer.ready || !ReadThrough(file)) {
    c.error = file.empty() ? "the large file could not be written" : "no signing key (no GOST engine?)";
    return c;
  }
  const bool gost = f.algorithm != "sha256";
  std::string form = f.Name();
  std::replace(form.begin(), form.end(), '/', '-');
  const std::string ourMessage = "ours-" + form + (f.detached ? ".sgn" : ".sig");
  const std::string theirMessage = "theirs-" + form + ".p7";
  std::vector<std::string> engine = gost ? std::vector<std::string>{"-engine", "gost"} : std::vector<std::string>{};
  std::vector<std::string> ours = {SIGMORA_EXE, command, "-dn", "CN=" + signer.name, "-nochain"};
  std::vector<std::string> cms = {"openssl", "cms", command == "-sign" ? "-sign" : "-verify", "-binary"};
  cms.insert(cms.end(), engine.begin(), engine.end());
  if (command == "-sign") {
    ours.insert(ours.end(), {file, ourMessage});
    if (f.detached) ours.push_back("-detached");
    if (f.der) ours.push_back("-der");
    cms.insert(cms.end(), {"-stream", "-in", file, "-out", theirMessage, "-outform", f.der ? "DER" : "PEM", "-signer",
                           signer.cert, "-inkey", signer.key});
    if (gost) cms.insert(cms.end(), {"-md", "md_gost12_256"});
    if (!f.detached) cms.push_back("-nodetach");
  } else {
    // The messages of the signing comparison: ours verified by us, openssl's by openssl.
    const SignedComparison& made = CompareSigned("-sign", f);
    if (!made.error.empty()) {
      c.error = made.error;
      return c;
    }
    if (f.detached)
      ours.insert(ours.end(), {"-detached", file, ourMessage});
    else
      ours.push_back(ourMessage);
    cms.insert(cms.end(), {"-noverify", "-in", theirMessage, "-inform", f.der ? "DER" : "PEM", "-out", "/dev/null"});
    if (f.detached) cms.insert(cms.end(), {"-content", file});
  }
  std::vector<Side> sides;
  c.error = Alternate({ours, PeerDigest(f.algorithm, file), cms}, sides, kSignedRuns);
  if (command == "-verify") {
    // The form's messages have served; an attached one is as large as the file.
    std::error_code ec;
    fs::remove(Space().dir / ourMessage, ec);
    fs::remove(Space().dir / theirMessage, ec);
  }
  if (c.error.empty()) {
    c.ours = sides[0];
    c.dgst = sides[1];
    c.cms = sides[2];
  }
  return c;
}

void RegisterSigned() {
  for (const char* command : {"-sign", "-verify"})
    for (const char* algorithm : {"sha256", "streebog256"})
      for (const bool detached : {false, true})
        for (const bool der : {true, false}) {
          const SignedForm form{algorithm, detached, der};
          const std::string base = std::string(command[1] == 's' ? "BM_SignLarge/" : "BM_VerifyLarge/") + form.Name();
          for (const char* peer : {"dgst", "cms"})
            for (const bool ours : {true, false}) {
              const std::string name = base + "/" + peer + (ours ? "/ours" : "/peer");
              const std::string which = peer;
              benchmark::RegisterBenchmark(name.c_str(),
                                           [=](benchmark::State& s) {
                                             const SignedComparison& c = CompareSigned(command, form);
                                             if (!c.error.empty()) {
                                               s.SkipWithError(c.error.c_str());
                                               return;
                                             }
                                             ReportSide(s, ours ? c.ours : (which == "dgst" ? c.dgst : c.cms));
                                           })
                  ->Unit(benchmark::kMillisecond)
                  ->UseManualTime()
                  ->Iterations(1);
            }
        }
}

// ---- Co-signing in place ----
//
// -addsign of the large file's attached message (RSA, DER and Base64) against -verify of the same
// message, and against openssl cms -verify of openssl's message of the same form: openssl has no
// way to add a signer but cms -resign, which rewrites the whole message and took more than ten
// minutes for 1 GiB, so its verification is the reading it is measured beside. Each -addsign run
// adds one signer to the same message; the verification then checks them all.

struct AddSignComparison {
  Side addsign, verify, peer;
  std::string error;
};

const AddSignComparison& CompareAddSign(bool der) {
  static std::map<bool, AddSignComparison> done;
  if (auto it = done.find(der); it != done.end()) return it->second;
  AddSignComparison& c = done[der];
  const std::string& file = LargeFile();
  const Signer& signer = SignerFor("sha256");
  if (file.empty() || !signer.ready || !ReadThrough(file)) {
    c.error = file.empty() ? "the large file could not be written" : "no signing key";
    return c;
  }
  const std::string ours = der ? "cosign.der.sig" : "cosign.b64.sig";
  const std::string theirs = der ? "cosign.der.p7" : "cosign.pem.p7";
  std::vector<std::string> sign = {SIGMORA_EXE, "-sign", "-dn", "CN=" + signer.name, "-nochain", file, ours};
  if (der) sign.push_back("-der");
  const std::string form = der ? "DER" : "PEM";
  if (!Spawn(sign) || !Spawn({"openssl", "cms", "-sign", "-binary", "-stream", "-nodetach", "-in", file, "-out", theirs,
                              "-outform", form, "-signer", signer.cert, "-inkey", signer.key})) {
    c.error = "the message could not be made";
    return c;
  }
  const std::vector<std::string> addsign = {SIGMORA_EXE, "-addsign", "-dn", "CN=" + signer.name, "-nochain", ours};
  const std::vector<std::string> verify = {SIGMORA_EXE, "-verify", "-dn", "CN=" + signer.name, "-nochain", ours};
  const std::vector<std::string> peer = {"openssl", "cms",     "-verify", "-binary", "-noverify", "-in",
                                         theirs,    "-inform", form,      "-out",    "/dev/null"};
  std::vector<Side> sides;
  c.error = Alternate({addsign, verify, peer}, sides, kSignedRuns);
  std::error_code ec;
  for (const std::string& name : {ours, theirs}) fs::remove(Space().dir / name, ec);
  if (c.error.empty()) {
    c.addsign = sides[0];
    c.verify = sides[1];
    c.peer = sides[2];
  }
  return c;
}

void RegisterAddSign() {
  for (const bool der : {true, false})
    for (const char* side : {"addsign", "verify", "cms-verify"}) {
      const std::string name =
          std::string("BM_AddSignLarge/sha256/attached/") + (der ? "der/" : "base64/") + side;
      const std::string which = side;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& s) {
                                     const AddSignComparison& c = CompareAddSign(der);
                                     if (!c.error.empty()) {
                                       s.SkipWithError(c.error.c_str());
                                       return;
                                     }
                                     ReportSide(s, which == "addsign" ? c.addsign
                                                   : which == "verify" ? c.verify
                                                                       : c.peer);
                                     // How much longer than verifying the same message adding a signer takes.
                                     if (which == "addsign")
                                       s.counters["to_verify"] = Median(c.addsign.seconds) / Median(c.verify.seconds);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(1);
    }
}

const std::vector<std::string>& SignFiles() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    fs::create_directories(Space().dir / "tosign");
    std::vector<char> data(4096);
    for (int i = 0; i < kSignFiles; ++i) {
      Fill(data, static_cast<uint64_t>(i) + 11);
      n.push_back("tosign/f" + std::to_string(i) + ".txt");
      std::ofstream(Space().dir / n.back(), std::ios::binary)
          .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return n;
  }();
  return names;
}

// The program measured: this build's, or another build named by SIGMORA_BENCH_EXE (for a
// before-and-after comparison on the same machine).
std::string StartExe() {
  const char* other = std::getenv("SIGMORA_BENCH_EXE");
  return other != nullptr && *other != 0 ? other : SIGMORA_EXE;
}

// ---- Content into a pipe ----
//
// -verify MESSAGE /dev/stdout of the large file's attached message (RSA, DER), the content read
// through a pipe as a script reads it, beside the same -verify into a regular file. The content is
// held in an unnamed file of $TMPDIR until the signature verified and copied to the pipe then, so
// the run needs as much room there as the content takes (1 GiB here) while it lasts.
// SIGMORA_BENCH_EXE names another build of the program (one that wrote pipes as it went, for the
// cost of holding). openssl cms -verify is no peer here: it holds the whole content in memory.

struct PipeComparison {
  Side pipe, file;
  std::string error;
};

const PipeComparison& ComparePipe() {
  static PipeComparison c;
  static bool done = false;
  if (done) return c;
  done = true;
  const std::string& file = LargeFile();
  const Signer& signer = SignerFor("sha256");
  if (file.empty() || !signer.ready || !ReadThrough(file)) {
    c.error = file.empty() ? "the large file could not be written" : "no signing key";
    return c;
  }
  if (!Spawn({SIGMORA_EXE, "-sign", "-dn", "CN=" + signer.name, "-nochain", file, "pipe.sig", "-der"})) {
    c.error = "the message could not be made";
    return c;
  }
  const std::vector<std::string> base = {StartExe(), "-verify", "-dn", "CN=" + signer.name, "-nochain", "pipe.sig"};
  std::vector<std::string> pipe = base, toFile = base;
  pipe.push_back("/dev/stdout");
  toFile.push_back("content.bin");
  std::vector<Side> sides;
  c.error = Alternate({pipe, toFile}, sides, kSignedRuns);
  std::error_code ec;
  for (const char* name : {"pipe.sig", "content.bin"}) fs::remove(Space().dir / name, ec);
  if (c.error.empty()) {
    c.pipe = sides[0];
    c.file = sides[1];
  }
  return c;
}

void RegisterPipe() {
  for (const char* side : {"pipe", "file"}) {
    const std::string name = std::string("BM_VerifyIntoPipe/sha256/attached/der/") + side;
    const bool pipe = std::string(side) == "pipe";
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& s) {
                                   const PipeComparison& c = ComparePipe();
                                   if (!c.error.empty()) {
                                     s.SkipWithError(c.error.c_str());
                                     return;
                                   }
                                   ReportSide(s, pipe ? c.pipe : c.file);
                                   if (pipe) {
                                     // The held file's size, and the time against the regular file's.
                                     s.counters["held_MB"] = static_cast<double>(kLargeSize >> 20);
                                     s.counters["to_file"] = Median(c.pipe.seconds) / Median(c.file.seconds);
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
}

// -signf over the files in one run, against openssl cms -sign started once per file (as a script
// signs a folder with it) and against -hash over the same files in one run. Each is run once: the
// peer takes minutes.
void SignMany(benchmark::State& state, const std::string& side) {
  const auto& files = SignFiles();
  const Signer& signer = SignerFor("sha256");
  if (!signer.ready) {
    state.SkipWithError("no signing key");
    return;
  }
  std::vector<std::string> args;
  if (side == "ours") {
    args = {StartExe(), "-signf", "-dn", "CN=" + signer.name, "-nochain", "-dir", "signed", "-der"};
    args.insert(args.end(), files.begin(), files.end());
  } else if (side == "hash") {
    args = {StartExe(), "-hash", "-provtype", "24", "-dir", "hashed"};
    args.insert(args.end(), files.begin(), files.end());
  } else {
    args = {"sh", "-c",
            "mkdir -p cmsout && for f in tosign/*.txt; do openssl cms -sign -binary -outform DER -in \"$f\" -out "
            "\"cmsout/${f#tosign/}.sgn\" -signer \"$0\" -inkey \"$1\" || exit 1; done",
            signer.cert, signer.key};
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Space().dir / "signed");
    fs::remove_all(Space().dir / "hashed");
    fs::remove_all(Space().dir / "cmsout");
    state.ResumeTiming();
    if (!Spawn(args)) {
      state.SkipWithError("the command failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
void BM_SignMany_ours(benchmark::State& s) { SignMany(s, "ours"); }
void BM_SignMany_cms(benchmark::State& s) { SignMany(s, "cms"); }
void BM_SignMany_hash(benchmark::State& s) { SignMany(s, "hash"); }
// Two comparisons: -signf against openssl cms per file, and against -hash.
BENCHMARK(BM_SignMany_ours)
    ->Name("BM_SignManyFiles/cms/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_SignMany_cms)
    ->Name("BM_SignManyFiles/cms/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_SignMany_ours)
    ->Name("BM_SignManyFiles/hash/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_SignMany_hash)
    ->Name("BM_SignManyFiles/hash/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- Start-up ----
//
// One small command as a whole process, where starting the program is most of the work: -hash of
// a 4 KiB file (SHA-256, provider type 24) beside openssl dgst -sha256, -sign of it (RSA,
// attached, DER) beside openssl cms -sign, and -verify of that signature without a chain beside
// openssl cms -verify -noverify of its own (detached) signature, told to load no trust anchors,
// which it would otherwise read from the system's bundle: work -nochain does not do either. The
// file and the outputs are on a memory file system (/dev/shm when there is one), and for
// "sign-disk" on the disk of the workspace, where the
// flushes that make the output durable cost what the disk makes them cost; the two sides alternate
// for 31 rounds, the first of each round rotating, without the peak-measuring wrapper, so that
// nothing but the two commands is timed. Beside each side's median, the median of the rounds' own
// ratios (ours over the peer's run next to it), which a drift of the machine's pace disturbs less.
// SIGMORA_BENCH_EXE names another build of the program to measure in place of this one (for a
// before-and-after comparison on the same machine).
// "floor" times, in our place, a program that does only what no small -hash of this build can
// avoid (start_floor.cpp): the C++ run-time linked as the program links it, the crypto library
// started as the program starts it, the digest and its file. Its ratio is the least ours can be.

constexpr int kStartRuns = 31;

struct StartComparison {
  std::vector<double> ours, peer;
  std::vector<double> pairRatios;  // ours over the peer's run of the same round
  std::string error;
};

// A folder in memory for the start-up runs, removed at the end of the run.
const fs::path& StartDir() {
  static struct Dir {
    fs::path path;
    Dir() {
      std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : Space().dir.string()) + "/sigmora-start-XXXXXX";
      if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

const StartComparison& CompareStart(const std::string& command) {
  static std::map<std::string, StartComparison> done;
  if (auto it = done.find(command); it != done.end()) return it->second;
  StartComparison& c = done[command];
  const fs::path disk = Space().dir / "start";
  if (command == "sign-disk") fs::create_directories(disk);
  const fs::path& dir = command == "sign-disk" ? disk : StartDir();
  if (dir.empty()) {
    c.error = "no folder for the files";
    return c;
  }
  const std::string file = (dir / "small.bin").string();
  std::vector<char> data(4096);
  Fill(data, 4096);
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::vector<std::string> ours, peer;
  if (command == "hash" || command == "floor") {
    if (command == "hash")
      ours = {StartExe(), "-hash", file, "-provtype", "24", "-dir", (dir / "hashed").string()};
    else
      ours = {SIGMORA_START_FLOOR_EXE, file, (dir / "floor-digest").string()};
    peer = {"openssl", "dgst", "-sha256", "-out", (dir / "peer-digest.txt").string(), file};
  } else if (command == "verify") {
    // The messages the signing comparison left.
    const StartComparison& made = CompareStart("sign");
    if (!made.error.empty()) {
      c.error = made.error;
      return c;
    }
    ours = {StartExe(), "-verify", "-dn", "CN=" + SignerFor("sha256").name, "-nochain", (dir / "ours.sig").string()};
    peer = {"openssl",    "cms",        "-verify",     "-binary",  "-noverify",
            "-no-CAfile", "-no-CApath", "-no-CAstore", "-in",      (dir / "theirs.p7").string(),
            "-inform",    "DER",        "-out",        "/dev/null", "-content", file};
  } else {
    const Signer& signer = SignerFor("sha256");
    if (!signer.ready) {
      c.error = "no signing key";
      return c;
    }
    ours = {StartExe(), "-sign", "-dn", "CN=" + signer.name, "-nochain", file, (dir / "ours.sig").string(), "-der"};
    peer = {"openssl", "cms",   "-sign",   "-binary", "-in",        file,     "-out",
            (dir / "theirs.p7").string(), "-outform", "DER", "-signer", signer.cert, "-inkey", signer.key};
  }
  for (int round = 0; round < kStartRuns; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool isOurs = (round + turn) % 2 == 0;
      // Each of our signing runs writes its output anew; the last one's stays for -verify.
      std::error_code ec;
      if (isOurs && command != "verify") fs::remove(dir / "ours.sig", ec);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = Spawn(isOurs ? ours : peer, nullptr, true);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!ok) {
        c.error = isOurs ? "the command failed" : "openssl failed";
        return c;
      }
      (isOurs ? c.ours : c.peer).push_back(took.count());
    }
    c.pairRatios.push_back(c.ours.back() / c.peer.back());
  }
  return c;
}

void RegisterStart() {
  for (const char* command : {"hash", "sign", "verify", "sign-disk", "floor"})
    for (const bool ours : {true, false}) {
      const std::string name = std::string("BM_StartSmall/") + command + (ours ? "/ours" : "/peer");
      const std::string which = command;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& s) {
                                     const StartComparison& c = CompareStart(which);
                                     if (!c.error.empty()) {
                                       s.SkipWithError(c.error.c_str());
                                       return;
                                     }
                                     const std::vector<double>& side = ours ? c.ours : c.peer;
                                     const double median = Median(side);
                                     for (auto _ : s) s.SetIterationTime(median);
                                     s.counters["runs"] = static_cast<double>(side.size());
                                     s.counters["fastest_ms"] = *std::min_element(side.begin(), side.end()) * 1000.0;
                                     s.counters["slowest_ms"] = *std::max_element(side.begin(), side.end()) * 1000.0;
                                     // Our median time over the peer's, and the median of the
                                     // rounds' own ratios (steadier when the machine's pace
                                     // drifts): at most 1.0 is the aim.
                                     if (ours) {
                                       s.counters["time_ratio"] = median / Median(c.peer);
                                       s.counters["pair_ratio"] = Median(c.pairRatios);
                                     }
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--peak") return RunMeasured(argv[2], argv + 3);
  RegisterLarge();
  RegisterSigned();
  RegisterAddSign();
  RegisterCipher();
  RegisterPipe();
  RegisterStart();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
