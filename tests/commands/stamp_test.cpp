// Time stamps in signed messages, end to end against the local time-stamp server: content and
// signature stamps made by the program and checked by openssl ts and openssl cms, stamps made by
// openssl checked by the program, stamp ages, and one connection for a whole run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "tests/commands/stamp_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/tsa_test_server.h"

namespace {

using namespace e2e;
using testsupport::TsaAuthorities;
using testsupport::TsaTestServer;
namespace fs = std::filesystem;

class Stamps : public StampCommands {
 protected:
  std::string ToDer(const std::string& name) {
    Shell("base64 -d " + Quote(name) + " > " + Quote(name + ".der"));
    return name + ".der";
  }
  // The stamps of signer 0 into signature.bin, content.tst, signature.tst; the names written.
  std::string TakeStamps(const std::string& der) {
    return Shell("python3 " + Quote(std::string(SIGMORA_SOURCE_DIR) + "/tests/support/cms_stamps.py") + " " +
                 Quote(der) + " .");
  }
  bool OpensslTsVerifies(const std::string& token, const std::string& data) {
    return Shell("openssl ts -verify -token_in -in " + token + " -data " + data + " -CAfile " +
                 Quote((TsaAuthorities::Get() / "root.pem").string()) + " && echo VERIFIED")
               .find("VERIFIED") != std::string::npos;
  }
};

// The HTTP module is loaded before the first server is contacted; when it cannot be, the
// signing stops there with the loader's code (the text names the platform's HTTP library, as
// scripts know it), nothing is written and no server hears of it.
TEST_F(Stamps, WithoutTheHttpModuleNothingIsSignedOrSent) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string url = server.Url("rsa");
  const fs::path bin = fs::path(SIGMORA_EXE).parent_path();
  fs::create_directories(dir_ / "none");
  fs::create_directories(dir_ / "broken");
  WriteFile(dir_ / "broken/libsigmora_http.so", "not a library");
  fs::create_directories(dir_ / "foreign");
  fs::copy_file(bin / "liborvell.so", dir_ / "foreign/libsigmora_http.so");  // a library without the entry point
  struct Case {
    const char* folder;
    uint32_t code;
    bool text;
  } cases[] = {{"none", 1157, true}, {"broken", 1157, true}, {"foreign", 127, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    extraEnv_ = {"SIGMORA_HTTP_MODULE_DIR=" + (dir_ / c.folder).string()};
    for (const char* stamp : {"-sd", "-ss"}) {
      RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "msg.sig", stamp + url});
      EXPECT_EQ(r.code, c.code) << r.out;
      EXPECT_EQ(r.out.find("\nwinhttp.dll not found!\n") != std::string::npos, c.text) << r.out;
      EXPECT_FALSE(fs::exists(dir_ / "msg.sig"));
    }
  }
  // A folder that is empty or relative is refused by the variable's name, with the folder.
  const struct Named {
    const char* value;
    const char* line;
  } named[] = {{"", "The library 'libsigmora_http.so' cannot be loaded: SIGMORA_HTTP_MODULE_DIR is set but empty"},
               {"none", "The library 'none/libsigmora_http.so' cannot be loaded: SIGMORA_HTTP_MODULE_DIR names the "
                        "folder 'none', which is not an absolute path."}};
  for (const Named& n : named) {
    SCOPED_TRACE(std::string("SIGMORA_HTTP_MODULE_DIR=") + n.value);
    extraEnv_ = {std::string("SIGMORA_HTTP_MODULE_DIR=") + n.value};
    RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "msg.sig", "-sd" + url});
    EXPECT_EQ(r.code, 1157u) << r.out;
    EXPECT_NE(r.out.find(n.line), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "msg.sig"));
  }
  extraEnv_.clear();
  EXPECT_EQ(Shell("curl -s " + server.Url("stats")), "connections=1 requests=0");  // curl's own connection only
  // The module beside the program serves the same command.
  EXPECT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "msg.sig", "-sd" + url}).code, 0u);
}

TEST_F(Stamps, ContentAndSignatureStampsVerifyHereAndWithOpenssl) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string url = server.Url("rsa");
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "msg.sig", "-sd" + url, "-ss" + url, "-stampchaincheck"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Getting time stamp...OK."), std::string::npos) << r.out;
  const std::string der = ToDer("msg.sig");
  EXPECT_NE(Shell("openssl cms -verify -inform DER -binary -purpose any -CAfile " + Quote(P("root.pem")) + " -in " +
                  der + " -out out.txt && echo VERIFIED")
                .find("VERIFIED"),
            std::string::npos);
  EXPECT_EQ(TakeStamps(der), "signature.bin content.tst signature.tst\n");
  EXPECT_TRUE(OpensslTsVerifies("content.tst", "doc.txt"));
  EXPECT_TRUE(OpensslTsVerifies("signature.tst", "signature.bin"));

  r = Run({"-verify", "-dn", "CN=Alpha", "msg.sig", "out.txt", "-sd24", "-ss24"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Verifying time stamp..."), std::string::npos) << r.out;
  // an age of 0 hours is no age
  r = Run({"-verify", "-dn", "CN=Alpha", "msg.sig", "out.txt", "-sd0"});
  EXPECT_EQ(r.code, 0x200001FAu) << r.out;

  // detached: the content stamp over the data file verifies (a stamp over other data is
  // refused in StampsOfOthersAreChecked)
  r = Run({"-sign", "-detached", "-dn", "CN=Alpha", "doc.txt", "det.sig", "-sd" + url});
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Run({"-verify", "-detached", "-dn", "CN=Alpha", "doc.txt", "det.sig", "-sd"});
  EXPECT_EQ(r.code, 0u) << r.out;

  // a co-signer's content stamp covers the message's content, read again from the message
  r = Run({"-addsign", "-dn", "CN=Alpha", "msg.sig", "-sd" + url});
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Run({"-verify", "-dn", "CN=Alpha", "msg.sig", "out.txt", "-sd"});
  EXPECT_EQ(r.code, 0u) << r.out;
  size_t checked = 0;
  for (size_t at = 0; (at = r.out.find("Verifying time stamp...", at)) != std::string::npos; ++at) ++checked;
  EXPECT_EQ(checked, 2u) << r.out;
}

// A server, or a peer on the way, that sends its token in BER (indefinite lengths, its content in
// segments): the token goes into the message in DER, so that openssl takes the message and its
// stamps, and the program verifies them.
TEST_F(Stamps, TokensThatComeInBerGoIntoTheMessageInDer) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string ber = server.Url("rsa?ber=1");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "co.sig", "-sd" + server.Url("rsa")}).code, 0u);
  struct Case {
    std::vector<std::string> make;
    const char* message;
    const char* signer;  // whose stamp is taken out
    const char* token;   // the file cms_stamps.py writes, and the data the token covers
    const char* over;
    const char* age;  // what -verify checks
  } cases[] = {
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "sd.sig", "-sd" + ber, "-stampchaincheck"}, "sd.sig", "0",
       "content.tst", "doc.txt", "-sd24"},
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "ss.sig", "-ss" + ber}, "ss.sig", "0", "signature.tst",
       "signature.bin", "-ss24"},
      {{"-addsign", "-dn", "CN=Alpha", "co.sig", "-sd" + ber}, "co.sig", "1", "content.tst", "doc.txt", "-sd24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = Run(c.make);
    ASSERT_EQ(r.code, 0u) << r.out;
    const std::string der = ToDer(c.message);
    EXPECT_NE(Shell("openssl cms -verify -inform DER -binary -purpose any -CAfile " + Quote(P("root.pem")) + " -in " +
                    der + " -out out.txt && echo VERIFIED")
                  .find("VERIFIED"),
              std::string::npos);
    fs::remove(dir_ / c.token);
    Shell("python3 " + Quote(std::string(SIGMORA_SOURCE_DIR) + "/tests/support/cms_stamps.py") + " " + Quote(der) +
          " . " + c.signer);
    ASSERT_TRUE(fs::exists(dir_ / c.token));
    // DER: no length left open, no string in segments.
    EXPECT_EQ(Shell(std::string("openssl asn1parse -inform DER -in ") + c.token + " | grep -cE 'l=inf|cons: +OCTET'"),
              "0\n");
    EXPECT_TRUE(OpensslTsVerifies(c.token, c.over));
    r = Run({"-verify", "-dn", "CN=Alpha", c.message, "out.txt", c.age});
    EXPECT_EQ(r.code, 0u) << r.out;
  }
}

// A machine without the system's CA bundle (ca-certificates not installed, here hidden under an
// empty folder in a mount namespace of the run): a stamp over HTTPS from a server whose root is in
// the machine's "Root" store is had all the same.
TEST_F(Stamps, HttpsTrustsTheRootStoresWithoutTheSystemBundle) {
  const bool root = geteuid() == 0;
  if (std::system(root ? "unshare -m true 2>/dev/null" : "unshare -rm true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace may be made here";
  TsaTestServer server(true);
  ASSERT_NE(server.port(), 0);
  fs::create_directories(dir_ / "empty");
  const std::string hide = "mount --bind " + Quote((dir_ / "empty").string()) +
                           " /etc/ssl/certs && [ ! -e /etc/ssl/certs/ca-certificates.crt ] && exec \"$0\" \"$@\"";
  RunResult r = Exec("/usr/bin/unshare", {root ? "-m" : "-rm", "sh", "-c", hide, SIGMORA_EXE, "-sign", "-dn",
                                          "CN=Alpha", "doc.txt", "tls.sig", "-sd" + server.Url("rsa", true)});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Run({"-verify", "-dn", "CN=Alpha", "tls.sig", "out.txt", "-sd24"}).code, 0u);
}

TEST_F(Stamps, StampsOfOthersAreChecked) {
  const auto& a = TsaAuthorities::Get();
  const std::string rsa = (a / "rsa").string();
  // openssl's token over the document, and one over something else
  for (const char* name : {"doc", "other"}) {
    if (std::string(name) == "other") WriteFile(dir_ / "other.txt", "something else\n");
    Shell(std::string("openssl ts -query -data ") + name + ".txt -sha256 -cert -out " + name + ".tsq && cd " +
          Quote(rsa) + " && openssl ts -reply -config ts.cnf -section tsa1 -queryfile " + Quote((dir_ / name).string() + ".tsq") +
          " -token_out -out " + Quote((dir_ / name).string() + ".tst"));
    ASSERT_TRUE(fs::exists(dir_ / (std::string(name) + ".tst"))) << name;
  }
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "good.sig", "-authattr",
                     "1.2.840.113549.1.9.16.2.20,doc.tst"});
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Run({"-verify", "-dn", "CN=Alpha", "good.sig", "out.txt", "-sd1"});
  EXPECT_EQ(r.code, 0u) << r.out;
  r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "bad.sig", "-authattr", "1.2.840.113549.1.9.16.2.20,other.tst"});
  ASSERT_EQ(r.code, 0u) << r.out;
  // The imprint's mismatch is reported (0x20000194), then the stamp as incorrect.
  const auto reportsHashIncorrect = [](const std::string& out) {
    return std::regex_search(out, std::regex("Error: Hash is incorrect\n[^\n]*: 0x20000194\n"));
  };
  r = Run({"-verify", "-dn", "CN=Alpha", "bad.sig", "out.txt", "-sd"});
  EXPECT_EQ(r.code, 0x200001FAu) << r.out;
  EXPECT_TRUE(reportsHashIncorrect(r.out)) << r.out;
  // Detached, the content stamp is checked against the data file: the signature over doc.txt
  // holds in both, only the stamp's imprint tells them apart.
  for (const char* token : {"doc", "other"}) {
    SCOPED_TRACE(token);
    const bool own = std::string(token) == "doc";
    r = Run({"-sign", "-detached", "-dn", "CN=Alpha", "doc.txt", "det.sig", "-authattr",
             std::string("1.2.840.113549.1.9.16.2.20,") + token + ".tst"});
    ASSERT_EQ(r.code, 0u) << r.out;
    r = Run({"-verify", "-detached", "-dn", "CN=Alpha", "doc.txt", "det.sig", "-sd"});
    EXPECT_EQ(r.code, own ? 0u : 0x200001FAu) << r.out;
    EXPECT_EQ(reportsHashIncorrect(r.out), !own) << r.out;
    fs::remove(dir_ / "det.sig");
  }

  // A signature of openssl cms with a signature stamp of openssl ts over its signature value.
  Shell("openssl cms -sign -binary -nodetach -outform DER -in doc.txt -out cms.der -signer " + Quote(P("alpha.pem")) +
        " -inkey " + Quote(P("alpha.key")));
  ASSERT_EQ(TakeStamps("cms.der"), "signature.bin\n");
  Shell("openssl ts -query -data signature.bin -sha256 -cert -out sig.tsq && cd " + Quote(rsa) +
        " && openssl ts -reply -config ts.cnf -section tsa1 -queryfile " + Quote((dir_ / "sig.tsq").string()) +
        " -token_out -out " + Quote((dir_ / "sig.tst").string()));
  r = Run({"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.840.113549.1.9.16.2.14,sig.tst", "cms.der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Run({"-verify", "-dn", "CN=Alpha", "cms.der", "out.txt", "-ss1"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Verifying time stamp..."), std::string::npos) << r.out;
}

TEST_F(Stamps, AStampThatFailsItsCheckLeavesNoSignature) {
  TsaTestServer server;
  WriteFile(dir_ / "keep.sig", "an older signature");
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "keep.sig", "-sd" + server.Url("rsa-noeku/hand"),
                     "-stampchaincheck"});
  EXPECT_EQ(r.code, 0x800B0110u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "keep.sig"), "an older signature");
  // The signature stamp's token is checked the same way when asked.
  r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "keep.sig", "-ss" + server.Url("rsa-noeku/hand"), "-stampchaincheck"});
  EXPECT_EQ(r.code, 0x800B0110u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "keep.sig"), "an older signature");
  r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "keep.sig", "-ss" + server.Url("status/500")});
  EXPECT_EQ(r.code, 0xC2100100u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "keep.sig"), "an older signature");
  // without the chain check the same stamp is taken, without its certificate on request
  r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "noeku.sig", "-sd" + server.Url("rsa-noeku/hand"), "-nostampcert"});
  EXPECT_EQ(r.code, 0u) << r.out;
}

// A stamp that carries no certificate is checked with the authority's certificate from the user's
// "AddressBook" store; one in "CA" alone is not found, and the check fails.
TEST_F(Stamps, AStampWithoutItsCertificateIsCheckedWithTheOneInTheAddressBook) {
  TsaTestServer server;
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "bare.sig", "-sd" + server.Url("rsa/hand"), "-nostampcert"});
  ASSERT_EQ(r.code, 0u) << r.out;
  const std::string tsa = (TsaAuthorities::Get() / "rsa" / "tsa.pem").string();
  struct Step {
    const char* store;   // where the authority's certificate is put before the check
    uint32_t code;
  } steps[] = {{nullptr, 0x200001FAu}, {"CA", 0x200001FAu}, {"AddressBook", 0u}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.store ? s.store : "nowhere");
    if (s.store) {
      ASSERT_EQ(Run({"-copycert", "-f", tsa, std::string("-du") + s.store, "-nochain"}).code, 0u);
    }
    r = Run({"-verify", "-dn", "CN=Alpha", "bare.sig", "out.txt", "-sd"});
    EXPECT_EQ(r.code, s.code) << r.out;
  }
}

// A token verifies against the certificate it carries, so anyone can make one: verifying judges the
// authority's chain too (trusted root, time-stamping usage, valid at the stamp's time).
TEST_F(Stamps, VerifyingJudgesTheAuthoritysChain) {
  TsaTestServer server;
  struct Case {
    const char* authority;
    bool holds;
  } cases[] = {
      {"rsa", true},
      {"rsa-untrusted", false},  // its root is not in "Root"
      {"rsa-noeku", false},      // no time-stamping usage
      {"rsa-expired", false},    // expired before the stamp's time
  };
  for (const Case& c : cases) {
    RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "any.sig", "-sd" + server.Url(std::string(c.authority) + "/hand")});
    ASSERT_EQ(r.code, 0u) << c.authority << "\n" << r.out;
    r = Run({"-verify", "-dn", "CN=Alpha", "any.sig", "out.txt", "-sd"});
    EXPECT_EQ(r.code, c.holds ? 0u : 0x200001FAu) << c.authority << "\n" << r.out;
    if (!c.holds) {
      EXPECT_NE(r.out.find("Error: Time stamp is incorrect."), std::string::npos) << c.authority << "\n" << r.out;
    }
    fs::remove(dir_ / "any.sig");
  }
}

TEST_F(Stamps, ARefusalIsNeverAStampAndTheUserReadsWhy) {
  TsaTestServer server;
  const std::string closed = std::to_string(testsupport::ClosedLoopbackPort());
  struct Case {
    std::string option;  // the stamp asked for
    std::string said;    // what the run prints about it
    uint32_t code;
  } cases[] = {
      // a refusal with a token is no stamp either, checked or not; the server's text is shown as
      // data, its controls (an erase of the screen, a carriage return, a right-to-left override)
      // escaped
      {"-sd" + server.Url("rsa/hand?status=2&token=1&fail=0&text=sha%20only%1B%5B2J%0D%E2%80%AE"),
       "Time-stamp server: rejected; unrecognized or unsupported algorithm. \"sha only\\x1B[2J\\x0D\\u202E\"\n"
       "Error: The time-stamp server did not grant the time stamp.",
       0xC2100124u},
      {"-ss" + server.Url("rsa/hand?status=5&fail=25"),
       "Time-stamp server: revocation notification; system failure.\n"
       "Error: The time-stamp server did not grant the time stamp.",
       0xC2100124u},
      {"-ss" + server.Url("rsa/hand?nonce=wrong"),
       "Error: The nonce of the time-stamp answer differs from the nonce of the request.", 0xC2100120u},
      {"-sd" + server.Url("status/404"), "Error: The time-stamp server answered with an HTTP status other than 200.",
       0xC2100100u},
      // The server that could not be reached named on a line before the text of the code.
      {"-sdhttp://127.0.0.1:" + closed + "/rsa?q=1",
       "The server 'http://127.0.0.1:" + closed + "/rsa' could not be reached.\n"
       "Error: A connection with the server could not be established",
       0x80072EFDu},
  };
  for (const Case& c : cases) {
    RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "refused.sig", c.option});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find("Getting time stamp...\n" + c.said), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "refused.sig")) << c.option;
  }
  // An address that is not UTF-8 goes nowhere: the command line refuses it before anything runs.
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "refused.sig", "-sdhttp://127.0.0.1/\xff"});
  EXPECT_EQ(r.code, 1113u) << r.out;
  EXPECT_NE(r.out.find("Error: No mapping for the Unicode character exists"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Getting time stamp..."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "refused.sig"));
}

// A hive that cannot be read is named, with what is wrong with it, before the text of its code;
// a FIFO in its place is never waited on.
TEST_F(Stamps, AnUnreadableHiveIsNamed) {
  const fs::path hive = dir_ / "user/registry.reg";
  const std::string kept = ReadFile(hive);
  const std::string nuls(64, '\0');
  const std::string utf16 = std::string("W\0i\0n\0d\0o\0w\0s\0", 14);
  const struct {
    const char* shape;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"NUL bytes", [&] { WriteFile(hive, nuls); }, "it holds NUL bytes"},
      {"UTF-16 without its mark", [&] { WriteFile(hive, utf16); }, "it holds NUL bytes"},
      {"a FIFO", [&] { fs::remove(hive); ASSERT_EQ(mkfifo(hive.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a folder", [&] { fs::remove(hive); fs::create_directory(hive); }, "it is a folder, not a file"},
      {"not a hive's text", [&] { WriteFile(hive, "[HKEY_CURRENT_USER\\Software\n\"x\"=bogus\n"); },
       "its text is not that of a registry file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    c.make();
    RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "hive.sig", "-sdhttp://127.0.0.1:1/"});
    EXPECT_EQ(r.code, 0x800703F7u) << r.out;
    EXPECT_NE(r.out.find("The registry file '" + hive.string() + "' cannot be read: " + c.why), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "hive.sig"));
    fs::remove_all(hive);
  }
  WriteFile(hive, kept);
}

TEST_F(Stamps, WithoutAnAddressThePolicysIsUsed) {
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "plain.sig", "-sd"});
  EXPECT_EQ(r.code, 0xC2100121u) << r.out;
  EXPECT_NE(r.out.find("Error: No time-stamp server address is given."), std::string::npos) << r.out;
  TsaTestServer server;
  // the policy key is the last section of the user's hive
  WriteFile(dir_ / "user/registry.reg",
            ReadFile(dir_ / "user/registry.reg") + "\"DefaultTSPURL\"=\"" + server.Url("rsa") + "\"\n");
  r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "plain.sig", "-sd", "-ss"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Shell("curl -s " + server.Url("stats")), "connections=2 requests=2");
}

TEST_F(Stamps, StampAgesAllowTenMinutesEitherWay) {
  TsaTestServer server;
  struct Case {
    const char* gentime;  // seconds from now
    const char* age;      // the -sd (or -ss) value
    bool holds;
    const char* error;    // printed when it does not
    const char* line;     // the start of the line that says how far the stamp lies from now (minutes
                          // left out: a loaded machine may take one between signing and checking)
    const char* stamp = "-sd";  // which stamp: over the content, or over the signature
  } cases[] = {
      // Two minutes inside and outside the edges: the time between stamping and checking,
      // however slow the machine, stays far below that.
      {"-86880", "24", true, nullptr, nullptr},   // 24 hours and 8 minutes ago
      {"-86880", "24h", true, nullptr, nullptr},  // leading digits are the hours
      {"-87120", "24", false, "0x80090317", "\nThe time stamp was made 24 h 1"},
      {"480", "24", true, nullptr, nullptr},  // 8 minutes ahead
      {"720", "24", false, "0x80090317", "\nThe time stamp lies 0 h 1"},
      {"-87120", "", true, nullptr, nullptr},  // no age: not judged
      {"0", "0", false, "0x57", nullptr},
      {"0", "x1", false, "0x57", nullptr},
      // The signature's stamp is checked with no progress line before: the age has a line of its own.
      {"-87120", "24", false, "0x80090317", "Verifying time stamp...\nThe time stamp was made 24 h 1", "-ss"},
      {"720", "24", false, "0x80090317", "Verifying time stamp...\nThe time stamp lies 0 h 1", "-ss"},
  };
  for (const Case& c : cases) {
    RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "aged.sig",
                       c.stamp + server.Url("rsa/hand?gentime=") + c.gentime});
    ASSERT_EQ(r.code, 0u) << r.out;
    r = Run({"-verify", "-dn", "CN=Alpha", "aged.sig", "out.txt", std::string(c.stamp) + c.age});
    EXPECT_EQ(r.code == 0, c.holds) << c.gentime << " " << c.age << "\n" << r.out;
    if (c.error) {
      EXPECT_NE(r.out.find(c.error), std::string::npos) << c.gentime << " " << c.age << "\n" << r.out;
    }
    if (c.line) {  // the code's own text stays, the line adds the age
      EXPECT_NE(r.out.find("Error: The context has expired and can no longer be used."), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.line), std::string::npos) << c.gentime << " " << c.age << "\n" << r.out;
      EXPECT_NE(r.out.find(std::string(c.gentime[0] == '-' ? "at most 24 h 10 min are allowed.\n"
                                                           : "at most 10 min are allowed.\n")),
                std::string::npos)
          << r.out;
      // The run ends as every failed stamp check ends it.
      EXPECT_EQ(r.code, 0x200001FAu) << r.out;
    }
    fs::remove(dir_ / "aged.sig");
  }
}

// A deadline the program cannot take is refused by name before the server hears of it, and
// nothing is signed; the largest one it takes goes ahead.
TEST_F(Stamps, AnUnusableDeadlineIsRefusedBeforeAnyExchange) {
  TsaTestServer server;
  const struct {
    const char* value;
    bool taken;
  } cases[] = {{"abc", false}, {"0", false}, {"86401", false}, {"-5", false}, {"86400", true}};
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    extraEnv_ = {std::string("SIGMORA_HTTP_DEADLINE=") + c.value};
    RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "deadline.sig", "-sd" + server.Url("rsa")});
    extraEnv_.clear();
    if (c.taken) {
      EXPECT_EQ(r.code, 0u) << r.out;
      ++requests;
    } else {
      EXPECT_EQ(r.code, 0x57u) << r.out;
      EXPECT_NE(r.out.find(std::string("The value \"") + c.value +
                           "\" of the environment variable SIGMORA_HTTP_DEADLINE is refused: it takes a whole "
                           "number of seconds from 1 to 86400.\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(fs::exists(dir_ / "deadline.sig"));
    }
    fs::remove(dir_ / "deadline.sig");
  }
  EXPECT_EQ(Shell("curl -s " + server.Url("stats")), "connections=2 requests=" + std::to_string(requests));
}

TEST_F(Stamps, ARunKeepsOneConnection) {
  TsaTestServer server;
  std::vector<std::string> args = {"-signf", "-dn", "CN=Alpha", "-sd" + server.Url("rsa"), "-dir", "out"};
  fs::create_directories(dir_ / "out");
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    WriteFile(dir_ / name, "file " + std::to_string(i) + "\n");
    args.push_back(name);
  }
  RunResult r = Run(args);
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Shell("curl -s " + server.Url("stats")), "connections=2 requests=20");  // the run's one, and curl's
}


// ---- Secrets while the stamp is awaited ----

TEST_F(Stamps, NoCopyOfThePinIsLeftOnceTheKeyHasSigned) {
  // A long random PIN, so that it lives on the heap wherever a copy of it is made.
  std::mt19937_64 random{std::random_device{}()};
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string pin = "Pin-";
  for (int i = 0; i < 40; ++i) pin += kAlphabet[random() % (sizeof kAlphabet - 1)];
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "pinned", "--key", P("signer.key"), "--cert",
                                        P("signer.pem"), "--store", "My", "--pin", pin})
                .status,
            0);
  // The server holds its answer until the test has looked: the key has signed by then, the
  // program waits for the signature's stamp. Both locales convert the arguments their own way.
  for (const char* lang : {"C.UTF-8", "ru_RU.CP1251"}) {
    SCOPED_TRACE(lang);
    TsaTestServer server;
    ASSERT_NE(server.port(), 0);
    const fs::path go = dir_ / (std::string("go-") + lang);
    const std::string url = server.Url("rsa?hold=" + go.string());
    Started run = Start(SIGMORA_EXE,
                        {"-sign", "-dn", "CN=Signer", "doc.txt", "pinned.sig", "-pin", pin, "-nochain", "-ss" + url}, "",
                        lang);
    const bool held = AwaitFile(go.string() + ".held", run.pid);
    std::vector<std::vector<std::string>> copies;
    // The stamp server's address is in the program's argument copies for the whole run: it shows
    // that the scan reads the program's memory.
    const bool readable = held && CopiesInMemory(run.pid, {pin, Utf16Le(pin), url}, &copies);
    WriteFile(go, "");
    const RunResult r = Finish(run);
    ASSERT_TRUE(held) << r.out;
    if (!readable) GTEST_SKIP() << "the memory of another process cannot be read here";
    EXPECT_FALSE(copies[2].empty()) << "the scan missed the server's address";
    EXPECT_EQ(copies[0], std::vector<std::string>{}) << "copies of the PIN";
    EXPECT_EQ(copies[1], std::vector<std::string>{}) << "copies of the PIN in UTF-16";
    EXPECT_EQ(r.code, 0u) << r.out;  // signed and stamped
    fs::remove(dir_ / "pinned.sig");
  }
}

}  // namespace
