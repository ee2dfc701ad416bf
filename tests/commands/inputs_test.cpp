// What a command signs, hashes or encrypts is what its input held: a pipe or a FIFO read twice (a
// content stamp, then the signature) is read once; a file changed while it is read fails the run
// and leaves no output; two inputs whose outputs would have one name are refused before anything is
// written. A file is changed mid-read by stopping the program (the preloaded library, after its
// N-th read of the file) and going on once the test has changed it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "tests/commands/stamp_fixture.h"

namespace {

using namespace e2e;
using testsupport::TsaTestServer;
namespace fs = std::filesystem;

constexpr size_t kData = 1 << 20;  // sixteen chunks of the commands' reads
constexpr size_t kChunkReads = kData / 65536 + 1;  // the freads of one pass, the empty last one included

class Inputs : public StampCommands {
 protected:
  void SetUp() override {
    StampCommands::SetUp();
    content_.resize(kData);
    for (size_t i = 0; i < kData; ++i) content_[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  }

  // data.bin anew, its times an hour back, so that any write is seen in them whatever the clock's
  // grain.
  void FreshData() {
    WriteFile(dir_ / "data.bin", content_);
    Backdate("data.bin");
  }
  void Backdate(const std::string& name) {
    fs::last_write_time(dir_ / name, fs::last_write_time(dir_ / name) - std::chrono::hours(1));
  }

  // Runs the program stopped after its `read`-th read of the file `name`, changes the file there,
  // and lets it go on.
  RunResult RunChangedAt(const std::vector<std::string>& args, size_t read, const std::function<void()>& change,
                         const std::string& name = "data.bin") {
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY,
                 "SIGMORA_STOP_AFTER_READ=" + std::to_string(read) + ":" + name};
    Started run = Start(SIGMORA_EXE, args);
    extraEnv_.clear();
    int status = 0;
    EXPECT_EQ(waitpid(run.pid, &status, WUNTRACED), run.pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the program ended before that read";
    change();
    kill(run.pid, SIGCONT);
    return Finish(run);
  }

  std::string content_;
};

// A content read twice (the stamp's hash, then the signature) from a pipe or a FIFO is read once:
// the message holds all of it and its stamp verifies. Where the content cannot be held, the run
// says that the folder is TMPDIR's and writes nothing.
TEST_F(Inputs, PipeAndFifoContentIsSignedWhole) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string url = server.Url("rsa");
  FreshData();
  const std::string sign = std::string(SIGMORA_EXE) + " -sign -dn CN=Alpha -norev -sd" + url;

  RunResult r = Exec("/bin/sh", {"-c", "cat data.bin | " + sign + " /dev/stdin p.sig"});
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Run({"-verify", "-dn", "CN=Alpha", "-norev", "p.sig", "p.out", "-sd24"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_TRUE(ReadFile(dir_ / "p.out") == content_);

  ASSERT_EQ(mkfifo((dir_ / "in.fifo").c_str(), 0600), 0);
  r = Exec("/bin/sh", {"-c", "cat data.bin > in.fifo & " + sign + " in.fifo f.sig; wait"});
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Run({"-verify", "-dn", "CN=Alpha", "-norev", "f.sig", "f.out", "-sd24"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_TRUE(ReadFile(dir_ / "f.out") == content_);

  r = Exec("/bin/sh", {"-c", "cat data.bin | TMPDIR=" + (dir_ / "gone").string() + " " + sign + " /dev/stdin t.sig"});
  EXPECT_EQ(r.code, 2u) << r.out;  // no such file or folder
  EXPECT_NE(r.out.find("'TMPDIR (" + (dir_ / "gone").string() + ")': "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "t.sig"));
}

// A file rewritten in place (same size) or cut while a pass reads it: the run fails with a line
// naming it and a sharing violation, and writes nothing.
TEST_F(Inputs, AFileChangedWhileReadFailsAndWritesNothing) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string stamp = "-sd" + server.Url("rsa");
  std::string changed;  // the file the case changes
  const std::function<void()> rewrite = [&] {
    std::fstream f(dir_ / changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kData / 2);
    f.write(std::string(100, '#').data(), 100);
  };
  const std::function<void()> cut = [&] { fs::resize_file(dir_ / changed, kData / 4); };
  // The files in the folder (not its state folders) and what they hold.
  const auto files = [this] {
    std::map<std::string, std::string> held;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.is_regular_file()) held[e.path().filename().string()] = ReadFile(e.path());
    return held;
  };
  // The detached signature of -addsign (data.bin.sgn) is read twice before its content.
  constexpr size_t kSignatureReads = 2;
  struct Case {
    std::vector<std::string> args;
    size_t read;  // the read after which the file changes
    const char* output;
    std::vector<std::string> made = {};  // a run that makes what the command reads
    std::string file = "data.bin";       // the file changed
  } cases[] = {
      {{"-sign", "-dn", "CN=Alpha", "-norev", "data.bin"}, 2, "data.bin.sig"},
      {{"-sign", "-detached", "-dn", "CN=Alpha", "-norev", "data.bin"}, 2, "data.bin.sgn"},
      {{"-signf", "-dn", "CN=Alpha", "-norev", "data.bin"}, 2, "data.bin.sgn"},
      {{"-hash", "-provtype", "24", "data.bin"}, 2, "data.bin.hsh"},
      {{"-encr", "-dn", "CN=Alpha", "-norev", "data.bin", "data.p7m"}, 2, "data.p7m"},
      {{"-sign", "-dn", "CN=Alpha", "-norev", stamp, "data.bin"}, 2, "data.bin.sig"},  // the stamp's pass
      {{"-sign", "-dn", "CN=Alpha", "-norev", stamp, "data.bin"}, kChunkReads + 2, "data.bin.sig"},  // the signature's
      // A detached signature's content: the signature's pass, then the stamp's.
      {{"-addsign", "-detached", "-dn", "CN=Alpha", "-norev", stamp, "data.bin"}, kSignatureReads + 2, nullptr,
       {"-sign", "-detached", "-dn", "CN=Alpha", "-norev", "data.bin"}},
      {{"-addsign", "-detached", "-dn", "CN=Alpha", "-norev", stamp, "data.bin"}, kSignatureReads + kChunkReads + 2,
       nullptr, {"-sign", "-detached", "-dn", "CN=Alpha", "-norev", "data.bin"}},
      {{"-verify", "-detached", "-dn", "CN=Alpha", "-norev", "data.bin", "det.sig", "-sd"}, 2, nullptr,
       {"-sign", "-detached", "-dn", "CN=Alpha", "-norev", stamp, "data.bin", "det.sig"}},
      {{"-verify", "-detached", "-dn", "CN=Alpha", "-norev", "data.bin", "det.sig", "-sd"}, kChunkReads + 2, nullptr,
       {"-sign", "-detached", "-dn", "CN=Alpha", "-norev", stamp, "data.bin", "det.sig"}},
      // The encrypted message read by -decr.
      {{"-decr", "-dn", "CN=Alpha", "data.bin.p7m", "plain.out"}, 2, "plain.out",
       {"-encr", "-dn", "CN=Alpha", "-norev", "data.bin", "data.bin.p7m"}, "data.bin.p7m"},
  };
  const auto initial = files();
  for (const Case& c : cases) {
    for (const auto* change : {&rewrite, &cut}) {
      SCOPED_TRACE(testing::PrintToString(c.args) + " after read " + std::to_string(c.read) +
                   (change == &cut ? ", cut" : ", rewritten"));
      for (const auto& [name, held] : files())
        if (!initial.count(name)) fs::remove(dir_ / name);
      FreshData();
      if (!c.made.empty()) {
        ASSERT_EQ(Run(c.made).code, 0u);
        Backdate(c.file);
      }
      changed = c.file;
      auto before = files();
      RunResult r = RunChangedAt(c.args, c.read, *change, c.file);
      EXPECT_EQ(r.code, 0x20u) << r.out;
      EXPECT_NE(r.out.find("The file changed while it was read: '" + c.file + "'."), std::string::npos) << r.out;
      if (c.output) {
        EXPECT_FALSE(fs::exists(dir_ / c.output));
      }
      // Nothing else was written either: every other file holds what it held.
      auto after = files();
      before.erase(c.file);
      after.erase(c.file);
      EXPECT_TRUE(after == before);
      for (auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u);
    }
  }
  // Unchanged, the same runs write their outputs.
  FreshData();
  EXPECT_EQ(Run({"-hash", "-provtype", "24", "data.bin"}).code, 0u);
  EXPECT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", stamp, "data.bin"}).code, 0u);
}

// Two inputs whose outputs would have one name are refused before anything is written, with both
// names and the output's; the one file named twice is no conflict.
TEST_F(Inputs, TwoInputsOfOneOutputNameAreRefused) {
  fs::create_directories(dir_ / "sub");
  WriteFile(dir_ / "a.txt", "first\n");
  WriteFile(dir_ / "sub/a.txt", "second\n");
  const std::vector<std::string> cases[] = {
      {"-hash", "-provtype", "24", "a.txt", "sub/a.txt"},
      {"-signf", "-dn", "CN=Alpha", "-norev", "a.txt", "sub/a.txt"},
      {"-sign", "-dn", "CN=Alpha", "-norev", "a.txt", "sub/a.txt", "b.txt"},
      {"-hash", "-provtype", "24", "sub/a.txt", "a.txt", "-dir", "out"},
  };
  WriteFile(dir_ / "b.txt", "third\n");
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("Two inputs would have one output: '"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'a.txt'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'sub/a.txt'"), std::string::npos) << r.out;
    for (const char* made : {"a.txt.hsh", "a.txt.sgn", "a.txt.sig", "b.txt.sig", "out"}) EXPECT_FALSE(fs::exists(dir_ / made)) << made;
  }
  RunResult r = Run({"-hash", "-provtype", "24", "a.txt", "./a.txt"});
  EXPECT_EQ(r.code, 0u) << r.out;
}

}  // namespace

// The files of the program's state are never outputs, under their names or through a link, typed
// or derived; a link another account planted in a shared sticky folder is not followed (the
// kernel's rule), while one of our own there is; a FIFO output waits for its reader.
TEST_F(Inputs, StateFilesAndPlantedLinksAreNeverOutputs) {
  WriteFile(dir_ / "x.txt", "x\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "x.sig"}).code, 0u);
  std::string key, root;
  for (auto& e : fs::recursive_directory_iterator(dir_ / "user/keys"))
    if (e.is_regular_file()) key = fs::relative(e.path(), dir_).string();
  for (auto& e : fs::directory_iterator(dir_ / "machine/stores/Root"))
    if (e.path().extension() == ".cer") root = fs::relative(e.path(), dir_).string();
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(root.empty());
  fs::create_symlink("user/registry.reg", dir_ / "hive.sig");
  auto state = [this] {
    std::map<std::string, std::string> files;
    for (const char* home : {"user", "machine"})
      for (auto& e : fs::recursive_directory_iterator(dir_ / home))
        if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path());
    return files;
  };
  const auto before = state();
  const std::vector<std::string> cases[] = {
      {"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", key},
      {"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "hive.sig"},
      {"-hash", "-provtype", "24", "x.txt", "-dir", "user/stores/My"},
      {"-hash", "-provtype", "24", "x.txt", "-dir", "machine/new"},
      {"-copycert", "-dn", "CN=Alpha", "-df", root},
      {"-encr", "-dn", "CN=Alpha", "-norev", "x.txt", "user/registry.reg"},
      {"-verify", "-dn", "CN=Alpha", "-norev", "x.sig", "machine/new.txt"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("The output is in the program's state folders: '"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(state() == before);
  EXPECT_FALSE(fs::exists(dir_ / "machine/new.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "machine/new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "hive.sig"));

  // The writer started first: the content goes to the reader that comes later.
  ASSERT_EQ(mkfifo((dir_ / "ff").c_str(), 0600), 0);
  Started verify = Start(SIGMORA_EXE, {"-verify", "-dn", "CN=Alpha", "-norev", "x.sig", "ff"});
  const int reader = open((dir_ / "ff").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(reader);
  RunResult r = Finish(verify);
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(got, "x\n");

  if (geteuid() != 0) GTEST_SKIP() << "a link of another account needs root to make";
  fs::create_directories(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(dir_ / "secret");
  WriteFile(dir_ / "secret/victim", "private\n");
  fs::permissions(dir_ / "secret/victim", fs::perms::owner_read | fs::perms::owner_write);
  for (const char* link : {"shared/x.txt.sig", "shared/x.txt.hsh"}) {
    fs::create_symlink("../secret/victim", dir_ / link);
    ASSERT_EQ(lchown((dir_ / link).c_str(), 65534, 65534), 0);
  }
  const std::vector<std::string> planted[] = {
      {"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "shared/x.txt.sig"},
      {"-hash", "-provtype", "24", "x.txt", "-dir", "shared"},
  };
  for (const auto& args : planted) {
    SCOPED_TRACE(testing::PrintToString(args));
    r = Run(args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("A link another account made in a shared folder is not followed: 'shared/x.txt."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(dir_ / "secret/victim"), "private\n");
    EXPECT_TRUE(fs::is_symlink(dir_ / "shared/x.txt.sig"));
  }
  // The folder's owner's link is followed, as the kernel follows it.
  ASSERT_EQ(lchown((dir_ / "shared/x.txt.sig").c_str(), 0, 0), 0);
  r = Run(planted[0]);
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(ReadFile(dir_ / "secret/victim"), "private\n");
}

namespace {

// The content stamp of a message is checked against the message verified: the stamp's pass decodes
// again the file the signature's pass read, not what the name holds by then.
TEST_F(Inputs, TheStampPassReadsTheMessageItVerified) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string stamp = "-sd" + server.Url("rsa");
  WriteFile(dir_ / "c1.txt", "first content\n");
  WriteFile(dir_ / "c2.txt", "other content\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", "-der", stamp, "c2.txt", "m2.sig"}).code, 0u);
  // The content stamp of m2 (over c2), as the value of its attribute.
  const std::string m2 = ReadFile(dir_ / "m2.sig");
  const std::string parsed = Shell("openssl asn1parse -inform DER -in m2.sig");
  const size_t oid = parsed.find("1.2.840.113549.1.9.16.2.20");
  const size_t named = parsed.find("id-smime-aa-ets-contentTimestamp");
  const size_t at = std::min(oid, named);
  ASSERT_NE(at, std::string::npos) << parsed;
  // The SET of values follows the identifier, the token is its one element.
  size_t line = parsed.find('\n', at);
  line = parsed.find('\n', line + 1);
  ASSERT_NE(line, std::string::npos);
  unsigned long offset = 0, header = 0, length = 0;
  ASSERT_EQ(std::sscanf(parsed.c_str() + line + 1, " %lu:d=%*d hl=%lu l=%lu", &offset, &header, &length), 3) << parsed;
  WriteFile(dir_ / "token.der", m2.substr(offset, header + length));
  // m1 signs c1 with c2's stamp as its content stamp: the stamp covers other content.
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", "-authattr", "1.2.840.113549.1.9.16.2.20,token.der", "c1.txt",
                 "m1.sig"})
                .code,
            0u);
  RunResult r = Run({"-verify", "-dn", "CN=Alpha", "-norev", "m1.sig", "v.out", "-sd24"});
  EXPECT_EQ(r.code, 0x200001FAu) << r.out;
  // Replaced by m2 (whose stamp holds) once the signature's pass read it: the message read is no
  // longer the name's, and no verdict is given for either.
  fs::copy_file(dir_ / "m2.sig", dir_ / "m2.copy");
  r = RunChangedAt({"-verify", "-dn", "CN=Alpha", "-norev", "m1.sig", "v.out", "-sd24"}, 2,
                   [&] { fs::rename(dir_ / "m2.copy", dir_ / "m1.sig"); }, "m1.sig");
  EXPECT_EQ(r.code, 0x20u) << r.out;
  EXPECT_NE(r.out.find("The file changed while it was read: 'm1.sig'."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "v.out"));
  // m2 verifies, from a pipe too.
  r = Exec("/bin/sh", {"-c", std::string("cat m1.sig | ") + SIGMORA_EXE + " -verify -dn CN=Alpha -norev /dev/stdin v.out -sd24"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "v.out"), "other content\n");
}

// Two names of one output file, and a pipe or FIFO named twice in any roles (the content, an
// option's file), are refused before anything is read or written.
TEST_F(Inputs, OneOutputPerFileAndOnePipeReadOnce) {
  WriteFile(dir_ / "a.txt", "first\n");
  WriteFile(dir_ / "b.txt", "second\n");
  fs::create_symlink("a.txt.hsh", dir_ / "b.txt.hsh");
  fs::create_symlink("a.txt.sgn", dir_ / "b.txt.sgn");
  const std::vector<std::string> linked[] = {
      {"-hash", "-provtype", "24", "a.txt", "b.txt"},
      {"-signf", "-dn", "CN=Alpha", "-norev", "a.txt", "b.txt"},
  };
  for (const auto& args : linked) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("Two inputs would have one output: 'a.txt' and 'b.txt'"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "a.txt.hsh"));
    EXPECT_FALSE(fs::exists(dir_ / "a.txt.sgn"));
  }
  const std::string exe = SIGMORA_EXE;
  const std::string twice[] = {
      "cat a.txt | " + exe + " -hash -provtype 24 /dev/stdin /dev/stdin",
      "cat a.txt | " + exe + " -signf -dn CN=Alpha -norev /dev/stdin /dev/stdin",
      "cat a.txt | " + exe + " -sign -dn CN=Alpha -norev /dev/stdin /dev/stdin b.txt",
      "mkfifo ff; ln -s ff ff2; (cat a.txt > ff &); timeout 30 " + exe + " -hash -provtype 24 ff ff2; : <> ff",
      // One stream as an option's file and as the content, or as two options' files.
      "cat " + Quote(P("alpha.pem")) + " | " + exe + " -encr -f /dev/stdin -norev /dev/stdin b.txt.sig",
      "printf '\\004\\002hi' | " + exe + " -sign -dn CN=Alpha -norev -attr 1.2.3.4,/dev/stdin /dev/stdin b.txt.sig",
      "printf '\\004\\002hi' | " + exe + " -sign -dn CN=Alpha -norev -attr 1.2.3.4,/dev/stdin -authattr " +
          "1.2.3.5,/dev/stdin a.txt b.txt.sig",
      "mkfifo f3; (cat " + Quote(P("alpha.pem")) + " > f3 &); timeout 30 " + exe +
          " -encr -f f3 -norev f3 b.txt.sig; : <> f3",
  };
  for (const auto& line : twice) {
    SCOPED_TRACE(line);
    RunResult r = Exec("/bin/sh", {"-c", line});
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("A pipe or FIFO can be read only once and is named twice: '"), std::string::npos) << r.out;
    for (const char* made : {"stdin.hsh", "stdin.sgn", "stdin.sig", "b.txt.sig", "ff.hsh", "ff2.hsh"})
      EXPECT_FALSE(fs::exists(dir_ / made)) << made;
  }
}

// A name the run works out from a file's (the hash or signature beside it, in the -dir folder) is
// read only as a regular file: a FIFO, a device or a socket there, which another account may have
// put in a shared folder, is refused at once with its name, as an edit refuses it, never waited on.
TEST_F(Inputs, AWorkedOutNameIsReadOnlyAsAFile) {
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) WriteFile(dir_ / name, "x\n");
  fs::create_directories(dir_ / "d");
  for (const char* fifo : {"x.txt.hsh", "d/x.txt.sgn", "y.txt.sgn"}) ASSERT_EQ(mkfifo((dir_ / fifo).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "z.txt.hsh");
  const std::string exe = "timeout 60 " + std::string(SIGMORA_EXE);
  const struct {
    std::string line;
    const char* named;
  } cases[] = {
      {exe + " -vhash -provtype 24 x.txt", "./x.txt.hsh"},
      {exe + " -vhash -provtype 24 z.txt", "./z.txt.hsh"},
      {exe + " -vsignf -dn CN=Alpha -norev -dir d x.txt", "d/x.txt.sgn"},
      {exe + " -verify -detached -dn CN=Alpha -norev y.txt", "./y.txt.sgn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = Exec("/bin/sh", {"-c", c.line});
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find(std::string("Error: Can't open file '") + c.named + "'.\n"), std::string::npos) << r.out;
  }
}

// Closes the descriptors a test runner may leave open (3 to 9), so that a limit counts from the
// standard three alone.
const std::string kOnlyStandard = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ";

// A batch makes every output at a low descriptor limit: the unnamed files it keeps open are those
// the free descriptors allow, and an open that finds none free names the files held and goes on.
TEST_F(Inputs, BatchesMakeEveryOutputAtAnyDescriptorLimit) {
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) WriteFile(dir_ / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  const std::string exe = SIGMORA_EXE;
  const struct {
    std::string line;
    const char* folder;
    const char* extension;
  } cases[] = {
      {"ulimit -n 20 && exec " + exe + " -signf -dn CN=Alpha -norev 'f*.txt'", ".", ".sgn"},
      {"ulimit -n 20 && exec " + exe + " -sign -dn CN=Alpha -norev -dir signed 'f*.txt'", "signed", ".sig"},
      {"ulimit -n 12 && exec " + exe + " -hash -provtype 24 'f*.txt'", ".", ".hsh"},
      // The signing key is opened once, before the first file's input and output: at a limit near
      // what one file's work needs, and with seven descriptors inherited open.
      {kOnlyStandard + "ulimit -n 12 && exec " + exe + " -signf -dn CN=Alpha -norev -dir low 'f*.txt'", "low", ".sgn"},
      {"exec 3<f0.txt 4<f0.txt 5<f0.txt 6<f0.txt 7<f0.txt 8<f0.txt 9<f0.txt;"
       " ulimit -n 19 && exec " + exe + " -sign -dn CN=Alpha -norev -dir inherited 'f*.txt'", "inherited", ".sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = Exec("/bin/sh", {"-c", c.line});
    EXPECT_EQ(r.code, 0u) << r.out;
    int made = 0;
    for (int i = 0; i < kFiles; ++i) made += fs::exists(dir_ / c.folder / ("f" + std::to_string(i) + ".txt" + c.extension));
    EXPECT_EQ(made, kFiles);
    for (const auto& e : fs::directory_iterator(dir_ / c.folder))
      EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
  }
}

// Below what one file's work needs, a batch stops at the first file that finds no descriptor free,
// with one line giving the system's reason and 0x20000065, not a failure for every file.
TEST_F(Inputs, ABatchWithoutDescriptorsSaysSoOnce) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own at so low a limit";
  for (int i = 0; i < 20; ++i) WriteFile(dir_ / ("f" + std::to_string(i) + ".txt"), "x\n");
  RunResult r = Exec("/bin/sh", {"-c", kOnlyStandard + "ulimit -n 4 && exec " + std::string(SIGMORA_EXE) + " -hash -provtype 24 -dir out 'f*.txt'"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  size_t said = 0;
  for (size_t at = r.out.find("too many open files"); at != std::string::npos; at = r.out.find("too many open files", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << r.out;
  EXPECT_EQ(r.out.find("f1.txt..."), std::string::npos) << r.out;

  // Ten descriptors inherited open leave one free: the store cannot be read, and the run says why
  // instead of finding no certificate.
  r = Exec("/bin/bash", {"-c", "exec 3<f0.txt 4<f0.txt 5<f0.txt 6<f0.txt 7<f0.txt 8<f0.txt 9<f0.txt 10<f0.txt 11<f0.txt "
                                "12<f0.txt; ulimit -n 14 && exec " + std::string(SIGMORA_EXE) +
                                    " -signf -dn CN=Alpha -norev -dir out 'f*.txt'"});
  EXPECT_NE(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("too many open files"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("No certificate found"), std::string::npos) << r.out;
}

// An output whose temporary file cannot be made (a read-only file system, a full disk, no
// descriptor free) is reported with its name and the system's reason before 0x20000065, and
// nothing is written.
TEST_F(Inputs, AnOutputThatCannotBeMadeGivesTheSystemsReason) {
  fs::create_directories(dir_ / "ro");
  WriteFile(dir_ / "x.txt", "x\n");
  ASSERT_EQ(Run({"-sign", "-der", "-dn", "CN=Alpha", "-norev", "x.txt", "s.der"}).code, 0u);
  const std::vector<std::string> commands[] = {
      {"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "ro/out"},
      {"-encr", "-dn", "CN=Alpha", "-norev", "x.txt", "ro/out"},
      {"-verify", "-dn", "CN=Alpha", "-norev", "s.der", "ro/out"},
      {"-hash", "-provtype", "24", "-dir", "ro", "x.txt"},
      {"-creatrqst", "ro/out", "-rdn", "CN=Request", "-provtype", "24", "-cont", "rq", "-keysize", "1024"},
      // The -dir folder that cannot be made: mkdir's reason, not the missing folder found after it.
      {"-hash", "-provtype", "24", "-dir", "ro/sub", "x.txt"},
      {"-signf", "-dn", "CN=Alpha", "-norev", "-dir", "ro/sub", "x.txt"},
  };
  const struct {
    int error;
    const char* reason;
  } reasons[] = {
      {EROFS, "The media is write protected."},
      {ENOSPC, "There is not enough space on the disk."},
      {EMFILE, "The system cannot open the file: too many open files."},
  };
  for (const auto& args : commands) {
    for (const auto& why : reasons) {
      SCOPED_TRACE(testing::PrintToString(args) + " " + why.reason);
      // Every file made in the folder fails, the unnamed temporary and the named one.
      extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY,
                   "SIGMORA_FAIL_CREATE=" + std::to_string(why.error) + ":/ro/"};
      RunResult r = Run(args);
      extraEnv_.clear();
      const bool newFolder = args.end()[-2] == "ro/sub";
      // A full disk ends the run at the folder itself, with its name and the disk's code.
      const bool folderFull = newFolder && why.error == ENOSPC;
      EXPECT_EQ(r.code, folderFull ? 0x70u : 0x20000065u) << r.out;
      const std::string folder = newFolder ? "ro/sub/" : "ro/";
      const std::string output = folderFull            ? "ro/sub"
                                 : args[0] == "-hash"  ? folder + "x.txt.hsh"
                                 : args[0] == "-signf" ? folder + "x.txt.sgn"
                                                       : "ro/out";
      EXPECT_NE(r.out.find("'" + output + "': " + why.reason + (folderFull ? "" : "\n")), std::string::npos) << r.out;
      EXPECT_TRUE(fs::is_empty(dir_ / "ro"));
    }
  }
}

// A temporary file the run cannot remove, after the rename that would have named it failed (an
// append-only folder), is named in the run's report; the older output stays as it was.
TEST_F(Inputs, ATemporaryFileLeftIsNamed) {
  fs::create_directories(dir_ / "ao");
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) WriteFile(dir_ / name, "x\n");
  ASSERT_EQ(Run({"-sign", "-der", "-dn", "CN=Alpha", "-norev", "x.txt", "ao/m.der"}).code, 0u);
  const std::vector<std::string> commands[] = {
      {"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "ao/old"},
      {"-sign", "-dn", "CN=Alpha", "-norev", "-dir", "ao", "x.txt", "y.txt", "z.txt"},
      {"-addsign", "-dn", "CN=Alpha", "-norev", "ao/m.der"},
  };
  for (const char* named : {"0", "1"}) {
    for (const auto& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args) + " named temporaries " + named);
      for (const char* name : {"old", "x.txt.sig", "y.txt.sig", "z.txt.sig"}) WriteFile(dir_ / "ao" / name, "old\n");
      const std::string before = ReadFile(dir_ / "ao/m.der");
      extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SIGMORA_APPEND_ONLY=1:/ao/",
                   std::string("SIGMORA_NO_UNNAMED_TEMP=") + named};
      RunResult r = Run(args);
      extraEnv_.clear();
      EXPECT_NE(r.code, 0u) << r.out;
      int left = 0;
      for (const auto& e : fs::directory_iterator(dir_ / "ao")) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".tmp-", 0) != 0) continue;
        ++left;
        EXPECT_NE(r.out.find("A temporary file could not be removed: '" + fs::canonical(e.path()).string() + "'."),
                  std::string::npos)
            << name << "\n" << r.out;
        fs::remove(e.path());
      }
      EXPECT_GT(left, 0) << r.out;
      for (const char* name : {"old", "x.txt.sig", "y.txt.sig", "z.txt.sig"})
        EXPECT_EQ(ReadFile(dir_ / "ao" / name), "old\n") << name;
      EXPECT_EQ(ReadFile(dir_ / "ao/m.der"), before);
    }
  }
}

// DER surgery for the certificate set of a signed message in DER (definite lengths, one-byte tags).
struct Element {
  size_t header = 0, length = 0;
};
Element ElementAt(const std::string& d, size_t at) {
  Element e;
  const auto first = static_cast<unsigned char>(d.at(at + 1));
  if (first < 0x80) {
    e.header = 2;
    e.length = first;
  } else {
    const size_t n = first & 0x7F;
    e.header = 2 + n;
    for (size_t i = 0; i < n; ++i) e.length = (e.length << 8) | static_cast<unsigned char>(d.at(at + 2 + i));
  }
  return e;
}
std::string Wrap(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string bytes;
    for (size_t v = n; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  return out + content;
}
// ContentInfo { oid, [0] { SignedData { version, digests, content, [0] certificates, ... } } }: the
// entry goes first in the certificates.
std::string WithCertificateEntryFirst(const std::string& der, const std::string& entry) {
  const Element info = ElementAt(der, 0);
  size_t at = info.header;
  at += ElementAt(der, at).header + ElementAt(der, at).length;  // the content type
  const Element explicitTag = ElementAt(der, at);
  const size_t signedAt = at + explicitTag.header;
  const Element sd = ElementAt(der, signedAt);
  std::string content;
  for (size_t p = signedAt + sd.header; p < signedAt + sd.header + sd.length;) {
    const Element e = ElementAt(der, p);
    std::string whole = der.substr(p, e.header + e.length);
    if (static_cast<unsigned char>(der[p]) == 0xA0) whole = Wrap(0xA0, entry + der.substr(p + e.header, e.length));
    content += whole;
    p += e.header + e.length;
  }
  return Wrap(0x30, der.substr(info.header, at - info.header) + Wrap(0xA0, Wrap(0x30, content)));
}

// A certificate set whose first entry is no X.509 certificate (an "other" [3] one): the signer's
// certificate after it is still found, and a second signer added by -addsign verifies here and
// with openssl.
TEST_F(Inputs, CertificatesAfterAnOtherEntryAreFound) {
  Import("gamma", "My");
  WriteFile(dir_ / "x.txt", "x\n");
  Shell("openssl cms -sign -nodetach -binary -in x.txt -signer " + Quote(P("alpha.pem")) + " -inkey " +
        Quote(P("alpha.key")) + " -outform DER -out plain.der");
  const std::string plain = ReadFile(dir_ / "plain.der");
  ASSERT_FALSE(plain.empty());
  // other [3] { otherCertFormat 1.2.3.4, otherCert OCTET STRING "x" }
  const std::string other = Wrap(0xA3, std::string("\x06\x03\x2a\x03\x04\x04\x01x", 8));
  WriteFile(dir_ / "m.der", WithCertificateEntryFirst(plain, other));
  RunResult r = Run({"-verify", "-dn", "CN=Alpha", "-norev", "m.der"});
  EXPECT_EQ(r.code, 0u) << r.out;
  r = Run({"-addsign", "-dn", "CN=Gamma", "-norev", "m.der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Run({"-verify", "-verall", "-norev", "m.der"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(Shell("openssl cms -verify -inform DER -in m.der -CAfile " + Quote(P("root.pem")) +
                  " -purpose any -out /dev/null && echo verified"),
            "");
}

// A pipe is read as a file is: a message's form is told without seeking, a detached signature, a
// certificate file (-f) and an option file come from a pipe.
TEST_F(Inputs, PipesAreReadAsFilesAre) {
  WriteFile(dir_ / "x.txt", "x\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "s.b64"}).code, 0u);
  ASSERT_EQ(Run({"-sign", "-der", "-dn", "CN=Alpha", "-norev", "x.txt", "s.der"}).code, 0u);
  ASSERT_EQ(Run({"-sign", "-detached", "-dn", "CN=Alpha", "-norev", "x.txt", "d.sgn"}).code, 0u);
  const std::string exe = SIGMORA_EXE;
  const std::string lines[] = {
      "cat s.b64 | " + exe + " -verify -dn CN=Alpha -norev /dev/stdin out",
      "cat s.der | " + exe + " -verify -dn CN=Alpha -norev /dev/stdin out",
      "mkfifo ff; (cat s.der > ff &); " + exe + " -verify -dn CN=Alpha -norev ff out",
      "cat d.sgn | " + exe + " -verify -detached -dn CN=Alpha -norev x.txt /dev/stdin && cp x.txt out",
      "cat " + Quote(P("alpha.pem")) + " | " + exe + " -encr -f /dev/stdin -norev x.txt e.p7m && " + exe +
          " -decr -dn CN=Alpha e.p7m out",
      "printf '\\004\\002hi' | " + exe + " -sign -dn CN=Alpha -norev -attr 1.2.3.4,/dev/stdin x.txt a.sig && " + exe +
          " -verify -dn CN=Alpha -norev a.sig out",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    fs::remove(dir_ / "out");
    fs::remove(dir_ / "ff");
    RunResult r = Exec("/bin/sh", {"-c", line});
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out"), "x\n");
  }
}

// An option's file is bounded as what it is: a device is refused at once, a pipe that goes on past
// what such a file can hold is refused with its name, in bounded memory; nothing is written, and
// the refusal's line and code are the run's last.
TEST_F(Inputs, OptionFilesAreBoundedAsWhatTheyAre) {
  WriteFile(dir_ / "x.txt", "x\n");
  ASSERT_EQ(Run({"-sign", "-der", "-dn", "CN=Alpha", "-norev", "x.txt", "s.der"}).code, 0u);
  const std::string exe = "timeout 120 " + std::string(SIGMORA_EXE);
  const struct {
    std::string line;
    uint32_t code;
    const char* named;
  } cases[] = {
      {exe + " -sign -dn CN=Alpha -norev -attr 1.2.3.4,/dev/zero x.txt out", 0x20000065u, "/dev/zero"},
      {exe + " -sign -dn CN=Alpha -norev -authattr 1.2.3.4,/dev/urandom x.txt out", 0x20000065u, "/dev/urandom"},
      {"head -c 70M /dev/zero | " + exe + " -sign -dn CN=Alpha -norev -attr 1.2.3.4,/dev/stdin x.txt out",
       0x20000069u, "/dev/stdin"},
      // A certificate file (-f) refused ends the run with its refusal's code, said once: no "No
      // certificate found" after it.
      {exe + " -verify -dn CN=Alpha -norev -f /dev/zero s.der out", 0x20000065u, "/dev/zero"},
      {exe + " -encr -f /dev/zero -norev x.txt out", 0x20000065u, "/dev/zero"},
      {"head -c 70M /dev/zero | " + exe + " -sign -f /dev/stdin -norev x.txt out", 0x20000069u, "/dev/stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = Exec("/bin/sh", {"-c", c.line});
    EXPECT_EQ(r.code, c.code) << r.out;
    size_t errors = 0;
    for (size_t at = r.out.find("Error: "); at != std::string::npos; at = r.out.find("Error: ", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << r.out;
    EXPECT_NE(r.out.find(std::string("'") + c.named + "'"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    if (!kSanitized) {
      EXPECT_LT(r.peakKib, 400L * 1024) << "read into memory to its end";
    }
  }
}

// Into a FIFO, -sign and -encr hold the message until the input's check at its end passed: a file
// changed while read gives the reader nothing. A reader that closes early ends the run with its
// status line, not by a signal.
TEST_F(Inputs, AStreamCutByAFailedCheckReachesNoReader) {
  FreshData();
  ASSERT_EQ(mkfifo((dir_ / "out.fifo").c_str(), 0600), 0);
  const std::vector<std::string> cases[] = {
      {"-sign", "-dn", "CN=Alpha", "-norev", "data.bin", "out.fifo"},
      {"-encr", "-dn", "CN=Alpha", "-norev", "data.bin", "out.fifo"},
  };
  const std::function<void()> rewrite = [&] {
    std::fstream f(dir_ / "data.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kData / 2);
    f.write(std::string(100, '#').data(), 100);
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    FreshData();
    // The reader, there from the start, reads to the end on a thread of its own.
    const int reader = open((dir_ / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
    const int keep = open((dir_ / "out.fifo").c_str(), O_WRONLY | O_CLOEXEC);  // no end of file before the run
    std::string got;
    std::thread drain([&] {
      char buf[65536];
      for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    RunResult r = RunChangedAt(args, kChunkReads / 2, rewrite);
    close(keep);
    drain.join();
    close(reader);
    EXPECT_EQ(r.code, 0x20u) << r.out;
    EXPECT_EQ(got.size(), 0u);
  }
  // A reader that takes ten bytes and goes.
  FreshData();
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::string line = "(head -c 10 out.fifo > /dev/null &); exec " + std::string(SIGMORA_EXE);
    for (const auto& a : args) line += " " + a;
    RunResult r = Exec("/bin/sh", {"-c", line});
    EXPECT_TRUE(r.status != -1 && r.status != 128 + SIGPIPE) << r.status << r.out;
    EXPECT_NE(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("ErrorCode"), std::string::npos) << r.out;
  }
}

// The state folders are known by device and inode, whatever the name: a bind mount of the user's
// folder is that folder.
TEST_F(Inputs, StateFoldersAreKnownByIdentity) {
  WriteFile(dir_ / "x.txt", "x\n");
  fs::create_directories(dir_ / "bm");
  if (mount((dir_ / "user").c_str(), (dir_ / "bm").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here";
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir_ / "bm"};
  const std::string hive = ReadFile(dir_ / "user/registry.reg");
  const std::vector<std::string> cases[] = {
      {"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "bm/registry.reg"},
      {"-hash", "-provtype", "24", "x.txt", "-dir", "bm/new"},
      {"-encr", "-dn", "CN=Alpha", "-norev", "x.txt", "bm/../bm/registry.reg"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("The output is in the program's state folders: '"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ReadFile(dir_ / "user/registry.reg"), hive);
  EXPECT_FALSE(fs::exists(dir_ / "user/new"));
}

// In a sticky folder others may write, another account's file or FIFO is never an output: it is
// refused, as the kernel's protected_regular and protected_fifos rules refuse it. The folder's
// owner's file is written.
TEST_F(Inputs, AnotherAccountsFileIsNeverAnOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another account needs root to make";
  WriteFile(dir_ / "x.txt", "x\n");
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "-norev", "x.txt", "x.p7m"}).code, 0u);
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "x.sig"}).code, 0u);
  fs::create_directories(dir_ / "sticky");
  fs::permissions(dir_ / "sticky", fs::perms::all | fs::perms::sticky_bit);
  WriteFile(dir_ / "sticky/plain.bin", "");
  fs::permissions(dir_ / "sticky/plain.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  ASSERT_EQ(chown((dir_ / "sticky/plain.bin").c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkfifo((dir_ / "sticky/out.fifo").c_str(), 0666), 0);
  ASSERT_EQ(chown((dir_ / "sticky/out.fifo").c_str(), 65534, 65534), 0);
  // Held open for reading and writing, so that nothing the run writes there could block it.
  const int fifo = open((dir_ / "sticky/out.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const std::vector<std::string> cases[] = {
      {"-decr", "-dn", "CN=Alpha", "x.p7m", "sticky/plain.bin"},
      {"-sign", "-dn", "CN=Alpha", "-norev", "x.txt", "sticky/plain.bin"},
      {"-verify", "-dn", "CN=Alpha", "-norev", "x.sig", "sticky/out.fifo"},
      {"-decr", "-dn", "CN=Alpha", "x.p7m", "sticky/out.fifo"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("A file of another account in a shared folder is not written: 'sticky/"), std::string::npos)
        << r.out;
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "sticky/plain.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_size, 0);
    char byte = 0;
    EXPECT_EQ(read(fifo, &byte, 1), -1);
  }
  close(fifo);
  // The folder's owner's file is written, and stays the folder owner's.
  ASSERT_EQ(chown((dir_ / "sticky").c_str(), 65534, 65534), 0);
  RunResult r = Run({"-decr", "-dn", "CN=Alpha", "x.p7m", "sticky/plain.bin"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "sticky/plain.bin"), "x\n");
}

}  // namespace
