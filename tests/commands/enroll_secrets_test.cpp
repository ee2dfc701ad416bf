// The PIN of an existing key during an enrollment: once the key is open, the run keeps the open
// key, not the PIN, while it waits for the certification authority.
#include <random>

#include "tests/commands/e2e_fixture.h"
#include "tests/support/script_server.h"

namespace e2e {
namespace {

using Enrollment = Commands;

TEST_F(Enrollment, NoCopyOfThePinIsLeftWhileTheCaIsAwaited) {
  std::mt19937_64 random{std::random_device{}()};
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string pin = "Pin-";
  for (int i = 0; i < 40; ++i) pin += kAlphabet[random() % (sizeof kAlphabet - 1)];
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "pinned", "--key", P("signer.key"), "--cert",
                                        P("signer.pem"), "--pin", pin})
                .status,
            0);
  // The CA takes the request and then keeps silent: the run waits for its answer.
  fs::create_directories(dir_ / "ca");
  WriteFile(dir_ / "policy.json", R"({"newreq": "silent", "chkpnd": "silent"})");
  testsupport::ScriptServer ca(std::string(SIGMORA_SOURCE_DIR) + "/tests/enroll/windows_ca_server.py",
                               (dir_ / "ca/port").string(),
                               {"--dir", (dir_ / "ca").string(), "--ca-cert", P("root.pem"), "--ca-key", P("root.key"),
                                "--policy", (dir_ / "policy.json").string(), "--silence", "120"});
  ASSERT_NE(ca.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ca.port()) + "/certsrv";
  Started run = Start(SIGMORA_EXE, {"-creatcert", "-CA", url, "-rdn", "CN=Pinned", "-provtype", "24", "-cont", "pinned",
                                    "-nokeygen", "-pin", pin, "-silent"});
  // The request has reached the CA: the key has signed it.
  bool sent = false;
  for (int i = 0; i < 6000 && !sent; ++i) {
    sent = ReadFile(dir_ / "ca/requests.log").find("certfnsh.asp") != std::string::npos;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::vector<std::string>> copies;
  // The CA's address is in the program's argument copies for the whole run: it shows that the
  // scan reads the program's memory.
  const bool readable = sent && CopiesInMemory(run.pid, {pin, Utf16Le(pin), url}, &copies);
  kill(run.pid, SIGTERM);
  const RunResult r = Finish(run);
  ASSERT_TRUE(sent) << r.out;
  if (!readable) GTEST_SKIP() << "the memory of another process cannot be read here";
  EXPECT_FALSE(copies[2].empty()) << "the scan missed the CA's address";
  EXPECT_EQ(copies[0], std::vector<std::string>{}) << "copies of the PIN";
  EXPECT_EQ(copies[1], std::vector<std::string>{}) << "copies of the PIN in UTF-16";
}

}  // namespace
}  // namespace e2e
