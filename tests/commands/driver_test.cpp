// The per-file driver of the signing, verifying and hashing commands, called in-process with a
// worker that records what it is given: which files reach it under which output names, with which
// options, and where the driver refuses a file itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Commands.h"
#include "app/files.h"
#include "app/sigmora.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

struct Call {
  std::string input, output, options;
};

std::vector<Call> Calls;
std::string FailingInput;  // the worker fails for this input

// The options that differ from their defaults, in field order.
std::string Describe(const PerFileOptions& o) {
  std::string s;
  const auto text = [&](const char* name, const char* v) {
    if (v != nullptr) s += std::string(name) + "='" + v + "' ";
  };
  const auto number = [&](const char* name, uint32_t v) {
    if (v != 0) s += std::string(name) + "=" + std::to_string(v) + " ";
  };
  text("sd", o.contentStamp);
  text("ss", o.signatureStamp);
  text("tsa", o.cadesTsa);
  number("xlong", o.xLongType1);
  number("nocades", o.noCades);
  number("nostampcert", o.noStampCert);
  number("stampchaincheck", o.stampChainCheck);
  number("detached", o.detached);
  number("verall", o.verifyAll);
  if (!s.empty()) s.pop_back();
  return s;
}

ErrorCode RecordingWorker(const char* input, const char* output, PerFileOptions options) {
  Calls.push_back({input, output, Describe(options)});
  return input == FailingInput ? ERR_BAD_SIGNATURE : 0;
}

class Driver : public ::testing::Test {
 protected:
  // One signing certificate in a file that serves as the search's store, and temporary state
  // folders for the whole program.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<testsupport::TempHome>("sigmora-driver");
    home_ = temp_->path();
    const std::string make = "cd '" + home_.string() +
                             "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                             "-subj '/CN=Held' -days 2 -outform DER -out held.der 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  static void TearDownTestSuite() { temp_.reset(); }

  void SetUp() override {
    std::string t = (home_ / "work-XXXXXX").string();
    work_ = mkdtemp(t.data());
    old_ = fs::current_path();
    fs::current_path(work_);
    fs::create_directories("sub");
    fs::create_directories("folder");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt", "msg.sig"}) std::ofstream(name) << name;
    fs::create_symlink("a.txt", "link.txt");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(work_);
  }

  struct Run {
    ErrorCode code;
    std::string out;
  };

  // Parses the command line and runs the driver over it with the recording worker.
  static Run Drive(std::vector<std::string> args) {
    Calls.clear();
    DerOutputFlag = IncludeCertFlag = CrlFlag = 0;
    ClearArguments();
    args.insert(args.begin(), "sigmora");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    Run r{ParseCommandLine(static_cast<int>(argv.size()), argv.data()), ""};
    if (r.code == 0) r.code = CheckNamedOutputs();
    if (r.code == 0) r.code = ProcessFiles(RecordingWorker);
    r.out = testing::internal::GetCapturedStdout();
    FreeSearchCriteria();
    ClearArguments();
    return r;
  }

  static std::string Held() { return (home_ / "held.der").string(); }

  static std::unique_ptr<testsupport::TempHome> temp_;
  static fs::path home_;
  fs::path work_, old_;
};

std::unique_ptr<testsupport::TempHome> Driver::temp_;
fs::path Driver::home_;

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(Driver, OutputNamesOfEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    Pairs calls;  // (input, output) in order
    ErrorCode code = 0;
  };
  const std::string f = Held();
  const Case cases[] = {
      // -sign: the second name in the two-name form, else the input's name and ".sig" (".sgn"
      // detached) in the output folder, however many files.
      {{"-sign", "-f", f, "-nochain", "a.txt"}, {{"a.txt", "./a.txt.sig"}}},
      {{"-sign", "-f", f, "-nochain", "a.txt", "out.p7s"}, {{"a.txt", "out.p7s"}}},
      {{"-sign", "-f", f, "-nochain", "-detached", "a.txt"}, {{"a.txt", "./a.txt.sgn"}}},
      {{"-sign", "-f", f, "-nochain", "a.txt", "b.txt", "c.txt"},
       {{"a.txt", "./a.txt.sig"}, {"b.txt", "./b.txt.sig"}, {"c.txt", "./c.txt.sig"}}},
      {{"-sign", "-f", f, "-nochain", "-dir", "out", "sub/d.txt"}, {{"sub/d.txt", "out/d.txt.sig"}}},
      {{"-sign", "-f", f, "-nochain", "-dir", "out/", "sub/d.txt"}, {{"sub/d.txt", "out/d.txt.sig"}}},
      // -signf and -vsignf: always detached, always derived.
      {{"-signf", "-f", f, "-nochain", "-dir", "out", "a.txt", "sub/d.txt"},
       {{"a.txt", "out/a.txt.sgn"}, {"sub/d.txt", "out/d.txt.sgn"}}},
      {{"-signf", "-f", f, "-nochain", "a.txt", "b.txt"}, {{"a.txt", "./a.txt.sgn"}, {"b.txt", "./b.txt.sgn"}}},
      {{"-vsignf", "-f", f, "-nochain", "-dir", "sigs", "a.txt", "sub/d.txt"},
       {{"a.txt", "sigs/a.txt.sgn"}, {"sub/d.txt", "sigs/d.txt.sgn"}}},
      // -verify: one message, the content file of the two-name form, many messages, detached data.
      // A message in the current folder reaches the command although its derived name is itself.
      {{"-verify", "-verall", "msg.sig"}, {{"msg.sig", "./msg.sig"}}},
      {{"-verify", "-verall", "msg.sig", "content.bin"}, {{"msg.sig", "content.bin"}}},
      {{"-verify", "-verall", "msg.sig", "a.txt", "b.txt"},
       {{"msg.sig", "./msg.sig"}, {"a.txt", "./a.txt"}, {"b.txt", "./b.txt"}}},
      {{"-verify", "-verall", "-detached", "sub/d.txt"}, {{"sub/d.txt", "./d.txt.sgn"}}},
      // -addsign rewrites the message in place (with -detached the signature beside the data);
      // -addsignf's signature file is derived like -signf's.
      {{"-addsign", "-f", f, "-nochain", "msg.sig"}, {{"msg.sig", "msg.sig"}}},
      {{"-addsign", "-f", f, "-nochain", "-dir", "out", "-detached", "sub/d.txt"}, {{"sub/d.txt", "sub/d.txt.sgn"}}},
      {{"-addsignf", "-f", f, "-nochain", "sub/d.txt"}, {{"sub/d.txt", "./d.txt.sgn"}}},
      {{"-addsignf", "-f", f, "-nochain", "-dir", "sigs", "a.txt", "sub/d.txt"},
       {{"a.txt", "sigs/a.txt.sgn"}, {"sub/d.txt", "sigs/d.txt.sgn"}}},
      // The hash commands.
      {{"-hash", "-provtype", "24", "-dir", "out", "sub/d.txt"}, {{"sub/d.txt", "out/d.txt.hsh"}}},
      {{"-vhash", "-provtype", "24", "a.txt"}, {{"a.txt", "./a.txt.hsh"}}},
      // The two-name form never writes over its input, under whatever name; three names are
      // three inputs.
      {{"-sign", "-f", f, "-nochain", "a.txt", "a.txt"}, {}, ERR_CANT_OPEN_FILE},
      {{"-sign", "-f", f, "-nochain", "a.txt", "./link.txt"}, {}, ERR_CANT_OPEN_FILE},
      {{"-verify", "-verall", "msg.sig", "msg.sig"}, {}, ERR_CANT_OPEN_FILE},
      // Folders are skipped; a failing file does not stop the others, and its code is the result.
      {{"-signf", "-f", f, "-nochain", "folder", "a.txt"}, {{"a.txt", "./a.txt.sgn"}}},
      {{"-signf", "-f", f, "-nochain", "a.txt", "b.txt", "c.txt"},
       {{"a.txt", "./a.txt.sgn"}, {"b.txt", "./b.txt.sgn"}, {"c.txt", "./c.txt.sgn"}},
       ERR_BAD_SIGNATURE},
      {{"-signf", "-f", f, "-nochain"}, {}, ERR_NO_FILE_MASK},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    FailingInput = c.code == ERR_BAD_SIGNATURE ? "b.txt" : "";
    const Run r = Drive(c.args);
    Pairs calls;
    for (const Call& call : Calls) calls.emplace_back(call.input, call.output);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out;
    EXPECT_EQ(calls, c.calls) << shown << "\n" << r.out;
  }
  FailingInput.clear();
  // Output folders are made when missing, one level.
  EXPECT_TRUE(fs::is_directory("out"));
  EXPECT_TRUE(fs::is_directory("sigs"));
  // Nothing was written over an input.
  std::string text;
  std::getline(std::ifstream("a.txt"), text);
  EXPECT_EQ(text, "a.txt");
}

TEST_F(Driver, RefusalNamesTheOutput) {
  RussianMode = 0;
  const Run r = Drive({"-sign", "-f", Held(), "-nochain", "a.txt", "./link.txt"});
  EXPECT_NE(r.out.find("Folder './':\na.txt... "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Can't open file './link.txt'."), std::string::npos) << r.out;
  const Run folder = Drive({"-verify", "-verall", "sub/d.txt", "msg.sig", "c.txt"});
  EXPECT_NE(folder.out.find("Folder 'sub/':\n"), std::string::npos) << folder.out;
}

TEST_F(Driver, OptionsEveryFileGets) {
  struct Case {
    std::vector<std::string> args;
    std::string options;
    std::string flags;  // the process-wide flags set: "der", "cert", "crl"
    ErrorCode code = 0;
  };
  const std::string f = Held();
  const Case cases[] = {
      // "sd" alone is an empty text; the CAdES server glued or as the next argument.
      {{"-sign", "-f", f, "-nochain", "-sd", "-sshttp://tsa/", "-cadesTSA", "http://c/", "a.txt"},
       "sd='' ss='http://tsa/' tsa='http://c/'",
       "cert"},
      {{"-sign", "-f", f, "-nochain", "-cadesTSAhttp://c/", "-xlongtype1", "-nostampcert", "-stampchaincheck", "a.txt"},
       "tsa='http://c/' xlong=1 nostampcert=1 stampchaincheck=1",
       "cert"},
      {{"-sign", "-f", f, "-nochain", "-der", "-crl", "-nocert", "a.txt"}, "", "der crl"},
      {{"-signf", "-f", f, "-nochain", "-cert", "a.txt"}, "detached=4", "cert"},
      {{"-signf", "-f", f, "-nochain", "a.txt"}, "detached=4", ""},
      {{"-addsignf", "-f", f, "-nochain", "a.txt"}, "detached=4", ""},
      {{"-addsign", "-f", f, "-nochain", "msg.sig"}, "", "cert"},
      {{"-verify", "-verall", "-sd24", "-ss", "msg.sig"}, "sd='24' ss='' verall=1", ""},
      {{"-verify", "-f", f, "-nochain", "-nocades", "msg.sig"}, "nocades=1", ""},
      // "verall" belongs to -verify only; -vsignf leaves it for nobody to take.
      {{"-vsignf", "-f", f, "-nochain", "-verall", "a.txt"}, "detached=4", ""},
      // No certificate search with "verall", nor with "xlongtype1" when verifying: a criterion
      // that finds nothing does not stop them.
      {{"-verify", "-dn", "CN=Nobody", "-verall", "msg.sig"}, "verall=1", ""},
      {{"-vsignf", "-dn", "CN=Nobody", "-xlongtype1", "a.txt"}, "xlong=1 detached=4", ""},
      {{"-verify", "-dn", "CN=Nobody", "msg.sig"}, "", "", ERR_NO_CERT_FOUND},
      {{"-sign", "-dn", "CN=Nobody", "-xlongtype1", "a.txt"}, "", "", ERR_NO_CERT_FOUND},
      {{"-sign", "-f", f, "-nochain", "-xlongtype1", "-nocades", "a.txt"}, "", "", ERR_TOO_MANY_COMMANDS},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Run r = Drive(c.args);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out;
    if (c.code != 0) {
      EXPECT_TRUE(Calls.empty()) << shown;
      continue;
    }
    ASSERT_EQ(Calls.size(), 1u) << shown << "\n" << r.out;
    EXPECT_EQ(Calls[0].options, c.options) << shown;
    std::string flags;
    for (const auto& [name, value] : {std::pair{"der", DerOutputFlag}, {"cert", IncludeCertFlag}, {"crl", CrlFlag}})
      if (value != 0) flags += std::string(flags.empty() ? "" : " ") + name;
    EXPECT_EQ(flags, c.flags) << shown;
  }
}

TEST_F(Driver, EncryptionFileNames) {
  struct Case {
    std::vector<std::string> args;
    ErrorCode code;
  };
  const Case cases[] = {
      {{"-encr", "a.txt", "a.txt.p7m"}, 0},
      {{"-decr", "msg.sig", "plain.txt"}, 0},
      {{"-encr"}, ERR_NO_INPUT_FILE},
      {{"-encr", "a.txt"}, ERR_NO_MESSAGE_FILE},
      {{"-decr"}, ERR_NO_MESSAGE_FILE},
      {{"-decr", "msg.sig"}, ERR_NO_OUTPUT_FILE},
      // The result would replace its own input.
      {{"-encr", "a.txt", "a.txt"}, ERR_CANT_OPEN_FILE},
      {{"-encr", "a.txt", "link.txt"}, ERR_CANT_OPEN_FILE},
      {{"-decr", "msg.sig", "./msg.sig"}, ERR_CANT_OPEN_FILE},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    ClearArguments();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "sigmora");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data()), 0u) << shown;
    const char* input = nullptr;
    const char* output = nullptr;
    const ErrorCode code = InputOutputNames(input, output);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << shown << "\n" << out;
    if (code == 0) {
      EXPECT_EQ(std::string(input), c.args[1]) << shown;
      EXPECT_EQ(std::string(output), c.args[2]) << shown;
    }
  }
  ClearArguments();
}

}  // namespace
