// What a command line means never costs a file: a mask the program expands is a list of inputs,
// never an input and its output; an output folder makes every name an input. Secrets are what was
// typed, whole or refused. The names a run works out to read (a hash, a detached signature) are
// read as the writer would write them in a shared folder. A write the file-size limit stops is
// named at every limit. A request that could not be written leaves no key behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/commands/stamp_fixture.h"

namespace {

using namespace e2e;
using testsupport::TsaTestServer;
namespace fs = std::filesystem;

// "alpha" in the user's "My" store, the time-stamp authorities trusted, two small files.
class Shapes : public StampCommands {
 protected:
  void SetUp() override {
    StampCommands::SetUp();
    WriteFile(dir_ / "a.txt", "first\n");
    WriteFile(dir_ / "b.txt", "second\n");
  }
};

// A mask matching two files is two inputs, whatever the command; two names with -dir are two
// inputs whose outputs go into the folder. No input is written over.
TEST_F(Shapes, AMaskOrAnOutputFolderMakesEveryNameAnInput) {
  const std::vector<std::string> sign = {"-sign", "-dn", "CN=Alpha", "-norev"};
  auto with = [](std::vector<std::string> base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
  };
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> made;
  } cases[] = {
      {with(sign, {"*.txt"}), {"a.txt.sig", "b.txt.sig"}},
      {with(sign, {"-detached", "-dir", "dd2", "a.txt", "b.txt"}), {"dd2/a.txt.sgn", "dd2/b.txt.sgn"}},
      {with(sign, {"-dir", "dd3", "a.txt", "b.txt"}), {"dd3/a.txt.sig", "dd3/b.txt.sig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0u) << r.out;
    for (const std::string& m : c.made) EXPECT_TRUE(fs::exists(dir_ / m)) << m;
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "first\n");
    EXPECT_EQ(ReadFile(dir_ / "b.txt"), "second\n");
  }
  // Two signatures a mask matches are two messages verified; neither is written.
  const std::string first = ReadFile(dir_ / "a.txt.sig"), second = ReadFile(dir_ / "b.txt.sig");
  RunResult r = Run({"-verify", "-verall", "-norev", "*.sig"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "a.txt.sig"), first);
  EXPECT_EQ(ReadFile(dir_ / "b.txt.sig"), second);
  // Two typed names are still the message and its content.
  r = Run({"-verify", "-verall", "-norev", "a.txt.sig", "content.txt"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "content.txt"), "first\n");
}

// The commands whose output is a file name refuse one a mask matched, before anything is made.
TEST_F(Shapes, AMaskNeverNamesAnOutput) {
  WriteFile(dir_ / "req1.p10", "older request\n");
  const std::vector<std::string> cases[] = {
      {"-encr", "-dn", "CN=Alpha", "-norev", "*.txt"},
      {"-decr", "-dn", "CN=Alpha", "a.txt", "b.*"},
      {"-creatrqst", "req*.p10", "-rdn", "CN=Masked", "-provtype", "24", "-cont", "masked"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("A name a file mask matched is never an output: '"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "second\n");
  EXPECT_EQ(ReadFile(dir_ / "req1.p10"), "older request\n");
  EXPECT_FALSE(fs::exists(dir_ / "user/keys/masked"));
}

// A PIN is taken whole up to the one longest length, from every source, and refused beyond it or
// with a zero byte in it; a key sealed under a 255-byte PIN opens at -askpin.
TEST_F(Shapes, PinsAreTakenWholeOrRefused) {
  const std::string longest(255, 'p');
  WriteFile(dir_ / "pin255", longest + "\n");
  WriteFile(dir_ / "pin256", std::string(256, 'p') + "\n");
  WriteFile(dir_ / "pinzero", std::string("ab\0cd\n", 6));
  const auto import = [&](const std::string& container, const std::string& from) {
    return Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", container, "--key", P("gamma.key"), "--cert",
                                       P("gamma.pem"), "--store", "My", "--pin-from", from});
  };
  RunResult r = import("zero", "file:pinzero");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("--pin-from: the file 'pinzero' holds a zero byte in its line"), std::string::npos) << r.out;
  r = import("long", "file:pin256");
  EXPECT_EQ(r.status, 2) << r.out;
  r = Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "typed", "--key", P("gamma.key"), "--pin",
                                  std::string(256, 'p')});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("--pin holds a line longer than 255 bytes"), std::string::npos) << r.out;
  for (const char* c : {"zero", "long", "typed"}) EXPECT_FALSE(fs::exists(dir_ / "user/keys" / c)) << c;
  r = import("gamma", "file:pin255");
  ASSERT_EQ(r.status, 0) << r.out;

  if (!HaveTerminal()) GTEST_SKIP() << "no pseudo-terminal";
  const std::vector<std::string> sign = {"-sign", "-dn", "CN=Gamma", "-norev", "-askpin", "a.txt", "a.sig"};
  r = RunOnTerminal(sign, "gamma: ", longest + "\n");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "a.sig"));
  // Ctrl-V quotes the next key: Ctrl-V Ctrl-@ types a zero byte.
  const struct {
    std::string keys, line;
  } refused[] = {
      {std::string(256, 'p') + "\n", "The PIN is longer than 255 bytes and is not taken."},
      {std::string(300, 'p') + "\n", "The PIN is longer than 255 bytes and is not taken."},
      {std::string("ab\x16\0cd\n", 7), "The PIN holds a zero byte and is not taken."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    fs::remove(dir_ / "b.sig");
    r = RunOnTerminal({"-sign", "-dn", "CN=Gamma", "-norev", "-askpin", "b.txt", "b.sig"}, "gamma: ", c.keys);
    EXPECT_NE(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "b.sig"));
    // The container's own question takes the same length and refuses the same way.
    r = RunOnTerminal({"-sign", "-dn", "CN=Gamma", "-norev", "b.txt", "b.sig"}, "PIN for key container gamma: ",
                      c.keys);
    EXPECT_EQ(r.code, 0x8010006Bu) << r.out;
    EXPECT_NE(r.out.find("The PIN " + std::string(c.line.find("zero") != std::string::npos ? "holds a zero byte"
                                                                                          : "is longer than 255 bytes") +
                         ": it is not taken."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "b.sig"));
  }
}

// A key sealed under a PIN longer than 255 bytes, as earlier versions' "sigmora-platform import
// --pin" sealed it, still opens with -pin: only the sealing of new keys is held to that length.
TEST_F(Shapes, AKeySealedUnderALongerPinStillOpens) {
  const std::string pin(300, 'q');
  WriteFile(dir_ / "pin300", pin);
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "gamma", "--key", P("gamma.key"), "--cert",
                                        P("gamma.pem"), "--store", "My", "--pin", "short"})
                .status,
            0);
  // The key resealed under the long PIN, in the container's own form (PBES2, AES-256, HMAC-SHA-256).
  Shell("openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -passout file:pin300 -in " + Quote(P("gamma.key")) +
        " -out long.pem");
  const fs::path pair = dir_ / "user/keys/gamma/exchange.pem";
  const std::string kept = ReadFile(pair), sealed = ReadFile(dir_ / "long.pem");
  const std::string begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----", end = "-----END ENCRYPTED PRIVATE KEY-----\n";
  const size_t from = kept.find(begin), to = kept.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && !sealed.empty());
  WriteFile(pair, kept.substr(0, from) + sealed + kept.substr(to + end.size()));
  const std::vector<std::string> sign = {"-sign", "-dn", "CN=Gamma", "-norev", "a.txt", "a.sig", "-pin"};
  RunResult r = Run([&] { auto a = sign; a.push_back(pin); return a; }());
  EXPECT_EQ(r.code, 0u) << r.out;
  r = Run([&] { auto a = sign; a.push_back("short"); return a; }());
  EXPECT_EQ(r.code, 0x8010006Bu) << r.out;
}

// In a sticky folder others may write, the hash or the detached signature beside a file is read
// only when it is no link or file of another account: it would be judged as the user's own.
TEST_F(Shapes, WorkedOutNamesInASharedFolderAreReadAsTheWriterWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another account needs root to make";
  fs::create_directories(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(dir_ / "secret");
  WriteFile(dir_ / "shared/e.txt", "shared data\n");
  ASSERT_EQ(Run({"-hash", "-provtype", "24", "shared/e.txt", "-dir", "secret"}).code, 0u);
  ASSERT_EQ(Run({"-signf", "-dn", "CN=Alpha", "-norev", "shared/e.txt", "-dir", "secret"}).code, 0u);
  const struct {
    std::vector<std::string> args;
    std::string name;  // worked out from shared/e.txt, in the output folder shared
    std::string good;  // what the run would find there: the right value
  } cases[] = {
      {{"-vhash", "-provtype", "24", "shared/e.txt", "-dir", "shared"}, "e.txt.hsh", "secret/e.txt.hsh"},
      {{"-vsignf", "-dn", "CN=Alpha", "-norev", "shared/e.txt", "-dir", "shared"}, "e.txt.sgn", "secret/e.txt.sgn"},
      {{"-verify", "-detached", "-dn", "CN=Alpha", "-norev", "shared/e.txt", "-dir", "shared"}, "e.txt.sgn", "secret/e.txt.sgn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const fs::path at = dir_ / "shared" / c.name;
    const std::string shown = "'shared/" + c.name + "'.";
    // Another account's link to the right value, then its copy of it.
    fs::remove(at);
    fs::create_symlink("../" + c.good, at);
    ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("A link another account made in a shared folder is not followed: " + shown), std::string::npos)
        << r.out;
    fs::remove(at);
    fs::copy_file(dir_ / c.good, at);
    ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
    r = Run(c.args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("A file of another account in a shared folder is not read: " + shown), std::string::npos)
        << r.out;
    // The user's own file there is read.
    ASSERT_EQ(chown(at.c_str(), 0, 0), 0);
    r = Run(c.args);
    EXPECT_EQ(r.code, 0u) << r.out;
  }
}

// A write that the file-size limit stops names the limit, a limit of 0 included.
TEST_F(Shapes, TheFileSizeLimitIsNamedAtZero) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", "a.txt", "a.sig"}).code, 0u);
  const std::string exe = std::string(SIGMORA_EXE) + " ";
  const std::string commands[] = {
      exe + "-encr -dn CN=Alpha -norev a.txt a.p7m",
      exe + "-verify -dn CN=Alpha -norev a.sig content.txt",
      exe + "-hash -provtype 24 a.txt",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    RunResult r = Exec("/bin/sh", {"-c", "ulimit -f 0 && exec " + command});
    EXPECT_EQ(r.code, 0xDFu) << r.out;
    EXPECT_NE(r.out.find("A write was stopped by the file-size limit of this process (ulimit -f): 0 bytes."),
              std::string::npos)
        << r.out;
  }
  for (const char* left : {"a.p7m", "content.txt", "a.txt.hsh"}) EXPECT_FALSE(fs::exists(dir_ / left)) << left;
}

// A request that cannot be written (a full device) leaves no key container and no store entry.
TEST_F(Shapes, AFailedRequestLeavesNoKey) {
  RunResult r = Run({"-creatrqst", "/dev/full", "-rdn", "CN=Full", "-provtype", "24", "-cont", "full"});
  EXPECT_NE(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("/dev/full"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "user/keys/full"));
  EXPECT_EQ(StoreCount("Request"), 0u);
}

}  // namespace

namespace {

// A stamped signing that runs out of descriptors says so: at no limit below the one it needs is the
// server, which is up, said to be out of reach.
TEST_F(Shapes, TooFewDescriptorsAreNoUnreachableServer) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own at so low a limit";
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  bool signedOnce = false;
  for (int n = 6; n <= 24; ++n) {
    SCOPED_TRACE(n);
    fs::remove(dir_ / "doc.sig");
    RunResult r = Exec("/usr/bin/prlimit", {"--nofile=" + std::to_string(n), SIGMORA_EXE, "-sign", "-dn", "CN=Alpha",
                                            "-norev", "-sd" + server.Url("rsa"), "doc.txt", "doc.sig"});
    EXPECT_EQ(r.out.find("could not be reached"), std::string::npos) << r.out;
    if (r.code == 0) {
      signedOnce = true;
      break;  // more descriptors change nothing
    }
    if (r.out.find("error while loading shared libraries") != std::string::npos) continue;  // never ran
    // Said by the system's text or by the line of what could not be opened ("... Too many open files").
    std::string lower = r.out;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("too many open files"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "doc.sig"));
  }
  EXPECT_TRUE(signedOnce);
}

// Below the descriptors a command needs, it fails with a line saying so, never without one; with
// enough, it works.
TEST_F(Shapes, TooFewDescriptorsAreSaid) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own at so low a limit";
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "-norev", "a.txt", "a.p7m"}).code, 0u);
  const std::vector<std::string> commands[] = {
      {"-sign", "-dn", "CN=Alpha", "-norev", "a.txt"},
      {"-sign", "-dn", "CN=Alpha", "-norev", "-dir", "o", "a.txt", "b.txt", "doc.txt"},
      {"-decr", "-dn", "CN=Alpha", "-norev", "a.p7m", "a.out"},
      {"-encr", "-dn", "CN=Alpha", "-norev", "b.txt", "b.p7m"},
      {"-hash", "-provtype", "24", "a.txt", "b.txt"},
  };
  for (const auto& args : commands) {
    int worked = 0;
    for (int n = 4; n <= 24 && worked == 0; ++n) {
      SCOPED_TRACE(testing::PrintToString(args) + " at " + std::to_string(n));
      std::vector<std::string> limited = {"--nofile=" + std::to_string(n), SIGMORA_EXE};
      limited.insert(limited.end(), args.begin(), args.end());
      RunResult r = Exec("/usr/bin/prlimit", limited);
      if (r.code == 0) {
        worked = n;
        break;
      }
      // Too few for the dynamic loader: the program never ran.
      if (r.out.find("error while loading shared libraries") != std::string::npos) continue;
      std::string lower = r.out;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(lower.find("too many open files"), std::string::npos) << r.out;
    }
    EXPECT_NE(worked, 0) << testing::PrintToString(args);
  }
}

}  // namespace
