#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files/atomicfile.h"
#include "platform/files/userfiles.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

namespace {
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
int Entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).find(".tmp-") != std::string::npos;
  closedir(d);
  return n;
}
// While it lives, temporary files are named from the start (SIGMORA_NO_UNNAMED_TEMP), as where the
// file system has no unnamed files; otherwise they have no name until the commit.
class NamedTemporaries {
 public:
  explicit NamedTemporaries(bool named) {
    if (named) setenv("SIGMORA_NO_UNNAMED_TEMP", "1", 1);
  }
  ~NamedTemporaries() { unsetenv("SIGMORA_NO_UNNAMED_TEMP"); }
  NamedTemporaries(const NamedTemporaries&) = delete;
  NamedTemporaries& operator=(const NamedTemporaries&) = delete;
};
}  // namespace

TEST(AtomicFile, ReplacesOnlyWhenCommitted) {
  testsupport::TempDir temp("sigmora-atomic");
  std::string dir = temp.str();
  std::string path = dir + "/out.bin";
  ASSERT_TRUE(platform::WriteFileAtomically(path, "old", 3));
  {
    platform::AtomicFile f(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.Write("new content", 11));
    EXPECT_EQ(Read(path), "old");  // the target is untouched until the commit
  }                                // dropped without commit
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Entries(dir), 1);  // no temporary file left behind
  ASSERT_TRUE(platform::WriteFileAtomically(path, "new", 3, 0600));
  EXPECT_EQ(Read(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (void)!std::system(("rm -rf " + dir).c_str());
}

TEST(AtomicFile, FailsInMissingFolder) {
  EXPECT_FALSE(platform::WriteFileAtomically("/nonexistent-folder-xyz/file", "x", 1));
}

namespace {

class AtomicTarget : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
  }
  testsupport::TempDir temp_{"sigmora-atomic"};
  std::string dir_ = temp_.str();
};

}  // namespace

// A link is followed: its final target is replaced in the target's own folder and the links stay.
TEST_F(AtomicTarget, LinksAreFollowedToTheirTarget) {
  ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(Path("real/data"), "old", 3));
  ASSERT_EQ(symlink("real/data", Path("relative").c_str()), 0);
  ASSERT_EQ(symlink(Path("relative").c_str(), Path("chain").c_str()), 0);
  ASSERT_EQ(symlink("real/missing", Path("dangling").c_str()), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(Path("chain"), "new", 3));
  EXPECT_TRUE(S_ISLNK(Lstat(Path("chain")).st_mode));
  EXPECT_TRUE(S_ISLNK(Lstat(Path("relative")).st_mode));
  EXPECT_EQ(Read(Path("real/data")), "new");
  EXPECT_EQ(Entries(Path("real")), 1);
  ASSERT_TRUE(platform::WriteFileAtomically(Path("dangling"), "made", 4));
  EXPECT_TRUE(S_ISLNK(Lstat(Path("dangling")).st_mode));
  EXPECT_EQ(Read(Path("real/missing")), "made");
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  EXPECT_FALSE(platform::WriteFileAtomically(Path("loop"), "x", 1));
  EXPECT_EQ(errno, ELOOP);
}

// A device or FIFO is written where it stands, never replaced by a regular file.
TEST_F(AtomicTarget, DevicesAndFifosAreWrittenInPlace) {
  ASSERT_EQ(symlink("/dev/null", Path("null-link").c_str()), 0);
  std::vector<std::string> devices = {Path("null-link")};
  if (mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) devices.push_back(Path("null"));  // as root
  for (const auto& device : devices) {
    ASSERT_TRUE(platform::WriteFileAtomically(device, "gone", 4)) << device;
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
  }
  struct stat null {};
  ASSERT_EQ(stat("/dev/null", &null), 0);
  EXPECT_TRUE(S_ISCHR(null.st_mode));

  // A descriptor's link names no file: the pipe behind it is written.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_TRUE(platform::WriteFileAtomically("/proc/self/fd/" + std::to_string(pipeFds[1]), "piped", 5));
  close(pipeFds[1]);
  char piped[16] = {};
  EXPECT_EQ(read(pipeFds[0], piped, sizeof piped), 5);
  close(pipeFds[0]);
  EXPECT_STREQ(piped, "piped");

  // A descriptor name is written through the descriptor, in its mode: an append stays an append,
  // the file is neither replaced nor truncated, and a removed file is written, not made anew.
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    const std::string log = Path("log.txt");
    ASSERT_TRUE(platform::WriteFileAtomically(log, "earlier\n", 8));
    const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appending, 0);
    const struct stat before = Lstat(log);
    EXPECT_TRUE(platform::WriteFileAtomically(prefix + std::to_string(appending), "later\n", 6));
    EXPECT_EQ(Read(log), "earlier\nlater\n");
    EXPECT_EQ(Lstat(log).st_ino, before.st_ino);
    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_TRUE(platform::WriteFileAtomically(prefix + std::to_string(appending), "gone", 4));
    close(appending);
    EXPECT_FALSE(std::ifstream(log).good());
    EXPECT_FALSE(std::ifstream(log + " (deleted)").good());
  }
  const int readOnly = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(platform::WriteFileAtomically("/dev/fd/" + std::to_string(readOnly), "x", 1));
  EXPECT_EQ(errno, EBADF);
  close(readOnly);

  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No reader yet: the output is ready at once (nothing waits before the content is there); the
  // first write waits for the reader.
  {
    platform::AtomicFile unread(fifo);
    EXPECT_TRUE(unread.ok());
    EXPECT_TRUE(unread.InPlace());
  }
  // A reader gets the bytes; the FIFO stays a FIFO.
  std::string received;
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY);
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    platform::AtomicFile f(fifo);
    if (f.ok()) {
      written = f.Write("through", 7) && f.Commit();
    } else {
      usleep(10000);  // the reader has not opened its end yet
    }
  }
  if (!written) close(open(fifo.c_str(), O_RDWR));  // lets the reader end instead of waiting on
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, "through");
  EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));

  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  EXPECT_FALSE(platform::WriteFileAtomically(Path("folder"), "x", 1));
  EXPECT_EQ(errno, EISDIR);
}

// New files get 0666 less the umask; a replaced file keeps its mode unless the caller names one.
TEST_F(AtomicTarget, ModesFollowTheUmaskAndTheOldFile) {
  const mode_t saved = umask(027);
  EXPECT_TRUE(platform::WriteFileAtomically(Path("new"), "x", 1));
  EXPECT_TRUE(platform::WriteFileAtomically(Path("key"), "x", 1, 0600));
  umask(saved);
  EXPECT_EQ(Lstat(Path("new")).st_mode & 07777, 0640u);
  EXPECT_EQ(Lstat(Path("key")).st_mode & 07777, 0600u);
  ASSERT_EQ(chmod(Path("new").c_str(), 0604), 0);
  EXPECT_TRUE(platform::WriteFileAtomically(Path("new"), "y", 1));
  EXPECT_EQ(Lstat(Path("new")).st_mode & 07777, 0604u);
  ASSERT_EQ(chmod(Path("key").c_str(), 0644), 0);
  EXPECT_TRUE(platform::WriteFileAtomically(Path("key"), "y", 1, 0600));
  EXPECT_EQ(Lstat(Path("key")).st_mode & 07777, 0600u);

  // Written with a deferred flush: the mode is set at the commit, the name given once flushed.
  ASSERT_EQ(chmod(Path("new").c_str(), 0640), 0);
  platform::AtomicFile late(Path("new"), platform::kUsualFileMode, platform::FileSync::kDeferred);
  ASSERT_TRUE(late.ok() && late.Write("z", 1) && late.Commit());
  EXPECT_EQ(late.Folder(), dir_);
  EXPECT_EQ(Read(Path("new")), "y");
  EXPECT_TRUE(platform::NameDeferredFiles());
  EXPECT_EQ(Read(Path("new")), "z");
  EXPECT_EQ(Lstat(Path("new")).st_mode & 07777, 0640u);
}

// A batch: every file complete, named only by NameDeferredFiles, in several folders; dropped, none
// is named. Unnamed files stay open until then, at most half the descriptors still free: beyond
// them (and where temporaries are named) each is closed under a temporary name, so a batch of any
// size keeps one descriptor per folder and no more than that half.
TEST_F(AtomicTarget, DeferredBatchIsNamedAtOnce) {
  constexpr int kFiles = 600;  // more than the descriptors the limit below allows, and than one chunk of slots
  auto countFds = [] {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
  };
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 200;  // 100 unnamed files held open at most
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries");
    NamedTemporaries mode(named);
    const std::string a = Path(named ? "na" : "ua"), b = Path(named ? "nb" : "ub");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    const int fdsBefore = countFds();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = (i % 2 ? a : b) + "/" + std::to_string(i);
      platform::AtomicFile f(name, platform::kUsualFileMode, platform::FileSync::kDeferred);
      ASSERT_TRUE(f.ok() && f.Write(name.data(), name.size()) && f.Commit()) << i;
    }
    // The files held open, beside the two folders: none where temporaries are named, else some,
    // and no more than half of what was free.
    const int held = countFds() - fdsBefore - 2;
    if (named) {
      EXPECT_EQ(held, 0);
    } else {
      EXPECT_GT(held, 0);
      EXPECT_LE(held, (200 - fdsBefore) / 2);
    }
    EXPECT_EQ(Entries(a) + Entries(b), kFiles - held);  // temporary names only
    EXPECT_FALSE(std::ifstream(a + "/1").good());
    EXPECT_TRUE(platform::NameDeferredFiles());
    EXPECT_EQ(countFds(), fdsBefore);  // nothing of the batch stays open
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = (i % 2 ? a : b) + "/" + std::to_string(i);
      EXPECT_EQ(Read(name), name);
    }
    EXPECT_EQ(Entries(a) + Entries(b), kFiles);  // and no temporary name left

    for (const char* dropped : {"/dropped1", "/dropped2"}) {
      platform::AtomicFile f(a + dropped, platform::kUsualFileMode, platform::FileSync::kDeferred);
      ASSERT_TRUE(f.ok() && f.Write("x", 1) && f.Commit());
    }
    platform::DropDeferredFiles();
    EXPECT_TRUE(platform::NameDeferredFiles());
    EXPECT_EQ(Entries(a), kFiles / 2);
    EXPECT_EQ(countFds(), fdsBefore);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A batch whose process runs out of descriptors goes on: the files it holds open are named and
// closed, and each file after them is closed under a temporary name; every one is named at the end.
TEST_F(AtomicTarget, DeferredBatchGoesOnWithNoDescriptorFree) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  NamedTemporaries mode(false);
  const std::string a = Path("a");
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  constexpr int kHeld = 10, kFiles = 40;
  const auto write = [&](int i) {
    const std::string name = a + "/" + std::to_string(i);
    platform::AtomicFile f(name, platform::kUsualFileMode, platform::FileSync::kDeferred);
    return f.ok() && f.Write(name.data(), name.size()) && f.Commit();
  };
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(write(i)) << i;
  EXPECT_EQ(Entries(a), 0);  // held open, unnamed
  std::vector<int> fillers;  // every descriptor left
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (int i = kHeld; i < kFiles; ++i) EXPECT_TRUE(write(i)) << i << ": " << std::strerror(errno);
  for (int fd : fillers) close(fd);
  EXPECT_TRUE(platform::NameDeferredFiles());
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Read(a + "/" + std::to_string(i)), a + "/" + std::to_string(i));
  EXPECT_EQ(Entries(a), kFiles);  // no temporary name left
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Any name the file system allows can be written: the temporary name's length does not depend on
// it. A folder renamed while the file is written keeps nothing of it when the file is dropped.
TEST_F(AtomicTarget, LongNamesAndMovedFolders) {
  for (size_t length : {size_t{244}, size_t{255}}) {
    const std::string path = Path(std::string(length, 'n'));
    EXPECT_TRUE(platform::WriteFileAtomically(path, "x", 1)) << length << ": " << std::strerror(errno);
    EXPECT_TRUE(platform::WriteFileAtomically(path, "y", 1)) << length;
    EXPECT_EQ(Read(path), "y");
    unlink(path.c_str());
  }
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries");
    NamedTemporaries mode(named);
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    {
      platform::AtomicFile f(Path("sub/out"));
      ASSERT_TRUE(f.ok() && f.Write("secret", 6));
      ASSERT_EQ(rename(Path("sub").c_str(), Path("sub2").c_str()), 0);
      EXPECT_EQ(Entries(Path("sub2")), named ? 1 : 0);
    }
    EXPECT_EQ(Entries(Path("sub2")), 0);
    ASSERT_EQ(rmdir(Path("sub2").c_str()), 0);
  }
}

// An edit's new file takes the name only over the file it read, as it read it: replaced, removed,
// or written in place meanwhile, the name stays as the other program left it and Commit fails with
// kFileChangedError.
TEST_F(AtomicTarget, ReplaceOnlyTheFileRead) {
  enum Change { kNone, kReplaced, kRemoved, kAppendedInPlace, kOverwrittenInPlace };
  struct Case {
    const char* name;
    Change change;
    bool committed;
    const char* after;  // the name's content afterwards; nullptr: absent
  } cases[] = {
      {"unchanged", kNone, true, "new"},
      {"replaced", kReplaced, false, "theirs"},
      {"removed", kRemoved, false, nullptr},
      {"appended in place", kAppendedInPlace, false, "oldmore"},
      {"overwritten in place, same size", kOverwrittenInPlace, false, "OLD"},
  };
  for (bool named : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (named ? ", named temporaries" : ", unnamed temporaries"));
    NamedTemporaries mode(named);
    const std::string path = Path("message");
    ASSERT_TRUE(platform::WriteFileAtomically(path, "old", 3));
    platform::FileLock lock;
    ASSERT_TRUE(lock.Acquire(path, 1000));
    platform::AtomicFile f(path);
    ASSERT_TRUE(f.ok() && f.Write("new", 3));
    f.ReplaceOnly(lock);
    if (c.change == kReplaced) {
      ASSERT_TRUE(platform::WriteFileAtomically(path, "theirs", 6));
    } else if (c.change == kRemoved) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    } else if (c.change == kAppendedInPlace) {
      std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    } else if (c.change == kOverwrittenInPlace) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "OLD";
    }
    errno = 0;
    EXPECT_EQ(f.Commit(), c.committed);
    if (!c.committed) {
      EXPECT_EQ(f.error(), platform::kFileChangedError);
    }
    if (c.after) {
      EXPECT_EQ(Read(path), c.after);
    } else {
      EXPECT_FALSE(std::ifstream(path).good());
    }
    EXPECT_EQ(Entries(dir_), c.after ? 1 : 0);  // no temporary file, no old file left beside it
    lock.Release();
    unlink(path.c_str());
  }
}

// Root replacing another user's private file leaves it that user's and private; a user who may not
// give the file back to its owner still replaces it (the owner change is skipped).
TEST_F(AtomicTarget, OwnerAndGroupAreKeptWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another owner";
  const std::string theirs = Path("theirs");
  ASSERT_TRUE(platform::WriteFileAtomically(theirs, "old", 3, 0600));
  ASSERT_EQ(chown(theirs.c_str(), testsupport::kUnprivilegedId, testsupport::kUnprivilegedId), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(theirs, "new", 3));
  struct stat st = Lstat(theirs);
  EXPECT_EQ(st.st_uid, testsupport::kUnprivilegedId);
  EXPECT_EQ(st.st_gid, testsupport::kUnprivilegedId);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(theirs), "new");

  // A root-owned file in a folder the unprivileged user owns.
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0755), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(Path("shared/file"), "old", 3));
  ASSERT_EQ(chown(Path("shared").c_str(), testsupport::kUnprivilegedId, testsupport::kUnprivilegedId), 0);
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser("/tmp", Path("shared")), "");
  ASSERT_EQ(chown(Path("shared/file").c_str(), 0, 0), 0);
  auto run = testsupport::RunUnprivileged(
      [&] { return platform::WriteFileAtomically(Path("shared/file"), "new", 3) ? 0u : static_cast<uint32_t>(errno); });
  ASSERT_EQ(run.outcome, testsupport::UnprivilegedRun::kRan) << run.why;
  EXPECT_EQ(run.code, 0u);
  EXPECT_EQ(Read(Path("shared/file")), "new");
  EXPECT_EQ(Lstat(Path("shared/file")).st_uid, testsupport::kUnprivilegedId);
  EXPECT_EQ(Lstat(Path("shared/file")).st_mode & 07777, 0644u);
}

namespace {

// What getfacl says of `path` without its header ("" when getfacl cannot be run).
std::string AclOf(const std::string& path) {
  std::string out;
  if (FILE* p = popen(("getfacl -c -p '" + path + "' 2>/dev/null").c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string AttributeOf(const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "" : std::string(value, static_cast<size_t>(n));
}

}  // namespace

// A file replaced keeps its access ACL (a co-signer's write access through it) and its extended
// attributes, whether its temporary file was named or not; a file that had no ACL does not take
// the folder's default one.
TEST_F(AtomicTarget, AReplacedFileKeepsItsAclAndExtendedAttributes) {
  const std::string file = Path("file");
  ASSERT_TRUE(platform::WriteFileAtomically(file, "old", 3));
  if (setxattr(file.c_str(), "user.origin", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user extended attributes on " << dir_ << ": " << std::strerror(errno);
  if (std::system(("setfacl -m u:4242:rw '" + file + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no setfacl (package acl), or no ACLs on " << dir_;
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const std::string acl = AclOf(file);
  ASSERT_NE(acl.find("user:4242:rw-"), std::string::npos) << acl;
  const mode_t mode = Lstat(file).st_mode;
  for (const bool named : {false, true}) {
    NamedTemporaries naming(named);
    ASSERT_TRUE(platform::WriteFileAtomically(file, named ? "named" : "unnamed", named ? 5 : 7)) << std::strerror(errno);
    EXPECT_EQ(Read(file), named ? "named" : "unnamed");
    EXPECT_EQ(AclOf(file), acl) << (named ? "named" : "unnamed");
    EXPECT_EQ(AttributeOf(file, "user.origin"), "kept");
    EXPECT_EQ(Lstat(file).st_mode, mode);
  }
  // The folder's default ACL is for new files, not for a replaced one that had none.
  const std::string plain = Path("plain");
  ASSERT_TRUE(platform::WriteFileAtomically(plain, "old", 3));
  const std::string before = AclOf(plain);
  ASSERT_EQ(std::system(("setfacl -d -m u:4243:r '" + dir_ + "'").c_str()), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(plain, "new", 3));
  EXPECT_EQ(AclOf(plain), before);
  EXPECT_EQ(Entries(dir_), 2);
}

// An attribute the writer may not set (a file capability, which only a privileged account may
// give) refuses the replacement: the file stays as it was, with it, nothing is left beside it, and
// a note names the attribute for the report.
TEST_F(AtomicTarget, AnAttributeThatCannotBeKeptRefusesTheReplacement) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file a capability";
  ASSERT_EQ(mkdir(Path("theirs").c_str(), 0755), 0);
  const std::string file = Path("theirs/tool");
  ASSERT_TRUE(platform::WriteFileAtomically(file, "old", 3));
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser("/tmp", Path("theirs")), "");
  // Version 2 of the capability attribute: effective, CAP_NET_RAW permitted (set after the owner
  // changed: a change of owner takes a capability away).
  const uint32_t capability[5] = {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 1u << CAP_NET_RAW, 0, 0, 0};
  if (setxattr(file.c_str(), "security.capability", capability, sizeof capability, 0) != 0)
    GTEST_SKIP() << "no file capabilities on " << dir_ << ": " << std::strerror(errno);
  auto run = testsupport::RunUnprivileged([&]() -> uint32_t {
    platform::TakeFileNotes();  // none of an earlier test's
    if (platform::WriteFileAtomically(file, "new", 3)) return 1;
    const int error = errno;
    const auto notes = platform::TakeFileNotes();
    const bool named = notes.size() == 1 && notes[0].kind == platform::FileNote::kAttributeNotKept &&
                       notes[0].attribute == "security.capability";
    return named ? static_cast<uint32_t>(error) : 1000;
  });
  ASSERT_EQ(run.outcome, testsupport::UnprivilegedRun::kRan) << run.why;
  EXPECT_EQ(run.code, static_cast<uint32_t>(EPERM));
  EXPECT_EQ(Read(file), "old");
  EXPECT_EQ(getxattr(file.c_str(), "security.capability", nullptr, 0), static_cast<ssize_t>(sizeof capability));
  EXPECT_EQ(Entries(Path("theirs")), 1);
}

// A file its owner made read-only is refused as an output (EACCES), as a write in place would be,
// not replaced; root, whom the mode does not stop in place either, replaces it.
TEST_F(AtomicTarget, AReadOnlyFileIsRefusedAsAWriteInPlaceWouldBe) {
  ASSERT_EQ(mkdir(Path("own").c_str(), 0755), 0);
  const std::string file = Path("own/doc.sig");
  ASSERT_TRUE(platform::WriteFileAtomically(file, "old", 3));
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser("/tmp", Path("own")), "");
  auto run = testsupport::RunUnprivileged([&]() -> uint32_t {
    auto out = platform::WriteUserFile(platform::UserPath(file));
    if (out->ok()) return 1;
    return static_cast<uint32_t>(out->error());
  });
  ASSERT_EQ(run.outcome, testsupport::UnprivilegedRun::kRan) << run.why;
  EXPECT_EQ(run.code, static_cast<uint32_t>(EACCES));
  EXPECT_EQ(Read(file), "old");
  EXPECT_EQ(Entries(Path("own")), 1);
  if (geteuid() != 0) return;
  auto out = platform::WriteUserFile(platform::UserPath(file));
  ASSERT_TRUE(out->ok());
  ASSERT_TRUE(out->Write("new", 3) && out->Commit());
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(Lstat(file).st_mode & 07777, 0444u);
}

// In a folder other accounts may write, another account's file is never given what is written: in
// a sticky one it (or its FIFO) is refused, as the kernel's protected_regular and protected_fifos
// refuse it, unless it is the folder owner's; in one without the sticky bit the new file is the
// writer's, of the usual mode.
TEST_F(AtomicTarget, AnotherAccountsFileInASharedFolderGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another owner";
  const uid_t other = testsupport::kUnprivilegedId;
  ASSERT_EQ(mkdir(Path("sticky").c_str(), 0700), 0);
  ASSERT_EQ(chmod(Path("sticky").c_str(), 01777), 0);
  const std::string planted = Path("sticky/planted"), fifo = Path("sticky/fifo");
  ASSERT_TRUE(platform::WriteFileAtomically(planted, "old", 3, 0666));
  ASSERT_EQ(chown(planted.c_str(), other, other), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chown(fifo.c_str(), other, other), 0);
  for (const std::string& path : {planted, fifo}) {
    SCOPED_TRACE(path);
    platform::AtomicFile f(path);
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.error(), EACCES);
    EXPECT_EQ(f.PlantedLinkRefused(), platform::Planted::kFile);
  }
  EXPECT_EQ(Read(planted), "old");
  EXPECT_EQ(Lstat(planted).st_uid, other);
  // The folder's owner's file is the folder owner's to hand out.
  ASSERT_EQ(chown(Path("sticky").c_str(), other, other), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(planted, "new", 3));
  EXPECT_EQ(Read(planted), "new");
  EXPECT_EQ(Lstat(planted).st_uid, other);

  ASSERT_EQ(mkdir(Path("open").c_str(), 0700), 0);
  ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);
  const std::string theirs = Path("open/theirs");
  ASSERT_TRUE(platform::WriteFileAtomically(theirs, "old", 3, 0666));
  ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(theirs, "secret", 6));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Read(theirs), "secret");
  EXPECT_EQ(Lstat(theirs).st_uid, 0u);
  EXPECT_EQ(Lstat(theirs).st_mode & 07777, 0666u & ~mask);
}

// A signal while the new file is written leaves nothing beside the old file, which stays, and still
// ends the process with that signal: an unnamed file goes with the process whatever ends it (SIGKILL
// too); a named one (where there are no unnamed files) is removed by the handler of SIGINT, SIGTERM
// and SIGHUP.
TEST(AtomicFile, SignalsLeaveNoTemporaryFile) {
  struct Case {
    bool named;
    int sig;
  } cases[] = {{false, SIGINT}, {false, SIGTERM}, {false, SIGHUP}, {false, SIGKILL},
               {true, SIGINT},  {true, SIGTERM},  {true, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named ? "named" : "unnamed") + " temporary, signal " + std::to_string(c.sig));
    NamedTemporaries mode(c.named);
    testsupport::TempDir temp("sigmora-atomic-signal");
    const std::string dir = temp.str(), path = dir + "/out.bin";
    ASSERT_TRUE(platform::WriteFileAtomically(path, "old", 3));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::AtomicFile f(path);
      if (!f.ok() || !f.Write("partial", 7)) _exit(3);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char x = 0;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    EXPECT_EQ(Entries(dir), c.named ? 2 : 1);  // the file, and a named temporary one
    ASSERT_EQ(kill(child, c.sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_EQ(Entries(dir), 1);
    EXPECT_EQ(Read(path), "old");
  }
}

// How the unnamed file gets its name decides where it can be had. Without /proc it is linked through
// its descriptor (root's CAP_DAC_READ_SEARCH); an account without that capability links it through
// its /proc name; with neither the temporary file is named from the start (unless the kernel lets
// the opener link its own unnamed file, as recent ones do), and written all the same. Each case in
// a child process (the way found is kept per process), the new file checked.
TEST(AtomicFile, UnnamedWhereALinkCanBeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take /proc away and to drop a capability";
  struct Case {
    const char* name;
    bool noProc, noCapability, unprivileged;
    int entriesWhileWriting;  // 1: the old file alone (unnamed); 2: and the named temporary file; 0: either
  } cases[] = {
      {"through the descriptor, no /proc", true, false, false, 1},
      {"through /proc, no capability", false, true, true, 1},
      {"neither: named, or linked by its opener", true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp("sigmora-atomic-link");
    const std::string dir = temp.str(), path = dir + "/out.bin";
    ASSERT_TRUE(platform::WriteFileAtomically(path, "old", 3));
    if (c.unprivileged) {
      ASSERT_EQ(chown(dir.c_str(), testsupport::kUnprivilegedId, testsupport::kUnprivilegedId), 0);
      ASSERT_EQ(chown(path.c_str(), testsupport::kUnprivilegedId, testsupport::kUnprivilegedId), 0);
      ASSERT_EQ(testsupport::GiveToUnprivilegedUser("/tmp", dir), "");
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.noProc && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       umount2("/proc", MNT_DETACH) != 0))
        _exit(125);
      if (c.unprivileged && (setgid(testsupport::kUnprivilegedId) != 0 || setuid(testsupport::kUnprivilegedId) != 0))
        _exit(125);
      if (c.noCapability && !c.unprivileged) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(125);
        data[CAP_DAC_READ_SEARCH / 32].effective &= ~(1u << (CAP_DAC_READ_SEARCH % 32));
        if (syscall(SYS_capset, &header, data) != 0) _exit(125);
      }
      platform::AtomicFile f(path);
      if (!f.ok() || !f.Write("new", 3)) _exit(3);
      const int entries = Entries(dir);
      if (!f.Commit()) _exit(f.error() < 100 ? 20 + f.error() : 4);
      _exit(entries == c.entriesWhileWriting || (c.entriesWhileWriting == 0 && entries <= 2) ? 0 : 10 + entries);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "cannot take /proc away or drop a capability here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + entries while writing; 3 open failed, 20 + errno commit failed";
    EXPECT_EQ(Read(path), "new");
    EXPECT_EQ(Entries(dir), 1);
  }
}

TEST(FileLock, WaitsBoundedAndFollowsAReplacedFile) {
  testsupport::TempDir temp("sigmora-lock");
  const std::string path = temp.str() + "/message";
  ASSERT_TRUE(platform::WriteFileAtomically(path, "one", 3));

  // Held elsewhere: the wait ends with EWOULDBLOCK.
  platform::FileLock holder;
  ASSERT_TRUE(holder.Acquire(path, 1000));
  platform::FileLock waiter;
  errno = 0;
  EXPECT_FALSE(waiter.Acquire(path, 100));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_FALSE(waiter.held());

  // The holder replaces the file and lets go: the waiter ends up holding the new file, so it reads
  // what the holder wrote.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(platform::WriteFileAtomically(path, "two", 3));
    holder.Release();
  });
  ASSERT_TRUE(waiter.Acquire(path, 60000));
  writer.join();
  EXPECT_EQ(Read(path), "two");
  EXPECT_FALSE(holder.Acquire(path, 0));  // the name's file is the one the waiter holds

  errno = 0;
  EXPECT_FALSE(platform::FileLock().Acquire(temp.str() + "/missing", 100));
  EXPECT_EQ(errno, ENOENT);
}
