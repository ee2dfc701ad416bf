// The signed-message commands as a user runs them: signing, verifying, co-signing, removing
// signatures and adding attributes with the built program over a PKI made by openssl, every
// message checked the other way by `openssl cms` (what we sign it verifies, what it signs we verify).
#include <map>
#include <set>

#include "tests/commands/e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

class Dsign : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    WriteFile(dir_ / "doc.txt", "signed document\n");
  }
  // Our Base64 output as DER, for openssl.
  std::string ToDer(const std::string& name) {
    const std::string der = name + ".der";
    Shell("base64 -d " + Quote(name) + " > " + Quote(der));
    return der;
  }
  // openssl's verdict on an attached (content "") or detached message in DER.
  bool OpensslVerifies(const std::string& der, const std::string& content = "", const std::string& extra = "") {
    std::string cmd = "openssl cms -verify -inform DER -binary -purpose any -CAfile " + Quote(P("root.pem")) +
                      " -in " + Quote(der) + " -out verified.out " + extra;
    if (!content.empty()) cmd += " -content " + Quote(content);
    return Shell(cmd + " && echo VERIFIED").find("VERIFIED") != std::string::npos;
  }
  size_t SignerCountOf(const std::string& der) {
    const std::string printed = Shell("openssl cms -cmsout -print -inform DER -in " + Quote(der));
    size_t n = 0;
    for (size_t at = 0; (at = printed.find("d.issuerAndSerialNumber", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Every entry of the test folder other than the fixtures' own.
  std::set<std::string> Entries() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name != ".stdin" && name != "user" && name != "machine") out.insert(name);
    }
    return out;
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// ---- Signing, read by openssl ----

TEST_F(Dsign, SignedFormsVerifyWithOpenssl) {
  InstallPki({"alpha", "gamma"});
  struct Case {
    std::vector<std::string> options;
    bool der, detached, certInside;
  } cases[] = {
      {{}, false, false, true},
      {{"-der"}, true, false, true},
      {{"-detached"}, false, true, true},
      {{"-detached", "-der", "-nocert"}, true, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-sign", "-dn", "CN=Alpha", "doc.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(r.status, 0);
    const std::string out = c.detached ? "doc.txt.sgn" : "doc.txt.sig";
    ASSERT_TRUE(fs::exists(dir_ / out)) << r.out;
    const std::string bytes = ReadFile(dir_ / out);
    EXPECT_EQ(bytes.rfind("MIAG", 0) == 0, !c.der) << "Base64 lines unless -der";
    const std::string der = c.der ? out : ToDer(out);
    const std::string extra = c.certInside ? "" : "-certfile " + Quote(P("alpha.pem"));
    EXPECT_TRUE(OpensslVerifies(der, c.detached ? "doc.txt" : "", extra)) << testing::PrintToString(c.options);
    EXPECT_EQ(ReadFile(dir_ / "verified.out"), "signed document\n");
    // And our own verification, with the content extracted from the attached form.
    std::vector<std::string> verify = {"-verify", "-dn", "CN=Alpha"};
    if (c.detached) verify.insert(verify.end(), {"-detached", "doc.txt", out});
    else verify.insert(verify.end(), {out, "content.txt"});
    r = Run(verify);
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("Signer: Beta, Alpha\n Signature's verified.\n"), std::string::npos) << r.out;
    if (!c.detached) {
      EXPECT_EQ(ReadFile(dir_ / "content.txt"), "signed document\n");
    }
    fs::remove(dir_ / out);
  }
}

TEST_F(Dsign, SignManyFilesIntoFolderAndVerifyThem) {
  InstallPki({"alpha"});
  WriteFile(dir_ / "b.bin", std::string(70000, '\x01'));
  WriteFile(dir_ / "empty.txt", "");
  RunResult r = Run({"-signf", "-dn", "CN=Alpha", "doc.txt", "b.bin", "empty.txt", "-dir", "sigs", "-cert"});
  ASSERT_EQ(r.code, 0u) << r.out;
  for (std::string f : {"doc.txt", "b.bin", "empty.txt"}) {
    ASSERT_TRUE(fs::exists(dir_ / "sigs" / (f + ".sgn"))) << f;
    EXPECT_TRUE(OpensslVerifies(ToDer("sigs/" + f + ".sgn"), f)) << f;
  }
  r = Run({"-vsignf", "-dn", "CN=Alpha", "doc.txt", "b.bin", "empty.txt", "-dir", "sigs"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Count(r.out, " Signature's verified."), 3u);
  // A changed data file fails its signature, and the run says so at the end.
  WriteFile(dir_ / "b.bin", std::string(70000, '\x02'));
  r = Run({"-vsignf", "-dn", "CN=Alpha", "doc.txt", "b.bin", "empty.txt", "-dir", "sigs"});
  EXPECT_EQ(r.code, 0x200001F9u) << r.out;
  EXPECT_EQ(r.status, 105);
  EXPECT_EQ(Count(r.out, " Signature's verified."), 2u);
}

TEST_F(Dsign, ProgressFigureOfSigning) {
  InstallPki({"alpha"});
  WriteFile(dir_ / "big.bin", std::string(200000, 'z'));
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "big.bin", "-der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("big.bin... Signing the data...    \b\b\b\b  0%\b\b\b\b 32%\b\b\b\b 65%\b\b\b\b 98%"
                       "\b\b\b\b    \n\b\b\b\b    \nSigned message is created.\n"),
            std::string::npos)
      << r.out;
  WriteFile(dir_ / "empty.bin", "");
  r = Run({"-sign", "-dn", "CN=Alpha", "empty.bin"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Signing the data...    \b\b\b\b100%\b\b\b\b    \n"), std::string::npos) << r.out;
  EXPECT_TRUE(OpensslVerifies(ToDer("empty.bin.sig")));
}

// A failure while a figure's line is open starts a line of its own; a state folder that cannot
// be opened is said once, however many of its stores the run tried.
TEST_F(Dsign, FailuresSaidOnceOnTheirOwnLine) {
  InstallPki({"alpha"});
  WriteFile(dir_ / "a.txt", "alpha");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "a.txt"}).code, 0u);
  extraEnv_ = {"TMPDIR=relative"};
  RunResult r = Run({"-verify", "-dn", "CN=Alpha", "a.txt.sig", "/dev/stdout"});
  extraEnv_.clear();
  EXPECT_EQ(r.code, 2u) << r.out;
  EXPECT_NE(r.out.find("Signature verifying...     \nError: 'TMPDIR (relative)'"), std::string::npos) << r.out;

  WriteFile(dir_ / "a-file", "");
  r = Exec("/usr/bin/env", {"SIGMORA_HOME=" + (dir_ / "a-file").string(), SIGMORA_EXE, "-verify", "-dn", "CN=Alpha",
                            "a.txt.sig", "a.out"});
  EXPECT_NE(r.code, 0u) << r.out;
  EXPECT_EQ(Count(r.out, "the state folder " + (dir_ / "a-file").string() + " cannot be opened: Not a directory\n"), 1u)
      << r.out;
}

TEST_F(Dsign, AttributeOptions) {
  InstallPki({"alpha"});
  Shell("printf '\\014\\003abc' > utf8.bin; printf '\\002\\001\\007' > int.bin; : > empty.bin; printf hello > text.bin");
  WriteFile(dir_ / "second.txt", "second\n");
  RunResult r = Run({"-signf", "-dn", "CN=Alpha", "doc.txt", "second.txt", "-cert", "-der", "-authattr",
                     "1.2.3.4,utf8.bin", "-attr", "1.2.3.5,int.bin"});
  ASSERT_EQ(r.code, 0u) << r.out;
  // Every file of the run carries the attributes, and openssl checks the signed ones.
  for (std::string f : {"doc.txt", "second.txt"}) {
    const std::string sig = f + ".sgn";
    EXPECT_TRUE(OpensslVerifies(sig, f)) << f;
    const std::string printed = Shell("openssl cms -cmsout -print -inform DER -in " + sig);
    EXPECT_NE(printed.find("1.2.3.4"), std::string::npos) << printed;
    EXPECT_NE(printed.find("UTF8STRING:abc"), std::string::npos);
    EXPECT_NE(printed.find("1.2.3.5"), std::string::npos);
    EXPECT_NE(printed.find("INTEGER:7"), std::string::npos);
  }
  struct Bad {
    std::vector<std::string> option;
    uint32_t code;
    std::string text;
  } bad[] = {
      {{"-attr", "1.2.3"}, 87, ""},                                   // no comma: no message
      {{"-authattr", "1.2.3,missing.bin"}, 0x20000065, "Can't open file 'missing.bin'."},
      {{"-attr", "1.2.3,text.bin"}, 0x80092002, "text.bin"},          // not one encoded value
      {{"-attr", "1.2.3,empty.bin"}, 0x80092002, "empty.bin"},        // no value at all
      {{"-attr", "1.2..3,int.bin"}, 0x80091003, "1.2..3"},                  // not an identifier
      // An arc beyond 32 bits: a bad identifier too, not a bad value.
      {{"-authattr", "1.2.4294967296.3,int.bin"}, 0x80091003, "The object identifier is poorly formatted."},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"-sign", "-dn", "CN=Alpha", "doc.txt", "-der"};
    args.insert(args.end(), b.option.begin(), b.option.end());
    r = Run(args);
    EXPECT_EQ(r.code, b.code) << r.out;
    EXPECT_NE(r.status, 0);
    if (b.code == 87) {
      EXPECT_EQ(r.out.find("Error:"), std::string::npos) << r.out;
    }
    if (!b.text.empty()) {
      EXPECT_NE(r.out.find(b.text), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "doc.txt.sig"));
  }
}

TEST_F(Dsign, CrlAndPinOptions) {
  InstallPki({"alpha", "gamma"});
  // -crl looks for the issuer in the user's own "CA" and "Root" stores; the root is trusted in the
  // machine's, so for -sign it is put into the user's "CA" for a while.
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("root.pem"), "--store", "CA"}).status, 0);
  // The issuer's CRL from the user's CA store goes into the message, for -sign and -addsign.
  RunResult r = Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "-der", "-crl"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Adding CRL.\n"), std::string::npos) << r.out;
  const std::string crlIssuer = "issuer: CN=Test Root, O=Beta";
  EXPECT_NE(Shell("openssl cms -cmsout -print -inform DER -in doc.txt.sig | grep -A8 'crls:'").find(crlIssuer),
            std::string::npos);
  EXPECT_TRUE(OpensslVerifies("doc.txt.sig"));
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "plain.sig", "-der"}).code, 0u);
  // -addsign looks for the issuer in the CA store only; without it the message stays as it was.
  ASSERT_TRUE(fs::remove(dir_ / "user/stores/CA" / (Thumb("root") + ".cer")));
  const std::string plain = ReadFile(dir_ / "plain.sig");
  r = Run({"-addsign", "-dn", "CN=Gamma", "plain.sig", "-crl"});
  EXPECT_EQ(r.code, 0x80092004u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "plain.sig"), plain);
  ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-duCA", "-nochain"}).code, 0u);
  r = Run({"-addsign", "-dn", "CN=Gamma", "plain.sig", "-crl"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(Shell("openssl cms -cmsout -print -inform DER -in plain.sig | grep -A8 'crls:'").find(crlIssuer),
            std::string::npos);

  // A key container with a PIN: the right one signs, a wrong one or none writes nothing.
  Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "pinned", "--key", P("signer.key"), "--cert", P("signer.pem"),
                              "--store", "My", "--pin", "1234"});
  r = Run({"-sign", "-dn", "CN=Signer", "doc.txt", "pinned.sig", "-pin", "1234", "-nochain"});
  EXPECT_EQ(r.code, 0u) << r.out;
  const struct {
    std::vector<std::string> extra;
    uint32_t code;
  } refusals[] = {{{"-pin", "9999"}, 0x8010006B}, {{}, 0x80090022}};  // a wrong PIN; none, and no one to ask
  for (const auto& [extra, code] : refusals) {
    std::vector<std::string> args = {"-sign", "-dn", "CN=Signer", "doc.txt", "refused.sig", "-nochain"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = Run(args);
    EXPECT_EQ(r.code, code) << r.out;
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "refused.sig"));
  }
}

// ---- Failures leave nothing behind ----

TEST_F(Dsign, FailedSigningWritesNothing) {
  InstallPki({"alpha", "stray"});
  WriteFile(dir_ / "keep.sig", "an older signature");
  const std::set<std::string> before = Entries();
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    std::string text;
  } cases[] = {
      // A CAdES signature without a time-stamp server to ask.
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "keep.sig", "-xlongtype1"}, 0x80070057, "No time-stamp server is given"},
      // A stamp that cannot be had (no server address anywhere; an address that is no URL) fails
      // instead of signing without one.
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "keep.sig", "-sd"}, 0xC2100121, "Getting time stamp..."},
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "keep.sig", "-ssfoo"}, 0x80072EE6, "Getting time stamp..."},
      // No CRL of the self-signed certificate's issuer anywhere.
      {{"-sign", "-dn", "CN=Stray", "doc.txt", "keep.sig", "-crl", "-nochain"}, 0x80092004, "Adding CRL."},
      {{"-sign", "-dn", "CN=Alpha", "missing.txt", "keep.sig"}, 0x20000065, "Can't open file 'missing.txt'."},
      // The output named as the input.
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "./doc.txt"}, 0x20000065, "Can't open file './doc.txt'."},
      {{"-sign", "-dn", "CN=Alpha", "doc.txt", "no/such/dir/x.sig"}, 0x20000065, "no/such/dir/x.sig"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "keep.sig"), "an older signature");
    EXPECT_EQ(ReadFile(dir_ / "doc.txt"), "signed document\n");
    EXPECT_EQ(Entries(), before) << testing::PrintToString(c.args);
  }
  // Without -xlongtype1 the same signing works.
  EXPECT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "keep.sig"}).code, 0u);
  EXPECT_TRUE(OpensslVerifies(ToDer("keep.sig")));
}

// ---- Verifying what openssl signs ----

TEST_F(Dsign, VerifiesOpensslMessages) {
  InstallPki({"alpha", "gamma"});
  WriteFile(dir_ / "big.bin", std::string(150000, 'q'));
  const std::string alpha = "-signer " + Quote(P("alpha.pem")) + " -inkey " + Quote(P("alpha.key"));
  const std::string gamma = "-signer " + Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key"));
  Shell("openssl cms -sign -binary -nodetach -outform DER -in big.bin -out plain.der " + alpha);
  Shell("openssl cms -sign -binary -nodetach -stream -outform DER -in big.bin -out stream.der " + alpha);
  Shell("openssl cms -sign -binary -nodetach -outform PEM -in big.bin -out pem.p7 " + alpha);
  Shell("openssl cms -sign -binary -nodetach -cades -outform DER -in big.bin -out cades.der " + alpha);
  Shell("openssl cms -sign -binary -nodetach -noattr -outform DER -in big.bin -out noattr.der " + alpha);
  Shell("openssl cms -sign -binary -nodetach -outform DER -in big.bin -out two.der " + gamma + " " + alpha);
  Shell("openssl cms -sign -binary -outform DER -in big.bin -out detached.der " + alpha);
  // Base64 forms of one message: lines of 61 characters (groups cut by chunks), no line feeds at
  // all, lines ended by CR LF.
  Shell("base64 -w 61 plain.der > w61.b64; base64 -w 0 plain.der > w0.b64; base64 -w 64 plain.der | sed 's/$/\\r/' > crlf.b64");
  for (std::string m : {"plain.der", "stream.der", "pem.p7", "cades.der", "noattr.der", "w61.b64", "w0.b64", "crlf.b64"}) {
    fs::remove(dir_ / "out.bin");
    RunResult r = Run({"-verify", "-dn", "CN=Alpha", m, "out.bin"});
    EXPECT_EQ(r.code, 0u) << m << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out.bin"), std::string(150000, 'q')) << m;
  }
  // Two signers: the one not in the criterion is skipped and fails the file; -verall checks both.
  RunResult r = Run({"-verify", "-dn", "CN=Alpha", "two.der"});
  EXPECT_EQ(r.code, 0x200001F9u) << r.out;
  EXPECT_NE(r.out.find("Signer: Beta, Gamma\nSkipping the signature due to signer certificate is not in certificate "
                       "criterion.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Count(r.out, " Signature's verified."), 1u);
  r = Run({"-verify", "-verall", "two.der"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Count(r.out, " Signature's verified."), 2u);
  r = Run({"-verify", "-dn", "CN=Alpha", "-detached", "big.bin", "detached.der"});
  EXPECT_EQ(r.code, 0u) << r.out;
}

TEST_F(Dsign, Base64ChunkBoundaries) {
  InstallPki({"alpha"});
  // A Base64 message of exactly 65536 bytes ending in a line feed: nothing is left for the last
  // chunk.
  WriteFile(dir_ / "a.bin", std::string(40000, 'a'));
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "a.bin", "-der"}).code, 0u);
  std::string lines = Shell("base64 -w 64 a.bin.sig");
  ASSERT_LT(lines.size(), 65536u);
  lines += std::string(65536 - lines.size(), '\n');
  WriteFile(dir_ / "padded.b64", lines);
  // A message of 49152 bytes as one Base64 line of exactly 65536 characters. The overhead of the
  // message around its content is measured first (the same for any content of this order).
  WriteFile(dir_ / "m.bin", std::string(1000, 'm'));
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "m.bin", "-der", "-nocert"}).code, 0u);
  const size_t overhead = fs::file_size(dir_ / "m.bin.sig") - 1000;
  WriteFile(dir_ / "m.bin", std::string(49152 - overhead, 'm'));
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "m.bin", "-der", "-nocert"}).code, 0u);
  ASSERT_EQ(fs::file_size(dir_ / "m.bin.sig"), 49152u);
  WriteFile(dir_ / "flat.b64", Shell("base64 -w 0 m.bin.sig"));
  ASSERT_EQ(fs::file_size(dir_ / "flat.b64"), 65536u);
  for (std::string m : {"padded.b64", "flat.b64"}) {
    RunResult r = Run({"-verify", "-dn", "CN=Alpha", m});
    EXPECT_EQ(r.code, 0u) << m << r.out;
  }
}

// ---- Bad input ----

TEST_F(Dsign, BadMessagesFailClearly) {
  InstallPki({"alpha", "gamma"});
  const std::string alpha = "-signer " + Quote(P("alpha.pem")) + " -inkey " + Quote(P("alpha.key"));
  Shell("openssl cms -sign -binary -nodetach -outform DER -in doc.txt -out good.der " + alpha);
  Shell("openssl cms -sign -binary -nodetach -nocerts -outform DER -in doc.txt -out nocert.der -signer " +
        Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key")));
  Shell("openssl crl2pkcs7 -nocrl -certfile " + Quote(P("alpha.pem")) + " -outform DER -out nosigner.der");
  Shell("openssl cms -sign -binary -outform DER -in doc.txt -out detached.der " + alpha);
  Shell("openssl cms -sign -binary -nodetach -md sha3-256 -outform DER -in doc.txt -out sha3.der " + alpha);
  const std::string good = ReadFile(dir_ / "good.der");
  std::string tampered = good;
  tampered[tampered.find("signed document")] = 'S';
  WriteFile(dir_ / "tampered.der", tampered);
  WriteFile(dir_ / "truncated.der", good.substr(0, good.size() / 2));
  WriteFile(dir_ / "garbage.der", "\x30\x03\x02\x01\x05 this is not a message");
  WriteFile(dir_ / "text.txt", "Not Base64 at all\n");
  WriteFile(dir_ / "broken.b64", "MIAG*broken line\n");
  // Unsigned attributes without a signature stamp.
  Shell("printf '\\002\\001\\007' > int.bin");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "attr.sig", "-attr", "1.2.3,int.bin"}).code, 0u);
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    std::string text;
  } cases[] = {
      {{"-verify", "-dn", "CN=Alpha", "tampered.der", "out.bin"}, 0x200001F9, "Error: Signature."},
      {{"-verify", "-dn", "CN=Alpha", "truncated.der", "out.bin"}, 0x80091011, ""},  // CRYPT_E_STREAM_INSUFFICIENT_DATA
      {{"-verify", "-dn", "CN=Alpha", "sha3.der"}, 0x200001F9, "Unknown cryptographic algorithm."},
      {{"-verify", "-dn", "CN=Alpha", "garbage.der", "out.bin"}, 0x8009310B, ""},  // CRYPT_E_ASN1_BADTAG
      // text of Base64 letters and blanks reads as bare Base64, whose bytes end before a message
      {{"-verify", "-dn", "CN=Alpha", "text.txt", "out.bin"}, 0x80093104, ""},
      {{"-verify", "-dn", "CN=Alpha", "broken.b64", "out.bin"}, 0x20000067, "Incorrect BASE64 conversion."},
      {{"-verify", "-verall", "nocert.der", "out.bin"}, 0x200001F9, "Signer certificate not found."},
      {{"-verify", "-verall", "nosigner.der", "out.bin"}, 0x200001F8, "Signature isn't found."},
      {{"-verify", "-dn", "CN=Alpha", "-detached", "missing.txt", "detached.der"}, 0x20000065,
       "Can't open file 'missing.txt'."},
      {{"-verify", "-dn", "CN=Alpha", "-detached", "doc.txt", "missing.der"}, 0x20000065, "Can't open file 'missing.der'."},
      {{"-verify", "-dn", "CN=Alpha", "good.der", "out.bin", "-sd"}, 0x200001FA, "Time stamp is incorrect."},
      {{"-verify", "-dn", "CN=Alpha", "attr.sig", "out.bin", "-ss24", "-nocades"}, 0x200001FA,
       "Time stamp is incorrect."},
      // a stamp check needs the content's output name, asked once a signer is verified: a
      // message that does not decode fails as such
      {{"-verify", "-dn", "CN=Alpha", "good.der", "-sd24"}, 0x200000D3, "Signature's verified.\nError: No message file."},
      {{"-verify", "-dn", "CN=Alpha", "attr.sig", "-ss"}, 0x200000D3, "Signature's verified.\nError: No message file."},
      {{"-verify", "-dn", "CN=Alpha", "garbage.der", "-ss"}, 0x8009310B, ""},
      {{"-verify", "-xlongtype1", "tampered.der", "out.bin"}, 0x200001F9, "Invalid signature."},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.status, 0) << r.out;
    if (!c.text.empty()) {
      EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
    // Content of a message that did not decode whole never stays behind.
    if (c.code != 0x200001F9 && c.code != 0x200001F8 && c.code != 0x200001FA) {
      EXPECT_FALSE(fs::exists(dir_ / "out.bin")) << testing::PrintToString(c.args);
    }
    fs::remove(dir_ / "out.bin");
  }
}

// PEM armour read as openssl reads it: blank lines before it and text after it are passed over;
// a message without its END line, or closed by another label's, is refused.
TEST_F(Dsign, ArmourReadAsOpensslReadsIt) {
  InstallPki({"alpha"});
  Shell("openssl cms -sign -binary -nodetach -outform PEM -in doc.txt -out a.pem -signer " + Quote(P("alpha.pem")) +
        " -inkey " + Quote(P("alpha.key")));
  struct Case {
    std::string make;
    uint32_t code;
  } cases[] = {
      {"( echo; echo; cat a.pem ) > m.pem", 0},
      {"( cat a.pem; echo 'Signed by Alpha.' ) > m.pem", 0},
      {"( printf '\r\n'; sed 's/$/\r/' a.pem; echo trailer ) > m.pem", 0},
      {"grep -v -- '-----END' a.pem > m.pem", 0x20000067},
      {"sed 's/END CMS/END PKCS7/' a.pem > m.pem", 0x20000067},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    Shell(c.make);
    RunResult r = Run({"-verify", "-dn", "CN=Alpha", "m.pem", "out.txt"});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(fs::exists(dir_ / "out.txt"), c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(ReadFile(dir_ / "out.txt"), ReadFile(dir_ / "doc.txt"));
    }
    fs::remove(dir_ / "out.txt");
  }
}

// Every reader of the programs' files reads PEM as openssl's reader does: each case is made of a
// signed message, an enveloped one, a certificate and a CRL, and each file is read by every reader
// of its kind and by openssl (cms, x509, crl) on the same file. The commands refuse what they do
// not read with "Incorrect BASE64 conversion."; a certificate in a store's folder that does not
// read is passed over.
TEST_F(Dsign, PemReadAlikeByEveryReaderAndOpenssl) {
  InstallPki({"alpha"});
  const std::string alpha = Quote(P("alpha.pem"));
  Shell("openssl cms -sign -binary -nodetach -outform PEM -in doc.txt -out signed.pem -signer " + alpha + " -inkey " +
        Quote(P("alpha.key")));
  Shell("openssl cms -encrypt -binary -aes256 -outform PEM -in doc.txt -out enveloped.pem " + alpha);
  Shell("openssl x509 -in " + alpha + " -out cert.pem");
  Shell("openssl x509 -in " + alpha + " -trustout -addtrust clientAuth -out trusted.pem");
  Shell("openssl crl -inform DER -in " + Quote(P("root.crl.der")) + " -out crl.pem");
  const std::string roundtrip = ASN1_ROUNDTRIP_EXE, platform = SIGMORA_PLATFORM_EXE;
  // A store's own folder with the certificate file in it under its thumbprint.
  const std::string store = "mkdir -p user/stores/Pem && cp m user/stores/Pem/" + Thumb("alpha") + ".cer && " +
                            SIGMORA_EXE + " -copycert -uPem -all -nochain -df out.cer; s=$?; rm -r user/stores/Pem; exit $s";
  struct Reader {
    const char* kind;     // the files it reads
    std::string ours;     // reads m; exit status 0 when it took it
    std::string openssl;  // the same
    uint32_t refusal;     // our final code when it does not (0: any)
  } readers[] = {
      {"signed", std::string(SIGMORA_EXE) + " -verify -dn CN=Alpha m out.txt", "openssl cms -cmsout -inform PEM -in m",
       0x20000067},
      {"enveloped", std::string(SIGMORA_EXE) + " -decr -dn CN=Alpha m out.txt", "openssl cms -cmsout -inform PEM -in m",
       0x20000067},
      {"cert", std::string(SIGMORA_EXE) + " -encr -f m -nochain doc.txt out.p7m", "openssl x509 -noout -in m", 0x20000067},
      {"cert", platform + " import --cert m --store CA", "openssl x509 -noout -in m", 0},
      {"cert", roundtrip + " Certificate m", "openssl x509 -noout -in m", 0},
      {"cert", store, "openssl x509 -noout -in m", 0},
      {"crl", platform + " import --crl m --store CA", "openssl crl -noout -in m", 0},
      {"crl", roundtrip + " CertificateList m", "openssl crl -noout -in m", 0},
      {"signed", roundtrip + " ContentInfo m", "openssl cms -cmsout -inform PEM -in m", 0},
  };
  struct Case {
    const char* name;
    std::string make;  // from $f
    bool read;         // what openssl does
    const char* only = nullptr;  // the kind of file it applies to, else all
    const char* openssl = nullptr;  // openssl's reader of that label, where cms is not
    bool armour = true;  // a refusal is the armour's (else the content's: a CRL labelled as one)
  } cases[] = {
      {"as written", "cp $f m", true},
      // more than -verify's first read and -decr's first chunk of 64 KiB
      {"70000 blank lines before", "{ yes '' | head -70000; cat $f; } > m", true},
      {"text before", "{ printf 'Certificate:\\n    Data: x\\nBag Attributes\\n'; cat $f; } > m", true},
      {"text after", "{ cat $f; echo 'Made for the tests.'; } > m", true},
      {"missing END line", "grep -v -- -----END $f > m", false},
      {"mismatched labels", "sed 's/^-----END .*-----$/-----END X509 CRL OTHER-----/' $f > m", false},
      {"text after the BEGIN dashes", "sed '1s/-----$/----- x/' $f > m", false},
      {"blank line inside the body", "sed 2G $f > m", false},
      {"blank line before the END line", "awk '/^-----END/ { print \"\" } { print }' $f > m", false},
      {"missing padding", "sed 's/=//g' $f > m; grep -q = $f", false},
      {"lower-case label", "sed 's/^\\(-----[A-Z]* \\)\\(.*\\)-----$/\\1\\L\\2\\E-----/' $f > m", false},
      {"CRL label on a certificate", "sed 's/^\\(-----[A-Z]*\\) .*-----$/\\1 X509 CRL-----/' $f > m", false, "cert",
       nullptr, false},
      {"TRUSTED CERTIFICATE", "cp trusted.pem m", true, "cert"},
      {"PKCS #7 SIGNED DATA", "sed 's/ CMS-----$/ PKCS #7 SIGNED DATA-----/' $f > m", true, "signed",
       "openssl pkcs7 -noout -in m"},
      // gpgsm's label, which openssl has no reader of: its PKCS7 reader on the body.
      {"SIGNED MESSAGE", "sed 's/ CMS-----$/ SIGNED MESSAGE-----/' $f > m", true, "signed",
       "sed 's/ SIGNED MESSAGE-----$/ PKCS7-----/' m | openssl pkcs7 -noout"},
      // Text of any content and length before the armour, a byte-order mark.
      {"a Cyrillic line before", "{ printf '\\320\\241\\320\\265\\321\\200\\321\\202 Alice\\n'; cat $f; } > m", true},
      {"a date line before", "{ echo '01.12.2026 10:00 issued'; cat $f; } > m", true},
      {"control bytes before", "{ printf '\\001\\033[0m note\\n'; cat $f; } > m", true},
      {"50 lines of prose before", "for i in $(seq 50); do echo \"Lorem ipsum dolor sit amet line $i\"; done > m; cat $f >> m",
       true},
      {"80 KiB of letters before", "yes 'abc def' | head -10000 > m; cat $f >> m", true},
      {"a byte-order mark", "{ printf '\\357\\273\\277'; cat $f; } > m", true},
      // openssl's refusals.
      {"two blanks before BEGIN", "sed '1s/^/  /' $f > m", false},
      {"a vertical tab inside a line", "sed '2s/^\\(.\\{20\\}\\)/\\1\\v/' $f > m", false},
      {"a form feed inside a line", "sed '2s/^\\(.\\{20\\}\\)/\\1\\f/' $f > m", false},
  };
  const std::map<std::string, std::string> files = {
      {"signed", "signed.pem"}, {"enveloped", "enveloped.pem"}, {"cert", "cert.pem"}, {"crl", "crl.pem"}};
  for (const Case& c : cases) {
    // m is made once for each run of readers of one kind, and openssl asked once for each of its
    // readers of that file: the readers only read m.
    std::string madeKind;
    bool made = false;
    std::map<std::string, bool> opensslSaid;
    for (const Reader& reader : readers) {
      if (c.only && std::string(c.only) != reader.kind) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + reader.ours);
      if (madeKind != reader.kind) {
        madeKind = reader.kind;
        opensslSaid.clear();
        // A case that does not change this file (no padding to remove) is skipped.
        made = Exec("/bin/sh", {"-c", "f=" + files.at(reader.kind) + "; " + c.make}).status == 0;
      }
      if (!made) continue;
      const std::string openssl = c.openssl ? c.openssl : reader.openssl;
      auto said = opensslSaid.find(openssl);
      if (said == opensslSaid.end()) {
        const bool opensslReads = Exec("/bin/sh", {"-c", openssl + " > /dev/null 2>&1"}).status == 0;
        EXPECT_EQ(opensslReads, c.read);
        said = opensslSaid.emplace(openssl, opensslReads).first;
      }
      const RunResult ours = Exec("/bin/sh", {"-c", reader.ours});
      const bool weRead = ours.status == 0;
      EXPECT_EQ(weRead, c.read) << ours.out;
      if (!weRead && reader.refusal != 0 && c.armour) {
        EXPECT_EQ(ours.code, reader.refusal) << ours.out;
      }
      fs::remove(dir_ / "out.txt");
      fs::remove(dir_ / "out.p7m");
      fs::remove(dir_ / "out.cer");
    }
  }
}

TEST_F(Dsign, ForgedCertificateWithTheChosenIssuerAndSerial) {
  InstallPki({"alpha"});
  // A certificate with Alpha's issuer name and serial number but another key, carried in a message
  // that key signed: with the chain check off it must not pass as Alpha's signature.
  const std::string serial = Shell("openssl x509 -in " + Quote(P("alpha.pem")) + " -noout -serial | cut -d= -f2");
  Shell(testsupport::CopyRsaKeys({"fakeca.key", "forged.key"}) +
        " && openssl req -x509 -key fakeca.key -out fakeca.pem -subj '/CN=Test Root/O=Beta' -days 2"
        " && openssl req -new -key forged.key -out forged.csr -subj '/CN=Alpha/O=Beta'");
  Shell("openssl x509 -req -in forged.csr -CA fakeca.pem -CAkey fakeca.key -set_serial 0x" + serial.substr(0, serial.size() - 1) +
        " -out forged.pem -days 2");
  Shell("openssl cms -sign -binary -nodetach -outform DER -in doc.txt -out forged.der -signer forged.pem -inkey forged.key");
  ASSERT_TRUE(fs::exists(dir_ / "forged.der"));
  RunResult r = Run({"-verify", "-dn", "CN=Alpha", "-nochain", "forged.der"});
  EXPECT_EQ(r.code, 0x200001F9u) << r.out;
  EXPECT_EQ(r.out.find(" Signature's verified."), std::string::npos) << r.out;
}

TEST_F(Dsign, VerifyNeverOverwritesMessages) {
  InstallPki({"alpha"});
  WriteFile(dir_ / "b.txt", "second\n");
  WriteFile(dir_ / "c.txt", "third\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "a.sig"}).code, 0u);
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "b.txt", "b.sig"}).code, 0u);
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "c.txt", "c.sig"}).code, 0u);
  const std::string a = ReadFile(dir_ / "a.sig");
  // One message alone, and three: verified, none written.
  RunResult r = Run({"-verify", "-dn", "CN=Alpha", "a.sig"});
  EXPECT_EQ(r.code, 0u) << r.out;
  fs::create_directories(dir_ / "out");
  for (const auto& args : std::vector<std::vector<std::string>>{{"-verify", "-dn", "CN=Alpha", "a.sig", "b.sig", "c.sig"},
                                                                {"-verify", "-dn", "CN=Alpha", "a.sig", "b.sig", "c.sig", "-dir", "out"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(Count(r.out, " Signature's verified."), 3u) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "a.sig"), a);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  // The content named as the message itself is refused; an unopenable content file is reported
  // while the signature is still checked.
  r = Run({"-verify", "-dn", "CN=Alpha", "a.sig", "./a.sig"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "a.sig"), a);
  r = Run({"-verify", "-dn", "CN=Alpha", "a.sig", "no/such/dir/content.txt"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_NE(r.out.find("Can't open file 'no/such/dir/content.txt'."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Signature's verified."), std::string::npos) << r.out;
}

TEST_F(Dsign, EveryFileHasItsChainChecked) {
  InstallPki({"stray"});
  WriteFile(dir_ / "b.txt", "second\n");
  ASSERT_EQ(Run({"-signf", "-dn", "CN=Stray", "doc.txt", "b.txt", "-cert", "-nochain"}).code, 0u);
  // The self-signed signer's chain ends in an untrusted root: the search asks once, then each file
  // asks again (without the CAdES check, -nocades), and the answer "no" fails each.
  RunResult r = Run({"-vsignf", "-dn", "CN=Stray", "doc.txt", "b.txt", "-nocades"}, "y\nn\nn\n");
  EXPECT_EQ(r.code, 0x200001F9u) << r.out;
  EXPECT_EQ(Count(r.out, "Do you want to use this certificate"), 3u) << r.out;
  EXPECT_EQ(r.out.find(" Signature's verified."), std::string::npos);
  r = Run({"-vsignf", "-dn", "CN=Stray", "doc.txt", "b.txt", "-nocades"}, "y\ny\ny\n");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Count(r.out, " Signature's verified."), 2u) << r.out;
  // With the CAdES library beside the program, its verdict on each file replaces the question:
  // no validation data and no trusted path fail both.
  r = Run({"-vsignf", "-dn", "CN=Stray", "doc.txt", "b.txt"}, "y\n");
  EXPECT_EQ(r.code, 0x200001F9u) << r.out;
  EXPECT_EQ(Count(r.out, "Do you want to use this certificate"), 1u) << r.out;
  EXPECT_EQ(r.out.find(" Signature's verified."), std::string::npos);
}

// A signature whose signer's certificate has expired fails, and the line before the failure says
// why (with no CAdES data to fall back on, the check names what the question would have named).
TEST_F(Dsign, ExpiredSignerIsNamedWhenTheSignatureFails) {
  InstallPki({"old"});
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Old", "doc.txt", "old.sig", "-nochain"}).code, 0u);
  RunResult r = Run({"-verify", "-verall", "old.sig", "out.txt"});
  EXPECT_EQ(r.code, 0x200001F9u) << r.out;
  EXPECT_NE(r.out.find("Signer: Beta, Old\nThis certificate or one of the certificates in the certificate chain is "
                       "not time valid.\nError: Signature."),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "out.txt"));
}

// ---- Co-signing ----

TEST_F(Dsign, AddSignatureKeepsTheFormAndTheFirstSigner) {
  InstallPki({"alpha", "gamma"});
  const std::string gamma = "-signer " + Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key"));
  // A DER message made by openssl (streamed, indefinite lengths) stays DER without -der; our
  // Base64 message stays Base64 with -der.
  Shell("openssl cms -sign -binary -nodetach -stream -outform DER -in doc.txt -out theirs.der " + gamma);
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Gamma", "doc.txt", "ours.sig"}).code, 0u);
  RunResult r = Run({"-addsign", "-dn", "CN=Alpha", "theirs.der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("theirs.der... Signing the data...\nSigned message is created.\n"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(dir_ / "theirs.der").rfind("MIAG", 0), 0u);
  EXPECT_EQ(SignerCountOf("theirs.der"), 2u);
  EXPECT_TRUE(OpensslVerifies("theirs.der"));
  r = Run({"-addsign", "-dn", "CN=Alpha", "ours.sig", "-der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "ours.sig").rfind("MI", 0), 0u);
  EXPECT_EQ(SignerCountOf(ToDer("ours.sig")), 2u);
  EXPECT_TRUE(OpensslVerifies("ours.sig.der"));
  r = Run({"-verify", "-verall", "ours.sig"});
  EXPECT_EQ(Count(r.out, " Signature's verified."), 2u) << r.out;

  // Detached: the signature file beside the data, with -dir for -addsignf.
  ASSERT_EQ(Run({"-signf", "-dn", "CN=Gamma", "doc.txt", "-dir", "sigs", "-cert"}).code, 0u);
  r = Run({"-addsignf", "-dn", "CN=Alpha", "doc.txt", "-dir", "sigs", "-cert"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(SignerCountOf(ToDer("sigs/doc.txt.sgn")), 2u);
  EXPECT_TRUE(OpensslVerifies("sigs/doc.txt.sgn.der", "doc.txt"));
  ASSERT_EQ(Run({"-sign", "-detached", "-dn", "CN=Gamma", "doc.txt"}).code, 0u);
  r = Run({"-addsign", "-detached", "-dn", "CN=Alpha", "doc.txt"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_TRUE(OpensslVerifies(ToDer("doc.txt.sgn"), "doc.txt"));

  // A data file that cannot be opened leaves the signature file as it was.
  const std::string before = ReadFile(dir_ / "sigs/doc.txt.sgn");
  fs::copy_file(dir_ / "sigs/doc.txt.sgn", dir_ / "sigs/gone.txt.sgn");
  r = Run({"-addsignf", "-dn", "CN=Alpha", "gone.txt", "-dir", "sigs"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_NE(r.out.find("Can't open file 'gone.txt'."), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "sigs/gone.txt.sgn"), before);
  // A time stamp that cannot be had (no server address): nothing is rewritten.
  r = Run({"-addsign", "-dn", "CN=Alpha", "ours.sig", "-sd"});
  EXPECT_EQ(r.code, 0xC2100121u) << r.out;
  EXPECT_EQ(SignerCountOf(ToDer("ours.sig")), 2u);
}

// The layout of a message file: its armour lines, the width of its first data line, its line ends.
struct Layout {
  std::string begin, end;  // the first and last lines when they are armour lines
  size_t width = 0;  // when there are two data lines or more
  size_t lines = 0;
  bool crlf = true, lf = true;  // every line ends with CR LF / with a bare LF
  bool operator==(const Layout&) const = default;
};

Layout LayoutOf(const std::string& text) {
  Layout l;
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    l.crlf = l.crlf && cr && nl < text.size();
    l.lf = l.lf && !cr && nl < text.size();
    lines.push_back(line);
    at = nl + 1;
  }
  if (!lines.empty() && lines.front().rfind("-----", 0) == 0) l.begin = lines.front();
  if (!lines.empty() && lines.back().rfind("-----", 0) == 0) l.end = lines.back();
  const size_t first = l.begin.empty() ? 0 : 1, data = lines.size() - first - (l.end.empty() ? 0 : 1);
  l.lines = std::min<size_t>(data, 2);  // one data line, or more
  l.width = data > 1 ? lines[first].size() : 0;
  return l;
}

std::ostream& operator<<(std::ostream& os, const Layout& l) {
  return os << "{" << l.begin << "|" << l.end << "| width " << l.width << (l.lines > 1 ? " lines" : " one line")
            << (l.crlf ? " CRLF" : "") << (l.lf ? " LF" : "") << "}";
}

// An edited message is written back in the form it came in: DER as DER; Base64 with its armour
// lines, its line width and its line ends; openssl reads the result as it read the original.
TEST_F(Dsign, EditsKeepTheMessagesForm) {
  InstallPki({"alpha", "gamma"});
  const std::string gamma = "-signer " + Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key"));
  Shell("openssl cms -sign -binary -nodetach -outform DER -in doc.txt -out g.der " + gamma);
  Shell("printf '\\014\\003abc' > attr.bin");
  const std::string toCrlf = " | sed 's/$/\\r/' > ";
  struct Form {
    std::string file, make;  // made from g.der (DER) by a shell command
    bool pem;                // read by openssl -inform PEM, else DER (Base64 decoded first)
  } forms[] = {
      {"m.der", "cp g.der m.der", false},
      {"cms.pem", "openssl cms -cmsout -inform DER -in g.der -outform PEM -out cms.pem", true},
      {"pkcs7.pem", "openssl cms -cmsout -inform DER -in g.der -outform PEM | sed 's/ CMS-----/ PKCS7-----/' > pkcs7.pem", true},
      {"crlf.pem", "openssl cms -cmsout -inform DER -in g.der -outform PEM" + toCrlf + "crlf.pem", true},
      {"w76.b64", "base64 -w 76 g.der > w76.b64", false},
      {"crlf76.b64", "base64 -w 76 g.der" + toCrlf + "crlf76.b64", false},
      {"bare64.b64", "base64 -w 64 g.der > bare64.b64", false},
      {"one.b64", "base64 -w 0 g.der > one.b64; echo >> one.b64", false},
      {"bom.pem", "printf '\\357\\273\\277' > bom.pem; openssl cms -cmsout -inform DER -in g.der -outform PEM >> bom.pem", false},
  };
  for (const Form& f : forms) {
    Shell(f.make);
    const std::string before = ReadFile(dir_ / f.file);
    ASSERT_FALSE(before.empty()) << f.make;
    const bool der = f.file == "m.der";
    const bool bom = before.rfind("\xEF\xBB\xBF", 0) == 0;
    // openssl's reading of the file: 2 for what it verifies with that many signers, else 0.
    auto opensslSigners = [&]() -> size_t {
      std::string in = f.file;
      if (bom) Shell("tail -c +4 " + f.file + " > nobom.pem"), in = "nobom.pem";
      if (!der && !f.pem && !bom) Shell("tr -d '\\r' < " + f.file + " | base64 -d > decoded.der"), in = "decoded.der";
      const std::string inform = f.pem || bom ? "PEM" : "DER";
      const std::string verified = Shell("openssl cms -verify -inform " + inform + " -binary -purpose any -CAfile " +
                                         Quote(P("root.pem")) + " -in " + in + " -out /dev/null 2>/dev/null && echo VERIFIED");
      if (verified.find("VERIFIED") == std::string::npos) return 0;
      Shell("openssl cms -cmsout -inform " + inform + " -in " + in + " -outform DER -out check.der");
      return SignerCountOf("check.der");
    };
    struct Step {
      std::vector<std::string> args;
      size_t signers;
    } steps[] = {
        {{"-addsign", "-dn", "CN=Alpha", f.file}, 2},
        {{"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.3,attr.bin", f.file}, 2},
        {{"-delsign", "-dn", "CN=Alpha", f.file}, 1},
    };
    for (const Step& s : steps) {
      RunResult r = Run(s.args);
      ASSERT_EQ(r.code, 0u) << f.file << " " << s.args[0] << r.out;
      const std::string after = ReadFile(dir_ / f.file);
      EXPECT_EQ(after.rfind("\xEF\xBB\xBF", 0) == 0, bom) << f.file;
      if (der) EXPECT_EQ(static_cast<unsigned char>(after[0]), 0x30u) << s.args[0];
      else EXPECT_EQ(LayoutOf(after), LayoutOf(before)) << f.file << " " << s.args[0];
      EXPECT_EQ(opensslSigners(), s.signers) << f.file << " " << s.args[0];
    }
  }
  // A detached signature in PEM with CR LF, co-signed by -addsignf.
  fs::create_directories(dir_ / "sigs");
  Shell("openssl cms -sign -binary -outform PEM -in doc.txt " + gamma + " | sed 's/$/\\r/' > sigs/doc.txt.sgn");
  const std::string before = ReadFile(dir_ / "sigs/doc.txt.sgn");
  RunResult r = Run({"-addsignf", "-dn", "CN=Alpha", "doc.txt", "-dir", "sigs", "-cert"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(LayoutOf(ReadFile(dir_ / "sigs/doc.txt.sgn")), LayoutOf(before));
  const std::string verified = Shell("openssl cms -verify -inform PEM -binary -purpose any -CAfile " +
                                     Quote(P("root.pem")) + " -in sigs/doc.txt.sgn -content doc.txt -out /dev/null 2>&1 | cat");
  EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
  Shell("openssl cms -cmsout -inform PEM -in sigs/doc.txt.sgn -outform DER -out check.der");
  EXPECT_EQ(SignerCountOf("check.der"), 2u);
}

// An edit in place of a PEM message writes back, byte for byte, everything of the file outside the
// message's own block: a note before it, text after its END line, other blocks, their line ends.
TEST_F(Dsign, EditsKeepWhatIsAroundTheBlock) {
  InstallPki({"alpha", "gamma"});
  const std::string signers = " -signer " + Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key")) +
                              " -signer " + Quote(P("alpha.pem")) + " -inkey " + Quote(P("alpha.key"));
  Shell("openssl cms -sign -binary -nodetach -outform PEM -in doc.txt -out two.pem" + signers);
  Shell("openssl x509 -in " + Quote(P("alpha.pem")) + " -out cert.pem");
  Shell("printf '\\014\\003abc' > attr.bin");
  struct Shape {
    const char* name;
    std::string make;  // m.pem from two.pem
  } shapes[] = {
      {"a note before", "{ echo 'Signed for the board, 1 Dec.'; echo; cat two.pem; } > m.pem"},
      {"text after the END line", "{ cat two.pem; printf 'Made by hand.\\nno line end'; } > m.pem"},
      {"a certificate after", "cat two.pem cert.pem > m.pem"},
      {"a certificate before", "cat cert.pem two.pem > m.pem"},
      {"CR LF throughout", "{ echo note; cat two.pem cert.pem; echo tail; } | sed 's/$/\\r/' > m.pem"},
      {"a byte-order mark and a note", "{ printf '\\357\\273\\277note\\n'; cat two.pem; echo; } > m.pem"},
  };
  struct Edit {
    std::vector<std::string> args;
    size_t signers;
  } edits[] = {
      {{"-addsign", "-dn", "CN=Alpha", "m.pem"}, 3},
      {{"-delsign", "-dn", "CN=Alpha", "m.pem"}, 1},
      {{"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.3,attr.bin", "m.pem"}, 2},
  };
  // The file cut at the message's own block: before its BEGIN line, after its END line's line end.
  const auto around = [](const std::string& text) {
    const size_t begin = text.find("-----BEGIN CMS-----"), end = text.find("-----END CMS-----");
    const size_t after = end == std::string::npos ? end : text.find('\n', end);
    if (begin == std::string::npos || after == std::string::npos) return std::pair<std::string, std::string>{"?", "?"};
    return std::pair{text.substr(0, begin), text.substr(after + 1)};
  };
  for (const Shape& shape : shapes) {
    for (const Edit& edit : edits) {
      SCOPED_TRACE(std::string(shape.name) + ": " + edit.args[0]);
      Shell(shape.make);
      const std::string before = ReadFile(dir_ / "m.pem");
      const RunResult r = Run(edit.args);
      ASSERT_EQ(r.code, 0u) << r.out;
      const std::string after = ReadFile(dir_ / "m.pem");
      EXPECT_EQ(around(after), around(before));
      // The block alone for openssl, which takes the first block of a file whatever its label.
      Shell("sed -n '/^-----BEGIN CMS/,/^-----END CMS/p' m.pem | openssl cms -cmsout -inform PEM -outform DER -out m.der");
      EXPECT_EQ(SignerCountOf("m.der"), edit.signers);
      EXPECT_TRUE(OpensslVerifies("m.der"));
    }
  }
}

// ---- Removing signatures, adding attributes ----

TEST_F(Dsign, DeleteSignatureAndAddAttributes) {
  InstallPki({"alpha", "gamma"});
  const std::string alpha = "-signer " + Quote(P("alpha.pem")) + " -inkey " + Quote(P("alpha.key"));
  const std::string gamma = "-signer " + Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key"));
  // Gamma first, Alpha second; one copy DER, one Base64.
  Shell("openssl cms -sign -binary -nodetach -outform DER -in doc.txt -out two.der " + gamma + " " + alpha);
  Shell("base64 -w 64 two.der > two.b64");
  Shell("printf '\\014\\003abc' > attr.bin");
  struct Form {
    std::string file;
    bool der;
  } forms[] = {{"two.der", true}, {"two.b64", false}};
  for (const Form& f : forms) {
    RunResult r = Run({"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.3,attr.bin", f.file});
    ASSERT_EQ(r.code, 0u) << r.out;
    const std::string der = f.der ? f.file : ToDer(f.file);
    EXPECT_EQ(ReadFile(dir_ / f.file).rfind("MI", 0) == 0, !f.der);
    const std::string printed = Shell("openssl cms -cmsout -print -inform DER -in " + der);
    EXPECT_NE(printed.find("object: undefined (1.2.3)"), std::string::npos) << printed;
    EXPECT_TRUE(OpensslVerifies(der));
    r = Run({"-delsign", "-dn", "CN=Alpha", f.file});
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("The signature is deleted."), std::string::npos);
    const std::string after = f.der ? f.file : ToDer(f.file);
    EXPECT_EQ(SignerCountOf(after), 1u);
    EXPECT_TRUE(OpensslVerifies(after));
    EXPECT_EQ(Shell("openssl cms -cmsout -print -inform DER -in " + after).find("1.2.3)"), std::string::npos);
    // Alpha's signature is gone now.
    r = Run({"-delsign", "-dn", "CN=Alpha", f.file});
    EXPECT_EQ(r.code, 0x200001F8u) << r.out;
  }
  // Deleting the only signer leaves a message without signers.
  ASSERT_EQ(Run({"-delsign", "-dn", "CN=Gamma", "two.der"}).code, 0u);
  EXPECT_EQ(Run({"-verify", "-verall", "two.der"}).code, 0x200001F8u);

  struct Bad {
    std::vector<std::string> args;
    uint32_t code;
    std::string text;
  } bad[] = {
      {{"-delsign", "-dn", "CN=Alpha"}, 0x200000D3, "No message file."},
      {{"-delsign", "-dn", "CN=Alpha", "a.sig", "b.sig"}, 0x200000C8, "Too many files: 'b.sig'."},
      {{"-addattr", "-dn", "CN=Alpha", "two.b64"}, 0x200000CD, "No required key: '-attr'."},
      {{"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.3,missing.bin", "two.b64"}, 0x20000065, "missing.bin"},
  };
  const std::string kept = ReadFile(dir_ / "two.b64");
  for (const Bad& b : bad) {
    RunResult r = Run(b.args);
    EXPECT_EQ(r.code, b.code) << r.out;
    EXPECT_NE(r.out.find(b.text), std::string::npos) << r.out;
  }
  EXPECT_EQ(ReadFile(dir_ / "two.b64"), kept);
}

// ---- GOST ----

TEST_F(Dsign, GostSignaturesBothWays) {
  if (!gost_) GTEST_SKIP() << "no GOST engine";
  InstallPki({});
  Import("gost", "My", "80");
  RunResult r = Run({"-sign", "-dn", "CN=Gost", "doc.txt", "-der", "-nochain"});
  ASSERT_EQ(r.code, 0u) << r.out;
  const std::string gostVerify = "openssl cms -verify -engine gost -inform DER -binary -noverify -out verified.out -in ";
  EXPECT_NE(Shell(gostVerify + "doc.txt.sig && echo VERIFIED").find("VERIFIED"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "verified.out"), "signed document\n");
  Shell("openssl cms -sign -engine gost -md md_gost12_256 -binary -nodetach -outform DER -in doc.txt -out theirs.der -signer " +
        Quote(P("gost.pem")) + " -inkey " + Quote(P("gost.key")));
  r = Run({"-verify", "-dn", "CN=Gost", "-nochain", "theirs.der", "content.txt"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "content.txt"), "signed document\n");
}

// ---- Transcripts ----

TEST_F(Dsign, Transcripts) {
  InstallPki({"alpha", "gamma"});
  std::ostringstream all;
  for (const std::string lang : {"C", "ru_RU.UTF-8"}) {
    fs::remove(dir_ / "doc.txt.sig");
    const std::vector<std::vector<std::string>> runs = {
        {"-sign", "-dn", "CN=Alpha", "doc.txt"},
        {"-verify", "-dn", "CN=Alpha", "doc.txt.sig", "content.txt"},
        {"-addsign", "-dn", "CN=Gamma", "doc.txt.sig"},
        {"-verify", "-dn", "CN=Alpha", "doc.txt.sig"},
        {"-delsign", "-dn", "CN=Gamma", "doc.txt.sig"},
        {"-signf", "-dn", "CN=Alpha", "doc.txt", "-dir", "sigs"},
        {"-vsignf", "-dn", "CN=Gamma", "doc.txt", "-dir", "sigs"},
    };
    for (const auto& args : runs) {
      all << "$ sigmora";
      for (const auto& a : args) all << ' ' << a;
      all << "   [" << lang << "]\n" << Mask(Run(args, "", lang).out) << "\n";
    }
  }
  const fs::path golden = fs::path(SIGMORA_SOURCE_DIR) / "tests/commands/golden/dsign_transcripts.txt";
  if (std::getenv("SIGMORA_REGEN_GOLDENS")) {
    WriteFile(golden, all.str());
    GTEST_SKIP() << "rewrote " << golden << "; review the diff, then run again without SIGMORA_REGEN_GOLDENS";
  }
  EXPECT_EQ(all.str(), ReadFile(golden));
}

}  // namespace
