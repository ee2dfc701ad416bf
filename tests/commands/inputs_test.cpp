// What a command signs, hashes or encrypts is what its input held: a pipe or a FIFO read twice (a
// content stamp, then the signature) is read once; a file changed while it is read fails the run
// and leaves no output; two inputs whose outputs would have one name are refused before anything is
// written. A file is changed mid-read by stopping the program (the preloaded library, after its
// N-th read of the file) and going on once the test has changed it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>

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
