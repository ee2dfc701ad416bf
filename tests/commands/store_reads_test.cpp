// What a command that acts on one certificate reads of a large store: the store's listing and the
// entries it acts on, not every certificate in it (counted with strace: the files of the store's
// entries the run opens).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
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
  // opened, or -1 when strace cannot trace here. *listings (when asked for): the most times one
  // store folder was listed (opened as a folder is opened to be read).
  int EntryFilesOpened(const std::string& exe, const std::vector<std::string>& args, RunResult* result,
                       int* listings = nullptr) {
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
    if (listings != nullptr) {
      static const std::regex listing(R"re("([^"]*/stores/[^"/]+)", O_RDONLY\|O_NONBLOCK\|O_CLOEXEC\|O_DIRECTORY)re");
      std::map<std::string, int> times;
      *listings = 0;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), listing); it != std::sregex_iterator(); ++it)
        *listings = std::max(*listings, ++times[(*it)[1].str()]);
    }
    return opened;
  }

  // Each lookup's code and output file ("signed" for a signature, which holds its time).
  std::vector<std::string> Outcomes(const std::vector<std::vector<std::string>>& lookups) {
    std::vector<std::string> got;
    for (const auto& args : lookups) {
      fs::remove(dir_ / "out.p7b");
      const RunResult r = Run(args);
      const bool signature = args[0] == "-sign";
      std::string out = fs::exists(dir_ / "out.p7b") ? (signature ? "signed" : ReadFile(dir_ / "out.p7b")) : "none";
      got.push_back(std::to_string(r.code) + ":" + out);
    }
    return got;
  }
};

// Each command acts on one certificate of a store that holds 200 more: it opens that one's files (a
// few times at most), never the others'. A lookup by thumbprint lists no store folder. A change
// lists the folder it writes once (the names alone), and brings the index along by its one
// certificate.
TEST_F(StoreReads, AOneCertificateCommandReadsThatCertificate) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
  InstallPki({"signer"});
  const std::string filler = Fill(dir_ / "machine/stores/CA");
  Fill(dir_ / "user/stores/My");
  WriteFile(dir_ / "doc.txt", "a document\n");
  // Stores filled by hand have no index: the first change of each makes it, reading every
  // certificate once (as a store of a release without one is).
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("gamma.pem"), "--store", "CA", "--machine"}).status, 0);
  Import("gamma", "My");
  struct Case {
    const char* what;
    std::string exe;
    std::vector<std::string> args;
    int listings;  // the most times one store folder is listed
  };
  const std::vector<Case> cases = {
      {"import one", SIGMORA_PLATFORM_EXE, {"import", "--cert", P("alpha.pem"), "--store", "CA", "--machine"}, 1},
      {"-sign -thumbprint", SIGMORA_EXE, {"-sign", "-thumbprint", Thumb("signer"), "-nochain", "doc.txt", "doc.sig"}, 0},
      {"-verify -thumbprint", SIGMORA_EXE, {"-verify", "-thumbprint", Thumb("signer"), "-nochain", "doc.sig", "doc.out"}, 0},
      {"-copycert -thumbprint into a store", SIGMORA_EXE,
       {"-copycert", "-thumbprint", Thumb("signer"), "-uMy", "-dmCA", "-nochain"}, 1},
      {"-delcert -thumbprint", SIGMORA_EXE, {"-delcert", "-thumbprint", filler, "-mCA", "-yes", "-nochain"}, 1},
  };
  for (const Case& c : cases) {
    RunResult r;
    int listings = 0;
    const int opened = EntryFilesOpened(c.exe, c.args, &r, &listings);
    if (opened < 0) GTEST_SKIP() << "strace cannot trace here:\n" << r.out;
    EXPECT_TRUE(r.status == 0 && (c.exe != SIGMORA_EXE || r.code == 0)) << c.what << ":\n" << r.out;
    EXPECT_LE(opened, 6) << c.what << " opened " << opened << " files of store entries";
    EXPECT_EQ(listings, c.listings) << c.what << " listed a store folder " << listings << " times";
  }
  // The signature made with the certificate looked up alone verifies, and gives the document back.
  EXPECT_EQ(ReadFile(dir_ / "doc.out"), "a document\n");
  // The copy and the import added their certificate, the deletion took the one asked for, and
  // only it.
  const fs::path ca = dir_ / "machine/stores/CA";
  EXPECT_FALSE(fs::exists(ca / (filler + ".cer")));
  EXPECT_TRUE(fs::exists(ca / (Thumb("signer") + ".cer")));
  EXPECT_TRUE(fs::exists(ca / (Thumb("alpha") + ".cer")));
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(ca)) left += e.path().extension() == ".cer";
  EXPECT_EQ(left, static_cast<size_t>(kFillers + 2));
}

// Removes the files of a store's index: the store as a release that keeps none left it.
void DropIndex(const fs::path& store) {
  std::vector<fs::path> gone;
  for (const auto& e : fs::directory_iterator(store))
    if (e.path().filename().string().rfind("index", 0) == 0) gone.push_back(e.path());
  for (const fs::path& f : gone) fs::remove(f);
}

// A store filled by hand (as an earlier release leaves it: no index) is read whole by a chain and by
// a -dn search, and gives what it holds; after a change of this release it has its index, and both
// open only the certificates whose names match, however long after the change they run.
TEST_F(StoreReads, AChainAndANameSearchOpenOnlyTheCertificatesTheyMatch) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
  InstallPki({"signer"});
  Fill(dir_ / "user/stores/My");
  Fill(dir_ / "machine/stores/CA");
  Fill(dir_ / "machine/stores/Root");
  WriteFile(dir_ / "doc.txt", "a document\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"-sign -thumbprint with the chain", {"-sign", "-thumbprint", Thumb("signer"), "doc.txt", "doc.sig"}},
      {"-verify -thumbprint with the chain", {"-verify", "-thumbprint", Thumb("signer"), "doc.sig", "doc.out"}},
      {"-sign -dn", {"-sign", "-dn", "CN=Signer", "-nochain", "doc.txt", "dn.sig"}},
      {"-copycert -dn -issuer into a file", {"-copycert", "-dn", "CN=Test Root", "-issuer", "-all", "-nochain", "-df", "c.p7b"}},
  };
  enum Phase { kNoIndex, kIndexed, kIndexedAgain };
  for (const Phase phase : {kNoIndex, kIndexed, kIndexedAgain}) {
    if (phase == kIndexed) {  // a change of each store makes its index (and its stamp's file)
      for (const char* store : {"CA", "Root"})
        ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("stray.pem"), "--store", store, "--machine"}).status, 0);
      Import("alpha", "My");
      // The user's "CA", made by hand with its CRL alone, has no stamp's file until a change.
      ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("stray.pem"), "--store", "CA"}).status, 0);
    }
    for (const Case& c : cases) {
      RunResult r;
      int listings = 0;
      const int opened = EntryFilesOpened(SIGMORA_EXE, c.args, &r, &listings);
      if (opened < 0) GTEST_SKIP() << "strace cannot trace here:\n" << r.out;
      EXPECT_EQ(r.code, 0u) << c.what << " (phase " << phase << "):\n" << r.out;
      if (phase != kNoIndex) {
        EXPECT_LE(opened, 12) << c.what << " opened " << opened << " files of store entries";
      } else {
        EXPECT_GT(opened, kFillers) << c.what << ": a store without an index is read whole";
      }
    }
  }
}

// Whatever the index of "My" says (left by a release that keeps none, with certificates added or
// removed behind it, its names or thumbprints changed, damaged, another store's), every search gives
// what the folder holds, in the order it gives it without an index.
TEST_F(StoreReads, EveryLookupGivesTheFoldersTruthWhateverTheIndexSays) {
  InstallPki({"alpha", "gamma", "old", "signer", "stray"});
  WriteFile(dir_ / "doc.txt", "a document\n");
  const fs::path my = dir_ / "user/stores/My";
  ASSERT_TRUE(fs::exists(my / "index"));
  const fs::path saved = dir_ / "saved";
  fs::copy(dir_ / "user", saved, fs::copy_options::recursive);
  const auto edit = [&](const std::function<void(std::string&)>& change) {
    for (const auto& e : fs::directory_iterator(my)) {
      if (e.path().filename().string().rfind("index-", 0) != 0) continue;
      std::string text = ReadFile(e.path());
      change(text);
      WriteFile(e.path(), text);
    }
  };
  struct Tamper {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Tamper> tampers = {
      {"the index as made", [] {}},
      {"none (an earlier release's store)", [&] { DropIndex(my); }},
      {"a certificate added behind it",
       [&] { fs::copy_file(fs::path(P("revoked.der")), my / (Thumb("revoked") + ".cer")); }},
      {"a certificate removed behind it", [&] { fs::remove(my / (Thumb("alpha") + ".cer")); }},
      {"one added and one removed behind it",
       [&] {
         fs::copy_file(fs::path(P("revoked.der")), my / (Thumb("revoked") + ".cer"));
         fs::remove(my / (Thumb("gamma") + ".cer"));
       }},
      {"its names changed",
       [&] {
         edit([](std::string& t) {
           for (size_t at = t.find("Beta"); at != std::string::npos; at = t.find("Beta", at)) t[at + 3] = 'x';
         });
       }},
      {"a thumbprint in it swapped", [&] { edit([](std::string& t) { t[16] = static_cast<char>(t[16] ^ 0x5a); }); }},
      {"its head cut short",
       [&] {
         std::string head = ReadFile(my / "index");
         WriteFile(my / "index", head.substr(0, head.size() / 2));
       }},
      {"a part gone", [&] {
         for (const auto& e : fs::directory_iterator(my))
           if (e.path().filename().string().rfind("index-", 0) == 0) {
             fs::remove(e.path());
             break;
           }
       }},
      {"another store's index",
       [&] {
         DropIndex(my);
         for (const auto& e : fs::directory_iterator(dir_ / "machine/stores/Root"))
           if (e.path().filename().string().rfind("index", 0) == 0) fs::copy_file(e.path(), my / e.path().filename());
       }},
  };
  const std::vector<std::vector<std::string>> lookups = {
      {"-copycert", "-dn", "O=Beta", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "CN=Test Root", "-issuer", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "CN=Stray", "-dn", "Gamma", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-thumbprint", Thumb("gamma"), "-nochain", "-df", "out.p7b"},
      {"-sign", "-dn", "CN=Signer", "doc.txt", "out.p7b"},
      {"-copycert", "-dn", "CN=Nobody", "-all", "-nochain", "-df", "out.p7b"},
  };
  const auto outcomes = [&] { return Outcomes(lookups); };
  // What the lookups give with no index, by what the folder holds beside it: most tampers change
  // only the index, and the truth of one set of certificates is worked out once.
  std::map<std::string, std::vector<std::string>> truths;
  const auto truthOfFolder = [&] {
    DropIndex(my);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(my)) files.push_back(e.path().filename().string() + "\n" + ReadFile(e.path()));
    std::sort(files.begin(), files.end());
    std::string key;
    for (const std::string& f : files) key += f + '\0';
    auto it = truths.find(key);
    if (it == truths.end()) it = truths.emplace(key, outcomes()).first;
    return it->second;
  };
  for (const Tamper& t : tampers) {
    fs::remove_all(dir_ / "user");
    fs::copy(saved, dir_ / "user", fs::copy_options::recursive);
    t.apply();
    const std::vector<std::string> withIndex = outcomes();
    const std::vector<std::string> truth = truthOfFolder();
    for (size_t i = 0; i < lookups.size(); ++i)
      EXPECT_EQ(withIndex[i], truth[i]) << t.what << ": lookup " << i << " (" << lookups[i][1] << " " << lookups[i][2] << ")";
    // The next change of the store makes an index that tells the truth again.
    fs::remove_all(dir_ / "user");
    fs::copy(saved, dir_ / "user", fs::copy_options::recursive);
    t.apply();
    ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("root.pem"), "--store", "My"}).status, 0) << t.what;
    const std::vector<std::string> remade = outcomes();
    EXPECT_EQ(remade, truthOfFolder()) << t.what << ": after a change";
  }
}

// The parts of a store's index as its head names them (256 for a head of the first layout, -1
// without a head), and the part files in its folder.
struct Layout {
  int parts = -1;
  int files = 0;
};

Layout LayoutOf(const fs::path& store) {
  Layout l;
  if (fs::exists(store / "index")) {
    const std::string head = ReadFile(store / "index");
    if (head.size() >= 12 && (head.compare(0, 8, "SGMIDXH2") == 0 || head.compare(0, 8, "SGMIDXH3") == 0) &&
        static_cast<uint8_t>(head[8]) <= 8)
      l.parts = 1 << static_cast<uint8_t>(head[8]);
    else if (head.compare(0, 8, "SGMIDXH1") == 0)
      l.parts = 256;
  }
  for (const auto& e : fs::directory_iterator(store)) l.files += e.path().filename().string().rfind("index-", 0) == 0;
  return l;
}

std::string IndexLayoutScript() { return std::string(SIGMORA_SOURCE_DIR) + "/tests/commands/index_layout.py"; }

// What `outcomes` gives with the index of `store` put aside (and back after): the folder's truth.
std::vector<std::string> WithoutIndex(const fs::path& store, const fs::path& aside,
                                      const std::function<std::vector<std::string>()>& outcomes) {
  fs::create_directories(aside);
  for (const auto& e : fs::directory_iterator(store))
    if (e.path().filename().string().rfind("index", 0) == 0) fs::copy_file(e.path(), aside / e.path().filename());
  DropIndex(store);
  std::vector<std::string> truth = outcomes();
  for (const auto& e : fs::directory_iterator(aside)) fs::rename(e.path(), store / e.path().filename());
  return truth;
}

// The index follows the store's size: certificates added one change at a time lay it out anew in
// more parts as the store passes 512, and deleting them lays it out in one part again as it falls
// below 256, the parts of the old layout removed each time. Every lookup still gives the folder's
// truth, and a name search still reads the index (it opens only the certificates it matches).
TEST_F(StoreReads, TheIndexIsLaidOutAnewAsTheStoreGrowsAndShrinks) {
  InstallPki({"alpha", "gamma", "signer"});
  WriteFile(dir_ / "doc.txt", "a document\n");
  const fs::path my = dir_ / "user/stores/My";
  // Fillers 1 to 252 put in "My" by hand, 253 to 509 in a bundle.
  const std::string make =
      "set -e; cd \"$1\"; openssl ecparam -name prime256v1 -genkey -noout -out k.pem 2>/dev/null;"
      " openssl req -x509 -new -key k.pem -subj '/CN=Layout Filler QQQQQQ' -set_serial 0x5A5A5A5A5A5A5A5A -days 3650"
      " -outform DER -out t.der 2>/dev/null; python3 \"$2\" fillers t.der 509 f.pem \"$3\" 252;"
      " openssl crl2pkcs7 -nocrl -certfile f.pem -outform DER -out fillers.p7b";
  ASSERT_EQ(testsupport::RunProgram({"/bin/sh", "-c", make, "sh", dir_.string(), IndexLayoutScript(), my.string()}), 0);
  // The index made anew over them: 256 certificates, one part.
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("stray.pem"), "--store", "My"}).status, 0);
  ASSERT_EQ(LayoutOf(my).parts, 1);
  const std::vector<std::vector<std::string>> lookups = {
      {"-copycert", "-dn", "Layout Filler 00012", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "CN=Layout Filler", "-issuer", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "CN=Test Root", "-issuer", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-thumbprint", Thumb("gamma"), "-nochain", "-df", "out.p7b"},
      {"-sign", "-dn", "CN=Signer", "doc.txt", "out.p7b"},
  };
  struct Step {
    const char* what;
    std::vector<std::string> args;
    int parts;  // the parts of the index after it
  };
  const std::vector<Step> steps = {
      {"257 added: 513", {"-copycert", "-f", (dir_ / "fillers.p7b").string(), "-all", "-nochain", "-duMy"}, 4},
      {"300 deleted: 213",
       {"-delcert", "-dn", "Layout Filler 0001", "-dn", "Layout Filler 0002", "-dn", "Layout Filler 0003", "-all", "-uMy",
        "-yes", "-nochain"},
       1},
  };
  for (const Step& step : steps) {
    const RunResult changed = Run(step.args);
    ASSERT_EQ(changed.code, 0u) << step.what << ":\n" << changed.out;
    const Layout l = LayoutOf(my);
    EXPECT_EQ(l.parts, step.parts) << step.what;
    EXPECT_EQ(l.files, step.parts) << step.what << ": a part of another layout left in the folder";
    const std::vector<std::string> got = Outcomes(lookups);
    EXPECT_EQ(got, WithoutIndex(my, dir_ / "aside", [&] { return Outcomes(lookups); })) << step.what;
    if (!fs::exists("/usr/bin/strace")) continue;
    RunResult r;
    const int opened = EntryFilesOpened(SIGMORA_EXE, lookups[0], &r);
    if (opened >= 0) {
      EXPECT_LE(opened, 20) << step.what << ": the name search did not use the index";
    }
  }
}

// An index written in the first layout (256 parts, by a release that knows no other) is read as it
// stands, and the next change of the store lays it out for the store's size, its old parts removed.
TEST_F(StoreReads, AnIndexOfTheFirstLayoutIsReadAndLaidOutAnewAtTheNextChange) {
  InstallPki({"alpha", "gamma", "old", "signer"});
  WriteFile(dir_ / "doc.txt", "a document\n");
  const fs::path my = dir_ / "user/stores/My";
  Fill(my);
  // The index made anew over the 200 put there by hand.
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("stray.pem"), "--store", "My"}).status, 0);
  ASSERT_EQ(LayoutOf(my).parts, 1);
  ToFirstIndexLayout(my);
  if (HasFatalFailure()) return;
  ASSERT_EQ(LayoutOf(my).parts, 256);
  ASSERT_GT(LayoutOf(my).files, 1);
  const std::vector<std::vector<std::string>> lookups = {
      {"-copycert", "-dn", "CN=filler 1", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "O=Beta", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "CN=Test Root", "-issuer", "-all", "-nochain", "-df", "out.p7b"},
      {"-sign", "-dn", "CN=Signer", "doc.txt", "out.p7b"},
  };
  for (const bool changed : {false, true}) {
    const char* what = changed ? "after a change" : "in the first layout";
    if (changed) {
      ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("root.pem"), "--store", "My"}).status, 0);
      const Layout l = LayoutOf(my);
      EXPECT_EQ(l.parts, 1);
      EXPECT_EQ(l.files, 1) << "the parts of the first layout left in the folder";
    }
    const std::vector<std::string> got = Outcomes(lookups);
    EXPECT_EQ(got, WithoutIndex(my, dir_ / "aside", [&] { return Outcomes(lookups); })) << what;
    if (!fs::exists("/usr/bin/strace")) continue;
    RunResult r;
    const int opened = EntryFilesOpened(SIGMORA_EXE, lookups[1], &r);
    if (opened >= 0) {
      EXPECT_LE(opened, 12) << what << ": the name search did not use the index";
    }
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Rewrites the index of `store` as a hand would, holding together (tests/commands/index_layout.py).
void RewriteIndex(const fs::path& store, const std::vector<std::string>& how) {
  std::string line = "python3 " + Quote(IndexLayoutScript()) + " rewrite " + Quote(store.string());
  for (const std::string& a : how) line += " " + Quote(a);
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// A certificate put into an indexed store by hand, and one taken out, are seen by the next lookups
// on the folder's listing; the index still answers for the others: a search opens the certificate
// put in and those whose names match, never the whole store (files opened counted with strace),
// and gives the folder's truth. The next change makes the index describe the folder again, reading
// only the certificate put in (the index's rows of the others kept).
TEST_F(StoreReads, ACertificatePutInByHandIsReadAloneBesideTheIndex) {
  InstallPki({"signer"});
  WriteFile(dir_ / "doc.txt", "a document\n");
  const fs::path my = dir_ / "user/stores/My";
  const std::string filler = Fill(my);
  Import("alpha", "My");  // the index made over the 200 put there by hand
  fs::copy_file(fs::path(P("revoked.der")), my / (Thumb("revoked") + ".cer"));
  fs::remove(my / (filler + ".cer"));
  const std::vector<std::vector<std::string>> lookups = {
      {"-copycert", "-dn", "CN=Revoked", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "O=Beta", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "CN=filler 77", "-all", "-nochain", "-df", "out.p7b"},
      {"-sign", "-dn", "CN=Signer", "doc.txt", "out.p7b"},
  };
  for (const bool changed : {false, true}) {
    const char* what = changed ? "after a change" : "before any change";
    if (changed) {
      const std::vector<std::string> import = {"import", "--cert", P("root.pem"), "--store", "My"};
      RunResult r;
      const int opened = fs::exists("/usr/bin/strace") ? EntryFilesOpened(SIGMORA_PLATFORM_EXE, import, &r) : -1;
      if (opened < 0) r = Exec(SIGMORA_PLATFORM_EXE, import);
      ASSERT_EQ(r.status, 0) << r.out;
      if (opened >= 0) {
        EXPECT_LE(opened, 12) << "the change read the store whole to bring its index up to date";
      }
    }
    const std::vector<std::string> truth = WithoutIndex(my, dir_ / "aside", [&] { return Outcomes(lookups); });
    ASSERT_NE(truth[0], "none") << "the certificate put in by hand is found without the index";
    EXPECT_EQ(Outcomes(lookups), truth) << what;
    if (!fs::exists("/usr/bin/strace")) continue;
    for (const auto& lookup : lookups) {
      RunResult r;
      const int opened = EntryFilesOpened(SIGMORA_EXE, lookup, &r);
      if (opened < 0) GTEST_SKIP() << "strace cannot trace here:\n" << r.out;
      EXPECT_LE(opened, 30) << what << ": " << lookup[2] << " read the store whole";
    }
  }
}

// An index is used only as a state file of the store's own: its files the state owner's, writable
// by no one else. Rows rewritten so that they hold together (parts hashed again, the head naming
// them) in files given to another account, or writable by their group, or in parts longer than
// their rows could need, are not used: every lookup gives the folder's truth, at every run. So is
// an index whose rows a hand edited to name a certificate the folder does not hold: refused at
// every read, not only the first, and made anew by the next change.
TEST_F(StoreReads, AnIndexIsUsedOnlyAsTheStatesOwnWholeFile) {
  InstallPki({"alpha", "gamma", "signer", "stray"});
  WriteFile(dir_ / "doc.txt", "a document\n");
  const fs::path my = dir_ / "user/stores/My";
  ASSERT_TRUE(fs::exists(my / "index"));
  const fs::path saved = dir_ / "saved";
  fs::copy(dir_ / "user", saved, fs::copy_options::recursive);
  const auto indexFiles = [&] {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(my))
      if (e.path().filename().string().rfind("index", 0) == 0) files.push_back(e.path());
    return files;
  };
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void()> apply;
  };
  const std::vector<Case> cases = {
      {"rows renamed, given to another account", true,
       [&] {
         RewriteIndex(my, {"text", "Beta", "Bxta"});
         for (const fs::path& f : indexFiles()) {
           ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
           fs::permissions(f, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
         }
       }},
      {"rows renamed, writable by their group", false,
       [&] {
         RewriteIndex(my, {"text", "Beta", "Bxta"});
         for (const fs::path& f : indexFiles()) fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
       }},
      {"a row made to name a certificate not there", false,
       [&] { RewriteIndex(my, {"thumb", Thumb("alpha"), "Alpha", "Axpha"}); }},
      {"rows renamed, each part longer than its rows could need", false,
       [&] { RewriteIndex(my, {"grown", "Beta", "Bxta"}); }},
  };
  const std::vector<std::vector<std::string>> lookups = {
      {"-copycert", "-dn", "O=Beta", "-all", "-nochain", "-df", "out.p7b"},
      {"-copycert", "-dn", "CN=Alpha", "-all", "-nochain", "-df", "out.p7b"},
      {"-sign", "-dn", "CN=Signer", "doc.txt", "out.p7b"},
  };
  const auto truthOfFolder = [&] { return WithoutIndex(my, dir_ / "aside", [&] { return Outcomes(lookups); }); };
  const std::vector<std::string> truth = truthOfFolder();
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped: %s (only root gives files to another account)\n", c.what);
      continue;
    }
    fs::remove_all(dir_ / "user");
    fs::copy(saved, dir_ / "user", fs::copy_options::recursive);
    c.apply();
    if (HasFatalFailure()) return;
    for (int run = 1; run <= 3; ++run) EXPECT_EQ(Outcomes(lookups), truth) << c.what << ", run " << run;
    // The next change makes the index anew, as the state owner's.
    ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("root.pem"), "--store", "My"}).status, 0) << c.what;
    for (const fs::path& f : indexFiles()) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_TRUE(st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) << c.what << ": " << f;
    }
    EXPECT_EQ(Outcomes(lookups), truthOfFolder()) << c.what << ": after a change";
  }
}

// Every listing of a store folder failing part way (an I/O error), under each command that reads
// stores: the run fails with the reason, never with "not found", never with a chain built without
// the store and a question about it; nothing is changed. Either the folder of the stores fails
// ("/stores": no store can be found) or only the stores' own folders ("/stores/").
TEST_F(StoreReads, AStoreFolderThatCannotBeListedFailsWithItsReason) {
#ifndef FAULT_SHIM_LIBRARY
  GTEST_SKIP() << "no fault library in this build";
#else
  InstallPki({"signer"});
  WriteFile(dir_ / "doc.txt", "a document\n");
  ASSERT_EQ(Run({"-sign", "-thumbprint", Thumb("signer"), "doc.txt", "doc.sig"}).code, 0u);
  const std::vector<std::vector<std::string>> commands = {
      {"-delcert", "-thumbprint", Thumb("signer"), "-uMy", "-yes", "-nochain"},
      {"-sign", "-thumbprint", Thumb("signer"), "doc.txt", "new.sig"},
      {"-addsign", "-thumbprint", Thumb("signer"), "doc.sig", "added.sig"},
      {"-verify", "-thumbprint", Thumb("signer"), "doc.sig", "doc.out"},
      {"-copycert", "-thumbprint", Thumb("signer"), "-uMy", "-dmCA", "-nochain"},
  };
  const fs::path report = dir_ / ".calls";
  for (const char* folders : {"/stores", "/stores/"})
  for (const auto& args : commands) {
    SCOPED_TRACE(folders);
    fs::remove(report);
    extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=listing", "FAULT_AT=1", "FAULT_STAY=1",
                 std::string("FAULT_PATH=") + folders, "FAULT_REPORT=" + report.string()};
    const RunResult r = Run(args, "y\ny\ny\n");  // a question asked would be answered Yes
    extraEnv_.clear();
    ASSERT_NE(ReadFile(report).find("hit=1"), std::string::npos) << args[0] << ": no listing was struck";
    EXPECT_NE(r.code, 0u) << args[0] << ":\n" << r.out;
    EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << args[0] << ":\n" << r.out;
    EXPECT_EQ(r.out.find("No certificate found"), std::string::npos) << args[0] << ":\n" << r.out;
    EXPECT_EQ(r.out.find("[Y]es"), std::string::npos) << args[0] << ":\n" << r.out;
  }
  EXPECT_TRUE(fs::exists(dir_ / "user/stores/My" / (Thumb("signer") + ".cer")));
  EXPECT_FALSE(fs::exists(dir_ / "machine/stores/CA" / (Thumb("signer") + ".cer")));
  for (const char* out : {"new.sig", "added.sig", "doc.out"}) EXPECT_FALSE(fs::exists(dir_ / out)) << out;
#endif
}

// The "CA" stores' listings failing: a signer issued by a CA still needs them (its issuer is searched
// there by name) and the run fails with the reason; a self-signed signer that the machine's "Root"
// holds is its own anchor, a chain of one, and signs and verifies without listing them at all.
TEST_F(StoreReads, OnlyAChainOfOneNeedsNoCaListing) {
#ifndef FAULT_SHIM_LIBRARY
  GTEST_SKIP() << "no fault library in this build";
#else
  InstallPki({"signer", "stray"});
  ASSERT_EQ(Run({"-copycert", "-f", P("stray.pem"), "-dmRoot", "-nochain"}).code, 0u);
  WriteFile(dir_ / "doc.txt", "a document\n");
  const fs::path report = dir_ / ".calls";
  for (const auto& [who, alone] : {std::pair{"signer", false}, std::pair{"stray", true}}) {
    const std::string sig = std::string(who) + ".sig";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-sign", "-thumbprint", Thumb(who), "doc.txt", sig},
          std::vector<std::string>{"-verify", "-thumbprint", Thumb(who), sig, "doc.out"}}) {
      SCOPED_TRACE(std::string(who) + " " + args[0]);
      if (args[0] == "-verify" && !alone) {  // what it verifies is signed without the fault
        ASSERT_EQ(Run({"-sign", "-thumbprint", Thumb(who), "doc.txt", sig}).code, 0u);
      }
      fs::remove(report);
      extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=listing", "FAULT_AT=1", "FAULT_STAY=1",
                   "FAULT_PATH=/stores/CA", "FAULT_REPORT=" + report.string()};
      const RunResult r = Run(args, "y\ny\ny\n");  // a question asked would be answered Yes
      extraEnv_.clear();
      if (alone) {
        EXPECT_EQ(r.code, 0u) << r.out;
        EXPECT_NE(ReadFile(report).find(" listing=0 "), std::string::npos) << ReadFile(report);
      } else {
        EXPECT_NE(r.code, 0u) << r.out;
        EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[Y]es"), std::string::npos) << r.out;
      }
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "stray.sig"));
#endif
}

}  // namespace
}  // namespace e2e
