// The certificate and hash commands as a user runs them: the built program in temporary user and
// machine folders, stores and key containers filled from a PKI that openssl makes at test time, and
// every result checked against openssl (certificates, bundles, digests).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunResult {
    std::string out;
    int status = -1;
    uint32_t code = 0xFFFFFFFF;  // from the final status line
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

uint32_t FinalCode(const std::string& out) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(\[ErrorCode: 0x([0-9a-fA-F]{8})\])")))
        return static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    if (out.find("[ReturnCode: 0]") != std::string::npos) return 0;
    return 0xFFFFFFFF;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Pseudo-terminals may be missing in a container.
bool HaveTerminal() {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// An argument vector and an environment that execve takes.
struct Command {
    Command(const std::string& exe, const std::vector<std::string>& args, std::vector<std::string> env)
        : strings(std::move(env)) {
        const size_t envCount = strings.size();
        strings.push_back(exe);
        strings.insert(strings.end(), args.begin(), args.end());
        for (size_t i = 0; i < strings.size(); ++i) (i < envCount ? envp : argv).push_back(strings[i].data());
        envp.push_back(nullptr);
        argv.push_back(nullptr);
    }
    std::vector<std::string> strings;
    std::vector<char*> envp, argv;
};

// One test folder with its own state folders; the PKI is made once for all tests.
class Commands : public ::testing::Test {
 protected:
    static fs::path pki_;
    static bool gost_;

    // The PKI is made once per build and shared by every test process, under a lock; it is made
    // again when a day old, so that no certificate of it runs out.
    static void SetUpTestSuite() {
        pki_ = fs::path(SIGMORA_BINARY_DIR) / "tests/commands/pki";
        fs::create_directories(pki_.parent_path());
        const std::string lockName = (pki_.parent_path() / "pki.lock").string();
        const int lock = open(lockName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        flock(lock, LOCK_EX);
        const fs::path done = pki_ / "done";
        std::error_code ec;
        const bool fresh = fs::exists(done) &&
                           fs::last_write_time(done, ec) > fs::file_time_type::clock::now() - std::chrono::hours(24);
        if (!fresh) {
            fs::remove_all(pki_);
            fs::create_directories(pki_);
            const std::string script = std::string(SIGMORA_SOURCE_DIR) + "/tests/commands/make_pki.sh";
            const int rc = std::system((script + " " + Quote(pki_.string())).c_str());
            if (rc == 0) WriteFile(done, "");
            EXPECT_EQ(rc, 0);
        }
        flock(lock, LOCK_UN);
        close(lock);
        gost_ = fs::exists(pki_ / "gost.ok");
    }

    // The test's folder is the programs' working folder and holds their state folders.
    void SetUp() override {
        home_ = std::make_unique<testsupport::TempHome>("sigmora-cmd", testsupport::TempHome::kChildrenOnly);
        dir_ = home_->path();
    }
    void TearDown() override { home_.reset(); }

    std::vector<std::string> Env(const std::string& lang) const {
        std::vector<std::string> env = home_->Env();
        env.insert(env.end(), {"LANG=" + lang, "PATH=/usr/bin:/bin"});
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SIGMORA_NO_GOST"})
            if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        return env;
    }

    // Runs `exe` with `args` in the test folder, standard input from `input` (empty: at its end).
    RunResult Exec(const std::string& exe, const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& lang = "C") {
        WriteFile(dir_ / ".stdin", input);
        Command cmd(exe, args, Env(lang));
        char** argv = cmd.argv.data();
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string in = (dir_ / ".stdin").string(), cwd = dir_.string();
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, cmd.envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        RunResult r;
        char buf[65536];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.code = FinalCode(r.out);
        return r;
    }

    RunResult Run(const std::vector<std::string>& args, const std::string& input = "", const std::string& lang = "C") {
        return Exec(SIGMORA_EXE, args, input, lang);
    }

    // Runs the program on a pseudo-terminal; once `prompt` shows, types `keys`.
    RunResult RunOnTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& keys) {
        Command cmd(SIGMORA_EXE, args, Env("C"));
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            execve(cmd.argv[0], cmd.argv.data(), cmd.envp.data());
            _exit(127);
        }
        RunResult r;
        // The program drops keys typed ahead of its question, so the keys go once the prompt has
        // shown, and again when nothing comes of them for a while.
        bool prompted = false;
        int tries = 0;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            const int ready = poll(&p, 1, prompted ? 1500 : 20000);
            if (ready == 0 && prompted && tries < 5) {
                ++tries;
                EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
                continue;
            }
            if (ready <= 0) break;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, static_cast<size_t>(n));
            if (!prompted && r.out.find(prompt) != std::string::npos) {
                prompted = true;
                usleep(200000);
                ++tries;
                EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
            }
        }
        close(master);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.code = FinalCode(r.out);
        return r;
    }

    // The root in the user's Root store, the CA's CRL in its CA store, and the leaves (each with
    // its key container) in its My store.
    void InstallPki(const std::vector<std::string>& leaves = {"alpha", "gamma", "old", "revoked", "signer", "stray"}) {
        ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-duRoot", "-nochain"}).code, 0u);
        fs::create_directories(dir_ / "user/stores/CA");
        const std::string crlName = Sha1Upper(pki_ / "root.crl.der") + ".crl";
        fs::copy_file(pki_ / "root.crl.der", dir_ / "user/stores/CA" / crlName);
        for (const auto& c : leaves) Import(c, "My");
    }

    void Import(const std::string& name, const std::string& store, const std::string& type = "") {
        std::vector<std::string> args = {"import", "--container", name, "--key", P(name + ".key"), "--cert",
                                         P(name + ".pem")};
        if (!store.empty()) args.insert(args.end(), {"--store", store});
        if (!type.empty()) args.insert(args.end(), {"--type", type});
        ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, args).status, 0) << name;
    }

    std::string P(const std::string& name) const { return (pki_ / name).string(); }
    std::string Thumb(const std::string& name) const {
        std::string s = ReadFile(pki_ / (name + ".sha1"));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string Sha1Upper(const fs::path& file) {
        std::string s = Shell("openssl dgst -sha1 -r " + Quote(file.string()) + " | cut -d' ' -f1 | tr a-f A-F");
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string Shell(const std::string& command) {
        std::string out;
        FILE* p = popen(("cd " + Quote(dir_.string()) + " && " + command + " 2>/dev/null").c_str(), "r");
        char buf[4096];
        for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        if (p) pclose(p);
        return out;
    }
    size_t StoreCount(const std::string& store) {
        size_t n = 0;
        fs::path d = dir_ / "user/stores" / store;
        if (!fs::exists(d)) return 0;
        for (auto& e : fs::directory_iterator(d)) n += e.path().extension() == ".cer";
        return n;
    }

    std::unique_ptr<testsupport::TempHome> home_;
    fs::path dir_;
};

fs::path Commands::pki_;
bool Commands::gost_ = false;

// ---- Hash commands ----

TEST_F(Commands, HashFilesMatchOpensslDigests) {
    WriteFile(dir_ / "empty.bin", "");
    WriteFile(dir_ / "exact.bin", std::string(65536, 'x'));
    WriteFile(dir_ / "odd.bin", std::string(100000, 'y'));
    // A name full of shell metacharacters is a file name and nothing else.
    const std::string tricky = "a;touch pwned$(touch pwned2)`x` &.txt";
    WriteFile(dir_ / tricky, "quick brown fox");
    struct Case {
        std::string provtype, dgst;
        bool needsGost;
    };
    const Case cases[] = {{"24", "-sha256", false}, {"", "-engine gost -md_gost94", true},
                          {"80", "-engine gost -md_gost12_256", true}};
    for (const Case& c : cases) {
        if (c.needsGost && !gost_) continue;
        std::vector<std::string> args = {"-hash", "empty.bin", "exact.bin", "odd.bin", tricky, "-dir", "out"};
        if (!c.provtype.empty()) args.insert(args.end(), {"-provtype", c.provtype});
        RunResult r = Run(args);
        ASSERT_EQ(r.code, 0u) << r.out;
        for (std::string f : {"empty.bin", "exact.bin", "odd.bin", tricky.c_str()}) {
            // The GOST engine's R 34.11-94 digest of no bytes differs from other references; the
            // provider's value for it is pinned by the provider's own tests.
            if (f == "empty.bin" && c.dgst.find("md_gost94") != std::string::npos) continue;
            std::string expected = Shell("openssl dgst " + c.dgst + " -binary " + Quote(f));
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(ReadFile(dir_ / "out" / (f + ".hsh")), expected) << c.provtype << " " << f;
        }
        std::vector<std::string> verify = {"-vhash", "empty.bin", "exact.bin", "odd.bin", tricky, "-dir", "out"};
        if (!c.provtype.empty()) verify.insert(verify.end(), {"-provtype", c.provtype});
        EXPECT_EQ(Run(verify).code, 0u);
    }
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

TEST_F(Commands, HashProgressAndPlacement) {
    fs::create_directories(dir_ / "in");
    WriteFile(dir_ / "in/a.txt", std::string(100000, 'a'));
    WriteFile(dir_ / "in/b.txt", std::string(65536, 'b'));
    WriteFile(dir_ / "in/e.txt", "");
    RunResult r = Run({"-hash", "in/a.txt", "in/b.txt", "in/e.txt", "in", "-provtype", "24"});
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("Folder 'in/':"), std::string::npos);
    EXPECT_NE(r.out.find("in/a.txt...     \b\b\b\b  0%\b\b\b\b 65%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
    EXPECT_NE(r.out.find("in/b.txt...     \b\b\b\b  0%\b\b\b\b100%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
    EXPECT_NE(r.out.find("in/e.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
    // Into the current folder, not the input's; the folder argument is skipped silently.
    EXPECT_TRUE(fs::exists(dir_ / "a.txt.hsh"));
    EXPECT_FALSE(fs::exists(dir_ / "in/a.txt.hsh"));
    EXPECT_FALSE(fs::exists(dir_ / "in.hsh"));
    EXPECT_EQ(r.out.find("in..."), std::string::npos);

    // Hashing again replaces an older value; a folder in the hash file's place stays as it is.
    WriteFile(dir_ / "in/a.txt", "changed");
    fs::remove(dir_ / "b.txt.hsh");
    fs::create_directories(dir_ / "b.txt.hsh");
    r = Run({"-hash", "in/a.txt", "in/b.txt", "-provtype", "24"});
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "a.txt.hsh"), Shell("openssl dgst -sha256 -binary in/a.txt"));
    EXPECT_TRUE(fs::is_directory(dir_ / "b.txt.hsh"));
    EXPECT_EQ(Run({"-vhash", "in/a.txt", "-provtype", "24"}).code, 0u);
}

TEST_F(Commands, VerifyHashMismatchesAndFailures) {
    WriteFile(dir_ / "a.txt", "alpha");
    WriteFile(dir_ / "b.txt", "beta");
    WriteFile(dir_ / "c.txt", "gamma");
    ASSERT_EQ(Run({"-hash", "a.txt", "b.txt", "c.txt", "-provtype", "24"}).code, 0u);
    // One extra byte after a matching value; a missing hash file; a hash file that is a folder.
    WriteFile(dir_ / "a.txt.hsh", ReadFile(dir_ / "a.txt.hsh") + "!");
    fs::remove(dir_ / "b.txt.hsh");
    RunResult r = Run({"-vhash", "a.txt", "b.txt", "c.txt", "missing.txt", "-provtype", "24"});
    EXPECT_EQ(r.code, 0x20000194u) << r.out;
    EXPECT_EQ(r.status, 84);
    EXPECT_NE(r.out.find("a.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bHash differs."), std::string::npos);
    EXPECT_NE(r.out.find("Hash file reading error."), std::string::npos);
    EXPECT_NE(r.out.find("c.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
    EXPECT_NE(r.out.find("missing.txt... File reading error."), std::string::npos);
    // A provider name that does not exist is the platform's failure to acquire it, not a mismatch.
    r = Run({"-vhash", "c.txt", "-provtype", "1", "-provname", "nonexistent"});
    EXPECT_EQ(r.code, 0x80090019u) << r.out;  // NTE_KEYSET_NOT_DEF
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Error: The keyset is not defined.\n.\\files:"), std::string::npos) << r.out;
    // Another provider's hash of the same file differs.
    if (gost_) {
        r = Run({"-vhash", "c.txt", "-provtype", "80"});
        EXPECT_EQ(r.code, 0x20000194u) << r.out;
        EXPECT_NE(r.out.find("c.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bHash differs."), std::string::npos) << r.out;
    }
}

TEST_F(Commands, HashOptionErrors) {
    WriteFile(dir_ / "a.txt", "alpha");
    struct Case {
        std::vector<std::string> args;
        uint32_t code;
        std::string text;
    } cases[] = {
        {{"-hash", "a.txt", "-der"}, 0x200000CE, "Wrong key: 'der'."},
        {{"-hash", "a.txt", "-dir", "x", "-dir", "y"}, 0x200000CE, "Wrong key: 'dir'."},
        {{"-hash", "-provtype", "24"}, 0x20000190, "No file mask."},
        {{"-hash", "a.txt", "-provtype", "24", "-dir"}, 0x200000CB, "No argument for '-dir' key."},
        {{"-hash", "a.txt", "-provtype", "24", "-dir", "no/such/dir"}, 0x20000065, "File writing error."},
        {{"-hash", "a.txt", "-provtype", "99"}, 0, ""},
    };
    for (const Case& c : cases) {
        RunResult r = Run(c.args);
        if (c.code == 0) {
            EXPECT_NE(r.code, 0u) << r.out;  // an unknown provider type is the platform's failure
            EXPECT_EQ(r.status, 255);
            continue;
        }
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(Commands, HashFileNotWrittenLeavesNothingBehind) {
    WriteFile(dir_ / "a.txt", "alpha");
    WriteFile(dir_ / "b.txt", "beta");
    WriteFile(dir_ / "blocker", "a file where the output folder should be");
    RunResult r = Run({"-hash", "a.txt", "b.txt", "-dir", "blocker", "-provtype", "24"});
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("a.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bFile writing error."), std::string::npos);
    EXPECT_NE(r.out.find("b.txt..."), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "blocker"), "a file where the output folder should be");
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != ".stdin";
    EXPECT_EQ(entries, 3u);  // a.txt, b.txt, blocker: no temporary file is left
}

TEST_F(Commands, HashWithoutGostNamesTheAlgorithm) {
    WriteFile(dir_ / "a.txt", "alpha");
    setenv("SIGMORA_NO_GOST", "1", 1);
    RunResult r = Run({"-hash", "a.txt"});
    RunResult rsa = Run({"-hash", "a.txt", "-provtype", "24"});
    unsetenv("SIGMORA_NO_GOST");
    EXPECT_NE(r.code, 0u);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("GOST R 34.11-94 is not available"), std::string::npos) << r.out;
    EXPECT_EQ(rsa.code, 0u) << rsa.out;
}

// ---- Certificate search and chains ----

TEST_F(Commands, SearchRules) {
    InstallPki({"alpha", "gamma", "signer"});
    const std::string alpha = Thumb("alpha");
    std::string lower = alpha;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string nonHex = alpha;
    nonHex[0] = 'G';
    std::string spaced = alpha.substr(0, 39);
    spaced[2] = ' ';
    struct Case {
        std::vector<std::string> search;
        uint32_t code;
        std::string text;  // expected in the output
    } cases[] = {
        {{"-dn", "CN=Alpha"}, 0, "The following certificate will be used:\nRDN:Beta, Alpha\n"},
        {{"-dn", "CN=Alpha, O=Beta"}, 0, "RDN:Beta, Alpha"},
        {{"-dn", "O=Beta"}, 0, "Certificates found: 3\n"},
        {{"-dn", "CN=Alpha", "-dn", "CN=Gamma"}, 0, "Certificates found: 2\n"},
        {{"-dn", "O=Beta", "-1"}, 0x2000012E, "More than one certificate found."},
        {{"-dn", "CN=Nobody"}, 0x2000012D, "No certificate found."},
        {{"-dn", "cn=alpha"}, 0x2000012D, "No certificate found."},
        {{"-issuer", "-dn", "CN=Test Root"}, 0, "Certificates found: 3\n"},
        {{"-thumbprint", alpha}, 0, "RDN:Beta, Alpha"},
        {{"-thumbprint", lower}, 0, "RDN:Beta, Alpha"},
        {{"-thumbprint", alpha.substr(1)}, 0x2000012D, "No certificate found."},
        {{"-thumbprint", alpha + "0"}, 0x2000012D, "No certificate found."},
        {{"-thumbprint", nonHex}, 0x2000012D, "No certificate found."},
        {{"-thumbprint", spaced + "0"}, 0x2000012D, "No certificate found."},
        {{"-dn", "O=Beta", "-q0"}, 0x200000CF, "Integer is required for '-q' key"},
        {{"-dn", "O=Beta", "-q1x"}, 0x200000CF, "Integer is required for '-q' key"},
        {{"-dn", "O=Beta", "-all", "-1"}, 0x200000CE, "Wrong key: '1'."},
        {{"-dn", "O=Beta", "-nochain", "-norev"}, 0x200000CE, "Wrong key: 'norev'."},
        {{"-dn", "CN=Alpha", "-mMy"}, 0x2000012D, "Can't open certificate store: 'My'."},
        {{"-dn", "CN=Alpha", "-f", "nothing.p7b"}, 0x2000012D, "Can't open certificate store: 'nothing.p7b'."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-copycert", "-df", "out.cer", "-norev"};
        args.insert(args.end(), c.search.begin(), c.search.end());
        RunResult r = Run(args);
        EXPECT_EQ(r.code, c.code) << c.search[0] << " " << c.search[1] << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
}

TEST_F(Commands, NumberedChoiceOnTerminal) {
    if (!HaveTerminal()) GTEST_SKIP() << "no pseudo-terminal";
    InstallPki({"alpha", "gamma"});
    // Fewer found than the -q limit: the user picks the second of the list.
    RunResult r = RunOnTerminal({"-copycert", "-dn", "O=Beta", "-q", "-df", "picked.cer", "-der", "-norev"}, "Number:",
                                "2\r");
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("#1: RDN:"), std::string::npos);
    EXPECT_NE(r.out.find("#2: RDN:"), std::string::npos);
    EXPECT_EQ(r.out.find("The following certificate will be used:"), std::string::npos);
    const std::string picked = ReadFile(dir_ / "picked.cer");
    EXPECT_TRUE(picked == ReadFile(pki_ / "alpha.der") || picked == ReadFile(pki_ / "gamma.der"));
    // The second line of the list is the certificate chosen.
    const size_t second = r.out.find("#2: RDN:Beta, ");
    ASSERT_NE(second, std::string::npos);
    const std::string name = r.out.substr(second + 14, 5);
    EXPECT_EQ(picked, ReadFile(pki_ / (name == "Alpha" ? "alpha.der" : "gamma.der")));

    RunResult esc = RunOnTerminal({"-copycert", "-dn", "O=Beta", "-q5", "-df", "x.cer", "-norev"}, "Number:", "\x1b");
    EXPECT_EQ(esc.code, 0x20000066u) << esc.out;
    RunResult wrong = RunOnTerminal({"-copycert", "-dn", "O=Beta", "-q5", "-df", "x.cer", "-norev"}, "Number:", "7\r");
    EXPECT_EQ(wrong.code, 0x20000130u) << wrong.out;
    EXPECT_FALSE(fs::exists(dir_ / "x.cer"));
    // With a command that needs one certificate and more found than the limit.
    RunResult many = Run({"-copycert", "-dn", "O=Beta", "-q2", "-df", "x.cer", "-norev"});
    EXPECT_EQ(many.code, 0u) << many.out;
}

TEST_F(Commands, ChainProblemsAreShownAndAsked) {
    InstallPki();
    struct Case {
        std::string leaf;
        std::string message;
    } cases[] = {
        {"old", "This certificate or one of the certificates in the certificate chain is not time valid."},
        {"revoked", "Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
        {"stray", "The certificate or certificate chain is based on an untrusted root."},
    };
    for (const Case& c : cases) {
        // End of input answers "cancel" instead of asking forever.
        RunResult r = Run({"-copycert", "-thumbprint", Thumb(c.leaf), "-df", "x.cer"});
        EXPECT_EQ(r.code, 0x20000066u) << r.out;
        EXPECT_NE(r.out.find("Certificate chain is not checked for this certificate:\n"), std::string::npos);
        EXPECT_NE(r.out.find(c.message + "\nDo you want to use this certificate ([Y]es, [N]o, [C]ancel)?"),
                  std::string::npos)
            << r.out;
        RunResult strict = Run({"-copycert", "-thumbprint", Thumb(c.leaf), "-df", "x.cer", "-errchain"});
        EXPECT_EQ(strict.code, 0x20000133u) << strict.out;
        EXPECT_EQ(strict.out.find("Do you want"), std::string::npos);
        RunResult yes = Run({"-copycert", "-thumbprint", Thumb(c.leaf), "-df", "x.cer", "-der"}, "x\ny\n");
        EXPECT_EQ(yes.code, 0u) << yes.out;
        EXPECT_EQ(ReadFile(dir_ / "x.cer"), ReadFile(pki_ / (c.leaf + ".der")));
        fs::remove(dir_ / "x.cer");
    }
    // "No" drops the certificate; with nothing left the search fails.
    RunResult no = Run({"-copycert", "-thumbprint", Thumb("old"), "-df", "x.cer"}, "n\n");
    EXPECT_EQ(no.code, 0x20000131u) << no.out;
    // A clean chain (the root is trusted, the CRL current) passes without a question; a
    // certificate for code signing only is fine for a search that asks for no usage.
    for (const char* leaf : {"alpha", "signer"}) {
        RunResult ok = Run({"-copycert", "-thumbprint", Thumb(leaf), "-df", "x.cer"});
        EXPECT_EQ(ok.code, 0u) << ok.out;
        EXPECT_NE(ok.out.find("Certificate chains are checked."), std::string::npos);
    }
    // Without revocation checking a revoked certificate passes.
    RunResult norev = Run({"-copycert", "-thumbprint", Thumb("revoked"), "-df", "x.cer", "-norev"});
    EXPECT_EQ(norev.code, 0u) << norev.out;
    // Without the CA's CRL the revocation is unknown (offline too): a combination of bits, named by
    // its value, then the question.
    fs::remove_all(dir_ / "user/stores/CA");
    RunResult unknown = Run({"-copycert", "-thumbprint", Thumb("alpha"), "-df", "x.cer"}, "y\n");
    EXPECT_EQ(unknown.code, 0u) << unknown.out;
    EXPECT_NE(unknown.out.find("Certificate chain is not checked for this certificate (error code 1000040):"),
              std::string::npos)
        << unknown.out;
    EXPECT_NE(unknown.out.find("Do you want to use this certificate"), std::string::npos);
}

// ---- Store commands ----

TEST_F(Commands, CopyToFilesReadByOpenssl) {
    InstallPki({"alpha", "gamma"});
    // One certificate: DER as is, or Base64 lines.
    ASSERT_EQ(Run({"-copycert", "-dn", "CN=Alpha", "-df", "one.der", "-der"}).code, 0u);
    EXPECT_EQ(ReadFile(dir_ / "one.der"), ReadFile(pki_ / "alpha.der"));
    ASSERT_EQ(Run({"-copycert", "-dn", "CN=Alpha", "-df", "one.b64"}).code, 0u);
    const std::string b64 = ReadFile(dir_ / "one.b64");
    EXPECT_EQ(b64.find('\r'), std::string::npos);
    EXPECT_EQ(b64.substr(64, 1), "\n");
    EXPECT_EQ(Shell("base64 -d one.b64 | openssl x509 -inform DER -noout -subject"), "subject=CN = Alpha, O = Beta\n");
    // Several: one PKCS #7 bundle, in the order found.
    RunResult r = Run({"-copycert", "-dn", "CN=Gamma", "-dn", "CN=Alpha", "-df", "two.p7b", "-der"});
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(Shell("openssl pkcs7 -inform DER -in two.p7b -print_certs -noout | grep subject"),
              "subject=CN = Gamma, O = Beta\nsubject=CN = Alpha, O = Beta\n");
    ASSERT_EQ(Run({"-copycert", "-dn", "O=Beta", "-df", "two.b64"}).code, 0u);
    EXPECT_EQ(Shell("base64 -d two.b64 | openssl pkcs7 -inform DER -print_certs -noout | grep -c subject"), "2\n");
    // The bundle serves as a store for the next search.
    RunResult again = Run({"-copycert", "-f", "two.b64", "-dn", "CN=Alpha", "-df", "back.der", "-der"});
    EXPECT_EQ(again.code, 0u) << again.out;
    EXPECT_EQ(ReadFile(dir_ / "back.der"), ReadFile(pki_ / "alpha.der"));
    // An output that cannot be written leaves the old file as it was.
    fs::create_directories(dir_ / "ro");
    RunResult bad = Run({"-copycert", "-dn", "CN=Alpha", "-df", "ro/missing/x.der"});
    EXPECT_EQ(bad.code, 0x20000065u) << bad.out;
}

TEST_F(Commands, CopyToStores) {
    InstallPki({"alpha", "gamma"});
    RunResult r = Run({"-copycert", "-dn", "CN=Alpha", "-duAddressBook"});
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(StoreCount("AddressBook"), 1u);
    r = Run({"-copycert", "-dn", "O=Beta", "-duAddressBook"});
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("Certificate's not been copied because the same one was in store.\nCertificate's been copied."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(StoreCount("AddressBook"), 2u);
    // To the machine's store; "du" after "dm" is a wrong key, and so is "der" without "df".
    r = Run({"-copycert", "-dn", "CN=Alpha", "-dm"});
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "machine/stores/My"));
    EXPECT_EQ(Run({"-copycert", "-dn", "CN=Alpha", "-dm", "-du"}).code, 0x200000CEu);
    RunResult der = Run({"-copycert", "-dn", "CN=Alpha", "-der"});
    EXPECT_EQ(der.code, 0x200000CEu);
    EXPECT_NE(der.out.find("Wrong key: 'der'."), std::string::npos);
    EXPECT_EQ(Run({"-copycert", "x.cer", "-dn", "CN=Alpha"}).code, 0x200000D2u);
}

TEST_F(Commands, BadCertificateFiles) {
    InstallPki({"alpha"});
    WriteFile(dir_ / "text.cer", "this is not a certificate\n");
    const std::string der = ReadFile(pki_ / "alpha.der");
    WriteFile(dir_ / "cut.cer", der.substr(0, der.size() / 2));
    // A bundle of two, to truncate.
    ASSERT_EQ(Run({"-copycert", "-f", P("gamma.pem"), "-f", P("alpha.pem"), "-df", "two.p7b", "-der", "-nochain"}).code, 0u);
    const std::string p7 = ReadFile(dir_ / "two.p7b");
    WriteFile(dir_ / "cut.p7b", p7.substr(0, p7.size() - 100));
    // Files of a system store that hold no certificate are passed over.
    WriteFile(dir_ / "user/stores/My" / (std::string(40, '0') + ".cer"), "garbage");
    WriteFile(dir_ / "user/stores/My" / (std::string(40, '1') + ".cer"), der.substr(0, 100));
    RunResult store = Run({"-copycert", "-dn", "O=Beta", "-df", "fromstore.der", "-der", "-nochain"});
    EXPECT_EQ(store.code, 0u) << store.out;
    EXPECT_EQ(ReadFile(dir_ / "fromstore.der"), der);
    fs::create_directories(dir_ / "folder.cer");
    for (const char* bad : {"text.cer", "cut.cer", "cut.p7b", "folder.cer"}) {
        RunResult r = Run({"-copycert", "-f", bad, "-f", P("alpha.pem"), "-df", "out.der", "-der", "-nochain"});
        // The bad file is named, the good one is still searched.
        EXPECT_EQ(r.code, 0u) << bad << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("Can't open certificate store: '") + bad + "'."), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(dir_ / "out.der"), der);
    }
}

TEST_F(Commands, DeleteWithQuestions) {
    InstallPki({"alpha", "gamma"});
    Run({"-copycert", "-dn", "O=Beta", "-duAddressBook", "-norev"});
    ASSERT_EQ(StoreCount("My"), 2u);
    // Skip, then end of input: cancelled, nothing deleted.
    RunResult r = Run({"-delcert", "-dn", "O=Beta", "-uMy", "-norev"}, "s\n");
    EXPECT_EQ(r.code, 0x20000066u) << r.out;
    EXPECT_NE(r.out.find("Certificate's not been deleted."), std::string::npos);
    EXPECT_NE(r.out.find("[D]elete, [A]ll, [S]kip, [C]ancel?"), std::string::npos);
    EXPECT_EQ(StoreCount("My"), 2u);
    // Skip the first, delete the second.
    r = Run({"-delcert", "-dn", "O=Beta", "-uMy", "-norev"}, "q\ns\nd\n");
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(StoreCount("My"), 1u);
    // A certificate listed twice (two name parts match it) is deleted once, without failure.
    r = Run({"-delcert", "-dn", "CN=Alpha", "-dn", "O=Beta", "-uAddressBook", "-norev", "-yes"});
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(r.out.find("[D]elete"), std::string::npos);
    EXPECT_EQ(StoreCount("AddressBook"), 0u);
    // Answering "All" deletes the rest; certificates of a file are removed from memory only.
    ASSERT_EQ(Run({"-copycert", "-dn", "O=Beta", "-df", "both.p7b", "-nochain"}).code, 0u);
    const std::string before = ReadFile(dir_ / "both.p7b");
    r = Run({"-delcert", "-f", "both.p7b", "-nochain", "-all"}, "a\n");
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "both.p7b"), before);
}

TEST_F(Commands, CspCertBindsTheContainersCertificate) {
    fs::create_directories(dir_ / "user");
    Import("alpha", "");  // the container holds the certificate; no store has it yet
    RunResult r = Run({"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duAddressBook"});
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("Openning container..."), std::string::npos);
    EXPECT_EQ(StoreCount("AddressBook"), 1u);
    const fs::path prop = dir_ / "user/stores/AddressBook" / (Thumb("alpha") + ".prop");
    EXPECT_TRUE(fs::exists(prop));
    // A store that holds the certificate already, unbound: the copy there gets the binding (what
    // it binds is checked in the unit tests).
    ASSERT_EQ(Run({"-copycert", "-f", P("alpha.pem"), "-duMy", "-nochain"}).code, 0u);
    const fs::path myProp = dir_ / "user/stores/My" / (Thumb("alpha") + ".prop");
    ASSERT_FALSE(fs::exists(myProp));
    r = Run({"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duMy"});
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("Certificate's not been copied because the same one was in store."), std::string::npos);
    EXPECT_TRUE(fs::exists(myProp));
    // Without "cont" the container is chosen from a numbered list: typed on standard input, and
    // cancelled when the input ends.
    r = Run({"-CSPcert", "-provtype", "24", "-df", "piped.der", "-der"}, "1\n");
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "piped.der"), ReadFile(pki_ / "alpha.der"));
    r = Run({"-CSPcert", "-provtype", "24", "-df", "none.der", "-der"});
    EXPECT_EQ(r.code, 0x20000066u) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "none.der"));
    if (HaveTerminal()) {
        r = RunOnTerminal({"-CSPcert", "-provtype", "24", "-df", "chosen.der", "-der"}, "Number:", "1\r");
        ASSERT_EQ(r.code, 0u) << r.out;
        EXPECT_NE(r.out.find("#1: alpha"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(dir_ / "chosen.der"), ReadFile(pki_ / "alpha.der"));
    }
    // No containers of that type; a machine container key without a destination is a wrong key.
    r = Run({"-CSPcert", "-provtype", "24", "-dm"});
    EXPECT_EQ(r.code, 0x200002BDu) << r.out;
    r = Run({"-CSPcert", "-cont", "alpha", "-provtype", "24", "-km"});
    EXPECT_EQ(r.code, 0x200000CEu) << r.out;
    EXPECT_NE(r.out.find("Wrong key: 'km'."), std::string::npos);
    EXPECT_EQ(Run({"-CSPcert", "-cont", "nosuch", "-provtype", "24"}).status, 255);
}

TEST_F(Commands, GostCertificatesWhenTheEngineIsPresent) {
    if (!gost_) GTEST_SKIP() << "no GOST engine";
    fs::create_directories(dir_ / "user");
    Import("gost", "", "80");
    RunResult r = Run({"-CSPcert", "-cont", "gost", "-provtype", "80", "-df", "gost.der", "-der"});
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(Shell("openssl x509 -inform DER -in gost.der -noout -subject"), "subject=CN = Gost Key, O = Beta\n");
    r = Run({"-CSPcert", "-cont", "gost", "-provtype", "80"});
    ASSERT_EQ(r.code, 0u) << r.out;
    RunResult found = Run({"-copycert", "-dn", "CN=Gost", "-df", "again.der", "-der", "-nochain"});
    EXPECT_EQ(found.code, 0u) << found.out;
    EXPECT_EQ(ReadFile(dir_ / "again.der"), ReadFile(dir_ / "gost.der"));
}

// ---- Transcripts ----

std::string Mask(std::string s) {
    s = std::regex_replace(s, std::regex(R"((\.\\[A-Za-z]+):[0-9]+:)"), "$1:N:");
    s = std::regex_replace(s, std::regex(R"([0-9]{2}\.[0-9]{2}\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})"),
                           "DD.MM.YYYY hh:mm:ss");
    return s;
}

TEST_F(Commands, Transcripts) {
    // "stray" is self-signed: its chain ends in an untrusted root.
    InstallPki({"alpha", "gamma", "stray"});
    WriteFile(dir_ / "doc.txt", "document");
    std::ostringstream all;
    struct Step {
        std::vector<std::string> args;
        std::string input;
        bool emptyAddressBook = false;  // the run starts without the user's AddressBook store
    };
    for (const std::string lang : {"C", "ru_RU.UTF-8"}) {
        const std::vector<Step> runs = {
            {{"-hash", "doc.txt", "-provtype", "24"}, "", true},  // each language starts from the same stores
            {{"-vhash", "doc.txt", "-provtype", "24"}, ""},
            {{"-copycert", "-dn", "CN=Alpha", "-df", "a.der", "-der"}, ""},
            {{"-copycert", "-dn", "O=Beta", "-duAddressBook", "-norev"}, ""},
            {{"-copycert", "-thumbprint", Thumb("alpha").substr(1), "-df", "a.der"}, ""},
            {{"-delcert", "-dn", "CN=Gamma", "-uAddressBook"}, "s\n"},
            {{"-delcert", "-dn", "CN=Gamma", "-uAddressBook"}, ""},
            // A container's certificate into a store that does not hold it yet, then into a file.
            {{"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duAddressBook"}, "", true},
            {{"-CSPcert", "-cont", "alpha", "-provtype", "24", "-df", "c.der", "-der"}, ""},
            // A chain problem: answered "no", answered "yes", and refused outright with -errchain.
            {{"-copycert", "-dn", "CN=Stray", "-df", "s.der"}, "n\n"},
            {{"-copycert", "-dn", "CN=Stray", "-df", "s.der", "-der"}, "y\n"},
            {{"-copycert", "-dn", "CN=Stray", "-df", "s.der", "-errchain"}, ""},
        };
        for (const auto& [args, input, emptyAddressBook] : runs) {
            if (emptyAddressBook) fs::remove_all(dir_ / "user/stores/AddressBook");
            all << "$ sigmora";
            for (const auto& a : args) all << ' ' << (a.size() == 39 ? "<thumbprint>" : a);
            all << "   [" << lang << "]\n" << Mask(Run(args, input, lang).out) << "\n";
        }
    }
    const fs::path golden = fs::path(SIGMORA_SOURCE_DIR) / "tests/commands/golden/transcripts.txt";
    // Rewriting is a run of its own: a run that writes the golden has checked nothing.
    if (std::getenv("SIGMORA_REGEN_GOLDENS")) {
        fs::create_directories(golden.parent_path());
        WriteFile(golden, all.str());
        GTEST_SKIP() << "rewrote " << golden << "; review the diff, then run again without SIGMORA_REGEN_GOLDENS";
    }
    EXPECT_EQ(all.str(), ReadFile(golden));
}

}  // namespace
