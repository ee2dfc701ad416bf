// What a command that acts on one certificate reads of a large store: the store's listing and the
// entries it acts on, not every certificate in it (counted with strace: the files of the store's
// entries the run opens).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tests/commands/e2e_fixture.h"
#include "tests/support/build_shared.h"

namespace e2e {
namespace {

constexpr int kFillers = 200;

class StoreReads : public Commands {
 protected:
  // 200 self-signed certificates in DER, each named as a store names it ("<SHA-1>.cer"); made once
  // per build.
  static fs::path Fillers() {
    static const fs::path folder = testsupport::SharedBuildFolder("store-fillers-200", [](const fs::path& f) {
      const std::string script =
          "set -e; cd \"$1\"; openssl ecparam -name prime256v1 -genkey -noout -out k.pem 2>/dev/null;"
          " i=1; while [ $i -le " + std::to_string(kFillers) + " ]; do"
          " openssl req -x509 -new -key k.pem -subj \"/CN=filler $i\" -set_serial $i -days 3650 -outform DER"
          " -out f.der 2>/dev/null;"
          " h=$(openssl dgst -sha1 -r f.der | cut -c1-40 | tr a-f A-F); mv f.der \"$h.cer\"; i=$((i+1)); done;"
          " rm k.pem";
      return testsupport::RunProgram({"/bin/sh", "-c", script, "sh", f.string()}) == 0;
    });
    return folder;
  }

  // Fills the store folder with the 200 certificates; returns the thumbprint of one of them.
  std::string Fill(const fs::path& store) {
    fs::create_directories(store);
    std::string one;
    for (const auto& e : fs::directory_iterator(Fillers())) {
      fs::copy_file(e.path(), store / e.path().filename());
      one = e.path().stem().string();
    }
    return one;
  }

  // Runs the command under strace; the number of files of a store's entries (.cer, .crl, .prop) it
  // opened, or -1 when strace cannot trace here.
  int EntryFilesOpened(const std::string& exe, const std::vector<std::string>& args, RunResult* result) {
    const fs::path log = dir_ / "strace.log";
    // The leak check of a sanitizer build cannot run under a tracer: it is left out of the traced run.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                "detect_leaks=0";
    std::vector<std::string> traced = {"-f", "-qq", "-e", "trace=open,openat", "-E", options, "-o", log.string(), exe};
    traced.insert(traced.end(), args.begin(), args.end());
    *result = Exec("/usr/bin/strace", traced);
    if (!fs::exists(log)) return -1;
    const std::string text = ReadFile(log);
    fs::remove(log);
    static const std::regex entry(R"re("[^"]*/stores/[^"/]+/[0-9A-F]{40}\.(cer|crl|prop)")re");
    int opened = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) ++opened;
    return opened;
  }
};

// Each command acts on one certificate of a store that holds 200 more: it opens that one's files (a
// few times at most), never the others'.
TEST_F(StoreReads, AOneCertificateCommandReadsThatCertificate) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
  InstallPki({"signer"});
  const std::string filler = Fill(dir_ / "machine/stores/CA");
  Fill(dir_ / "user/stores/My");
  WriteFile(dir_ / "doc.txt", "a document\n");
  struct Case {
    const char* what;
    std::string exe;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"import one", SIGMORA_PLATFORM_EXE, {"import", "--cert", P("alpha.pem"), "--store", "CA", "--machine"}},
      {"-sign -thumbprint", SIGMORA_EXE, {"-sign", "-thumbprint", Thumb("signer"), "-nochain", "doc.txt", "doc.sig"}},
      {"-verify -thumbprint", SIGMORA_EXE, {"-verify", "-thumbprint", Thumb("signer"), "-nochain", "doc.sig", "doc.out"}},
      {"-copycert -thumbprint into a store", SIGMORA_EXE,
       {"-copycert", "-thumbprint", Thumb("signer"), "-uMy", "-dmCA", "-nochain"}},
      {"-delcert -thumbprint", SIGMORA_EXE, {"-delcert", "-thumbprint", filler, "-mCA", "-yes", "-nochain"}},
  };
  for (const Case& c : cases) {
    RunResult r;
    const int opened = EntryFilesOpened(c.exe, c.args, &r);
    if (opened < 0) GTEST_SKIP() << "strace cannot trace here:\n" << r.out;
    EXPECT_TRUE(r.status == 0 && (c.exe != SIGMORA_EXE || r.code == 0)) << c.what << ":\n" << r.out;
    EXPECT_LE(opened, 6) << c.what << " opened " << opened << " files of store entries";
  }
  // The copy and the import added their certificate, the deletion took the one asked for, and
  // only it.
  const fs::path ca = dir_ / "machine/stores/CA";
  EXPECT_FALSE(fs::exists(ca / (filler + ".cer")));
  EXPECT_TRUE(fs::exists(ca / (Thumb("signer") + ".cer")));
  EXPECT_TRUE(fs::exists(ca / (Thumb("alpha") + ".cer")));
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(ca)) left += e.path().extension() == ".cer";
  EXPECT_EQ(left, static_cast<size_t>(kFillers + 1));
}

}  // namespace
}  // namespace e2e
