// CAdES signatures end to end: the program signs, co-signs and verifies through the CAdES library
// against a local time-stamp, OCSP and CRL server; openssl reads what we make; each part of an
// X Long Type 1 signature is tampered with to see the status the verification gives.
#include <cctype>
#include <cerrno>
#include <functional>

#include "tests/orvell/cades_fixture.h"

namespace {

using namespace cadestest;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

const char* const kXLongOrder[] = {"id-smime-aa-timeStampToken",    "id-smime-aa-ets-CertificateRefs",
                                   "id-smime-aa-ets-RevocationRefs", "id-smime-aa-ets-escTimeStamp",
                                   "id-smime-aa-ets-certValues",     "id-smime-aa-ets-revocationValues"};

// ---- Making and reading X Long Type 1 signatures ----

TEST_F(Cades, XLongType1SignatureReadByOpensslAndVerifiedOnAndOffline) {
  Install("signer");
  RunResult r = Sign("Signer");
  ASSERT_EQ(r.code, 0u) << r.out;
  ASSERT_TRUE(fs::exists(dir_ / "doc.txt.sig"));

  // Structure: the BES signed attributes, then every attribute of the form, in order.
  const std::string printed = Shell("openssl cms -cmsout -print -inform DER -in doc.txt.sig");
  const size_t unsignedAt = printed.find("unsignedAttrs:");
  ASSERT_NE(unsignedAt, std::string::npos) << printed;
  EXPECT_NE(printed.find("id-smime-aa-signingCertificateV2"), std::string::npos);
  size_t at = unsignedAt;
  for (const char* name : kXLongOrder) {
    const size_t next = printed.find(name, at);
    EXPECT_NE(next, std::string::npos) << name << " missing or out of order";
    if (next != std::string::npos) at = next;
  }
  EXPECT_NE(Shell("openssl asn1parse -inform DER -in doc.txt.sig | grep -c ':id-smime-aa-ets-'"), "0\n");
  // The BES part, signing-certificate-v2 included, is openssl's to check.
  // (openssl cms takes no untrusted intermediates: the CA goes with the root.)
  Shell("cat " + Quote(P("root.pem")) + " " + Quote(P("ca.pem")) + " > anchors.pem");
  EXPECT_NE(Shell("openssl cms -verify -inform DER -in doc.txt.sig -CAfile anchors.pem -out content.out && echo VERIFIED")
                .find("VERIFIED"),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "content.out"), "CAdES document\n");

  // Embedded values: the signer's OCSP answer and the root's CRL for the CA, as openssl reads them.
  const orvell::RevocationValues values = EmbeddedRevocation("doc.txt.sig");
  ASSERT_EQ(values.ocsps.size(), 1u);
  ASSERT_EQ(values.crls.size(), 1u);
  WriteFile(dir_ / "ocsp.der", ToString(orvell::WrapBasicOcspResponse(values.ocsps[0])));
  const std::string ocsp = Shell(std::string("(exec 2>&1; openssl ocsp -respin ocsp.der -no_nonce -CAfile anchors.pem") +
                                 " -issuer " + Quote(P("ca.pem")) + " -cert " + Quote(P("signer.pem")) + ")");
  EXPECT_NE(ocsp.find("Response verify OK"), std::string::npos) << ocsp;
  EXPECT_NE(ocsp.find("signer.pem: good"), std::string::npos) << ocsp;
  WriteFile(dir_ / "crl.der", ToString(values.crls[0]));
  EXPECT_NE(Shell("openssl crl -inform DER -in crl.der -noout -issuer").find("CAdES Test Root"), std::string::npos);
  Message m(ReadFile(dir_ / "doc.txt.sig"));
  const Bytes certs = m.Value(orvell::kOidCertValues);
  std::vector<Bytes> carried;
  ASSERT_TRUE(orvell::DecodeCertificateValues(certs.data(), certs.size(), &carried));
  EXPECT_EQ(carried.size(), 3u) << "signer, CA and root";

  // Verified with the network and without it (all validation data is embedded).
  r = Verify("doc.txt.sig");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Signer: Beta, Signer\n Signature's verified."), std::string::npos) << r.out;
  const std::string before = ServerLog();
  extraEnv_ = {"SIGMORA_OFFLINE=1"};
  r = Verify("doc.txt.sig");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ServerLog(), before) << "an offline verification asks no server";
}

// A time-stamp server whose tokens come in BER (indefinite lengths, the content in segments): both
// stamps go into the signature in DER, and the signature verifies here and with openssl.
TEST_F(Cades, StampsThatComeInBerAreKeptInDer) {
  Install("signer");
  RunResult r = Sign("Signer", "/tsa?ber=1");
  ASSERT_EQ(r.code, 0u) << r.out;
  r = Verify("doc.txt.sig");
  EXPECT_EQ(r.code, 0u) << r.out;
  Shell("cat " + Quote(P("root.pem")) + " " + Quote(P("ca.pem")) + " > anchors.pem");
  EXPECT_NE(Shell("openssl cms -verify -inform DER -in doc.txt.sig -CAfile anchors.pem -out content.out && echo VERIFIED")
                .find("VERIFIED"),
            std::string::npos);
}

// Checked a year on, when the signer's certificate, the CRLs and the stamping authority have all
// expired: the X Long Type 1 signature still verifies with the data it carries, a plain one fails
// naming the expiry.
TEST_F(Cades, AYearOnTheDataCarriedKeepsTheSignatureCheckable) {
  if (!fs::exists("/usr/bin/faketime")) GTEST_SKIP() << "faketime is not installed";
  Install("signer");
  ASSERT_EQ(Sign("Signer").code, 0u);
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Signer", "doc.txt", "plain.sig", "-der", "-nochain"}).code, 0u);
  const std::vector<std::string> later = {"-f", "+400d", SIGMORA_EXE};
  auto at = [&](std::vector<std::string> args) {
    args.insert(args.begin(), later.begin(), later.end());
    return Exec("/usr/bin/faketime", args);
  };
  RunResult r = at({"-verify", "-xlongtype1", "doc.txt.sig", "out.txt"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Signer: Beta, Signer\n Signature's verified."), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "CAdES document\n");
  r = at({"-verify", "-verall", "plain.sig", "plain.out"});
  EXPECT_EQ(r.code, 0x200001F9u) << r.out;
  EXPECT_NE(r.out.find("not time valid.\nError: Signature."), std::string::npos) << r.out;
}

TEST_F(Cades, CoSigningAddsAnXLongType1SignerBesideAPlainOne) {
  Install("signer");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Signer", "doc.txt", "-nochain"}).code, 0u);
  const std::string plain = ReadFile(dir_ / "doc.txt.sig");
  RunResult r = Run({"-addsign", "-dn", "CN=Signer", "doc.txt.sig", "-nochain", "-xlongtype1", "-cadesTSA",
                     tsa_ + "/tsa"});
  ASSERT_EQ(r.code, 0u) << r.out;
  const std::string both = ReadFile(dir_ / "doc.txt.sig");
  EXPECT_EQ(both.rfind("MI", 0), 0u) << "the Base64 form of the file is kept";
  Shell("base64 -d doc.txt.sig > both.der");
  Message m(ReadFile(dir_ / "both.der"));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m.Unsigned(0).empty());
  EXPECT_EQ(m.Unsigned(1).size(), 6u);
  r = Verify("doc.txt.sig");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Count(r.out, " Signature's verified."), 2u) << r.out;

  // A failed enhancement leaves the file as it was.
  WriteFile(dir_ / "doc.txt.sig", plain);
  r = Run({"-addsign", "-dn", "CN=Signer", "doc.txt.sig", "-nochain", "-xlongtype1", "-cadesTSA",
           tsa_ + "/status/503"});
  EXPECT_EQ(r.code, 0xC2100100u) << r.out;  // the server's HTTP status
  EXPECT_EQ(ReadFile(dir_ / "doc.txt.sig"), plain);
}

TEST_F(Cades, GostSignatures) {
  if (!gostPki_) GTEST_SKIP() << "no GOST engine";
  ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
  ASSERT_EQ(Run({"-copycert", "-f", P("gost-root.pem"), "-dmRoot", "-nochain"}).code, 0u);
  Import("gost", "My", "80");
  RunResult r = Sign("Gost Signer");
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(Shell("openssl cms -verify -engine gost -inform DER -in doc.txt.sig -CAfile " + Quote(P("gost-root.pem")) +
                  " -verify_name default -out content.out && echo VERIFIED")
                .find("VERIFIED"),
            std::string::npos);
  // The leaf names no responder: the root's CRL from its distribution point.
  const orvell::RevocationValues values = EmbeddedRevocation("doc.txt.sig");
  EXPECT_EQ(values.ocsps.size(), 0u);
  EXPECT_EQ(values.crls.size(), 1u);
  r = Verify("doc.txt.sig");
  EXPECT_EQ(r.code, 0u) << r.out;
  extraEnv_ = {"SIGMORA_OFFLINE=1"};
  EXPECT_EQ(Verify("doc.txt.sig").code, 0u);

  // With the GOST root no longer trusted, the signer has no trusted path (the stamps still do).
  fs::remove_all(dir_ / "machine/stores/Root");
  ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
  r = Verify("doc.txt.sig");
  EXPECT_NE(r.out.find("Signer certificate chain could not be built to a trusted root authority."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.code, 0x200001F9u);
}

TEST_F(Cades, ManyFilesAskEachServerOnce) {
  Install("signer");
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) WriteFile(dir_ / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  const std::string before = ServerLog();
  const int stampsBefore = Stamps();
  RunResult r = Run({"-sign", "-dn", "CN=Signer", "f*.txt", "-der", "-nochain", "-xlongtype1", "-cadesTSA",
                     tsa_ + "/tsa"});
  ASSERT_EQ(r.code, 0u) << r.out;
  const std::string log = ServerLog().substr(before.size());
  EXPECT_EQ(Stamps() - stampsBefore - 1, 2 * kFiles) << "two stamps a file (the server counts our first look too)";
  EXPECT_EQ(Count(log, "POST /ocsp/ca"), 1u) << log;
  EXPECT_EQ(Count(log, "GET /crl/root.crl"), 1u) << log;
  EXPECT_EQ(Verify("f42.txt.sig").code, 0u);
}

TEST_F(Cades, WithoutTheLibraryBesideTheProgram) {
  Install("signer");
  // The program and its shared library, copied to a folder without the CAdES library.
  fs::create_directories(dir_ / "bare");
  const fs::path bin = fs::path(SIGMORA_EXE).parent_path();
  fs::copy_file(SIGMORA_EXE, dir_ / "bare/sigmora");
  fs::copy_file(bin / "libsigmora.so", dir_ / "bare/libsigmora.so");
  const std::string bare = (dir_ / "bare/sigmora").string();
  RunResult r = Exec(bare, {"-sign", "-dn", "CN=Signer", "doc.txt", "-der", "-nochain", "-xlongtype1", "-cadesTSA",
                            tsa_ + "/tsa"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_NE(r.out.find("Can't open file 'orvell library'."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "doc.txt.sig"));
  r = Exec(bare, {"-sign", "-dn", "CN=Signer", "doc.txt", "-der", "-nochain"});
  ASSERT_EQ(r.code, 0u) << "a plain signature needs no CAdES library" << r.out;
  r = Exec(bare, {"-verify", "-xlongtype1", "doc.txt.sig"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
}

// ---- Revocation sources ----

TEST_F(Cades, ResponderTroubleFallsBackToTheCrlWithTheReason) {
  Install("signer");
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"down", "answered with status 503"},
      {"rogue", "not signed by an authorised responder"},
      {"other", "without our nonce"},
  };
  for (const Case& c : cases) {
    Mode("ocsp.mode", c.mode);
    fs::remove(dir_ / "doc.txt.sig");
    RunResult r = Sign("Signer");
    ASSERT_EQ(r.code, 0u) << c.mode << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.mode << r.out;
    EXPECT_NE(r.out.find("using a CRL instead"), std::string::npos) << r.out;
    const orvell::RevocationValues values = EmbeddedRevocation("doc.txt.sig");
    EXPECT_EQ(values.ocsps.size(), 0u) << c.mode;
    EXPECT_EQ(values.crls.size(), 2u) << c.mode << ": the CA's and the root's";
    EXPECT_EQ(Verify("doc.txt.sig").code, 0u) << c.mode;
  }
}

TEST_F(Cades, MissingDataFailsTheSigningAndWritesNothing) {
  Install("nocheck");
  RunResult r = Sign("Unchecked Signer");
  EXPECT_EQ(r.code, 0x80092013u) << r.out;  // CRYPT_E_REVOCATION_OFFLINE
  EXPECT_NE(r.out.find("no revocation data"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "doc.txt.sig"));
  Import("signer", "My");
  // A time-stamp server that is down, or whose stamp is not for our request.
  const struct {
    const char* path;
    uint32_t code;
  } stamps[] = {{"/status/503", 0xC2100100}, {"/tsa/hand?nonce=wrong", 0xC2100120}};  // HTTP status, nonce mismatch
  for (const auto& [path, code] : stamps) {
    r = Sign("Signer", path);
    EXPECT_EQ(r.code, code) << path << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "doc.txt.sig")) << path;
  }
  r = Run({"-sign", "-dn", "CN=Signer", "doc.txt", "-nochain", "-xlongtype1"});
  EXPECT_EQ(r.code, 0x80070057u) << "no server given" << r.out;
}

std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// What a run that could not check revocation, a stamp or a chain for want of descriptors must
// never end with or say: a revocation server offline, a chain whose revocation is unknown for
// that, a stamp or message found malformed.
void ExpectNoOfflineServer(const RunResult& r) {
  EXPECT_NE(r.code, 0x80092013u) << r.out;  // CRYPT_E_REVOCATION_OFFLINE
  EXPECT_NE(r.code, 0x8009200Du) << r.out;  // CRYPT_E_BAD_MSG
  EXPECT_EQ(r.out.find("0x80092013"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("0x8009200D"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("(error code 1000040)"), std::string::npos) << r.out;  // offline, unknown
}

// Each row runs at limits of 8 descriptors up: at no limit below the one it needs does a run blame
// a server offline or a stamp, whatever step the limit stops (the state's read, the library's
// loading, a fetch); it says the want of descriptors. Revocation data that could not be fetched
// for want of them is that want; so is a stamp whose authority's roots could not be read, and a
// chain whose revocation could not be fetched.
TEST_F(Cades, TooFewDescriptorsForTheRevocationDataAreSaid) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own at so low a limit";
  Install("signer");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Signer", "doc.txt", "plain.sig", "-der"}).code, 0u);
  ASSERT_EQ(Sign("Signer").code, 0u);
  fs::rename(dir_ / "doc.txt.sig", dir_ / "x.sig");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* struck;  // a line some limit must reach (the step the row is about), or null
  } rows[] = {
      {"an X Long Type 1 signature made",
       {"-sign", "-dn", "CN=Signer", "doc.txt", "-der", "-nochain", "-xlongtype1", "-cadesTSA", tsa_ + "/tsa"},
       "Revocation data: "},
      {"an X Long Type 1 signature verified (its stamps' authority)", {"-verify", "-xlongtype1", "x.sig"}, nullptr},
      {"the chain of a plain signature checked", {"-verify", "plain.sig", "-nocades"}, nullptr},
      {"the chain of a plain signature checked, the CAdES library beside", {"-verify", "plain.sig"}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool struck = false, passed = false;
    for (int n = 8; n <= 40 && !passed; ++n) {
      SCOPED_TRACE(n);
      fs::remove(dir_ / "doc.txt.sig");
      std::vector<std::string> args = {"--nofile=" + std::to_string(n), SIGMORA_EXE};
      args.insert(args.end(), row.args.begin(), row.args.end());
      const RunResult r = Exec("/usr/bin/prlimit", args);
      passed = r.code == 0;
      if (passed || r.out.find("error while loading shared libraries") != std::string::npos) continue;  // never ran
      ExpectNoOfflineServer(r);
      EXPECT_NE(Lower(r.out).find("too many open files"), std::string::npos) << r.out;
      struck = struck || (row.struck != nullptr && r.out.find(row.struck) != std::string::npos);
      EXPECT_FALSE(fs::exists(dir_ / "doc.txt.sig"));
    }
    EXPECT_TRUE(passed) << "no limit up to 40 let the run through";
    if (row.struck != nullptr) {
      EXPECT_TRUE(struck) << "no limit reached " << row.struck;
    }
  }
}

// A store the path may go through that exists but cannot be read (here "CA", a file where its
// folder should be) is the reason a path is not found, in the system's words, for a signature made
// and one checked; with the store back both go through.
TEST_F(Cades, AStoreThatCannotBeReadIsTheReasonForNoPath) {
  Install("signer");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Signer", "doc.txt", "plain.sig", "-der", "-nochain"}).code, 0u);
  fs::rename(dir_ / "user/stores/CA", dir_ / "CA.away");
  WriteFile(dir_ / "user/stores/CA", "not a store\n");
  const std::vector<std::vector<std::string>> runs = {
      {"-sign", "-dn", "CN=Signer", "doc.txt", "-der", "-nochain", "-xlongtype1", "-cadesTSA", tsa_ + "/tsa"},
      {"-verify", "plain.sig"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    const RunResult r = Run(args);
    EXPECT_EQ(r.code, 0x10Bu) << r.out;  // ERROR_DIRECTORY
    EXPECT_EQ(r.out.find("trusted path"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "doc.txt.sig"));
  }
  fs::remove(dir_ / "user/stores/CA");
  fs::rename(dir_ / "CA.away", dir_ / "user/stores/CA");
  for (const auto& args : runs) EXPECT_EQ(Run(args).code, 0u) << args[0];
}

#ifdef FAULT_SHIM_LIBRARY
// The chain check of -verify fetches the signer's CRL (and would ask its responder): with no
// descriptor for a connection, the run ends with that want, in the system's words, and no server
// is blamed; with the server's CRL gone and its responder down, the same run says the revocation
// could not be checked (offline), and with the data there it verifies.
TEST_F(Cades, AChainCheckWithoutADescriptorForItsFetchSaysSo) {
  Install("signer");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Signer", "doc.txt", "plain.sig", "-der"}).code, 0u);
  const std::vector<std::vector<std::string>> runs = {{"-verify", "plain.sig", "-nocades"}, {"-verify", "plain.sig"},
                                                      {"-verify", "-verall", "plain.sig", "-nocades"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back() + (args.size() > 3 ? " " + args[1] : ""));
    // Every socket fails as it would with no descriptor left (the server is never reached).
    extraEnv_ = {"LD_PRELOAD=" + std::string(FAULT_SHIM_LIBRARY), "FAULT_KIND=socket", "FAULT_AT=1", "FAULT_STAY=1",
                 "FAULT_ERRNO=" + std::to_string(EMFILE)};
    RunResult r = Run(args);
    extraEnv_.clear();
    EXPECT_EQ(r.code, 4u) << r.out;  // ERROR_TOO_MANY_OPEN_FILES
    EXPECT_NE(r.out.find("Error: The system cannot open the file: too many open files."), std::string::npos) << r.out;
    ExpectNoOfflineServer(r);

    // The server there but without the data: offline, as before.
    fs::rename(folder_ / "ca.crl", folder_ / "ca.crl.away");
    Mode("ocsp.mode", "down");
    r = Run(args);
    fs::rename(folder_ / "ca.crl.away", folder_ / "ca.crl");
    fs::remove(folder_ / "ocsp.mode");
    EXPECT_NE(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("(error code 1000040)"), std::string::npos) << r.out;
    EXPECT_EQ(Lower(r.out).find("too many open files"), std::string::npos) << r.out;

    r = Run(args);
    EXPECT_EQ(r.code, 0u) << r.out;
  }
}
#endif

// ---- Verification statuses ----

// ---- Trust and revocation as the platform gives them ----

// Each row: what is set up, the command, the code it ends with, what the output says and what it
// leaves. Roots are trusted in the machine's "Root" of the test's folder; a root for the user's
// "Root" is asked about on the terminal.
TEST_F(Cades, TrustAndRevocationTable) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    uint32_t code;
    const char* says;                           // in the output ("" for nothing in particular)
    std::function<void(const RunResult&)> check;  // what the command left
  };
  const std::string tsa = tsa_ + "/tsa";
  auto signArgs = [&](const std::string& cn) {
    return std::vector<std::string>{"-sign", "-dn", "CN=" + cn, "doc.txt", "-der", "-norev", "-xlongtype1",
                                    "-cadesTSA", tsa};
  };
  auto nothingWritten = [&](const RunResult&) { EXPECT_FALSE(fs::exists(dir_ / "doc.txt.sig")); };
  auto userRootEmpty = [&](const RunResult&) { EXPECT_EQ(StoreCount("Root"), 0u); };
  const Row rows[] = {
      {"a self-signed root in Root is a chain of one, its revocation not asked about", [&] { Install("signer"); },
       {"-copycert", "-f", P("root.pem"), "-df", "root.cer"}, 0, "",
       [&](const RunResult&) { EXPECT_TRUE(fs::exists(dir_ / "root.cer")); }},
      {"a certificate naming only an OCSP responder: the responder is asked",
       [&] { Install("signer"); },
       {"-copycert", "-f", P("ocsponly.pem"), "-df", "ocsponly.cer"}, 0, "",
       [&](const RunResult&) {
         EXPECT_TRUE(fs::exists(dir_ / "ocsponly.cer"));
         EXPECT_NE(ServerLog().find("POST /ocsp/ca"), std::string::npos);
       }},
      {"a certificate naming only an OCSP responder that says revoked", [&] { Install("signer"); },
       {"-copycert", "-f", P("ocsprevoked.pem"), "-df", "ocsprevoked.cer", "-errchain"}, 0x20000133u,
       "has been revoked.", [&](const RunResult&) { EXPECT_FALSE(fs::exists(dir_ / "ocsprevoked.cer")); }},
      {"CAdES, -norev: the OCSP answer says the signer is revoked", [&] { Install("revoked"); },
       signArgs("Revoked Signer"), 0x80092010u, "is revoked (OCSP)", nothingWritten},
      {"CAdES, -norev: the CA is revoked in its root's CRL", [&] {
         Install("badleaf");
         EXPECT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("badca.pem"), "--store", "CA"}).status, 0);
       },
       signArgs("Leaf Of A Revoked CA"), 0x80092010u, "is revoked (CRL)", nothingWritten},
      {"CAdES: a correctly signed CRL past its nextUpdate is refused", [&] { Install("staleleaf"); },
       signArgs("Stale Leaf"), 0x80092013u, "out of date", nothingWritten},
      {"CRLs added with sigmora-platform are what an offline chain check goes by",
       [&] {
         Install("signer");
         extraEnv_ = {"SIGMORA_OFFLINE=1"};
         for (const char* crl : {"ca.crl", "root.crl.pem"})
           EXPECT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--crl", P(crl)}).status, 0) << crl;
       },
       {"-copycert", "-f", P("revoked.pem"), "-df", "revoked.cer", "-errchain"}, 0x20000133u, "has been revoked.",
       [&](const RunResult&) { EXPECT_FALSE(fs::exists(dir_ / "revoked.cer")); }},
      {"a root for the user's Root without a terminal is not added", [] {},
       {"-copycert", "-f", P("root.pem"), "-duRoot", "-nochain"}, 0x800704C7u,
       "canceled by the user.\nA certificate becomes a trusted root of the user's only after a question, and the "
       "question needs a terminal; the machine's \"Root\" store (-copycert -dmRoot, sigmora-platform --machine) "
       "trusts without one.\n",
       userRootEmpty},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    extraEnv_.clear();
    row.setup();
    const RunResult r = Run(row.args);
    EXPECT_EQ(r.code, row.code) << r.out;
    EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
    row.check(r);
  }

  // With a terminal: the root is shown and added only with a yes.
  if (!HaveTerminal()) GTEST_SKIP() << "no pseudo-terminals here";
  for (const auto& [keys, added] : {std::pair{std::string("n\n"), false}, std::pair{std::string("y\n"), true}}) {
    TearDown();
    SetUp();
    const RunResult r = RunOnTerminal({"-copycert", "-f", P("root.pem"), "-duRoot", "-nochain"}, "Install? [y/N]", keys);
    EXPECT_NE(r.out.find("SHA-1 thumbprint: " + Sha1Upper(folder_ / "root.der")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Subject:    CN=CAdES Test Root"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, added ? 0u : 0x800704C7u) << r.out;
    EXPECT_EQ(StoreCount("Root"), added ? 1u : 0u);
    EXPECT_EQ(r.out.find("needs a terminal"), std::string::npos) << r.out;  // asked, and answered
  }
}

TEST_F(Cades, EachTamperedPartHasItsStatus) {
  Install("signer");
  ASSERT_EQ(Sign("Signer").code, 0u);
  const std::string good = ReadFile(dir_ / "doc.txt.sig");
  Message original(good);
  ASSERT_TRUE(original.ok());
  const Bytes signatureStamp = original.Value(orvell::kOidSignatureTimeStamp);
  const Bytes escStamp = original.Value(orvell::kOidEscTimeStamp);
  const Bytes certValues = original.Value(orvell::kOidCertValues);
  std::vector<Bytes> certs;
  ASSERT_TRUE(orvell::DecodeCertificateValues(certValues.data(), certValues.size(), &certs));
  ASSERT_EQ(certs.size(), 3u);
  orvell::RevocationValues revocation = EmbeddedRevocation("doc.txt.sig");

  struct Case {
    const char* name;
    std::function<void(Message&)> edit;
    const char* status;
  } cases[] = {
      {"revocation values removed", [](Message& m) { m.Remove(orvell::kOidRevocationValues); },
       "Invalid revocation references and values."},
      {"certificate references removed", [](Message& m) { m.Remove(orvell::kOidCertificateRefs); },
       "Invalid revocation references and values."},
      {"signature stamp removed", [](Message& m) { m.Remove(orvell::kOidSignatureTimeStamp); },
       "Signature timestamp is incorrect."},
      {"signature stamp over other data", [&](Message& m) { m.Set(orvell::kOidSignatureTimeStamp, escStamp); },
       "Signature timestamp is incorrect."},
      {"CAdES-C stamp removed", [](Message& m) { m.Remove(orvell::kOidEscTimeStamp); },
       "CAdES-C timestamp is incorrect."},
      {"CAdES-C stamp over other data", [&](Message& m) { m.Set(orvell::kOidEscTimeStamp, signatureStamp); },
       "CAdES-C timestamp is incorrect."},
      {"revocation references changed", [](Message& m) { m.Set(orvell::kOidRevocationRefs, {0x30, 0x00}); },
       "CAdES-C timestamp is incorrect."},
      {"certificate values without the CA",
       [&](Message& m) { m.Set(orvell::kOidCertValues, orvell::EncodeCertificateValues({certs[0], certs[2]})); },
       "Revocation references and values does not match each other."},
      {"OCSP answer dropped from the values",
       [&](Message& m) {
         orvell::RevocationValues crlsOnly{revocation.crls, {}};
         m.Set(orvell::kOidRevocationValues, orvell::EncodeRevocationValues(crlsOnly));
       },
       "Revocation references and values does not match each other."},
      {"CRL replaced by another",
       [&](Message& m) {
         orvell::RevocationValues other{{ToBytes(ReadFile(folder_ / "ca.crl"))}, revocation.ocsps};
         m.Set(orvell::kOidRevocationValues, orvell::EncodeRevocationValues(other));
       },
       "Revocation references and values does not match each other."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m(good);
    ASSERT_TRUE(m.ok());
    c.edit(m);
    WriteFile(dir_ / "tampered.sig", m.Encoded());
    RunResult r = Verify("tampered.sig");
    EXPECT_NE(r.out.find(c.status), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.code, 0x200001F9u) << c.name;
  }

  // The content changed: the signature itself.
  std::string changed = good;
  const size_t at = changed.find("CAdES document");
  ASSERT_NE(at, std::string::npos);
  changed[at] = 'c';
  WriteFile(dir_ / "tampered.sig", changed);
  RunResult r = Verify("tampered.sig");
  EXPECT_NE(r.out.find("Invalid signature."), std::string::npos) << r.out;

  // The signed content type says another type than the message carries.
  changed = good;
  const std::string contentType = ToString(Hex("06092a864886f70d010903310b06092a864886f70d010701"));
  const size_t typeAt = changed.find(contentType);
  ASSERT_NE(typeAt, std::string::npos);
  changed[typeAt + contentType.size() - 1] = 0x05;
  WriteFile(dir_ / "tampered.sig", changed);
  r = Verify("tampered.sig");
  EXPECT_NE(r.out.find("Incorrect content-type attribute."), std::string::npos) << r.out;

  // Without the signer's certificate in the message, its values or the stores.
  Message bare(good);
  CryptMsgControl(bare.handle(), 0, CMSG_CTRL_DEL_CERT, std::array<DWORD, 1>{0}.data());
  bare.Set(orvell::kOidCertValues, orvell::EncodeCertificateValues({certs[1], certs[2]}));
  WriteFile(dir_ / "tampered.sig", bare.Encoded());
  fs::remove_all(dir_ / "user/stores/My");
  r = Verify("tampered.sig");
  EXPECT_NE(r.out.find("Signer certificate not found."), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 0x200001F9u);
}

}  // namespace
