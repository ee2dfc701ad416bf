#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/staterefusal.h"
#include "platform/state/folders.h"
#include "platform/state/stateread.h"
#include "tests/support/temp_home.h"
#include "tests/support/descriptors_taken.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using platform::StateRefusalKind;

// A state folder with a store and a container, the container's folder open to every account.
fs::path MakeHomeWithOpenContainer(const fs::path& top) {
  const fs::path home = top / "home";
  fs::create_directories(home / "stores/My");
  fs::create_directories(home / "keys/C");
  for (const fs::path& p : {home, home / "stores", home / "stores/My", home / "keys"}) chmod(p.c_str(), 0700);
  chmod((home / "keys/C").c_str(), 0777);
  return home;
}

// Short of descriptors at any step of the walk below the state folder, the check refuses, with
// the system's reason when it could not look; and a walk that could not look is not kept as a
// pass: the open container folder is refused once descriptors are back.
TEST(StateFolderWalk, ALookThatCannotBeMadeRefusesAndIsNotKept) {
  testsupport::TempDir temp("sigmora-walk");
  const fs::path home = MakeHomeWithOpenContainer(temp.path());
  const int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int cannotLook = 0;
  for (int spare = 0; spare <= 6; ++spare) {
    SCOPED_TRACE(spare);
    (void)platform::TakeStateRefusals();
    bool safe = true;
    {
      const testsupport::DescriptorsTaken taken(spare);
      safe = platform::state::SafeStateFolderOnce(home.string(), fd);
    }
    EXPECT_FALSE(safe);
    const std::vector<platform::StateRefusal> said = platform::TakeStateRefusals();
    ASSERT_FALSE(said.empty());
    const platform::StateRefusal& last = said.back();
    if (last.kind == StateRefusalKind::kFolderCannotCheck) {
      ++cannotLook;
      EXPECT_EQ(last.error, EMFILE);
      EXPECT_NE(platform::StateRefusalText(last, false).find("Too many open files"), std::string::npos);
    } else {
      EXPECT_EQ(last.kind, StateRefusalKind::kUnsafeFolder);
      EXPECT_EQ(last.folder, (home / "keys/C").string());
    }
  }
  EXPECT_GT(cannotLook, 0);
  EXPECT_FALSE(platform::state::SafeStateFolderOnce(home.string(), fd));
  close(fd);
}

// Another account's folder below the state folder that this account may enter but not list can
// still be read through by name, so the walk refuses it; one it can neither list nor enter gives
// it nothing to read, and is passed over as before.
TEST(StateFolderWalk, AFolderThatCanBeEnteredButNotListedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const struct {
    mode_t keys;
    bool safe;
  } cases[] = {{0711, false}, {0700, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    testsupport::TempDir temp("sigmora-walk");
    const fs::path home = temp.path() / "home";
    fs::create_directories(home / "keys/C");
    ASSERT_EQ(testsupport::GiveToUnprivilegedUser(temp.path(), home), "");
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    // The keys folder is root's, as the machine's keys are.
    ASSERT_EQ(chown((home / "keys").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((home / "keys").c_str(), c.keys), 0);
    const auto run = testsupport::RunUnprivileged([&]() -> uint32_t {
      (void)platform::TakeStateRefusals();  // none of the test process's own
      const int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return 2;
      const bool safe = platform::state::SafeFoldersBelow(home.string(), fd, 2, true);
      const std::vector<platform::StateRefusal> said = platform::TakeStateRefusals();
      close(fd);
      if (safe) return said.empty() ? 0 : 3;
      return !said.empty() && said.back().kind == StateRefusalKind::kFolderCannotCheck && said.back().error == EACCES
                 ? 1
                 : 4;
    });
    ASSERT_EQ(run.outcome, testsupport::UnprivilegedRun::kRan) << run.why;
    EXPECT_EQ(run.code, c.safe ? 0u : 1u);
  }
}

// A path of the state is spelled one way whatever slashes and "." parts it was given in, ".." kept
// (a link before it decides where it leads); the state folder it lies in follows the settings as
// they are at each call, and a user's folder that is the machine's under another name is the
// machine's.
TEST(StateFolderNames, SpellingsAndTheFolderTheyLieIn) {
  const testsupport::TempHome home;
  const std::string user = home.user().string(), machine = home.machine().string();
  const std::string cwd = fs::current_path().string();
  const struct {
    std::string given, spelled, in;
  } cases[] = {
      {user + "//stores/./My/", user + "/stores/My", user},
      {machine + "/./stores//CA", machine + "/stores/CA", machine},
      {user + "/stores/../keys", user + "/stores/../keys", user},
      {user, user, ""},  // the state folder itself lies in none
      {"/", "/", ""},
      {"./x//y/.", (cwd == "/" ? "" : cwd) + "/x/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(platform::state::Absolute(c.given), c.spelled);
    EXPECT_EQ(platform::state::HomeOf(platform::state::Absolute(c.given)), c.in);
  }
  EXPECT_EQ(platform::state::Homes(), (std::vector<std::string>{machine, user}));

  // The user's folder named by a link to the machine's: one state folder, the machine's name.
  fs::create_directories(home.machine());
  fs::create_symlink(home.machine(), home.path() / "link");
  const std::string link = (home.path() / "link").string();
  setenv("SIGMORA_HOME", (link + "/").c_str(), 1);
  EXPECT_EQ(platform::state::Homes(), std::vector<std::string>{machine});
  EXPECT_EQ(platform::state::Absolute(link + "/stores/My"), machine + "/stores/My");
  // Named again as before: two folders again.
  setenv("SIGMORA_HOME", user.c_str(), 1);
  EXPECT_EQ(platform::state::Homes(), (std::vector<std::string>{machine, user}));
  EXPECT_EQ(platform::state::HomeOf(user + "/keys/C"), user);
}

}  // namespace
