// The commands that write what the user names, under faults: a message changed by several runs at
// once, a signal while an output is being written, a verification that fails, chain options
// without a certificate search. Trust comes from the machine's "Root" store of the test folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/commands/e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

class Edits : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    WriteFile(dir_ / "doc.txt", "signed document\n");
    ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
    for (const char* leaf : {"alpha", "gamma"}) Import(leaf, "My");
    fs::create_directories(dir_ / "user/stores/CA");
    crl_ = dir_ / "user/stores/CA" / (Sha1Upper(pki_ / "root.crl.der") + ".crl");
    fs::copy_file(pki_ / "root.crl.der", crl_);
  }
  fs::path crl_;
  size_t SignerCountOf(const std::string& der) {
    const std::string printed = Shell("openssl cms -cmsout -print -inform DER -in " + Quote(der));
    size_t n = 0;
    for (size_t at = 0; (at = printed.find("d.issuerAndSerialNumber", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Starts the program in the background, its output into `log`, standard input empty.
  pid_t Start(const std::vector<std::string>& args, const std::string& log) {
    Command cmd(SIGMORA_EXE, args, Env("C"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir_ / log).string(), cwd = dir_.string();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, cmd.argv[0], &fa, nullptr, cmd.argv.data(), cmd.envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }
  // The hidden temporary files in the test folder (or `folder` in it).
  size_t Temporaries(const std::string& folder = "") {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir_ / folder)) n += e.path().filename().string().rfind(".tmp-", 0) == 0;
    return n;
  }
  // The files with no name the process `pid` has open in `folder` of the test folder (an output
  // written before it takes its name: the kernel shows "FOLDER/#INODE (deleted)").
  size_t UnnamedFilesOf(pid_t pid, const std::string& folder = "") {
    const std::string prefix = fs::canonical(dir_ / folder).string() + "/#";
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      n += target.rfind(prefix, 0) == 0 && target.size() > 10 && target.substr(target.size() - 10) == " (deleted)";
    }
    return n;
  }
  // The temporary output of `pid` in `folder`: named, or with no name.
  size_t Writing(pid_t pid, bool named, const std::string& folder = "") {
    return named ? Temporaries(folder) : UnnamedFilesOf(pid, folder);
  }
  // SIGMORA_NO_UNNAMED_TEMP for the runs a test starts while `named`: temporary files named from
  // the start, as where the file system has no unnamed files.
  void NameTemporaries(bool named) {
    extraEnv_.clear();
    if (named) extraEnv_.push_back("SIGMORA_NO_UNNAMED_TEMP=1");
  }
};

// Co-signers on a shared folder: every run waits for the one before it, none is lost.
TEST_F(Edits, ConcurrentCoSignersAreAllKept) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Gamma", "doc.txt", "m.sig", "-der"}).code, 0u);
  constexpr int kRuns = 8;
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.push_back(Start({"-addsign", "-dn", "CN=Alpha", "m.sig"}, "run" + std::to_string(i) + ".log"));
  for (int i = 0; i < kRuns; ++i) {
    const int status = Wait(runs[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ / ("run" + std::to_string(i) + ".log"));
  }
  EXPECT_EQ(SignerCountOf("m.sig"), static_cast<size_t>(kRuns + 1));
  EXPECT_EQ(Temporaries(), 0u);
  RunResult r = Run({"-verify", "-verall", "-nochain", "m.sig"});
  EXPECT_EQ(r.code, 0u) << r.out;
}

// A message edited in place keeps what the file had: its ACL (a co-signer who may write it through
// an entry of its own still may), its extended attributes and its mode.
TEST_F(Edits, AnEditKeepsTheMessagesAclAndAttributes) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Gamma", "doc.txt", "m.sig", "-der"}).code, 0u);
  const std::string message = (dir_ / "m.sig").string();
  if (setxattr(message.c_str(), "user.project", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user extended attributes on " << dir_ << ": " << std::strerror(errno);
  if (std::system(("setfacl -m u:4242:rw " + Quote(message) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no setfacl (package acl), or no ACLs on " << dir_;
  const std::string acl = Shell("getfacl -c -p " + Quote(message));
  ASSERT_NE(acl.find("user:4242:rw-"), std::string::npos) << acl;
  struct stat before {};
  ASSERT_EQ(stat(message.c_str(), &before), 0);
  const RunResult r = Run({"-addsign", "-dn", "CN=Alpha", "m.sig"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(SignerCountOf(message), 2u);
  EXPECT_EQ(Shell("getfacl -c -p " + Quote(message)), acl);
  char value[16] = {};
  EXPECT_EQ(getxattr(message.c_str(), "user.project", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  struct stat after {};
  ASSERT_EQ(stat(message.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(Temporaries(), 0u);
}

// The content of "-verify MESSAGE OUTPUT" takes the output's name only when every signature
// checked verified; otherwise the older file stays and nothing is left beside it.
TEST_F(Edits, VerifyWritesContentOnlyWhenVerified) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "good.sig", "-der"}).code, 0u);
  std::string message = ReadFile(dir_ / "good.sig");
  const size_t at = message.find("signed document");
  ASSERT_NE(at, std::string::npos);
  message[at] = 'S';
  WriteFile(dir_ / "tampered.sig", message);
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    std::string content;
  } cases[] = {
      {{"-verify", "-dn", "CN=Alpha", "tampered.sig", "out.txt"}, 0x200001F9, "older"},
      {{"-verify", "-dn", "CN=Gamma", "good.sig", "out.txt"}, 0x200001F9, "older"},  // signer not chosen
      {{"-verify", "-dn", "CN=Alpha", "good.sig", "out.txt"}, 0, "signed document\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    WriteFile(dir_ / "out.txt", "older");
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), c.content);
    EXPECT_EQ(Temporaries(), 0u);
  }
  // The stamp options' output name is the content being written, so a new name is no missing file
  // (a signer without signed attributes has no content stamp to check).
  fs::remove(dir_ / "out.txt");
  RunResult r = Run({"-verify", "-dn", "CN=Alpha", "good.sig", "out.txt", "-sd"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "signed document\n");
  // A one-name verification names the message's own name in the output folder: one that does not
  // exist is reported.
  fs::create_directories(dir_ / "elsewhere");
  r = Run({"-verify", "-dn", "CN=Alpha", "good.sig", "-sd", "-dir", "elsewhere"});
  EXPECT_EQ(r.code, 0x200000D3u) << r.out;
}

// With -verall no certificate is searched for, yet the signers' chains are judged by the chain
// options given. Without a CRL the revocation of the signer cannot be checked.
TEST_F(Edits, VerifyAllHonoursTheChainOptions) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "good.sig", "-der"}).code, 0u);
  fs::remove(crl_);
  struct Case {
    std::vector<std::string> options;
    uint32_t code;
  } cases[] = {
      {{"-norev"}, 0},
      {{"-nochain"}, 0},
      {{"-nocades"}, 0x20000066},              // the question, answered by the end of input
      {{"-nocades", "-errchain"}, 0x200001F9},  // no question: the signer fails
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-verify", "-verall", "good.sig"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out.find("Do you want to use this certificate") != std::string::npos, c.code == 0x20000066) << r.out;
  }
}

// A signal while an output is being written leaves nothing beside it: an older file of the name
// stays, and the process ends by the signal. The output has no name while written (SIGKILL leaves
// nothing either); where it is named from the start, SIGINT, SIGTERM and SIGHUP remove it. The
// input comes through a FIFO that is held open, so the command is certainly in the middle of its
// output when signalled. An output folder renamed by someone else before the signal keeps nothing
// of the output either.
TEST_F(Edits, SignalsLeaveNoTemporaryOutput) {
  const std::string data(300000, 'd');
  WriteFile(dir_ / "data.bin", data);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "data.bin", "data.enc", "-der"}).code, 0u);
  const std::string encrypted = ReadFile(dir_ / "data.enc");
  struct Case {
    std::vector<std::string> args;
    std::string fed;  // what goes into the FIFO before the signal (the rest never comes)
    bool moved;       // "sub", the output's folder, is renamed "moved" before the signal
  } cases[] = {
      {{"-sign", "-dn", "CN=Alpha", "fifo", "out.bin"}, data.substr(0, 200000), false},
      {{"-decr", "-dn", "CN=Alpha", "fifo", "out.bin"}, encrypted.substr(0, encrypted.size() - 1000), false},
      {{"-decr", "-dn", "CN=Alpha", "fifo", "sub/out.bin"}, encrypted.substr(0, encrypted.size() - 1000), true},
  };
  struct Mode {
    bool named;
    std::vector<int> signals;
  } modes[] = {{false, {SIGINT, SIGKILL}}, {true, {SIGINT, SIGTERM, SIGHUP}}};
  for (const Mode& m : modes)
  for (const Case& c : cases) {
    for (int sig : m.signals) {
      SCOPED_TRACE(testing::PrintToString(c.args) + " signal " + std::to_string(sig) + (m.named ? " named" : " unnamed"));
      NameTemporaries(m.named);
      const std::string folder = c.moved ? "sub" : "";
      fs::remove_all(dir_ / "moved");
      fs::create_directories(dir_ / "sub");
      WriteFile(dir_ / folder / "out.bin", "older");
      const std::string fifo = (dir_ / "fifo").string();
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      const pid_t pid = Start(c.args, "run.log");
      extraEnv_.clear();
      const int fd = open(fifo.c_str(), O_WRONLY);  // waits for the command to open it
      ASSERT_GE(fd, 0);
      // The pipe's buffer may hold less than what is fed: a writer thread, so the command reads on.
      std::thread writer([&] {
        // The command's end closes the FIFO: the write fails with EPIPE instead of a signal.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        size_t done = 0;
        while (done < c.fed.size()) {
          const ssize_t n = write(fd, c.fed.data() + done, c.fed.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      });
      // Bounded wide: the temporary output appears once the command has begun writing.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (Writing(pid, m.named, folder) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(Writing(pid, m.named, folder), 1u) << ReadFile(dir_ / "run.log");
      const std::string after = c.moved ? "moved" : "";
      if (c.moved) fs::rename(dir_ / "sub", dir_ / "moved");
      ASSERT_EQ(kill(pid, sig), 0);
      const int status = Wait(pid);
      close(fd);
      writer.join();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << ReadFile(dir_ / "run.log");
      EXPECT_EQ(Temporaries(after), 0u);
      EXPECT_EQ(ReadFile(dir_ / after / "out.bin"), "older");
    }
  }
}

// The same for -addsign, whose temporary file lives while the message's content is copied into it
// (the content cannot come through a FIFO: the message is read twice). The run is watched until
// the temporary file shows; a run that ended before it could be signalled is made again.
TEST_F(Edits, SignalsDuringAddSignKeepTheMessage) {
  struct Case {
    bool named;
    int sig;
  } signals[] = {{false, SIGKILL}, {true, SIGINT}, {true, SIGTERM}, {true, SIGHUP}};
  std::string data(size_t{64} << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  WriteFile(dir_ / "big.bin", data);
  data.clear();
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Gamma", "big.bin", "big.sig", "-der"}).code, 0u);
  const std::string message = ReadFile(dir_ / "big.sig");
  for (const auto [named, sig] : signals) {
    SCOPED_TRACE(std::to_string(sig) + (named ? " named" : " unnamed"));
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
      fs::copy_file(dir_ / "big.sig", dir_ / "m.sig", fs::copy_options::overwrite_existing);
      NameTemporaries(named);
      const pid_t pid = Start({"-addsign", "-dn", "CN=Alpha", "m.sig"}, "run.log");
      extraEnv_.clear();
      int status = 0;
      bool ended = false;
      while (Writing(pid, named) == 0) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        std::this_thread::yield();
      }
      if (ended) continue;
      ASSERT_EQ(kill(pid, sig), 0);
      status = Wait(pid);
      // Finished between the look and the signal: made again.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      caught = true;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << ReadFile(dir_ / "run.log");
      EXPECT_EQ(Temporaries(), 0u);
      EXPECT_TRUE(ReadFile(dir_ / "m.sig") == message);
    }
    EXPECT_TRUE(caught);
  }
}

}  // namespace

namespace {

// ---- Edits under fire, batches on a failing disk, a full disk ----

class FileFaults : public Edits {
 protected:
  // Runs the program, stopped (by the preloaded library) once its new file is complete beside the
  // name it is to take; `act` then changes the name as another program would, and the run goes on.
  RunResult RunStoppedBeforeRename(const std::vector<std::string>& args, const std::function<void()>& act) {
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SIGMORA_STOP_BEFORE_EXCHANGE=1"};
    const pid_t pid = Start(args, "run.log");
    extraEnv_.clear();
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    RunResult r;
    if (WIFSTOPPED(status)) {
      act();
      kill(pid, SIGCONT);
      status = Wait(pid);
    }
    r.out = ReadFile(dir_ / "run.log");
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.code = FinalCode(r.out);
    return r;
  }
};

// Another program replaces or removes the message, or writes into it in place (overwrites it, or
// appends to it), while an edit of it runs: the edit does not put its result over the other
// program's bytes, nor bring back the removed file; it fails with the sharing violation naming the
// message and leaves no temporary file.
TEST_F(FileFaults, EditsCommitOnlyOverTheFileTheyRead) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Gamma", "doc.txt", "base.sig", "-der"}).code, 0u);
  ASSERT_EQ(Run({"-addsign", "-dn", "CN=Alpha", "base.sig"}).code, 0u);
  ASSERT_EQ(Run({"-sign", "-detached", "-dn", "CN=Gamma", "doc.txt", "-der"}).code, 0u);
  fs::rename(dir_ / "doc.txt.sgn", dir_ / "base.sgn");
  WriteFile(dir_ / "attr.bin", std::string("\x0c\x03" "abc", 5));
  struct Edit {
    std::vector<std::string> args;
    std::string message;  // the file edited
    std::string from;     // what it is made from
  } edits[] = {
      {{"-addsign", "-dn", "CN=Alpha", "m.sig"}, "m.sig", "base.sig"},
      {{"-addsignf", "-dn", "CN=Alpha", "doc.txt"}, "doc.txt.sgn", "base.sgn"},
      {{"-delsign", "-dn", "CN=Alpha", "m.sig"}, "m.sig", "base.sig"},
      {{"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.3,attr.bin", "m.sig"}, "m.sig", "base.sig"},
  };
  enum Change { kNothing, kReplaced, kRemoved, kOverwritten, kAppended };
  for (const Edit& e : edits) {
    for (Change change : {kNothing, kReplaced, kRemoved, kOverwritten, kAppended}) {
      SCOPED_TRACE(testing::PrintToString(e.args) + " change " + std::to_string(change));
      fs::copy_file(dir_ / e.from, dir_ / e.message, fs::copy_options::overwrite_existing);
      const std::string before = ReadFile(dir_ / e.message);
      RunResult r = RunStoppedBeforeRename(e.args, [&] {
        if (change == kReplaced) {
          WriteFile(dir_ / "other", "the other program's file");
          fs::rename(dir_ / "other", dir_ / e.message);
        } else if (change == kRemoved) {
          fs::remove(dir_ / e.message);
        } else if (change == kOverwritten) {
          WriteFile(dir_ / e.message, "the other program's file");  // truncated and written, as `cat x > m` does
        } else if (change == kAppended) {
          std::ofstream(dir_ / e.message, std::ios::binary | std::ios::app) << "note\n";
        }
      });
      EXPECT_EQ(Temporaries(), 0u);
      if (change == kNothing) {
        EXPECT_EQ(r.code, 0u) << r.out;
        EXPECT_NE(ReadFile(dir_ / e.message), before);
        continue;
      }
      EXPECT_EQ(r.code, 32u) << r.out;  // ERROR_SHARING_VIOLATION
      EXPECT_NE(r.out.find(e.message + "': The process cannot access the file"), std::string::npos) << r.out;
      if (change == kReplaced || change == kOverwritten) {
        EXPECT_EQ(ReadFile(dir_ / e.message), "the other program's file");
      } else if (change == kAppended) {
        EXPECT_EQ(ReadFile(dir_ / e.message), before + "note\n");
      } else {
        EXPECT_FALSE(fs::exists(dir_ / e.message));
      }
    }
  }
}

// Every flush to disk fails: a run over several files ends with the failure, names the file (or the
// output folder it made) and the reason, and gives none of its outputs a name (their data may not
// be on disk); none is left over.
TEST_F(FileFaults, BatchWithAFailedFlushNamesNothing) {
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) WriteFile(dir_ / f, std::string("data of ") + f);
  struct Case {
    std::vector<std::string> args;
    const char* folder;
    const char* extension;
  } cases[] = {
      {{"-hash", "-provtype", "24", "-dir", "out", "a.txt", "b.txt", "c.txt"}, "out", ".hsh"},
      {{"-signf", "-dn", "CN=Alpha", "-dir", "signed", "-der", "a.txt", "b.txt", "c.txt"}, "signed", ".sgn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SIGMORA_FAIL_FLUSH=5"};
    // A new output folder whose name cannot be flushed is taken away again, and named.
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 29u) << r.out;  // ERROR_WRITE_FAULT
    EXPECT_NE(r.out.find(std::string("'") + c.folder + "': The system cannot write to the specified device."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir_ / c.folder));
    fs::create_directories(dir_ / c.folder);
    r = Run(c.args);
    extraEnv_.clear();
    EXPECT_EQ(r.code, 29u) << r.out;  // ERROR_WRITE_FAULT
    EXPECT_NE(r.out.find(std::string("'") + c.folder + "/a.txt" + c.extension +
                         "': The system cannot write to the specified device."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_empty(dir_ / c.folder)) << r.out;
    // The same run on a sound disk names all three.
    r = Run(c.args);
    EXPECT_EQ(r.code, 0u) << r.out;
    for (const char* f : {"a.txt", "b.txt", "c.txt"})
      EXPECT_TRUE(fs::exists(dir_ / c.folder / (std::string(f) + c.extension)));
  }
}

// On a full file system a write that fails is reported once, with the output's name and the
// system's reason, and an older file of the name stays. A small tmpfs of its own is mounted in a
// mount namespace of a child process.
TEST_F(FileFaults, FullDiskIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace may be made here";
  std::string data(size_t{3} << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 11);
  WriteFile(dir_ / "big", data);
  fs::create_directories(dir_ / "full");
  const std::string exe = SIGMORA_EXE;
  struct Case {
    std::string command;  // run in the folder, "full" a 1 MiB tmpfs holding an older "full/out"
    std::string shown;
    std::string listed;  // what "full" holds afterwards
  } cases[] = {
      {Quote(exe) + " -sign -dn CN=Alpha big full/out -der", "full/out", ".\n..\nout\n"},
      {Quote(exe) + " -encr -dn CN=Alpha big full/out -der", "full/out", ".\n..\nout\n"},
      // A hash file is small: the disk is filled first.
      {"head -c 2m /dev/zero > full/fill 2>/dev/null; " + Quote(exe) + " -hash -provtype 24 -dir full big",
       "full/big.hsh", ".\n..\nfill\nout\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string script = "mount -t tmpfs -o size=1m none full && printf older > full/out && " + c.command +
                               " > run.log 2>&1; echo $? > status; cat full/out > after; ls -a full > listed";
    Command cmd("/usr/bin/unshare", {"-m", "sh", "-c", script}, Env("C"));
    const pid_t pid = [&] {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
      pid_t p = 0;
      EXPECT_EQ(posix_spawn(&p, cmd.argv[0], &fa, nullptr, cmd.argv.data(), cmd.envp.data()), 0);
      posix_spawn_file_actions_destroy(&fa);
      return p;
    }();
    const int status = Wait(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = ReadFile(dir_ / "run.log");
    EXPECT_EQ(FinalCode(out), 112u) << out;  // ERROR_DISK_FULL
    EXPECT_NE(out.find("'" + c.shown + "': There is not enough space on the disk."), std::string::npos) << out;
    EXPECT_EQ(out.find("Can't open file ''"), std::string::npos) << out;
    size_t errors = 0;
    for (size_t at = 0; (at = out.find("Error:", at)) != std::string::npos; ++at) ++errors;
    EXPECT_EQ(errors, 1u) << out;
    EXPECT_EQ(ReadFile(dir_ / "after"), "older");
    EXPECT_EQ(ReadFile(dir_ / "listed"), c.listed);
  }
}

// A run killed (SIGKILL, as a power cut ends it) at any of its file calls leaves nothing beside its
// outputs: the new file has no name until it is complete, and takes it in one step (a new name) or
// two (a temporary name renamed over the older file at once). Each output then holds the older
// file or the complete new one. The one kill that leaves a temporary name is the one between those
// two steps (at the rename): the complete new file is then under that name, the older one intact.
// The preloaded library kills the run at its k-th file call, for every k the run reaches.
TEST_F(FileFaults, KilledAtAnyFileCallLeavesNoTemporary) {
  WriteFile(dir_ / "b.txt", "another document\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "m.sig", "-der"}).code, 0u);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "doc.txt", "m.enc", "-der"}).code, 0u);
  fs::copy_file(dir_ / "m.sig", dir_ / "base.sig");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outputs;  // under the test folder
    std::string edited;                // the message an edit rewrites (made from base.sig each time)
    bool alsoNew;                      // run without older files too (a new name is linked in one step)
  } cases[] = {
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "out/x", "-der"}, {"out/x"}, "", true},
      {{"-encr", "-dn", "CN=Alpha", "doc.txt", "out/x", "-der"}, {"out/x"}, "", false},
      {{"-decr", "-dn", "CN=Alpha", "m.enc", "out/x"}, {"out/x"}, "", false},
      {{"-verify", "-dn", "CN=Alpha", "m.sig", "out/x"}, {"out/x"}, "", false},
      {{"-hash", "-provtype", "24", "-dir", "out", "doc.txt"}, {"out/doc.txt.hsh"}, "", false},
      {{"-hash", "-provtype", "24", "-dir", "out", "doc.txt", "b.txt"}, {"out/doc.txt.hsh", "out/b.txt.hsh"}, "", true},
      {{"-signf", "-dn", "CN=Alpha", "-dir", "out", "-der", "doc.txt", "b.txt"}, {"out/doc.txt.sgn", "out/b.txt.sgn"}, "", true},
      {{"-addsign", "-dn", "CN=Gamma", "out/e.sig"}, {"out/e.sig"}, "out/e.sig", false},
  };
  const fs::path report = dir_ / "shim.report";
  for (const Case& c : cases) {
    for (bool existing : {true, false}) {
      if (!existing && !c.alsoNew) continue;
      SCOPED_TRACE(testing::PrintToString(c.args) + (existing ? " over older files" : " new files"));
      auto prepare = [&] {
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        if (!c.edited.empty()) {
          fs::copy_file(dir_ / "base.sig", dir_ / c.edited);
          return;
        }
        for (const std::string& o : c.outputs)
          if (existing) WriteFile(dir_ / o, "older");
      };
      // The complete outputs' sizes (a signature's time and an encryption's key change, not their
      // length).
      prepare();
      RunResult whole = Run(c.args);
      ASSERT_EQ(whole.code, 0u) << whole.out;
      std::map<std::string, std::string> complete;
      for (const std::string& o : c.outputs) complete[o] = ReadFile(dir_ / o);
      const std::string before = c.edited.empty() ? "older" : ReadFile(dir_ / "base.sig");
      bool reachedTheEnd = false;
      for (int k = 1; k <= 200 && !reachedTheEnd; ++k) {
        SCOPED_TRACE("killed at file call " + std::to_string(k));
        prepare();
        fs::remove(report);
        extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SHIM_ACTION=kill", "SHIM_AT=" + std::to_string(k),
                     "SHIM_REPORT=" + report.string()};
        RunResult r = Run(c.args);
        extraEnv_.clear();
        const std::string struck = ReadFile(report);
        reachedTheEnd = struck.find("hit=0") != std::string::npos;
        if (reachedTheEnd) {
          EXPECT_EQ(r.code, 0u) << r.out;
        }
        std::vector<fs::path> temporaries;
        for (auto& e : fs::directory_iterator(dir_ / "out"))
          if (e.path().filename().string().rfind(".tmp-", 0) == 0) temporaries.push_back(e.path());
        const bool edit = !c.edited.empty();
        if (existing && temporaries.size() == 1 &&
            (struck.find("call=rename") != std::string::npos || (edit && struck.find("call=unlink") != std::string::npos))) {
          // Killed between the link under the temporary name and its rename over the older file
          // (an edit: its exchange with the message read, or the removal of that message after it).
          const std::string left = ReadFile(temporaries[0]);
          const bool leftNew = std::any_of(complete.begin(), complete.end(),
                                           [&](const auto& out) { return out.second.size() == left.size(); });
          EXPECT_TRUE(leftNew || (edit && left == before)) << left.size();
          if (edit) {
            EXPECT_EQ(ReadFile(dir_ / c.edited) == before, leftNew);
          }
          fs::remove(temporaries[0]);
          temporaries.clear();
        }
        EXPECT_TRUE(temporaries.empty()) << struck << testing::PrintToString(temporaries);
        EXPECT_EQ(Temporaries(), 0u);
        for (const std::string& o : c.outputs) {
          if (!fs::exists(dir_ / o)) {
            EXPECT_FALSE(existing || reachedTheEnd) << o;
            continue;
          }
          const std::string now = ReadFile(dir_ / o);
          if (existing && now == before) continue;
          EXPECT_EQ(now.size(), complete[o].size()) << o;
          if (c.args[0] == "-hash" || c.args[0] == "-decr" || c.args[0] == "-verify") {
            EXPECT_EQ(now, complete[o]) << o;
          }
        }
      }
      EXPECT_TRUE(reachedTheEnd);
    }
  }
}

}  // namespace

namespace {

// ---- Where an output's name points ----

class OutputNames : public FileFaults {
 protected:
  // Runs a shell command line in the test folder, `$S` the program.
  RunResult Sh(const std::string& line) {
    return Exec("/bin/sh", {"-c", "S=" + Quote(SIGMORA_EXE) + "; " + line});
  }
  // The calls the program made on files (see file_shim.cpp), its paths relative to the test folder.
  std::vector<std::string> Calls(const std::vector<std::string>& args, const std::string& exe = SIGMORA_EXE,
                                 const std::vector<std::string>& env = {}) {
    const fs::path log = dir_ / "calls.log";
    fs::remove(log);
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SIGMORA_CALLS_LOG=" + log.string()};
    extraEnv_.insert(extraEnv_.end(), env.begin(), env.end());
    RunResult r = Exec(exe, args);
    extraEnv_.clear();
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(log));
    const std::string root = fs::canonical(dir_).string();
    for (std::string line; std::getline(in, line);) {
      for (size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), ".");
      lines.push_back(line);
    }
    return lines;
  }
};

// An output that is a file the run reads, through a symbolic or a hard link, typed or derived (an
// extension added, or under -dir), is refused with its name before anything is written: every
// input stays as it was.
TEST_F(OutputNames, OutputsThatAreInputsAreRefused) {
  WriteFile(dir_ / "other.txt", "other document\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "m.sig", "-der"}).code, 0u);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "doc.txt", "m.enc", "-der"}).code, 0u);
  fs::create_directories(dir_ / "out");
  struct Case {
    std::string link;    // made to point at `target`
    std::string target;  // an input of the run
    bool hard;
    std::vector<std::string> args;
    std::string shown;  // the output's name as reported
  } cases[] = {
      {"doc.txt.sgn", "doc.txt", false, {"-signf", "-dn", "CN=Alpha", "doc.txt"}, "./doc.txt.sgn"},
      {"doc.txt.sgn", "doc.txt", true, {"-signf", "-dn", "CN=Alpha", "doc.txt"}, "./doc.txt.sgn"},
      {"out/doc.txt.sgn", "other.txt", true, {"-signf", "-dn", "CN=Alpha", "-dir", "out", "other.txt", "doc.txt"},
       "out/doc.txt.sgn"},
      {"doc.txt.sig", "other.txt", false, {"-sign", "-dn", "CN=Alpha", "doc.txt", "other.txt", "m.sig"}, "./doc.txt.sig"},
      {"out.sig", "doc.txt", true, {"-sign", "-dn", "CN=Alpha", "doc.txt", "out.sig"}, "out.sig"},
      {"doc.txt.hsh", "doc.txt", false, {"-hash", "-provtype", "24", "doc.txt"}, "./doc.txt.hsh"},
      {"out/doc.txt.hsh", "doc.txt", true, {"-hash", "-provtype", "24", "-dir", "out", "doc.txt"}, "out/doc.txt.hsh"},
      {"content.txt", "m.sig", false, {"-verify", "-dn", "CN=Alpha", "m.sig", "content.txt"}, "content.txt"},
      {"content.txt", "m.sig", true, {"-verify", "-dn", "CN=Alpha", "m.sig", "content.txt"}, "content.txt"},
      {"plain.txt", "m.enc", true, {"-decr", "-dn", "CN=Alpha", "m.enc", "plain.txt"}, "plain.txt"},
      {"plain.txt", "m.enc", false, {"-decr", "-dn", "CN=Alpha", "m.enc", "plain.txt"}, "plain.txt"},
      {"new.enc", "doc.txt", false, {"-encr", "-dn", "CN=Alpha", "doc.txt", "new.enc"}, "new.enc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.hard ? " hard link " : " link ") + c.link);
    std::map<std::string, std::string> before;
    for (const char* f : {"doc.txt", "other.txt", "m.sig", "m.enc"}) before[f] = ReadFile(dir_ / f);
    if (c.hard) fs::create_hard_link(dir_ / c.target, dir_ / c.link);
    else fs::create_symlink(fs::absolute(dir_ / c.target), dir_ / c.link);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("Can't open file '" + c.shown + "'"), std::string::npos) << r.out;
    for (const auto& [name, content] : before) EXPECT_EQ(ReadFile(dir_ / name), content) << name;
    EXPECT_EQ(Temporaries(), 0u);
    fs::remove(dir_ / c.link);
  }
}

// Every file the command line names for reading is an input too: a certificate file (-f), an
// attribute or extension file, the -FileID a request's number would go to, and the hash file a
// second -hash over the same names finds among its inputs. An output that is one of them is
// refused before anything is written, with the reason and the file's name, and the file stays.
TEST_F(OutputNames, FilesTheOptionsNameAreInputs) {
  WriteFile(dir_ / "attr.der", std::string{'\x0c', '\x03', 'a', 'b', 'c'});
  WriteFile(dir_ / "ext.der", std::string("\x30\x0c\x06\x03\x55\x1d\x13\x01\x01\xff\x04\x02\x30\x00", 14));
  for (const char* copy : {"rcpt.pem", "signer.pem"}) fs::copy_file(pki_ / "alpha.pem", dir_ / copy);
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "m.sig", "-der"}).code, 0u);
  ASSERT_EQ(Run({"-hash", "-provtype", "24", "doc.txt"}).code, 0u);
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the output refused
  } cases[] = {
      {{"-encr", "-f", "rcpt.pem", "-norev", "doc.txt", "rcpt.pem"}, "rcpt.pem"},
      {{"-verify", "-f", "signer.pem", "-norev", "m.sig", "signer.pem"}, "signer.pem"},
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "attr.der", "-attr", "1.2.3.4,attr.der"}, "attr.der"},
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "-authattr", "1.2.3.4,doc.txt.sig"}, "./doc.txt.sig"},
      {{"-creatrqst", "ext.der", "-ext", "ext.der", "-rdn", "CN=Request"}, "ext.der"},
      {{"-creatcert", "-FileID", "./ext.der", "-ext", "ext.der", "-rdn", "CN=Request"}, "./ext.der"},
      {{"-copycert", "-f", "rcpt.pem", "-df", "rcpt.pem", "-der", "-nochain"}, "rcpt.pem"},
      {{"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.3.4,m.sig", "m.sig"}, "m.sig"},
      {{"-hash", "-provtype", "24", "doc.txt*"}, "./doc.txt.hsh"},
  };
  WriteFile(dir_ / "doc.txt.sig", std::string{'\x0c', '\x01', 'x'});
  const char* files[] = {"doc.txt",    "attr.der", "ext.der",     "rcpt.pem",
                         "signer.pem", "m.sig",    "doc.txt.hsh", "doc.txt.sig"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::map<std::string, std::string> before;
    for (const char* f : files) before[f] = ReadFile(dir_ / f);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    EXPECT_NE(r.out.find("The output is also an input of this run: '" + c.shown + "'.\nError: Can't open file '" +
                         c.shown + "'."),
              std::string::npos)
        << r.out;
    for (const auto& [name, content] : before) EXPECT_EQ(ReadFile(dir_ / name), content) << name;
    EXPECT_EQ(Temporaries(), 0u);
  }
}

// An edit puts a new file in the place of the message it read: a descriptor name, a FIFO or a pipe
// has no such place, so the edit is refused before anything is read or written (written through the
// descriptor, the new message would overwrite the old one while it is read).
TEST_F(OutputNames, EditsNeedAFileName) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "two.sig", "-der"}).code, 0u);
  ASSERT_EQ(Run({"-addsign", "-dn", "CN=Gamma", "two.sig"}).code, 0u);
  fs::copy_file(dir_ / "two.sig", dir_ / "m3.sig");
  ASSERT_EQ(mkfifo((dir_ / "fifo.sig").c_str(), 0600), 0);
  WriteFile(dir_ / "attr.der", std::string{'\x0c', '\x03', 'a', 'b', 'c'});
  const std::string original = ReadFile(dir_ / "two.sig");
  struct Case {
    std::string line;
    std::string shown;
  } cases[] = {
      {"$S -delsign -dn CN=Gamma /proc/self/fd/5 5<>two.sig", "/proc/self/fd/5"},
      {"$S -addsign -dn CN=Gamma /dev/fd/7 7<>m3.sig", "/dev/fd/7"},
      {"$S -addattr -dn CN=Alpha -attr 1.2.3.4,attr.der /dev/stdin <two.sig", "/dev/stdin"},
      {"$S -addattr -dn CN=Alpha -attr 1.2.3.4,attr.der fifo.sig", "fifo.sig"},
      {"ln -s /dev/fd/6 doc.txt.sgn && $S -addsignf -dn CN=Gamma doc.txt 6<>m3.sig", "./doc.txt.sgn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = Sh(c.line + " >run.log 2>&1");
    const std::string log = ReadFile(dir_ / "run.log");
    EXPECT_EQ(FinalCode(log), 0x20000065u) << log;
    EXPECT_NE(log.find("An edit needs a file name, not a descriptor, a pipe or a device: '" + c.shown + "'."),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(dir_ / "two.sig"), original);
    EXPECT_EQ(ReadFile(dir_ / "m3.sig"), original);
    EXPECT_EQ(Temporaries(), 0u);
    fs::remove(dir_ / "doc.txt.sgn");
  }
}

// Content whose signature does not verify never reaches a reader that is not a regular file (a
// pipe, a FIFO, /dev/stdout): it is held in an unnamed file of $TMPDIR until every check passed,
// and copied out only then; so is a decryption that fails at the end of the message, after most of
// its content was decrypted. A good message's content arrives whole; nothing is left in $TMPDIR.
TEST_F(OutputNames, ContentReachesAReaderOnlyWhenVerified) {
  WriteFile(dir_ / "pay.txt", "PAY 100 EUR\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "pay.txt", "good.sig", "-der"}).code, 0u);
  std::string forged = ReadFile(dir_ / "good.sig");
  const size_t at = forged.find("PAY 100");
  ASSERT_NE(at, std::string::npos);
  forged.replace(at, 7, "PAY 900");
  WriteFile(dir_ / "bad.sig", forged);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "held");
  extraEnv_ = {"TMPDIR=" + (dir_ / "held").string()};
  for (const char* message : {"good.sig", "bad.sig"}) {
    const bool good = std::string(message) == "good.sig";
    const std::string verify = std::string("$S -verify -dn CN=Alpha ") + message;
    // A pipe (through a descriptor name), and /dev/stdout with the console lines in the same pipe.
    for (const std::string& line : {verify + " /dev/fd/5 5>&1 >run.log 2>&1 | cat >got.txt",
                                    verify + " /dev/stdout 2>&1 | cat >got.txt; cp got.txt run.log"}) {
      SCOPED_TRACE(line);
      Sh(line);
      const std::string got = ReadFile(dir_ / "got.txt"), log = ReadFile(dir_ / "run.log");
      EXPECT_EQ(FinalCode(log), good ? 0u : 0x200001F9u) << log;
      EXPECT_EQ(got.find("PAY 900"), std::string::npos) << got;
      EXPECT_EQ(got.find("PAY 100 EUR\n") != std::string::npos, good) << got;
      EXPECT_TRUE(fs::is_empty(dir_ / "held"));
    }
    // A FIFO with its reader open.
    SCOPED_TRACE(std::string(message) + " to a FIFO");
    const int reader = open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunResult r = Run({"-verify", "-dn", "CN=Alpha", message, "fifo"});
    char buf[256];
    const ssize_t n = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ(r.code, good ? 0u : 0x200001F9u) << r.out;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), good ? "PAY 100 EUR\n" : "");
    EXPECT_TRUE(fs::is_empty(dir_ / "held"));
  }
  // 300 KiB enveloped; the message cut short by its last 40 bytes.
  std::string plain;
  for (int i = 0; plain.size() < 300 * 1024; ++i) plain += "line " + std::to_string(i) + "\n";
  WriteFile(dir_ / "plain.txt", plain);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "plain.txt", "whole.enc", "-der"}).code, 0u);
  const std::string whole = ReadFile(dir_ / "whole.enc");
  WriteFile(dir_ / "cut.enc", whole.substr(0, whole.size() - 40));
  for (const char* message : {"whole.enc", "cut.enc"}) {
    SCOPED_TRACE(message);
    const bool good = std::string(message) == "whole.enc";
    Sh(std::string("$S -decr -dn CN=Alpha ") + message + " /dev/fd/5 5>&1 >run.log 2>&1 | cat >got.txt");
    const std::string log = ReadFile(dir_ / "run.log");
    EXPECT_EQ(FinalCode(log) == 0, good) << log;
    EXPECT_EQ(ReadFile(dir_ / "got.txt"), good ? plain : "");
    EXPECT_TRUE(fs::is_empty(dir_ / "held"));
  }
  extraEnv_.clear();
}

// A held content of any size takes constant memory: 256 MiB verified into a pipe arrive byte for
// byte with the program's peak resident memory under 32 MB.
TEST_F(OutputNames, HeldContentOfAnySizeInConstantMemory) {
  {
    std::ofstream big(dir_ / "big.bin", std::ios::binary);
    std::string piece(size_t{1} << 20, '\0');
    for (size_t i = 0; i < 256; ++i) {
      for (size_t k = 0; k < piece.size(); k += 4096) piece[k] = static_cast<char>(i * 31 + k / 4096);
      big.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "big.bin", "big.sig", "-der"}).code, 0u);
  fs::create_directories(dir_ / "held");
  extraEnv_ = {"TMPDIR=" + (dir_ / "held").string()};
  RunResult r = Sh("$S -verify -dn CN=Alpha big.sig /dev/fd/5 5>&1 >run.log 2>&1 | cmp - big.bin && echo same");
  extraEnv_.clear();
  EXPECT_EQ(FinalCode(ReadFile(dir_ / "run.log")), 0u) << ReadFile(dir_ / "run.log");
  EXPECT_NE(r.out.find("same"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(dir_ / "held"));
  if (!kSanitized) {
    EXPECT_LT(r.peakKib, 32'000'000 / 1024) << "peak resident memory in KiB, at most 32 MB";
  }
}

// Descriptor names are written through the descriptor the program was given: an append to a log
// keeps the log's earlier lines and the log itself, a descriptor's file removed meanwhile is
// written and no file is made for it.
TEST_F(OutputNames, DescriptorNamesAreWrittenThrough) {
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "m.sig", "-der"}).code, 0u);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "doc.txt", "m.enc", "-der"}).code, 0u);
  struct Case {
    std::string line;  // the command line; its output goes to run.log, or with the content to log.txt
    bool written;      // the content reaches log.txt
  } cases[] = {
      {"$S -verify -dn CN=Alpha m.sig /dev/stdout 2>run.log >>log.txt", true},
      {"$S -decr -dn CN=Alpha m.enc /dev/stdout 2>run.log >>log.txt", true},
      {"$S -decr -dn CN=Alpha m.enc /dev/fd/5 >run.log 2>&1 5>>log.txt", true},
      {"$S -decr -dn CN=Alpha m.enc /proc/self/fd/5 >run.log 2>&1 5>>log.txt", true},
      {"ln -s /dev/fd/5 to-log && $S -decr -dn CN=Alpha m.enc to-log >run.log 2>&1 5>>log.txt; rm to-log", true},
      {"exec 5>dead.txt; rm dead.txt; $S -decr -dn CN=Alpha m.enc /dev/fd/5 >run.log 2>&1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(dir_ / "log.txt", "earlier\n");
    fs::remove(dir_ / "run.log");
    struct stat before {};
    ASSERT_EQ(stat((dir_ / "log.txt").c_str(), &before), 0);
    Sh(c.line);
    const std::string log = ReadFile(dir_ / "log.txt");
    EXPECT_NE((ReadFile(dir_ / "run.log") + log).find("[ReturnCode: 0]"), std::string::npos) << log;
    EXPECT_EQ(log.rfind("earlier\n", 0), 0u) << log;
    EXPECT_EQ(log.find("signed document\n") != std::string::npos, c.written) << log;
    struct stat after {};
    ASSERT_EQ(stat((dir_ / "log.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    for (auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find("deleted"), std::string::npos) << e.path();
    EXPECT_EQ(Temporaries(), 0u);
  }
}

// Every new name is on disk before success, for each kind of output: the file flushed and closed
// (its result checked) before it takes its name, the folder flushed after that, and a folder the
// run made flushed in its parent; a batch flushes its file system once before naming its files. An
// output with no name while written shows as "FOLDER/#INODE (deleted)": its close (of a copy of its
// descriptor) is checked before its name is given, in one step or by a rename; a named temporary
// file (SIGMORA_NO_UNNAMED_TEMP) is renamed into place.
TEST_F(OutputNames, NewNamesAreDurableInOrder) {
  for (const char* f : {"a.txt", "b.txt"}) WriteFile(dir_ / f, std::string("data of ") + f);
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "m.sig", "-der"}).code, 0u);
  auto parentOf = [](const std::string& p) { return p.substr(0, p.find_last_of('/')); };
  auto indexOf = [](const std::vector<std::string>& calls, const std::string& call, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i] == call) return i;
    return std::string::npos;
  };
  struct Case {
    std::vector<std::string> args;
    std::string exe;
    size_t outputs;  // at least
  } cases[] = {
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "single.sig", "-der"}, SIGMORA_EXE, 1},
      {{"-addsign", "-dn", "CN=Gamma", "m.sig"}, SIGMORA_EXE, 1},
      {{"-signf", "-dn", "CN=Alpha", "-dir", "made/signed", "a.txt", "b.txt", "-der"}, SIGMORA_EXE, 2},
      {{"-hash", "-provtype", "24", "-dir", "hashed", "a.txt", "b.txt"}, SIGMORA_EXE, 2},
      {{"-encr", "-dn", "CN=Alpha", "doc.txt", "doc.enc"}, SIGMORA_EXE, 1},
      // The user's state: a new key container with its files, and a store entry with its properties.
      {{"import", "--container", "beta", "--key", P("gamma.key"), "--cert", P("gamma.pem"), "--store", "My"},
       SIGMORA_PLATFORM_EXE, 3},
  };
  fs::create_directories(dir_ / "made");
  fs::copy_file(dir_ / "m.sig", dir_ / "m0.sig");
  for (bool named : {false, true}) {
    fs::copy_file(dir_ / "m0.sig", dir_ / "m.sig", fs::copy_options::overwrite_existing);
    fs::remove_all(dir_ / "made/signed");
    fs::remove_all(dir_ / "hashed");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args) + (named ? " named" : " unnamed"));
      std::vector<std::string> env, args = c.args;
      if (named) env.push_back("SIGMORA_NO_UNNAMED_TEMP=1");
      for (std::string& a : args)
        if (named && a == "beta") a = "beta2";  // a new container each time
      const std::vector<std::string> calls = Calls(args, c.exe, env);
      size_t outputs = 0;
      std::set<std::string> unnamed;
      for (size_t i = 0; i < calls.size(); ++i) {
        std::istringstream words(calls[i]);
        std::string what, from, to;
        words >> what >> from >> to;
        if (what == "mkdir") {
          std::string made = from;
          while (made.size() > 1 && made.back() == '/') made.pop_back();
          EXPECT_NE(indexOf(calls, "fsync " + parentOf(made), i), std::string::npos) << calls[i];
        }
        const std::string file = calls[i].substr(calls[i].find(' ') + 1);
        if (what == "close" && file.find("/#") != std::string::npos && file.find(" (deleted)") != std::string::npos) {
          // An unnamed output, closed (its first close; the descriptor linked keeps showing the
          // name it was made with): flushed before (itself, or its file system after), its folder
          // after.
          if (!unnamed.insert(file).second) continue;
          ++outputs;
          const std::string folder = file.substr(0, file.find("/#"));
          const size_t flushed = std::min(indexOf(calls, "fsync " + file), indexOf(calls, "syncfs " + folder, i));
          EXPECT_NE(flushed, std::string::npos) << calls[i];
          if (indexOf(calls, "fsync " + file) != std::string::npos) {
            EXPECT_LT(indexOf(calls, "fsync " + file), i);
          }
          EXPECT_NE(indexOf(calls, "fsync " + folder, i), std::string::npos) << calls[i];
          continue;
        }
        if (what != "rename" && what != "exchange") continue;
        EXPECT_NE(indexOf(calls, "fsync " + parentOf(to), i), std::string::npos) << calls[i];
        if (!named) continue;  // linked from an unnamed file just before, closed and flushed above
        // A journal folder takes its name whole: flushed before, its owner file held open (locked
        // while its change runs).
        if (from.size() > 13 && from.compare(from.size() - 13, 13, "/.journal.new") == 0) continue;
        ++outputs;
        const size_t closed = indexOf(calls, "close " + from);
        ASSERT_LT(closed, i) << calls[i];
        const size_t flushed = std::min(indexOf(calls, "fsync " + from), indexOf(calls, "syncfs " + parentOf(from), closed));
        EXPECT_LT(flushed, i) << calls[i];
        if (indexOf(calls, "fsync " + from) != std::string::npos) {
          EXPECT_LT(indexOf(calls, "fsync " + from), closed);
        }
      }
      EXPECT_GE(outputs, c.outputs) << testing::PrintToString(calls);
    }
  }
}

// A certificate's change in a store of the machine's that has its index is one journaled step: the
// certificate, its properties, the index's part and head recorded with one flush of the record,
// each new file flushed, the store's folder once. It costs no more flushes than a change of the
// certificate alone did before stores had an index (8 fsync, 3 fdatasync); one file flushed per
// journaled file again would cost about twice that.
TEST_F(OutputNames, AStoreChangeCostsTheFlushesOfOneStep) {
  ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmCA", "-nochain"}).code, 0u);
  ASSERT_TRUE(fs::exists(dir_ / "machine/stores/CA/index"));
  const struct {
    std::vector<std::string> args;
    std::string exe;
  } changes[] = {
      {{"-copycert", "-dn", "CN=Gamma", "-uMy", "-dmCA", "-nochain"}, SIGMORA_EXE},
      {{"import", "--cert", P("alpha.pem"), "--store", "CA", "--machine"}, SIGMORA_PLATFORM_EXE},
      {{"-delcert", "-dn", "CN=Gamma", "-mCA", "-yes", "-nochain"}, SIGMORA_EXE},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::vector<std::string> calls = Calls(c.args, c.exe);
    size_t fsyncs = 0, fdatasyncs = 0, journaled = 0;
    for (const std::string& call : calls) {
      fsyncs += call.rfind("fsync ", 0) == 0;
      fdatasyncs += call.rfind("fdatasync ", 0) == 0;
      journaled += call.rfind("fdatasync ./machine/.journal", 0) == 0;
    }
    EXPECT_GE(journaled, 1u) << testing::PrintToString(calls);  // the store's own change, journaled
    EXPECT_LE(fsyncs, 8u) << testing::PrintToString(calls);
    EXPECT_LE(fdatasyncs, 3u) << testing::PrintToString(calls);
  }
  EXPECT_FALSE(fs::exists(dir_ / "machine/.journal"));
}

// A run over one file flushes that file alone; only a batch flushes its whole file system, once,
// where a flush per file would cost more than waiting for every change pending there.
TEST_F(OutputNames, OnlyABatchFlushesItsFileSystem) {
  for (const char* f : {"a.txt", "b.txt"}) WriteFile(dir_ / f, std::string("data of ") + f);
  struct Case {
    std::vector<std::string> args;
    size_t fileSystemFlushes;
  } cases[] = {
      {{"-hash", "-provtype", "24", "a.txt"}, 0},
      {{"-sign", "-dn", "CN=Alpha", "a.txt", "a.sig", "-der"}, 0},
      {{"-hash", "-provtype", "24", "-dir", "hashed", "a.txt", "b.txt"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::vector<std::string> calls = Calls(c.args);
    const auto flushes = std::count_if(calls.begin(), calls.end(),
                                       [](const std::string& call) { return call.rfind("syncfs ", 0) == 0; });
    EXPECT_EQ(static_cast<size_t>(flushes), c.fileSystemFlushes) << testing::PrintToString(calls);
  }
}

// A name of 250 bytes is written like any other: the temporary name does not grow with it.
TEST_F(OutputNames, LongNames) {
  const std::string name(246, 'n');
  WriteFile(dir_ / name, "data");
  RunResult r = Run({"-hash", "-provtype", "24", name});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(fs::file_size(dir_ / (name + ".hsh")), 32u);
  r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", std::string(250, 's'), "-der"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / std::string(250, 's')));
  r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", std::string(255, 't'), "-der"});
  EXPECT_EQ(r.code, 0u) << r.out;
}

// A write or a close that fails is reported with the output's name and the system's reason, -hash
// as the other outputs; a close that fails leaves the older file as it was (it is reported before
// the new file would take its name), and nothing is left beside it.
TEST_F(OutputNames, FailedWritesAndClosesAreNamed) {
  fs::create_directories(dir_ / "full");
  struct Case {
    std::string fault;  // the preloaded library's variable
    std::vector<std::string> args;
    std::string shown;
    uint32_t code;
    std::string reason;
  } cases[] = {
      {"SIGMORA_FAIL_WRITE=28:/full/", {"-hash", "-provtype", "24", "-dir", "full", "doc.txt"}, "full/doc.txt.hsh", 112,
       "There is not enough space on the disk."},
      {"SIGMORA_FAIL_CLOSE=5:/full/", {"-hash", "-provtype", "24", "-dir", "full", "doc.txt"}, "full/doc.txt.hsh", 29,
       "The system cannot write to the specified device."},
      {"SIGMORA_FAIL_CLOSE=5:/full/", {"-sign", "-dn", "CN=Alpha", "doc.txt", "full/doc.txt.hsh", "-der"},
       "full/doc.txt.hsh", 29, "The system cannot write to the specified device."},
      {"SIGMORA_FAIL_CLOSE=5:/full/", {"-encr", "-dn", "CN=Alpha", "doc.txt", "full/doc.txt.hsh"}, "full/doc.txt.hsh",
       29, "The system cannot write to the specified device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + " " + testing::PrintToString(c.args));
    WriteFile(dir_ / "full/doc.txt.hsh", "older");
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, c.fault};
    RunResult r = Run(c.args);
    extraEnv_.clear();
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find("'" + c.shown + "': " + c.reason), std::string::npos) << r.out;
    if (c.args[0] == "-hash") {
      EXPECT_NE(r.out.find("File writing error."), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadFile(dir_ / "full/doc.txt.hsh"), "older");
    EXPECT_EQ(Temporaries("full"), 0u);
  }
}

}  // namespace
