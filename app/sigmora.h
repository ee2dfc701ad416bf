// The front end's chief header: the program's own result codes, the labels of the reporting
// modules, the argument copies that every file name and option value points into, and the run.
#pragma once

#include <memory>
#include <vector>

#include "app/Msgs.h"
#include "app/Params.h"

// The program's own codes: 0x20000000 + 100 * group + entry (see the message table).
constexpr ErrorCode ERR_NO_MEMORY = 0x20000064;
constexpr ErrorCode ERR_CANT_OPEN_FILE = 0x20000065;         // "%s": the file name
constexpr ErrorCode ERR_CANCELED = 0x20000066;
constexpr ErrorCode ERR_BASE64 = 0x20000067;
constexpr ErrorCode ERR_HELP_WITH_OTHERS = 0x20000068;
constexpr ErrorCode ERR_FILE_TOO_LARGE = 0x20000069;
constexpr ErrorCode ERR_INTERNAL = 0x2000006A;
constexpr ErrorCode ERR_MISUSE = 0x20000070;                 // a code handed to ReportError wrongly
constexpr ErrorCode ERR_TOO_MANY_FILES = 0x200000C8;         // "%s"
constexpr ErrorCode ERR_UNKNOWN_KEY = 0x200000C9;            // "%s"
constexpr ErrorCode ERR_TOO_MANY_COMMANDS = 0x200000CA;      // "%s"
constexpr ErrorCode ERR_NO_KEY_ARGUMENT = 0x200000CB;        // "%s"
constexpr ErrorCode ERR_NO_COMMAND = 0x200000CC;
constexpr ErrorCode ERR_NO_REQUIRED_KEY = 0x200000CD;        // "%s"
constexpr ErrorCode ERR_WRONG_KEY = 0x200000CE;              // "%s"
constexpr ErrorCode ERR_Q_NOT_INTEGER = 0x200000CF;
constexpr ErrorCode ERR_NO_INPUT_FILE = 0x200000D0;
constexpr ErrorCode ERR_NO_OUTPUT_FILE = 0x200000D1;
constexpr ErrorCode ERR_FILE_ARG_NOT_NEEDED = 0x200000D2;
constexpr ErrorCode ERR_NO_MESSAGE_FILE = 0x200000D3;
constexpr ErrorCode ERR_CANT_OPEN_STORE = 0x2000012C;        // "%s"
constexpr ErrorCode ERR_NO_CERT_FOUND = 0x2000012D;
constexpr ErrorCode ERR_MORE_THAN_ONE_CERT = 0x2000012E;
constexpr ErrorCode ERR_ONLY_ONE_CERT = 0x2000012F;
constexpr ErrorCode ERR_WRONG_NUMBER = 0x20000130;
constexpr ErrorCode ERR_NO_CERT_TO_USE = 0x20000131;
constexpr ErrorCode ERR_CERT_NOT_USABLE = 0x20000132;
constexpr ErrorCode ERR_CHAIN_NOT_CHECKED = 0x20000133;      // "%X", through ReportErrorArg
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
constexpr ErrorCode ERR_NO_REQUEST_ID = 0x200002C0;          // "%s"
constexpr ErrorCode ERR_BAD_CA_ADDRESS = 0x200002C1;         // "%s"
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

// Heap copies of every argument of the run, argument 0 included; file names and option values
// point into them for the whole run.
extern std::vector<std::unique_ptr<char[]>> ArgCopyList;
void CopyArguments(int argc, char** argv);
// Forgets the arguments and the file-argument list, so that a test can parse a second command
// line in the same process.
void ClearArguments();

// Releases the parsed parameter state (options, key table, search criteria). Safe when parsing
// never ran.
void FreeParams();

// The whole run after the arguments were expanded: language, banner, parsing, the one command,
// the final status line. Returns the run's code (the exit status is platform::ExitStatusFor of it).
ErrorCode RunSigmora(int argc, char** argv);
