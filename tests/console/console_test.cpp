#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Mode { Keys, Secret };

// One run of the driver on a fresh pseudo-terminal; the test types on the master side.
class Session {
 public:
  explicit Session(std::vector<std::string> args, bool inputFromNull = false) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (inputFromNull) {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 0);
      }
      std::vector<char*> argv;
      static std::string driver = CONSOLE_DRIVER;
      argv.push_back(driver.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(driver.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Session() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool ok() const { return pid_ > 0 && master_ >= 0; }

  // Waits until the driver has switched the terminal into the mode in which it reads (for two
  // minutes at most: far more than a loaded machine needs).
  bool WaitFor(Mode mode) {
    for (int i = 0; i < 60000; ++i) {
      termios t{};
      if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0 &&
          ((t.c_lflag & ICANON) != 0) == (mode == Mode::Secret)) {
        return true;
      }
      Drain(2);
    }
    return false;
  }

  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Reads the terminal until the driver ends; returns its exit status.
  int Finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline && Drain(50)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  termios Terminal() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

  const std::string& output() const { return output_; }

 private:
  // Collects what the driver printed; false once the terminal is closed on its side.
  bool Drain(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[512];
    ssize_t n = read(master_, buf, sizeof(buf));
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

// Starts the driver, types `keys` once it reads in `mode`, and returns all it printed.
std::string RunDriver(std::vector<std::string> args, Mode mode, const std::string& keys) {
  Session s(std::move(args));
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s.WaitFor(mode));
  s.Type(keys);
  s.Finish();
  return s.output();
}

std::string Choice(const std::string& max, const std::string& keys, std::string* screen = nullptr) {
  const std::string out = RunDriver({"choice", max}, Mode::Keys, keys);
  if (screen != nullptr) *screen = out;
  auto pos = out.find("RESULT");
  return pos == std::string::npos ? out : out.substr(pos, out.find('\r', pos) - pos);
}

}  // namespace

TEST(ConsoleChoice, KeysTable) {
  struct Case {
    const char* max;
    const char* keys;
    const char* result;
  } cases[] = {
      {"5", "003\r", "RESULT code=0x0 n=3"},
      {"5", "12\x7f\r", "RESULT code=0x0 n=1"},         // Backspace takes back the 2
      {"5", "52\r", "RESULT code=0x20000130 n=52"},     // too large: refused, not cut to 5
      {"5", "52\x7f\r", "RESULT code=0x0 n=5"},
      {"50", "12\b\n", "RESULT code=0x0 n=1"},
      {"5", "\x7f\r", "RESULT code=0x20000130 n=0"},
      {"5", "\r", "RESULT code=0x20000130 n=0"},
      {"5", "7\r", "RESULT code=0x20000130 n=7"},
      {"5", "2\x1b", "RESULT code=0x20000066 n=2"},
      {"5", "\x1b[A4\r", "RESULT code=0x0 n=4"},  // an arrow key is ignored, not taken as Esc
      {"5", "x4y\r", "RESULT code=0x0 n=4"},
      {"2147483647", "2147483647\r", "RESULT code=0x0 n=2147483647"},
      // Past 32 bits the number is "Wrong number.", and Backspace can bring it back.
      {"2147483647", "2147483648\r", "RESULT code=0x20000130 n=0"},
      {"2147483647", "21474836479\r", "RESULT code=0x20000130 n=0"},
      {"2147483647", "99999999999999\r", "RESULT code=0x20000130 n=0"},
      {"2147483647", "21474836479\x7f\r", "RESULT code=0x0 n=2147483647"},
      {"2147483647", "999999999999\x7f\x7f\x7f\r", "RESULT code=0x0 n=999999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choice(c.max, c.keys), c.result) << "keys " << c.keys;
  }
}

TEST(ConsoleChoice, ScreenShowsOnlyTheNumber) {
  std::string screen;
  Choice("5", "003\r", &screen);
  EXPECT_EQ(screen.substr(0, screen.find("RESULT")), "3\r\n");
  Choice("50", "\x7f" "12\x7f\r", &screen);
  EXPECT_EQ(screen.substr(0, screen.find("RESULT")), "12\b \b\r\n");
  Choice("5", "\x1b", &screen);
  EXPECT_NE(screen.find("0x20000066"), std::string::npos);  // reported
}

TEST(ConsoleChoice, KeysTypedBeforeTheQuestionAreDropped) {
  Session s({"choice", "5", "wait"});
  ASSERT_TRUE(s.ok());
  s.Type("go\n9");  // the 9 waits in the terminal before the question starts
  ASSERT_TRUE(s.WaitFor(Mode::Keys));
  s.Type("2\r");
  s.Finish();
  EXPECT_NE(s.output().find("RESULT code=0x0 n=2"), std::string::npos) << s.output();
}

TEST(ConsoleChoice, EndOfInputCancels) {
  Session choice({"choice", "5"}, true);
  choice.Finish();
  EXPECT_NE(choice.output().find("RESULT code=0x20000066"), std::string::npos) << choice.output();
  Session answer({"answer", "YNC"}, true);
  answer.Finish();
  EXPECT_NE(answer.output().find("ANSWER C"), std::string::npos) << answer.output();
}

TEST(ConsoleAnswer, FoldsToUpperCaseAndWaitsForAnAcceptedLetter) {
  const std::string out = RunDriver({"answer", "DASC"}, Mode::Keys, "x\r1a");
  EXPECT_NE(out.find("ANSWER A"), std::string::npos) << out;
  EXPECT_EQ(out.find('x'), std::string::npos);  // keys are not echoed
}

TEST(ConsoleSecret, LinesTable) {
  const std::string longLine(300, 'k');
  struct Case {
    std::string size;
    std::string line;
    std::string expected;
  } cases[] = {
      {"255", "abcdefghij\r", "SECRET [abcdefghij] length=10 echo=1"},
      {"255", "\r", "SECRET [] length=0 echo=1"},
      {"256", longLine.substr(0, 255) + "\r", "SECRET [" + longLine.substr(0, 255) + "] length=255 echo=1"},
      // A line too long is refused whole, never cut.
      {"256", longLine.substr(0, 256) + "\r", "SECRET none echo=1 error=24"},
      {"255", longLine + "\r", "SECRET none echo=1 error=24"},
      {"5", "pin\r", "SECRET [pin] length=3 echo=1"},
  };
  for (const auto& c : cases) {
    const std::string out = RunDriver({"secret", c.size}, Mode::Secret, c.line);
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    // The prompt is shown, the typed characters are not.
    EXPECT_EQ(out.rfind("PIN: ", 0), 0u) << out;
    if (c.line.size() > 1) {
      EXPECT_EQ(out.find(c.line.substr(0, c.line.size() - 1) + "\r\n"), std::string::npos);
    }
  }
}

TEST(ConsoleSecret, TailOfAnOverlongLineDoesNotAnswerTheNextQuestion) {
  Session s({"secret", "8", "answer"});
  ASSERT_TRUE(s.WaitFor(Mode::Secret));
  s.Type("1234567YYY\r");
  ASSERT_TRUE(s.WaitFor(Mode::Keys));
  s.Type("n");
  s.Finish();
  EXPECT_NE(s.output().find("SECRET none echo=1 error=24"), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("ANSWER N"), std::string::npos) << s.output();
}

TEST(ConsoleSecret, EndOfInputGivesNone) {
  const std::string out = RunDriver({"secret", "255"}, Mode::Secret, "\x04");  // Ctrl-D at the line start
  EXPECT_NE(out.find("SECRET none echo=1"), std::string::npos) << out;
}

TEST(ConsoleSecret, NotAConsoleGivesNone) {
  Session s({"secret", "255"}, true);
  s.Finish();
  EXPECT_NE(s.output().find("SECRET none"), std::string::npos) << s.output();
}

TEST(ConsoleSecret, InterruptRestoresEcho) {
  Session s({"secret", "255"});
  ASSERT_TRUE(s.WaitFor(Mode::Secret));
  s.Type("\x03");  // Ctrl-C on the terminal
  int status = s.Finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_NE(s.Terminal().c_lflag & ECHO, 0u);
}
