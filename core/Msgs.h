// Messages and error reporting: the bilingual message table, the language of the run, the
// printing operations, the one reporting operation through which every failure is shown, the
// program's own result codes and the labels of the modules that report.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/types.h"
#include "platform/state/statechange.h"

using ErrorCode = uint32_t;

// 1 in Russian mode, 0 in English mode; set once before the first text is printed.
extern unsigned char RussianMode;

// One numbered message: the Russian and the English text, both UTF-8 (printed in the console's
// codeset). Ids run from kFirstMessageId to kLastMessageId; ids 171 to 174 are empty.
struct MessagePair {
  const char* russian;
  const char* english;
};
constexpr int kFirstMessageId = 100;
constexpr int kLastMessageId = 256;
extern const MessagePair MessageTable[kLastMessageId - kFirstMessageId + 1];
// The pair of message `id`; an id outside the table gives an empty pair.
const MessagePair& MessageText(int id);
// The message id of an own error code, or 0 when the code has no entry in the table.
int MessageIdForCode(ErrorCode code);

void SelectConsoleLanguage();
bool PrintIfRussian(const char* text);
void PrintTextPair(const char* russian, const char* english, int lineFeeds);
void PrintTextLine(const char* text);
void PrintMessage(int id, int lineFeeds);
void PrintCAdESStatus(int status);

// Set while a running figure keeps a line of the standard output open (the figure is followed
// on that line by what ends it): a failure reported meanwhile ends the line first, so that its
// message starts a line of its own instead of being glued to the figure.
void MarkLineOpen(bool open);

// The out-of-memory line (when `withLine`) and the status line, written when even the report of a
// failed allocation found no memory: what the standard output holds is flushed, then the lines
// are written with write(2), in English (the words of the other language may need a conversion
// that allocates).
void WriteOutOfMemoryWithoutAllocating(bool withLine);

// Whether `code` says memory ran out: the system's codes, the providers', the ASN.1 decoder's and
// the program's own.
bool IsOutOfMemory(DWORD code);

// Ends the run out of memory (platform::EndRunOutOfMemory) when `code` says memory ran out: for a
// step whose failure is otherwise passed over (an entry of a list that is skipped).
void EndRunIfOutOfMemory(DWORD code);

// Reports one failure (own code, 0xFFFFFFFF for the thread's last error, or 0) and returns the
// reported code. A failure for want of memory (ERR_NO_MEMORY, or a last error that says so where it
// is the reason reported) is not reported so: the run ends there, with the program's out-of-memory
// line and status (platform::EndRunOutOfMemory). `file` is the reporting module's path as printed in the trailer line.
ErrorCode ReportError(const char* file, uint32_t line, ErrorCode code, const char* arg = nullptr);
ErrorCode ReportErrorArg(const char* file, uint32_t line, ErrorCode code, uint32_t number);
// Begins a change of the user's or the machine's state (takes the state folders' locks): 0, or the
// reported failure.
ErrorCode BeginStateChange(platform::StateChange& change, const char* file, uint32_t line);
// Commits a change of the user's or the machine's state (see platform/state/statechange.h): 0, or
// the reported failure of the commit (the change was undone).
ErrorCode CommitStateChange(platform::StateChange& change, const char* file, uint32_t line);

// Says on the error stream, "<program>: <line>", each line the state layer kept on why it did not
// act (a folder others may write, a journal of another account, a lock not had); each is said
// once. Every report of a failure and the final status say those still unsaid first.
// True when it said one.
bool PrintStateRefusals();

// While it lives, the failures reported may concern the state folder it names (the machine's or
// the user's): the report of a last error of no space, a read-only file system or an I/O error says
// so first on the error stream, "<program>: <words>", naming the folder (unless a file was named
// for it, or the state layer said why already); that of a store that did not open, or of a key that
// could not be taken (0x20000136), says any reason of the system the words know (too few
// descriptors, no memory too). One made while another lives holds until it goes, then the outer
// one holds again.
class StateFolderOfFailures {
 public:
  explicit StateFolderOfFailures(bool machine);
  ~StateFolderOfFailures();
  StateFolderOfFailures(const StateFolderOfFailures&) = delete;
  StateFolderOfFailures& operator=(const StateFolderOfFailures&) = delete;

 private:
  int outer_;
};

// Names the file the thread's current last error concerns (a write or flush that failed): the next
// report of that last error shows the name before the system's text, "'name': text". Any report
// forgets the name.
void NameLastError(const char* file);

// Prints the final status line of a run: "[ErrorCode: 0x%08lx]" or "[ReturnCode: 0]".
void PrintFinalStatus(ErrorCode code);

// A new buffer holding `text` (ANSI code page, that is UTF-8) as UTF-16 with its terminator.
std::unique_ptr<WCHAR[]>& MakeWideBuffer(std::unique_ptr<WCHAR[]>& out, const char* text);
// A new buffer holding a copy of `text` with its terminator.
std::unique_ptr<char[]>& MakeCharBuffer(std::unique_ptr<char[]>& out, const char* text);

// The program's own codes: 0x20000000 + 100 * group + entry (see the message table).
constexpr ErrorCode ERR_NO_MEMORY = 0x20000064;
constexpr ErrorCode ERR_CANT_OPEN_FILE = 0x20000065;  // "%s": the file name
constexpr ErrorCode ERR_CANCELED = 0x20000066;
constexpr ErrorCode ERR_BASE64 = 0x20000067;
constexpr ErrorCode ERR_HELP_WITH_OTHERS = 0x20000068;
constexpr ErrorCode ERR_FILE_TOO_LARGE = 0x20000069;
constexpr ErrorCode ERR_INTERNAL = 0x2000006A;
constexpr ErrorCode ERR_MISUSE = 0x20000070;             // a code handed to ReportError wrongly
constexpr ErrorCode ERR_TOO_MANY_FILES = 0x200000C8;     // "%s"
constexpr ErrorCode ERR_UNKNOWN_KEY = 0x200000C9;        // "%s"
constexpr ErrorCode ERR_TOO_MANY_COMMANDS = 0x200000CA;  // "%s"
constexpr ErrorCode ERR_NO_KEY_ARGUMENT = 0x200000CB;    // "%s"
constexpr ErrorCode ERR_NO_COMMAND = 0x200000CC;
constexpr ErrorCode ERR_NO_REQUIRED_KEY = 0x200000CD;  // "%s"
constexpr ErrorCode ERR_WRONG_KEY = 0x200000CE;        // "%s"
constexpr ErrorCode ERR_Q_NOT_INTEGER = 0x200000CF;
constexpr ErrorCode ERR_NO_INPUT_FILE = 0x200000D0;
constexpr ErrorCode ERR_NO_OUTPUT_FILE = 0x200000D1;
constexpr ErrorCode ERR_FILE_ARG_NOT_NEEDED = 0x200000D2;
constexpr ErrorCode ERR_NO_MESSAGE_FILE = 0x200000D3;
constexpr ErrorCode ERR_CANT_OPEN_STORE = 0x2000012C;  // "%s"
constexpr ErrorCode ERR_NO_CERT_FOUND = 0x2000012D;
constexpr ErrorCode ERR_MORE_THAN_ONE_CERT = 0x2000012E;
constexpr ErrorCode ERR_ONLY_ONE_CERT = 0x2000012F;
constexpr ErrorCode ERR_WRONG_NUMBER = 0x20000130;
constexpr ErrorCode ERR_NO_CERT_TO_USE = 0x20000131;
constexpr ErrorCode ERR_CERT_NOT_USABLE = 0x20000132;
constexpr ErrorCode ERR_CHAIN_NOT_CHECKED = 0x20000133;  // "%X", through ReportErrorArg
constexpr ErrorCode ERR_NO_CSP_FOR_ALG = 0x20000134;
constexpr ErrorCode ERR_GETTING_PIN = 0x20000135;
constexpr ErrorCode ERR_NO_PRIVATE_KEY = 0x20000136;
constexpr ErrorCode ERR_NO_FILE_MASK = 0x20000190;
constexpr ErrorCode ERR_TOO_MANY_MASKS = 0x20000191;
constexpr ErrorCode ERR_NO_FILES_FOUND = 0x20000192;
constexpr ErrorCode ERR_WRONG_FILE_MASK = 0x20000193;
constexpr ErrorCode ERR_HASH_INCORRECT = 0x20000194;
constexpr ErrorCode ERR_START_WITHOUT_OUTPUT = 0x200001F4;
constexpr ErrorCode ERR_NOT_SIGNED_MESSAGE = 0x200001F5;
constexpr ErrorCode ERR_BAD_SIGNATURE_ALG = 0x200001F6;
constexpr ErrorCode ERR_SIGNER_CERT_NOT_FOUND = 0x200001F7;
constexpr ErrorCode ERR_SIGNATURE_NOT_FOUND = 0x200001F8;
constexpr ErrorCode ERR_BAD_SIGNATURE = 0x200001F9;
constexpr ErrorCode ERR_BAD_TIME_STAMP = 0x200001FA;
constexpr ErrorCode ERR_NOT_ENCRYPTED_MESSAGE = 0x20000258;
constexpr ErrorCode ERR_BAD_ENCRYPTION_ALG = 0x20000259;
constexpr ErrorCode ERR_RECIPIENT_NOT_FOUND = 0x2000025A;
constexpr ErrorCode ERR_CADES_REVOCATION_DATA = 0x2000025B;  // 0x2000025B..0x20000264: the
constexpr ErrorCode ERR_CADES_CONTENT_TYPE = 0x20000264;     // CAdES verification statuses 1..10
constexpr ErrorCode ERR_COM_INIT = 0x200002BC;
constexpr ErrorCode ERR_NO_CONTAINERS = 0x200002BD;
constexpr ErrorCode ERR_BAD_SERVER_RESPONSE = 0x200002BE;
constexpr ErrorCode ERR_NO_CERT_IN_RESPONSE = 0x200002BF;
constexpr ErrorCode ERR_NO_REQUEST_ID = 0x200002C0;   // "%s"
constexpr ErrorCode ERR_BAD_CA_ADDRESS = 0x200002C1;  // "%s"
constexpr ErrorCode ERR_BAD_COOKIE = 0x200002C2;
constexpr ErrorCode ERR_CA_REJECTED = 0x200002C3;
constexpr ErrorCode ERR_CURL_INIT = 0x200002C4;

// ReportError with this code reports the thread's last error.
constexpr ErrorCode REPORT_LAST_ERROR = 0xFFFFFFFF;

// Labels of the reporting modules, as the trailer line of a report shows them.
inline constexpr char kModuleCerts[] = ".\\Certs";
inline constexpr char kModuleDsign[] = ".\\dsign";
inline constexpr char kModuleEncr[] = ".\\Encr";
inline constexpr char kModuleFiles[] = ".\\files";
inline constexpr char kModuleGetch[] = ".\\GetchWin";
inline constexpr char kModuleHash[] = ".\\hash";
inline constexpr char kModuleMsgs[] = ".\\Msgs";
inline constexpr char kModuleParams[] = ".\\Params";
inline constexpr char kModuleMain[] = ".\\sigmora";
