// The command-line parser: one table of command lines and what they must leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/sigmora.h"

namespace {

// Parsed holds copies of what the parser left in its global lists, so a result stays readable
// after the next ClearArguments or Parse has emptied and refilled them.
struct Parsed {
  ErrorCode code;
  // The first command word decides this value: "-sign -verify" fails but still leaves CMD_SIGN. It
  // is 0 when no command was recognised, as for "-s" or a lone "a.txt".
  unsigned char command;
  std::vector<std::pair<std::string, std::string>> options;  // "(none)" for an absent value
  std::vector<std::string> files;
  std::string output;
};

// Runs the parser on one command line and gathers the results from CommandCode, OptionList and
// FileArgList. These are global, so they are cleared first; otherwise the options and files of the
// previous run would mix with this one's. The arguments come by value because the parser takes
// writable char pointers.
Parsed Parse(std::vector<std::string> args) {
  ClearArguments();
  // The program name takes index 0, as in a real argv, so the first argument of a test is at index
  // 1. It must go in before the pointers below are taken, since inserting moves the strings.
  args.insert(args.begin(), "sigmora");
  std::vector<char*> argv;
  // These point into the strings' own buffers, so args must not change until the parser has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  // The parser prints its error texts to standard output. The capture keeps them for the tests and
  // must be ended by GetCapturedStdout before another one starts.
  testing::internal::CaptureStdout();
  Parsed p;
  p.code = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  p.output = testing::internal::GetCapturedStdout();
  p.command = CommandCode;
  // A key without a value has a null pointer here, from which no std::string may be made, hence
  // the "(none)" text.
  for (const auto& o : OptionList) p.options.emplace_back(o.key, o.value ? o.value : "(none)");
  for (const char* f : FileArgList.all) p.files.emplace_back(f);
  return p;
}

using Options = std::vector<std::pair<std::string, std::string>>;

// One row of the table. The command and the files are compared for each row, the options just for
// rows whose code is 0.
struct Case {
  std::vector<std::string> args;
  ErrorCode code;
  unsigned char command;
  Options options;
  std::vector<std::string> files;
};

TEST(ParseCommandLine, Table) {
  // Keys match in any letter case and are stored as the parser's table spells them: "-CERTUSAGE"
  // leaves "CertUsage". A pair repeated exactly is kept once, while "-q5 -Q7" keeps both values. A
  // key that needs a value takes the next argument whatever it begins with, so "-pin -1" gives
  // "-1". The byte 0x96 and the UTF-8 en dash start a key; the em dash (E2 80 94) does not, and
  // its argument becomes a file. Literals such as "\x96" "der" are split because the hex escape
  // would otherwise swallow the letters d and e.
  const Case cases[] = {
      {{"-sign", "-dn", "ABC", "-dn", "ABC", "a.txt"}, 0, CMD_SIGN, {{"dn", "ABC"}}, {"a.txt"}},
      // Values that differ in case are two options: they may name two files.
      {{"-sign", "-dn", "ABC", "-dn", "abc"}, 0, CMD_SIGN, {{"dn", "ABC"}, {"dn", "abc"}}, {}},
      {{"-sign", "-dn", "ABC", "-dn", "XYZ"}, 0, CMD_SIGN, {{"dn", "ABC"}, {"dn", "XYZ"}}, {}},
      {{"-sign", "-DER", "-der"}, 0, CMD_SIGN, {{"der", "(none)"}}, {}},
      {{"-sign", "-CERTUSAGE", "1.2", "-SMIME"}, 0, CMD_SIGN, {{"CertUsage", "1.2"}, {"smime", "(none)"}}, {}},
      {{"-copycert", "-dmMy"}, 0, CMD_COPYCERT, {{"dm", "My"}}, {}},
      {{"-copycert", "-dm"}, 0, CMD_COPYCERT, {{"dm", "(none)"}}, {}},
      {{"-copycert", "-DM"}, 0, CMD_COPYCERT, {{"dm", "(none)"}}, {}},
      {{"-sign", "-sdhttp://x/%s"}, 0, CMD_SIGN, {{"sd", "http://x/%s"}}, {}},
      {{"-sign", "-q5", "-Q7"}, 0, CMD_SIGN, {{"q", "5"}, {"q", "7"}}, {}},
      {{"-sign", "-pin", "-1"}, 0, CMD_SIGN, {{"pin", "-1"}}, {}},
      {{"-sign", "-pin", "*"}, 0, CMD_SIGN, {{"pin", "*"}}, {}},
      {{"a", "-sign", "b", "-der", "c", ""}, 0, CMD_SIGN, {{"der", "(none)"}}, {"a", "b", "c", ""}},
      {{"\x96sign",
        "\x96"
        "der"},
       0,
       CMD_SIGN,
       {{"der", "(none)"}},
       {}},
      {{"\xE2\x80\x93"
        "sign",
        "\xE2\x80\x94"
        "der"},
       0,
       CMD_SIGN,
       {},
       {"\xE2\x80\x94"
        "der"}},
      {{"-CSPcert", "-cspCERT"}, ERR_TOO_MANY_COMMANDS, CMD_CSPCERT, {}, {}},
      {{"-sign", "-verify"}, ERR_TOO_MANY_COMMANDS, CMD_SIGN, {}, {}},
      {{"-s"}, ERR_UNKNOWN_KEY, 0, {}, {}},
      {{"-sign", "-d"}, ERR_UNKNOWN_KEY, CMD_SIGN, {}, {}},
      {{"-sign", "-"}, ERR_UNKNOWN_KEY, CMD_SIGN, {}, {}},
      {{"-sign", "-enable-install-root"}, ERR_UNKNOWN_KEY, CMD_SIGN, {}, {}},
      {{"-sign", "-pin"}, ERR_NO_KEY_ARGUMENT, CMD_SIGN, {}, {}},
      // The time-stamp server of the CAdES signature: glued, as the usage shows it, or the next
      // argument.
      {{"-sign", "-cadesTSAhttp://t/", "a"}, 0, CMD_SIGN, {{"cadesTSA", "http://t/"}}, {"a"}},
      {{"-sign", "-CADEStsa", "http://t/", "a"}, 0, CMD_SIGN, {{"cadesTSA", "http://t/"}}, {"a"}},
      {{"-sign", "-cadesTSA", "-der"}, 0, CMD_SIGN, {{"cadesTSA", "-der"}}, {}},
      {{"-sign", "-cadesTSA"}, ERR_NO_KEY_ARGUMENT, CMD_SIGN, {}, {}},
      {{"-help"}, ERR_NO_COMMAND, 0, {}, {}},
      {{"a.txt"}, ERR_NO_COMMAND, 0, {}, {"a.txt"}},
      {{"-sign", "-help"}, 2, CMD_SIGN, {}, {}},
      {{"-sign", "-help", "-help"}, 2, CMD_SIGN, {}, {}},
      {{"-sign", "-help", "a.txt"}, ERR_HELP_WITH_OTHERS, CMD_SIGN, {}, {"a.txt"}},
      {{"-sign", "-help", "-der"}, ERR_HELP_WITH_OTHERS, CMD_SIGN, {{"der", "(none)"}}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The command line is rebuilt as text so that a failing row can be recognised in the message.
    for (const auto& a : c.args) shown += a + " ";
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.code, c.code) << shown << "\n" << p.output;
    EXPECT_EQ(p.command, c.command) << shown;
    EXPECT_EQ(p.files, c.files) << shown;
    // Options gathered before an error are not part of what is checked. The last row lists "der"
    // beside ERR_HELP_WITH_OTHERS, but that list is not compared.
    if (c.code == 0) {
      EXPECT_EQ(p.options, c.options) << shown;
    }
  }
  // The lists are global, so they are emptied for whichever test runs next.
  ClearArguments();
}

TEST(ParseCommandLine, FirstAndSecondFileAndErrorTexts) {
  // Files are counted apart from keys and commands: "in" and "out" are first and second although
  // "-sign" stands between them, and "third" disturbs neither.
  Parsed p = Parse({"in", "-sign", "out", "third"});
  EXPECT_STREQ(FileArgList.first, "in");
  EXPECT_STREQ(FileArgList.second, "out");
  // Values point into the argument copies, which live for the run.
  EXPECT_EQ(FileArgList.first, ArgCopyList[1].get());

  // The texts expected below are the English ones. RussianMode is global and keeps this value
  // after the test.
  RussianMode = 0;
  // The key holds printf conversions. They must come out as typed, which shows that the key is
  // printed as data and not used as a format.
  p = Parse({"-sign", "-%s%n"});
  EXPECT_NE(p.output.find("Error: Unknown key: '-%s%n'.\n.\\Params:"), std::string::npos) << p.output;
  // The line's beginning and its end are looked for separately, so what stands between "Params:"
  // and the code is left open.
  EXPECT_NE(p.output.find(": 0x200000C9\n"), std::string::npos) << p.output;
  p = Parse({"-sign", "-dn", "a", "-pin"});
  EXPECT_NE(p.output.find("Error: No argument for '-pin' key.\n"), std::string::npos) << p.output;
  p = Parse({"-help"});
  EXPECT_NE(p.output.find("Error: No command.\n"), std::string::npos) << p.output;
  ClearArguments();
}

// A name a file mask found is a file name whatever it begins with (a dash, the en dash, the byte
// 0x96): never a key, a command word or a key's value. The same text typed is a key.
TEST(ParseCommandLine, NamesAMaskFoundAreFilesOnly) {
  // Each flag in found says whether the argument at the same place came from a mask. In the third
  // row the found "-pin" is a file, so "r.sig" is a second file and not a PIN; in the last row the
  // found "x" cannot serve as the value of "-cadesTSA", and the parser reports a missing argument.
  const struct {
    std::vector<std::string> args;
    std::vector<bool> found;  // beside args
    ErrorCode code;
    Options options;
    std::vector<std::string> files;
  } cases[] = {
      {{"-verify", "-dn", "CN=R", "-nochain", "r.sig"}, {false, false, false, true, true}, 0, {{"dn", "CN=R"}},
       {"-nochain", "r.sig"}},
      {{"-verify", "\xE2\x80\x93nochain", "\x96norev", "-sign", "-dash.three"}, {false, true, true, true, true}, 0, {},
       {"\xE2\x80\x93nochain", "\x96norev", "-sign", "-dash.three"}},
      {{"-verify", "-pin", "r.sig"}, {false, true, false}, 0, {}, {"-pin", "r.sig"}},
      // Typed, the same names are keys.
      {{"-verify", "-nochain", "r.sig"}, {false, false, true}, 0, {{"nochain", "(none)"}}, {"r.sig"}},
      {{"-verify", "-dash.three"}, {false, false}, ERR_UNKNOWN_KEY, {}, {}},
      // A key's value is what was typed: a found name in its place is none.
      {{"-verify", "r.sig", "-dn", "-nochain"}, {false, false, false, true}, ERR_NO_KEY_ARGUMENT, {}, {"r.sig"}},
      {{"-sign", "-cadesTSA", "x"}, {false, false, true}, ERR_NO_KEY_ARGUMENT, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Parse is not used here because the flags have to be noted between copying the arguments and
    // parsing them. The order is clear, copy, note, parse.
    ClearArguments();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "sigmora");
    std::vector<bool> found = c.found;
    // The program name gets a flag too, so that found[i] still describes args[i]. For the third
    // row {false, true, false} becomes {false, false, true, false}, and the true value falls on
    // index 2, "-pin".
    found.insert(found.begin(), false);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    CopyArguments(static_cast<int>(argv.size()), argv.data());
    NoteMaskArguments(found);
    testing::internal::CaptureStdout();
    const ErrorCode code = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << output;
    std::vector<std::string> files;
    for (const char* f : FileArgList.all) files.emplace_back(f);
    EXPECT_EQ(files, c.files);
    // As in the table test, options are compared just for a successful parse.
    if (c.code == 0) {
      Options options;
      for (const auto& o : OptionList) options.emplace_back(o.key, o.value ? o.value : "(none)");
      EXPECT_EQ(options, c.options);
    }
  }
  ClearArguments();
}

// Follows options through their use by a command: HasOption looks without removing, the Take
// functions remove what they return, and CheckNoLeftoverKeys then reports a key that nobody took.
TEST(Options, LookUpTakeAndLeftovers) {
  Parse({"-copycert", "-f", "a.cer", "-dmCA", "-f", "b.cer", "-yes"});
  EXPECT_TRUE(HasOption("F"));
  // Both values come back in command-line order. With the program name at 0, "a.cer" is argument 3
  // and "b.cer" argument 6. The vectors hold char pointers, so this checks that the values are the
  // argument copies themselves, not equal texts.
  EXPECT_EQ(TakeOptionValues("f"), (std::vector<const char*>{ArgCopyList[3].get(), ArgCopyList[6].get()}));
  const char* store = nullptr;
  EXPECT_TRUE(TakeOption("dm", &store));
  EXPECT_STREQ(store, "CA");
  // The first call removed the option, so a second one finds nothing.
  EXPECT_FALSE(TakeOption("dm"));
  testing::internal::CaptureStdout();
  // Both "f" values and "dm" are taken by now, which leaves "yes" as the key to be named. The
  // command word "-copycert" is not an option and is not reported.
  EXPECT_EQ(CheckNoLeftoverKeys(), ERR_WRONG_KEY);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: Wrong key: 'yes'.\n"), std::string::npos) << out;
  // The check did not remove the key it reported: it can still be taken, and after that the check
  // passes.
  EXPECT_TRUE(TakeOption("yes"));
  EXPECT_EQ(CheckNoLeftoverKeys(), 0u);
  ClearArguments();
}

// This comparison ignores letter case in the value as well as in the key, unlike the parser's test
// for repeated options, which keeps "ABC" and "abc" apart.
TEST(Options, PairEquality) {
  const OptionPair dnAbc{"dn", "ABC"}, dnLower{"DN", "abc"}, dnAny{"dn", WildcardValue}, dnNone{"dn", nullptr},
      fAbc{"f", "ABC"};
  EXPECT_TRUE(OptionPairEquals(dnAbc, dnLower));
  EXPECT_TRUE(OptionPairEquals(dnAny, dnAbc));
  // The wildcard matches on either side and also matches an absent value. The relation is
  // therefore not transitive: none equals any, any equals "ABC", yet none does not equal "ABC".
  EXPECT_TRUE(OptionPairEquals(dnNone, dnAny));
  EXPECT_FALSE(OptionPairEquals(dnNone, dnAbc));
  EXPECT_FALSE(OptionPairEquals(fAbc, dnAbc));
}

TEST(ParamTable, HoldsTheKeysInOrder) {
  InitParamTable();
  // The exact size is fixed here, so adding or removing a key means changing this number.
  EXPECT_EQ(ParamTable.size(), 82u);
  // Each entry is compared with the one before it, so the loop starts at 1. A neighbour that sorts
  // as equal passes; one that sorts lower fails.
  for (size_t i = 1; i < ParamTable.size(); ++i)
    EXPECT_FALSE(ParamNameLess(ParamTable[i], ParamTable[i - 1])) << ParamTable[i].name;
  // ASSERT stops the test on null, because the next line dereferences the result of the same
  // lookup.
  ASSERT_NE(FindParam("CSPCERT"), nullptr);
  // A command word is stored in the same table as the keys, with its command code negated as its
  // kind.
  EXPECT_EQ(FindParam("cspcert")->kind, -CMD_CSPCERT);
  // A key with its value glued on is found by its beginning. The reverse does not hold: "s" begins
  // several keys but is none itself, so the next lookup gives null.
  EXPECT_EQ(FindParam("dmMy")->name, "dm");
  EXPECT_EQ(FindParam("s"), nullptr);
  EXPECT_EQ(FindParam(""), nullptr);
  // The argument is given with its dash, in any letter case; without one, "pin" is no key. A
  // "-cadesTSA" with its server glued on already has its value and takes no further argument.
  EXPECT_TRUE(KeyTakesNextArgument("-PIN"));
  EXPECT_TRUE(
      KeyTakesNextArgument("\x96"
                           "dn"));
  EXPECT_FALSE(KeyTakesNextArgument("-der"));
  EXPECT_FALSE(KeyTakesNextArgument("pin"));
  EXPECT_TRUE(KeyTakesNextArgument("-cadestsa"));
  EXPECT_FALSE(KeyTakesNextArgument("-cadesTSAhttp://t/"));
  FreeParams();
  EXPECT_TRUE(ParamTable.empty());
}

TEST(Usage, EveryCommandShowsItsOwnDescription) {
  RussianMode = 0;
  // Each text must open the usage output of its command, from the description through the start of
  // the usage line.
  const std::pair<unsigned char, const char*> heads[] = {
      {CMD_HASH, " -hash        Calculate file hashes into 'source_file.hsh'.\nCommand usage:\n [path]sigmora -hash "},
      {CMD_ADDSIGNF,
       " -addsignf    Add files signature into 'source_file.sgn'.\nCommand usage:\n [path]sigmora -addsignf "},
      {CMD_SIGNF,
       " -singf       Create file signatures into 'source_file.sgn'.\nCommand usage:\n [path]sigmora -signf "},
      {CMD_CREATCERT,
       " -creatcert   Create certificate request, send it to CA,\n"
       "              get and install issued certificate.\nCommand usage:\n [path]sigmora -creatcert -rdn <RDN>"},
  };
  for (const auto& [code, head] : heads) {
    testing::internal::CaptureStdout();
    PrintCommandUsage(code);
    const std::string out = testing::internal::GetCapturedStdout();
    // With start position 0, rfind tries no other place, so this asks whether the output begins
    // with head.
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    // Of these four commands, only CMD_CREATCERT has no certificate search section. Comparing two
    // booleans checks its absence there as well as its presence for the others.
    const bool criterion = code != CMD_CREATCERT;
    EXPECT_EQ(out.find("Certificate Search Criterion (CSC/CSC1):\n") != std::string::npos, criterion) << out;
  }
}

}  // namespace

namespace {

// Command lines put together from pieces of keys, values and stray bytes: the parser must end
// with one of its own results, never read past an argument.
TEST(ParseCommandLine, ArbitraryArguments) {
  // Besides ordinary words the pieces hold beginnings of a UTF-8 en dash ("\xE2", "\xE2\x80"),
  // bare dashes, an empty argument, printf conversions, and a file name and a key of 300 letters.
  const std::vector<std::string> pieces = {"-sign",
                                           "-verify",
                                           "-help",
                                           "-",
                                           "--",
                                           "-s",
                                           "-d",
                                           "-dm",
                                           "-dmMy",
                                           "-q",
                                           "-q12",
                                           "-pin",
                                           "-dn",
                                           "\x96",
                                           "\x96sd",
                                           "\xE2\x80\x93",
                                           "\xE2\x80",
                                           "\xE2",
                                           "",
                                           "a.txt",
                                           "%s%n",
                                           "-%s",
                                           "-DER",
                                           "-f",
                                           "-cadesTSA",
                                           "-cadesTSAhttp://x",
                                           "-ss",
                                           "-u",
                                           "-x",
                                           std::string(300, 'z'),
                                           "-" + std::string(300, 'q')};
  const ErrorCode allowed[] = {
      0, 2, ERR_UNKNOWN_KEY, ERR_TOO_MANY_COMMANDS, ERR_NO_KEY_ARGUMENT, ERR_NO_COMMAND, ERR_HELP_WITH_OTHERS};
  // A fixed seed gives the same 3000 command lines on every run, so a failure can be repeated. The
  // unsigned arithmetic wraps modulo 2^32, which the generator relies on.
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args;
    // From 0 to 6 arguments; with 0 the parser gets the program name alone.
    const size_t n = next() % 7;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // a piece is chosen.
    for (size_t i = 0; i < n; ++i) args.push_back(pieces[(next() >> 8) % pieces.size()]);
    const Parsed p = Parse(args);
    EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), p.code), std::end(allowed)) << p.output;
    // This holds after a failed parse too: whatever options were stored by then must carry keys
    // that the table knows.
    for (const auto& [key, value] : p.options) EXPECT_NE(FindParam(key), nullptr) << key;
  }
  ClearArguments();
}

}  // namespace

// The values of -pin and -tpassword leave the process's own argument vector (every byte of them
// zeroed); keys and other values stay, and a key written as another key's value is no key.
TEST(HideSecretArguments, ZeroesTheSecretValuesOnly) {
  // The flags in wiped stand beside args, without the program name. In the fifth row "-tpassword"
  // is consumed as the value of "-pin" and wiped, so it does not act as a key and "x" stays.
  const struct {
    std::vector<std::string> args;
    std::vector<bool> wiped;
  } cases[] = {
      {{"-sign", "-pin", "1234", "in.txt"}, {false, false, true, false}},
      {{"-creatuser", "-TPASSWORD", "pass word"}, {false, false, true}},
      {{"-sign", "\xE2\x80\x93pin", "1234"}, {false, false, true}},       // the en dash
      {{"-sign", "-cont", "-pin", "-sign"}, {false, false, false, false}},  // "-pin" names a container
      {{"-sign", "-pin", "-tpassword", "x"}, {false, false, true, false}},  // "-tpassword" is the PIN
      {{"-sign", "-pin"}, {false, false}},                                  // no value to hide
      {{"-sign", "-pinx", "1234"}, {false, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "sigmora");
    // The copy must be taken before the call, which writes through argv into the strings of args
    // themselves.
    std::vector<std::string> before = args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    HideSecretArguments(static_cast<int>(argv.size()), argv.data());
    for (size_t i = 1; i < args.size(); ++i) {
      // Zeroing bytes does not change a std::string's size, so the old length is still scanned in
      // full: "1234" must have become four zero bytes, not just begin with one.
      const bool zero = std::all_of(args[i].begin(), args[i].end(), [](char ch) { return ch == '\0'; });
      if (c.wiped[i - 1]) {
        EXPECT_TRUE(zero) << before[i];
      } else {
        EXPECT_EQ(args[i], before[i]);
      }
    }
  }
}
