// Text from data is shown as data: a file's name, a certificate's names, a store's name reach the
// console with their control characters escaped ("\x1B", "\u202E"), so that bytes a peer or a file
// chose cannot move the cursor, clear the screen, set the terminal's title or hide the lines after
// them. Each run's whole output is searched for a raw control byte.
#include <string>
#include <vector>

#include "tests/commands/e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The first raw control in `out` a terminal could act on, described; empty when there is none.
// Newlines are the program's own, and so are the backspaces of a running figure (four at a time).
std::string RawControl(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const auto at = [&](const char* what) { return std::string(what) + " at " + std::to_string(i) + ": " + out.substr(i > 40 ? i - 40 : 0, 80); };
    if (c == '\b' && out.compare(i, 4, "\b\b\b\b") == 0) {
      i += 3;
      continue;
    }
    if ((c < 0x20 && c != '\n') || c == 0x7F) return at("C0 or DEL");
    if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0) return at("C1");
    const std::string_view rest = std::string_view(out).substr(i);
    for (const char* bidi : {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6",
                             "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xD8\x9C"})
      if (rest.substr(0, 3).starts_with(bidi)) return at("bidi control");
    if (c >= 0x80 && c < 0xC2) {
      // Only a continuation byte of a sequence begun before may stand here.
      size_t lead = i;
      while (lead > 0 && (static_cast<unsigned char>(out[lead]) & 0xC0) == 0x80) --lead;
      if (lead == i || static_cast<unsigned char>(out[lead]) < 0xC2) return at("a byte that is not UTF-8");
    }
  }
  return {};
}

class Shown : public Commands {};

// A file named to set the terminal's title and clear its screen, found by a mask: each command
// names it with the escapes shown.
TEST_F(Shown, AFileNameAMaskFoundIsShownAsData) {
  InstallPki({"alpha"});
  const std::string name = "a\x1B]0;PWNED\x07\x1B[2Jb";
  const std::string shown = "a\\x1B]0;PWNED\\x07\\x1B[2Jb";
  WriteFile(dir_ / "doc.txt", "document\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-norev", "doc.txt", "doc.sig"}).code, 0u);
  fs::create_directories(dir_ / "h");
  fs::create_directories(dir_ / "v");
  fs::copy_file(dir_ / "doc.txt", dir_ / "h" / name);
  fs::copy_file(dir_ / "doc.sig", dir_ / "v" / name);
  const std::vector<std::string> cases[] = {
      {"-hash", "-provtype", "24", "h/*"},
      {"-verify", "-dn", "CN=Alpha", "-norev", "v/*"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find(shown + "... "), std::string::npos) << r.out;
    EXPECT_EQ(RawControl(r.out), "");
  }
  EXPECT_TRUE(fs::exists(dir_ / (name + ".hsh")));
}

// A signer whose common name carries a carriage return and an erase of the line, as if to print
// "Signer: Alice" over its own name: the RDN line of the certificate chosen and the Signer line of
// the verification show the name whole. A store name typed with an escape is named as typed, and a
// container whose name holds a C1 control, DEL and a right-to-left override is named escaped.
TEST_F(Shown, CertificateContainerAndStoreNamesAreShownAsData) {
  InstallPki({});
  const std::string subject = "/CN=Mallory\r\x1B[2KSigner: Alice";
  Shell("openssl req -new -newkey rsa:2048 -nodes -keyout mallory.key -out mallory.csr -subj " + Quote(subject) +
        " 2>/dev/null && openssl x509 -req -in mallory.csr -CA " + Quote(P("root.pem")) + " -CAkey " + Quote(P("root.key")) +
        " -set_serial 4242 -days 30 -out mallory.pem");
  ASSERT_TRUE(fs::exists(dir_ / "mallory.pem"));
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "mallory", "--key", (dir_ / "mallory.key").string(),
                                        "--cert", (dir_ / "mallory.pem").string(), "--store", "My"})
                .status,
            0);
  WriteFile(dir_ / "doc.txt", "document\n");
  const std::string shown = "Mallory\\x0D\\x1B[2KSigner: Alice";
  RunResult sign = Run({"-sign", "-dn", "CN=Mallory", "-norev", "doc.txt", "doc.sig"});
  ASSERT_EQ(sign.code, 0u) << sign.out;
  EXPECT_NE(sign.out.find("RDN:" + shown + "\n"), std::string::npos) << sign.out;
  EXPECT_EQ(RawControl(sign.out), "");
  RunResult verify = Run({"-verify", "-dn", "CN=Mallory", "-norev", "doc.sig", "out.txt"});
  EXPECT_EQ(verify.code, 0u) << verify.out;
  EXPECT_NE(verify.out.find("Signer: " + shown + "\n"), std::string::npos) << verify.out;
  EXPECT_EQ(RawControl(verify.out), "");

  RunResult store = Run({"-sign", "-dn", "CN=Mallory", "-norev", "-uSt\x1B[2J\xE2\x80\xAEore", "doc.txt", "doc2.sig"});
  EXPECT_NE(store.code, 0u) << store.out;
  EXPECT_NE(store.out.find("'St\\x1B[2J\\u202Eore'"), std::string::npos) << store.out;
  EXPECT_EQ(RawControl(store.out), "");

  const std::string container = "key\xC2\x9B" "2J\x7F\xE2\x80\xAE" "cba";
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", container, "--key", P("gamma.key"), "--cert",
                                        P("gamma.pem"), "--store", "My"})
                .status,
            0);
  RunResult pin = Run({"-sign", "-dn", "CN=Gamma", "-norev", "-askpin", "doc.txt", "doc3.sig"}, "1234\n");
  EXPECT_EQ(pin.code, 0x20000135u) << pin.out;
  EXPECT_NE(pin.out.find("The PIN of the container 'key\\u009B2J\\x7F\\u202Ecba' is asked for on a terminal only"),
            std::string::npos)
      << pin.out;
  EXPECT_EQ(RawControl(pin.out), "");
}

// The question before a root of the user's is trusted names its subject and issuer as data: a
// root whose name would clear the screen and turn the question's end around is shown escaped.
TEST_F(Shown, TheRootQuestionShowsNamesAsData) {
  if (!HaveTerminal()) GTEST_SKIP() << "no pseudo-terminal";
  const std::string subject = "/CN=Evil\x1B[2J\xE2\x80\xAERoot";
  Shell("openssl req -x509 -utf8 -newkey rsa:2048 -nodes -keyout evil.key -out evil.pem -days 30 -subj " + Quote(subject) +
        " 2>/dev/null");
  ASSERT_TRUE(fs::exists(dir_ / "evil.pem"));
  RunResult r = RunOnTerminal({"-copycert", "-f", "evil.pem", "-duRoot", "-nochain"}, "Install? [y/N]", "n\n");
  EXPECT_EQ(r.code, 0x800704C7u) << r.out;
  // The terminal ends each line with a carriage return of its own.
  std::string out;
  for (size_t i = 0; i < r.out.size(); ++i)
    if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) out += r.out[i];
  EXPECT_NE(out.find("Subject:    CN=Evil\\x1B[2J\\u202ERoot\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Issuer:     CN=Evil\\x1B[2J\\u202ERoot\n"), std::string::npos) << out;
  EXPECT_EQ(RawControl(out), "");
}

}  // namespace
