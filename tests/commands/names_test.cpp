// What the user did not type never steers a run: a name a file mask found is a file, whatever it
// begins with, never a key. And the reasons a run gives for what it could not do: a TLS connection
// a server's certificate made fail names the server and the TLS library's reason; a PIN asked for
// without a terminal says that one is needed, naming the container.
#include <string>
#include <vector>

#include "tests/commands/stamp_fixture.h"

namespace {

using namespace e2e;
using testsupport::ScriptServer;
using testsupport::TsaAuthorities;
namespace fs = std::filesystem;

class Names : public Commands {
 protected:
  // Runs the program in the folder `folder` (under the test's), as a user who typed `args` there.
  RunResult RunIn(const std::string& folder, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> shell = {"-c", "cd " + Quote((dir_ / folder).string()) + " && exec \"$0\" \"$@\"",
                                      SIGMORA_EXE};
    shell.insert(shell.end(), args.begin(), args.end());
    return Exec("/bin/sh", shell, input);
  }
};

// A file named like a key, beside the files a mask is meant for: the mask's names are inputs, so
// the chain of the revoked signer is still checked (the question it asks is cancelled at the end
// of input: 0x20000066), and a name no key has is no unknown key.
TEST_F(Names, ANameAMaskFoundIsNeverAKey) {
  InstallPki({"alpha", "revoked"});
  fs::create_directories(dir_ / "in");
  WriteFile(dir_ / "in/doc.txt", "document\n");
  ASSERT_EQ(RunIn("in", {"-sign", "-dn", "CN=Revoked", "-norev", "doc.txt", "r.sig"}).code, 0u);
  ASSERT_EQ(RunIn("in", {"-signf", "-dn", "CN=Revoked", "-norev", "doc.txt", "-dir", "../sg"}).code, 0u);
  const std::string revoked = "has been revoked.";
  const struct {
    std::string planted;  // an empty file of this name in the folder
    std::vector<std::string> args;
    uint32_t code;
    std::string says;
    std::string made;  // what the run must not have made
  } cases[] = {
      {"-nochain", {"-verify", "-dn", "CN=Revoked", "*"}, 0x20000066, revoked, ""},
      {"\xE2\x80\x93nochain", {"-verify", "-dn", "CN=Revoked", "*"}, 0x20000066, revoked, ""},  // the en dash
      {"\x96nochain", {"-verify", "-dn", "CN=Revoked", "*"}, 0x20000066, revoked, ""},          // CP1251's dash
      {"-norev", {"-vsignf", "-dn", "CN=Revoked", "*", "-dir", "../sg"}, 0x20000066, revoked, ""},
      {"-nochain", {"-sign", "-dn", "CN=Revoked", "*.txt"}, 0x20000066, revoked, "doc.txt.sig"},
      {"-nochain.txt", {"-sign", "-dn", "CN=Revoked", "*.txt"}, 0x20000066, revoked, "doc.txt.sig"},
      // A name no key has: hashed as the file it is, beside the others.
      {"-dash.three", {"-hash", "-provtype", "24", "*"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.planted) + " " + testing::PrintToString(c.args));
    WriteFile(dir_ / "in" / c.planted, "");
    RunResult r = RunIn("in", c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out.find("Unknown key"), std::string::npos) << r.out;
    if (!c.says.empty()) {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("Signature's verified."), std::string::npos) << r.out;
    if (!c.made.empty()) {
      EXPECT_FALSE(fs::exists(dir_ / "in" / c.made));
    }
    fs::remove(dir_ / "in" / c.planted);
  }
  EXPECT_TRUE(fs::exists(dir_ / "in/-dash.three.hsh"));
  // Typed, the same word is the key it looks like.
  RunResult r = RunIn("in", {"-verify", "-dn", "CN=Revoked", "-nochain", "r.sig", "out.txt"});
  EXPECT_EQ(r.code, 0u) << r.out;
}

// A PIN asked for with standard input a pipe: the line says that a terminal is needed and names
// the container; nothing is read from the pipe.
TEST_F(Names, AskpinWithoutATerminalSaysSo) {
  InstallPki({"gamma"});
  WriteFile(dir_ / "a.txt", "first\n");
  const std::string command = "echo 1234 | " + Quote(SIGMORA_EXE) + " -sign -dn CN=Gamma -norev -askpin a.txt a.sig";
  RunResult r = Exec("/bin/sh", {"-c", "cd " + Quote(dir_.string()) + " && " + command});
  EXPECT_EQ(r.code, 0x20000135u) << r.out;
  EXPECT_NE(r.out.find("The PIN of the container 'gamma' is asked for on a terminal only, and standard input is not "
                       "one: run the command on a terminal or give the PIN with -pin.\nError: Error while getting pin."),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "a.sig"));
}

// A time-stamp server over TLS whose certificate the run refuses: the line names the server, what
// is wrong and the TLS library's words for it; no signature is made.
class TlsReasons : public StampCommands {};

TEST_F(TlsReasons, ARefusedServerCertificateIsNamedWithItsReason) {
  const TsaAuthorities& a = TsaAuthorities::Get();
  const fs::path tls = a.dir();
  // The server's key certified for 127.0.0.1 under a root nobody trusts here, for another host
  // only, and for 127.0.0.1 but expired.
  WriteFile(tls / "other-host.cnf", "[tls]\nbasicConstraints = critical,CA:FALSE\nsubjectAltName = DNS:tsa.example\n"
                                    "extendedKeyUsage = serverAuth\n");
  Shell("cd " + Quote(tls.string()) +
        " && openssl x509 -req -in tls.csr -CA untrusted-root.pem -CAkey untrusted-root.key -set_serial 71 -days 5"
        " -extfile ext.cnf -extensions tls -out tls-untrusted.pem"
        " && openssl x509 -req -in tls.csr -CA root.pem -CAkey root.key -set_serial 72 -days 5"
        " -extfile other-host.cnf -extensions tls -out tls-other-host.pem"
        " && faketime -f -3d openssl x509 -req -in tls.csr -CA root.pem -CAkey root.key -set_serial 73 -days 1"
        " -extfile ext.cnf -extensions tls -out tls-expired.pem");
  for (const char* made : {"tls-untrusted.pem", "tls-other-host.pem", "tls-expired.pem"})
    ASSERT_TRUE(fs::exists(tls / made)) << made;
  const struct {
    std::string cert;
    std::string ours;
    std::string library;
  } cases[] = {
      {"tls-untrusted.pem", "the server's certificate does not lead to a trusted root",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"tls-other-host.pem", "the server's certificate names another host", "127.0.0.1"},
      {"tls-expired.pem", "the server's certificate has expired or is not yet valid",
       "SSL certificate problem: certificate has expired"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    ScriptServer server(testsupport::TsaScript(),
                        (a / ("port-names-" + std::to_string(getpid()) + "-" + std::to_string(++serial))).string(),
                        {"--dir", a.dir().string(), "--tls", (tls / c.cert).string(), (tls / "tls.key").string()});
    ASSERT_NE(server.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/rsa";
    RunResult r = Run({"-sign", "-dn", "CN=Alpha", "-norev", "-sd" + url, "doc.txt", "doc.sig"});
    EXPECT_EQ(r.code, 0x80072F8Fu) << r.out;
    const std::string line = "The TLS connection to the server '" + url + "' was refused: " + c.ours + " (";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string said = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(said.find(c.library), std::string::npos) << said;
    EXPECT_EQ(r.out.find("could not be reached"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "doc.sig"));
  }
}

}  // namespace
