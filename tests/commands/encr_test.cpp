// -encr and -decr as a user runs them: messages for one or several recipients checked with
// `openssl cms -decrypt`, messages openssl makes (RSA with AES and 3DES, GOST 28147-89 through the
// engine, streamed or not, DER, PEM and Base64 in any line length) decrypted, the failures of bad
// input with nothing left under the output's name, and the desktop opener of "start".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/commands/e2e_fixture.h"

namespace {

using namespace e2e;

// Pseudo-random bytes that differ from file to file.
std::string Data(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class Encr : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    InstallPki({"alpha", "gamma"});
  }

  // What `openssl cms -decrypt` makes of a message of ours for the PKI's `who`.
  std::string OpensslDecrypt(const std::string& message, const std::string& who, bool der) {
    std::string in = message;
    if (!der) {
      Shell("base64 -d " + Quote(message) + " > " + Quote(message + ".der"));
      in = message + ".der";
    }
    const std::string out = message + ".ossl";
    fs::remove(dir_ / out);
    Shell("openssl cms -decrypt -binary -inform DER -in " + Quote(in) + " -recip " + P(who + ".pem") + " -inkey " +
          P(who + ".key") + " -out " + Quote(out));
    return fs::exists(dir_ / out) ? ReadFile(dir_ / out) : std::string("<nothing>");
  }

  // The names in the test folder other than the test's own standard input.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n != ".stdin" && n != "user" && n != "machine") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Encr, RoundTripsReadByOpenssl) {
  // Empty, one byte, exactly one chunk, and several chunks with a short last one.
  const size_t sizes[] = {0, 1, 65536, 200001};
  for (size_t size : sizes) {
    for (bool der : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (der ? " der" : " base64"));
      const std::string data = Data(size, static_cast<unsigned>(size));
      WriteFile(dir_ / "in.bin", data);
      std::vector<std::string> args = {"-encr", "-dn", "CN=Alpha", "in.bin", "m.p7m"};
      if (der) args.push_back("-der");
      RunResult r = Run(args);
      ASSERT_EQ(r.code, 0u) << r.out;
      EXPECT_NE(r.out.find("Encrypted message is created."), std::string::npos);
      const std::string message = ReadFile(dir_ / "m.p7m");
      if (der) {
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(message[0], '\x30');
      } else {
        // Base64 in lines of 64 characters, each ending with a line feed.
        ASSERT_EQ(message[0], 'M');
        std::istringstream lines(message);
        std::string line, previous;
        while (std::getline(lines, line)) {
          if (!previous.empty()) {
            EXPECT_EQ(previous.size(), 64u);
          }
          previous = line;
        }
        EXPECT_EQ(message.back(), '\n');
      }
      EXPECT_EQ(OpensslDecrypt("m.p7m", "alpha", der), data);

      r = Run({"-decr", "-dn", "CN=Alpha", "m.p7m", "out.bin"});
      ASSERT_EQ(r.code, 0u) << r.out;
      EXPECT_NE(r.out.find("Message is decrypted."), std::string::npos);
      EXPECT_EQ(ReadFile(dir_ / "out.bin"), data);
      fs::remove(dir_ / "out.bin");
    }
  }
  // The figure: an empty file shows 100% once; a file of exactly one chunk 0% then 100% (its
  // empty last chunk).
  WriteFile(dir_ / "empty.bin", "");
  RunResult r = Run({"-encr", "-dn", "CN=Alpha", "empty.bin", "e.p7m"});
  EXPECT_NE(r.out.find("Encrypting the data...    \b\b\b\b100%\b\b\b\b    \nEncrypted"), std::string::npos) << r.out;
  WriteFile(dir_ / "chunk.bin", std::string(65536, 'c'));
  r = Run({"-encr", "-dn", "CN=Alpha", "chunk.bin", "c.p7m", "-der"});
  EXPECT_NE(r.out.find("data...    \b\b\b\b  0%\b\b\b\b100%\b\b\b\b    \nEncrypted"), std::string::npos) << r.out;
}

TEST_F(Encr, SeveralRecipients) {
  const std::string data = Data(70000, 7);
  WriteFile(dir_ / "in.bin", data);
  // Every certificate of the user's stores that the criterion matches is a recipient.
  RunResult r = Run({"-encr", "-dn", "O=Beta", "in.bin", "m.p7m", "-der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Certificates found: 2"), std::string::npos) << r.out;
  EXPECT_EQ(OpensslDecrypt("m.p7m", "alpha", true), data);
  EXPECT_EQ(OpensslDecrypt("m.p7m", "gamma", true), data);
  for (const std::string who : {"CN=Alpha", "CN=Gamma"}) {
    fs::remove(dir_ / "out.bin");
    r = Run({"-decr", "-dn", who, "m.p7m", "out.bin"});
    ASSERT_EQ(r.code, 0u) << who << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), data) << who;
  }
  // A certificate file as the criterion, and a thumbprint.
  r = Run({"-encr", "-f", P("gamma.pem"), "in.bin", "f.p7m"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(OpensslDecrypt("f.p7m", "gamma", false), data);
  // Several people chosen exactly: their certificates in one file, exported from the stores.
  for (const std::string who : {"Alpha", "Gamma"}) {
    ASSERT_EQ(Run({"-copycert", "-dn", "CN=" + who, "-nochain", "-df", who + ".der", "-der"}).code, 0u);
    Shell("openssl x509 -inform DER -in " + who + ".der >> recipients.pem");
  }
  r = Run({"-encr", "-f", "recipients.pem", "in.bin", "r.p7m"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Certificates found: 2"), std::string::npos) << r.out;
  EXPECT_EQ(OpensslDecrypt("r.p7m", "alpha", false), data);
  EXPECT_EQ(OpensslDecrypt("r.p7m", "gamma", false), data);
  r = Run({"-encr", "-thumbprint", Thumb("alpha"), "in.bin", "t.p7m"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(OpensslDecrypt("t.p7m", "alpha", false), data);
}

TEST_F(Encr, DecryptsWhatOpensslEncrypts) {
  const std::string data = Data(150000, 3);
  WriteFile(dir_ / "in.bin", data);
  const std::string alpha = P("alpha.pem"), gamma = P("gamma.pem");
  struct Case {
    std::string name, make;
  } cases[] = {
      {"aes256", "openssl cms -encrypt -binary -aes256 -outform DER -in in.bin -out m " + alpha},
      {"aes128 stream", "openssl cms -encrypt -binary -stream -aes128 -outform DER -in in.bin -out m " + alpha},
      {"des3", "openssl cms -encrypt -binary -des3 -outform DER -in in.bin -out m " + alpha},
      {"pem", "openssl cms -encrypt -binary -aes256 -outform PEM -in in.bin -out m " + alpha},
      // blank lines before the armour, a note after it: read as openssl reads them
      {"pem with text around", "( echo; echo; openssl cms -encrypt -binary -aes256 -outform PEM -in in.bin " + alpha +
                                   "; echo 'Encrypted for Alpha.' ) > m"},
      {"smime", "openssl smime -encrypt -binary -aes256 -outform DER -in in.bin -out m " + alpha},
      // The user as the second recipient.
      {"second", "openssl cms -encrypt -binary -aes192 -outform DER -in in.bin -out m " + gamma + " " + alpha},
      // Base64 that is cut at line feeds which are no group boundary, CR LF line ends, and one line.
      {"lines of 61", "openssl cms -encrypt -binary -outform DER -in in.bin -aes256 " + alpha + " | base64 -w 61 > m"},
      {"crlf", "openssl cms -encrypt -binary -outform DER -in in.bin -aes256 " + alpha +
                   " | base64 -w 76 | sed 's/$/\\r/' > m"},
      {"one line", "openssl cms -encrypt -binary -outform DER -in in.bin -aes256 " + alpha + " | base64 -w 0 > m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "m");
    fs::remove(dir_ / "out.bin");
    Shell(c.make);
    ASSERT_TRUE(fs::exists(dir_ / "m"));
    RunResult r = Run({"-decr", "-dn", "CN=Alpha", "m", "out.bin"});
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), data);
  }
}

TEST_F(Encr, Base64EndingAtAChunkBoundary) {
  // Text that fills whole chunks exactly, ending with a line feed or without any: the last read
  // is empty and simply ends the message.
  const std::string small = Data(1000, 5);
  WriteFile(dir_ / "small.bin", small);
  ASSERT_EQ(Shell("openssl cms -encrypt -binary -aes256 -outform DER -in small.bin -out m.der " + P("alpha.pem") +
                  " && echo ok"),
            "ok\n");
  std::string text = Shell("base64 -w 64 m.der");
  ASSERT_LT(text.size(), 65536u);
  WriteFile(dir_ / "padded.b64", text + std::string(65536 - text.size(), '\n'));
  std::string line = Shell("base64 -w 0 m.der");
  line.append(65536 - line.size(), ' ');
  WriteFile(dir_ / "line.b64", line);
  for (const std::string name : {"padded.b64", "line.b64"}) {
    ASSERT_EQ(fs::file_size(dir_ / name), 65536u);
    fs::remove(dir_ / "out.bin");
    RunResult r = Run({"-decr", "-dn", "CN=Alpha", name, "out.bin"});
    ASSERT_EQ(r.code, 0u) << name << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), small) << name;
  }
}

TEST_F(Encr, GostWithTheEngine) {
  if (!gost_) GTEST_SKIP() << "no GOST engine";
  WriteFile(dir_ / "small.txt", "small");
  // Without the engine no provider offers a cipher for the GOST key.
  setenv("SIGMORA_NO_GOST", "1", 1);
  RunResult none = Run({"-encr", "-f", P("gost.pem"), "-nochain", "small.txt", "none.p7m"});
  unsetenv("SIGMORA_NO_GOST");
  EXPECT_EQ(none.code, 0x20000134u) << none.out;
  EXPECT_EQ(none.out.find("Error:"), std::string::npos) << none.out;
  EXPECT_FALSE(fs::exists(dir_ / "none.p7m"));

  Import("gost", "My", "80");
  const std::string data = Data(100000, 11);
  WriteFile(dir_ / "in.bin", data);
  RunResult r = Run({"-encr", "-dn", "CN=Gost Key", "-nochain", "in.bin", "m.p7m", "-der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(Shell("openssl cms -cmsout -print -inform DER -in m.p7m").find("1.2.643.2.2.21"), std::string::npos);
  EXPECT_EQ(Shell("openssl cms -engine gost -decrypt -binary -inform DER -in m.p7m -recip " + P("gost.pem") +
                  " -inkey " + P("gost.key") + " -out o.bin && cat o.bin"),
            data);
  r = Run({"-decr", "-dn", "CN=Gost Key", "-nochain", "m.p7m", "out.bin"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "out.bin"), data);

  fs::remove(dir_ / "out.bin");
  Shell("openssl cms -engine gost -encrypt -binary -gost89 -outform DER -in in.bin -out g.p7m " + P("gost.pem"));
  ASSERT_TRUE(fs::exists(dir_ / "g.p7m"));
  r = Run({"-decr", "-dn", "CN=Gost Key", "-nochain", "g.p7m", "out.bin"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "out.bin"), data);
}

TEST_F(Encr, RecipientNoProviderTakes) {
  // An EC P-256 recipient: no provider type takes its key, so no cipher is chosen for it. The run
  // ends with 0x20000134 and its status line alone, no report of its own, and writes nothing.
  WriteFile(dir_ / "small.txt", "small");
  ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem "
                  "-subj /CN=Ec -days 30 2>/dev/null && echo ok"),
            "ok\n");
  WriteFile(dir_ / "o.p7m", "older content");
  RunResult r = Run({"-encr", "-f", "ec.pem", "-nochain", "small.txt", "o.p7m"});
  EXPECT_EQ(r.code, 0x20000134u) << r.out;
  EXPECT_EQ(r.status, 68);
  EXPECT_EQ(r.out.find("Error:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".\\Encr:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[ErrorCode: 0x20000134]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Encrypting the data..."), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "o.p7m"), "older content");
}

TEST_F(Encr, FailuresLeaveTheOutputAlone) {
  const std::string data = Data(300000, 13);
  WriteFile(dir_ / "in.bin", data);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "in.bin", "m.der", "-der"}).code, 0u);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "in.bin", "m.b64"}).code, 0u);
  const std::string message = ReadFile(dir_ / "m.der");
  // Truncated inside the content (decryption has begun), a flipped byte in the last block (bad
  // padding), cut inside the header, not CMS at all, a signed message, Base64 with a stray
  // character, an empty file.
  WriteFile(dir_ / "truncated", message.substr(0, 200000));
  std::string flipped = message;
  flipped[flipped.size() - 20] ^= 0x55;
  WriteFile(dir_ / "flipped", flipped);
  WriteFile(dir_ / "header", message.substr(0, 100));
  WriteFile(dir_ / "junk", Data(5000, 1));
  Shell("openssl cms -sign -binary -outform DER -in in.bin -out signed -signer " + P("alpha.pem") + " -inkey " +
        P("alpha.key"));
  std::string text = ReadFile(dir_ / "m.b64");
  text[70000] = '*';
  WriteFile(dir_ / "badchar", text);
  WriteFile(dir_ / "empty", "");
  struct Case {
    std::string input;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"truncated", 0x80091011, ""},  // CRYPT_E_STREAM_INSUFFICIENT_DATA
      {"flipped", 0x80090005, ""},  // NTE_BAD_DATA: the whole last block is padding, now wrong
      {"header", 0x80091011, ""},
      {"junk", 0x8009310B, ""},  // CRYPT_E_ASN1_BADTAG
      {"signed", 0x80091004, ""},  // CRYPT_E_INVALID_MSG_TYPE
      {"badchar", 0x20000067, "Incorrect BASE64 conversion."},
      {"empty", 0x80093102, ""},  // CRYPT_E_ASN1_EOD
      {"missing", 0x20000065, "Can't open file 'missing'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    WriteFile(dir_ / "out.bin", "older content");
    RunResult r = Run({"-decr", "-dn", "CN=Alpha", c.input, "out.bin"});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Message is decrypted."), std::string::npos) << r.out;
    // Text that does not decode is reported right after the figure, the display not closed first.
    if (c.code == 0x20000067) {
      EXPECT_EQ(r.out.find("\b\b\b\b    \n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), "older content");
  }
  // Not among the recipients: found out from the header, before any content is written.
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Gamma", "in.bin", "g.der", "-der"}).code, 0u);
  RunResult r = Run({"-decr", "-dn", "CN=Alpha", "g.der", "out.bin"});
  EXPECT_EQ(r.code, 0x2000025Au) << r.out;
  EXPECT_EQ(r.status, 122);
  EXPECT_NE(r.out.find("Recipient certificate not found."), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "out.bin"), "older content");
  // The output named as the input, under the same or another name: refused, the input whole.
  fs::create_hard_link(dir_ / "in.bin", dir_ / "link.bin");
  for (const std::string out : {"in.bin", "./in.bin", "link.bin"}) {
    r = Run({"-encr", "-dn", "CN=Alpha", "in.bin", out});
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
    r = Run({"-decr", "-dn", "CN=Alpha", "m.der", out == "in.bin" ? "m.der" : "./m.der"});
    EXPECT_EQ(r.code, 0x20000065u) << r.out;
  }
  EXPECT_EQ(ReadFile(dir_ / "in.bin"), data);
  EXPECT_EQ(ReadFile(dir_ / "m.der"), message);
  // No temporary file stays behind.
  for (const std::string& n : Names()) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
  const std::vector<std::string> expected = {"badchar", "empty", "flipped", "g.der", "header", "in.bin", "junk",
                                             "link.bin", "m.b64", "m.der", "out.bin", "signed", "truncated"};
  EXPECT_EQ(Names(), expected);
}

TEST_F(Encr, CommandLineErrors) {
  WriteFile(dir_ / "in.bin", "data");
  // A certificate that may only sign: shown, then refused; nothing written.
  WriteFile(dir_ / "sign.cnf", "[e]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n");
  ASSERT_EQ(Shell("openssl req -new -newkey rsa:2048 -nodes -keyout s.key -out s.csr -subj '/CN=Signing Only/O=Beta' "
                  "&& openssl x509 -req -in s.csr -CA " + P("root.pem") + " -CAkey " + P("root.key") +
                  " -set_serial 77 -days 30 -extfile sign.cnf -extensions e -out s.pem && echo ok"),
            "ok\n");
  std::vector<std::string> import = {"import", "--container", "s", "--key", (dir_ / "s.key").string(), "--cert",
                                     (dir_ / "s.pem").string(), "--store", "My"};
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, import).status, 0);
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    std::string text;
  } cases[] = {
      {{"-encr", "-dn", "CN=Alpha"}, 0x200000D0, "No input file."},
      {{"-encr", "-dn", "CN=Alpha", "in.bin"}, 0x200000D3, "No message file."},
      {{"-decr", "-dn", "CN=Alpha"}, 0x200000D3, "No message file."},
      {{"-decr", "-dn", "CN=Alpha", "m"}, 0x200000D1, "No output file."},
      {{"-encr", "-dn", "CN=Alpha", "in.bin", "m", "-start"}, 0x200000CE, "Wrong key: 'start'."},
      {{"-decr", "-dn", "CN=Alpha", "m", "o", "-der"}, 0x200000CE, "Wrong key: 'der'."},
      {{"-encr", "-dn", "CN=Nobody", "in.bin", "m"}, 0x2000012D, "No certificate found."},
      {{"-decr", "-dn", "O=Beta", "m", "o"}, 0x2000012E, ""},
      {{"-encr", "-dn", "CN=Signing Only", "in.bin", "m"}, 0x20000132,
       "This certificate can't be used for current operation."},
      {{"-encr", "-dn", "O=Beta", "in.bin", "m"}, 0x20000132, "RDN:Beta, Signing Only"},
      {{"-encr", "-dn", "CN=Alpha", "missing.bin", "m"}, 0x20000065, "Can't open file 'missing.bin'."},
      {{"-encr", "-dn", "CN=Alpha", "in.bin", "no/such/m"}, 0x20000065, "Can't open file 'no/such/m'."},
      // A certificate without a key in a container of the user.
      {{"-decr", "-f", P("gamma.pem"), "m", "o"}, 0x20000136, "Can not get certificate private key."},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[2] << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir_ / "m"));
  EXPECT_FALSE(fs::exists(dir_ / "o"));
}

TEST_F(Encr, PinOptions) {
  std::vector<std::string> import = {"import", "--container", "locked", "--key", P("alpha.key"), "--cert",
                                     P("alpha.pem"), "--store", "AddressBook", "--pin", "1234"};
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, import).status, 0);
  const std::string data = Data(1000, 17);
  WriteFile(dir_ / "in.bin", data);
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "-uAddressBook", "in.bin", "m"}).code, 0u);
  RunResult r = Run({"-decr", "-dn", "CN=Alpha", "-uAddressBook", "-pin", "0000", "m", "out.bin"});
  EXPECT_EQ(r.code, 0x8010006Bu) << r.out;  // SCARD_W_WRONG_CHV
  EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
  // "pin" is taken before the check for keys left over.
  r = Run({"-decr", "-dn", "CN=Alpha", "-uAddressBook", "-pin", "1234", "m", "out.bin"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "out.bin"), data);
  if (HaveTerminal()) {
    fs::remove(dir_ / "out.bin");
    r = RunOnTerminal({"-decr", "-dn", "CN=Alpha", "-uAddressBook", "-askpin", "m", "out.bin"}, "locked: ", "1234\n");
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), data);
  }
}

TEST_F(Encr, StartOpensTheFileWithoutAShell) {
  WriteFile(dir_ / "in.bin", "to be opened");
  ASSERT_EQ(Run({"-encr", "-dn", "CN=Alpha", "in.bin", "m"}).code, 0u);
  // A stand-in opener that records its arguments, one per line.
  fs::create_directories(dir_ / "bin");
  const fs::path record = dir_ / "opened.txt";
  WriteFile(dir_ / "bin/xdg-open", "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > " +
                                       Quote(record.string() + ".part") + " && mv " + Quote(record.string() + ".part") +
                                       " " + Quote(record.string()) + "\n");
  fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
  searchPath_ = (dir_ / "bin").string() + ":/usr/bin:/bin";
  const std::string name = "-x;touch pwned";
  RunResult r = Run({"-decr", "-dn", "CN=Alpha", "-start", "m", "./" + name});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Message is decrypted.\nOpenning/starting file...\n"), std::string::npos) << r.out;
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string absolute = (fs::canonical(dir_) / name).string();
  std::string recorded = ReadFile(record);
  EXPECT_EQ(recorded, "1\n" + absolute + "\n");
  EXPECT_EQ(ReadFile(dir_ / name), "to be opened");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  // Without an opener the file is decrypted all the same, and the run says why nothing opened.
  searchPath_ = (dir_ / "nothing-here").string();
  r = Run({"-decr", "-dn", "CN=Alpha", "-start", "m", "o.txt"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Can't start 'xdg-open'"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "o.txt"), "to be opened");
}

TEST_F(Encr, Transcripts) {
  WriteFile(dir_ / "doc.txt", "document");
  WriteFile(dir_ / "big.bin", std::string(150000, 'b'));
  std::ostringstream all;
  for (const std::string lang : {"C", "ru_RU.UTF-8"}) {
    const std::vector<std::vector<std::string>> runs = {
        {"-encr", "-dn", "CN=Alpha", "doc.txt", "doc.p7m"},
        {"-encr", "-dn", "O=Beta", "big.bin", "big.p7m", "-der"},
        {"-decr", "-dn", "CN=Gamma", "big.p7m", "big.out"},
        {"-decr", "-dn", "CN=Alpha", "doc.p7m", "doc.out"},
        {"-encr", "-dn", "CN=Gamma", "doc.txt", "gamma.p7m"},
        {"-decr", "-dn", "CN=Alpha", "gamma.p7m", "doc.out"},
        {"-decr", "-dn", "CN=Alpha", "doc.txt", "doc.out"},
    };
    for (const auto& args : runs) {
      all << "$ sigmora";
      for (const auto& a : args) all << ' ' << a;
      all << "   [" << lang << "]\n" << Mask(Run(args, "", lang).out) << "\n";
    }
  }
  const fs::path golden = fs::path(SIGMORA_SOURCE_DIR) / "tests/commands/golden/encr_transcripts.txt";
  // Rewriting is a run of its own: a run that writes the golden has checked nothing.
  if (std::getenv("SIGMORA_REGEN_GOLDENS")) {
    WriteFile(golden, all.str());
    GTEST_SKIP() << "rewrote " << golden << "; review the diff, then run again without SIGMORA_REGEN_GOLDENS";
  }
  EXPECT_EQ(all.str(), ReadFile(golden));
}

}  // namespace
