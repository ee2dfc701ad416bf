// The message table and the reporting operation: layouts, codes and the texts they pick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/sigmora.h"
#include "platform/base/exitcode.h"
#include "platform/base/lasterror.h"

namespace {

// The console codeset is settled on first use; these tests compare UTF-8 text.
const bool kUtf8Console = [] { return setenv("LC_ALL", "C.UTF-8", 1) == 0; }();

// GoogleTest allows one capture of standard output at a time, so calls must not be nested.
// Whatever f returns is dropped; the tests take results out through variables captured by
// reference.
template <typename F>
std::string Captured(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// RussianMode is global and outlives a test. It is reset on both sides, so a test that switches to
// Russian cannot change the texts expected by the next one, even if it fails halfway.
class Report : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUtf8Console);
    RussianMode = 0;
  }
  void TearDown() override { RussianMode = 0; }
};

TEST_F(Report, OwnCodeWithArgument) {
  ErrorCode r = 0;
  EXPECT_EQ(Captured([&] { r = ReportError(".\\Params", 42, ERR_UNKNOWN_KEY, "-x"); }),
            "Error: Unknown key: '-x'.\n.\\Params:42: 0x200000C9\n");
  // The reported code is also the return value, so a caller can report a failure and pass it on in
  // a single statement.
  EXPECT_EQ(r, ERR_UNKNOWN_KEY);
  RussianMode = 1;
  EXPECT_EQ(Captured([&] { ReportError(".\\files", 7, ERR_CANT_OPEN_FILE, "a.txt"); }),
            "Ошибка: Не удалось открыть файл 'a.txt'.\n.\\files:7: 0x20000065\n");
}

TEST_F(Report, ArgumentsArePrintedVerbatim) {
  // A name or a server reply holding conversions must never act as a format.
  EXPECT_EQ(Captured([] { ReportError(".\\files", 1, ERR_CANT_OPEN_FILE, "%s%n%x%%"); }),
            "Error: Can't open file '%s%n%x%%'.\n.\\files:1: 0x20000065\n");
  EXPECT_EQ(Captured([] { PrintTextLine("100% %s %n"); }), "100% %s %n\n");
  // The count 0 adds no line end, and with no English text given the first text is printed even in
  // English mode.
  EXPECT_EQ(Captured([] { PrintTextPair("%d", nullptr, 0); }), "%d");
}

TEST_F(Report, PlaceholderWithoutArgumentStaysUnfilled) {
  // No argument is passed for the message's %s, so the placeholder has to appear literally;
  // formatting it anyway would read an argument that does not exist.
  EXPECT_EQ(Captured([] { ReportError(".\\Params", 3, ERR_NO_REQUIRED_KEY); }),
            "Error: No required key: '%s'.\n.\\Params:3: 0x200000CD\n");
}

TEST_F(Report, CodeZeroPrintsOnlyTheTrailer) {
  // Starts at 1 so that the 0 checked below must come from the call.
  ErrorCode r = 1;
  EXPECT_EQ(Captured([&] { r = ReportError(".\\hash", 9, 0); }), "\n.\\hash:9: 0x0\n");
  EXPECT_EQ(r, 0u);
}

TEST_F(Report, LastErrorTexts) {
  struct Row {
    DWORD lastError;
    const char* expected;
    ErrorCode result;
  } rows[] = {
      {2, "Error: The system cannot find the file specified.\n.\\files:5: 0x2\n", 2},
      {0x80070002u, "Error: The system cannot find the file specified.\n.\\files:5: 0x80070002\n", 0x80070002u},
      {12029, "Error: A connection with the server could not be established\n.\\files:5: 0x2EFD\n", 12029},
      {0x80092004u, "Error: Cannot find object or property.\n.\\files:5: 0x80092004\n", 0x80092004u},
      // No text anywhere: "Unknown error." alone, and the code still travels up.
      {0xC2100105u, "Unknown error.\n.\\files:5: 0xC2100105\n", 0xC2100105u},
      // the time-stamp library's own codes have texts of the program's
      {0xC2100100u, "Error: The time-stamp server answered with an HTTP status other than 200.\n.\\files:5: 0xC2100100\n",
       0xC2100100u},
      {12175, "Unknown error.\n.\\files:5: 0x2F8F\n", 12175},
      // A failure that left no last error never turns into success.
      {0, "Error: An Internal Application Error Has Occured.\n.\\files:5: 0x2000006A\n", ERR_INTERNAL},
  };
  // The text is looked up by the code, but the trailer and the result keep the code as it was set:
  // 2 and 0x80070002 share one text yet print as 0x2 and 0x80070002. Trailers are upper-case hex
  // without padding, so 12029 appears as 0x2EFD.
  for (const Row& row : rows) {
    SetLastError(row.lastError);
    ErrorCode r = 0;
    EXPECT_EQ(Captured([&] { r = ReportError(".\\files", 5, REPORT_LAST_ERROR); }), row.expected);
    EXPECT_EQ(r, row.result);
    // Reporting must leave the last error as it found it, for callers that read it afterwards. The
    // row with 0 is left out because its result is replaced by ERR_INTERNAL.
    if (row.lastError != 0) {
      EXPECT_EQ(GetLastError(), row.lastError);
    }
  }
  RussianMode = 1;
  // Only the prefix is translated; the system's own text stays English in Russian mode.
  SetLastError(5);
  EXPECT_EQ(Captured([] { ReportError(".\\Certs", 8, REPORT_LAST_ERROR); }),
            "Ошибка: Access is denied.\n.\\Certs:8: 0x5\n");
}

TEST_F(Report, WithNumber) {
  ErrorCode r = 0;
  // The number is printed in hexadecimal without a prefix, so 0x10 appears as "10".
  EXPECT_EQ(Captured([&] { r = ReportErrorArg(".\\Certs", 12, ERR_CHAIN_NOT_CHECKED, 0x10); }),
            "Certificate chain is not checked for this certificate (error code 10):\n\n.\\Certs:12: 0x20000133\n");
  EXPECT_EQ(r, ERR_CHAIN_NOT_CHECKED);
}

using ReportDeath = Report;

TEST_F(ReportDeath, MisuseEndsTheRun) {
  // The report goes to standard output; the child sends it to standard error for the matcher.
  const char* misuse =
      "Error: An Internal Application Error Has Occured\\.\n\\.\\\\Msgs:[0-9]+: 0x20000070\n"
      "\\[ErrorCode: 0x20000070\\]\n";
  // A process exit status keeps only eight bits, too few for 0x20000070, so the expected value
  // comes from the mapping function.
  const int status = platform::ExitStatusFor(ERR_MISUSE);
  // A foreign code, a number below 100, and own codes outside the table.
  for (ErrorCode code : {0x80092004u, 0x20000005u, 0x00000065u, 0x2000006Bu, 0x20000320u, 0x200002C5u}) {
    // EXPECT_EXIT runs the block in a child process, so the loop survives each forced exit.
    // 0x2000006B and 0x200002C5 lie one past the last codes of their groups, 0x2000006A and
    // 0x200002C4.
    EXPECT_EXIT(
        {
          dup2(2, 1);
          ReportError(".\\x", 1, code);
        },
        testing::ExitedWithCode(status), misuse)
        << std::hex << code;
  }
  // REPORT_LAST_ERROR is valid for ReportError only; the variant with a number treats it as
  // misuse.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ReportErrorArg(".\\x", 1, REPORT_LAST_ERROR, 1);
      },
      testing::ExitedWithCode(status), misuse);
}

TEST(Messages, TableAndGroups) {
  for (int id = kFirstMessageId; id <= kLastMessageId; ++id) {
    const MessagePair& m = MessageText(id);
    const bool empty = id >= 171 && id <= 174;
    // Comparing with the flag checks both directions: messages 171 to 174 must be empty in both
    // languages, and every other message in the range must have text.
    EXPECT_EQ(std::strlen(m.english) == 0, empty) << id;
    EXPECT_EQ(std::strlen(m.russian) == 0, empty) << id;
  }
  // Every own code lands on its message; the first and last of each group.
  const std::pair<ErrorCode, int> codes[] = {{0x20000064, 193}, {0x2000006A, 199}, {0x200000C8, 200}, {0x200000D3, 211},
                                             {0x2000012C, 212}, {0x20000136, 222}, {0x20000190, 223}, {0x20000194, 227},
                                             {0x200001F4, 228}, {0x200001FA, 234}, {0x20000258, 235}, {0x20000264, 247},
                                             {0x200002BC, 248}, {0x200002C4, 256}};
  // Each group of codes starts at a multiple of 100 above 0x20000000, while message numbers run on
  // without gaps. 0x200000C8 is 200 and maps to 200; 0x200000D3 is eleven further and maps to 211;
  // the next group starts at 300 (0x2000012C) but continues with message 212.
  for (const auto& [code, id] : codes) EXPECT_EQ(MessageIdForCode(code), id) << std::hex << code;
  for (ErrorCode bad : {0u, 0xFFFFFFFFu, 0x2000006Bu, 0x200000D4u, 0x20000070u, 0x20000320u, 0x65u})
    EXPECT_EQ(MessageIdForCode(bad), 0) << std::hex << bad;
  EXPECT_STREQ(MessageText(101).english, ".\nCommand prompt Utility for file signature and encryption.");
  EXPECT_STREQ(MessageText(201).russian, "Указан неизвестный ключ: '%s'.");
  EXPECT_STREQ(MessageText(233).english, "Signature.");
  // Only 171 to 174 are empty inside the table, so 99 lies outside it: such a number gives empty
  // text instead of reading past the table.
  EXPECT_STREQ(MessageText(99).english, "");
}

TEST_F(Report, PrintingOperations) {
  // The last argument is the number of line ends to add. A missing English text falls back to the
  // Russian one, and a negative count, as in the next line, adds none.
  EXPECT_EQ(Captured([] { PrintTextPair("рус", nullptr, 2); }), "рус\n\n");
  EXPECT_EQ(Captured([] { PrintTextPair("рус", "eng", -1); }), "eng");
  EXPECT_EQ(Captured([] { EXPECT_FALSE(PrintIfRussian("x")); }), "");
  EXPECT_EQ(Captured([] { PrintCAdESStatus(3); }), "Signature timestamp is incorrect.\n");
  // A status without a text of its own still prints a line, "Unknown error.", instead of nothing.
  EXPECT_EQ(Captured([] { PrintCAdESStatus(11); }), "Unknown error.\n");
  RussianMode = 1;
  EXPECT_EQ(Captured([] { EXPECT_TRUE(PrintIfRussian("да")); }), "да");
  EXPECT_EQ(Captured([] { PrintCAdESStatus(3); }), "В сообщении не найден действительный штамп времени на подпись.\n");
  EXPECT_EQ(Captured([] { PrintMessage(143, 1); }), "OK.\n");
}

TEST(Messages, FinalStatusLine) {
  // Zero is worded as a return code, anything else as an error code. Codes here are lower-case and
  // padded to eight digits, unlike the trailers of ReportError, so 1 appears as 0x00000001.
  EXPECT_EQ(Captured([] { PrintFinalStatus(0); }), "[ReturnCode: 0]\n");
  EXPECT_EQ(Captured([] { PrintFinalStatus(0x20000065); }), "[ErrorCode: 0x20000065]\n");
  EXPECT_EQ(Captured([] { PrintFinalStatus(0xC2100100u); }), "[ErrorCode: 0xc2100100]\n");
  EXPECT_EQ(Captured([] { PrintFinalStatus(1); }), "[ErrorCode: 0x00000001]\n");
}

TEST(Messages, Buffers) {
  std::unique_ptr<WCHAR[]> wide;
  MakeWideBuffer(wide, "aЖ€\xF0\x9F\x98\x80");
  // Wide characters are 16-bit units, so the last character, which lies above U+FFFF, takes two of
  // them.
  EXPECT_EQ(std::u16string(wide.get()), u"aЖ€\U0001F600");
  // The invalid byte becomes U+FFFD and conversion goes on: the 'y' after it is kept.
  MakeWideBuffer(wide, "x\xFFy");
  EXPECT_EQ(std::u16string(wide.get()), u"x\uFFFDy");
  std::unique_ptr<char[]> narrow;
  MakeCharBuffer(narrow, "x%y");
  EXPECT_STREQ(narrow.get(), "x%y");
}

}  // namespace
