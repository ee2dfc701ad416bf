// The command line: the table of known keys, the parsed command code, options and file names
// (process-wide for the run), the command list and every command's usage text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Msgs.h"
#include "core/Options.h"

// The kind of a key: -2 to -25 a command word (minus its command code), 0 a flag, 1 the value is
// the next argument, -1 the value is glued to the key name and may be absent, 2 the value is glued
// to the key name or, when nothing is glued, the next argument.
using ParamKind = int32_t;
constexpr ParamKind kParamFlag = 0;
constexpr ParamKind kParamNextValue = 1;
constexpr ParamKind kParamGlued = -1;
constexpr ParamKind kParamGluedOrNext = 2;

struct ParamEntry {
  std::string name;
  ParamKind kind;
};

// The command codes.
enum : unsigned char {
  CMD_ENCR = 2,
  CMD_DECR = 3,
  CMD_SIGN = 4,
  CMD_ADDSIGN = 5,
  CMD_DELSIGN = 6,
  CMD_VERIFY = 7,
  CMD_HASH = 9,
  CMD_VHASH = 10,
  CMD_SIGNF = 11,
  CMD_VSIGNF = 12,
  CMD_COPYCERT = 13,
  CMD_CSPCERT = 14,
  CMD_DELCERT = 15,
  CMD_CREATRQST = 16,
  CMD_INSTCERT = 17,
  CMD_CREATCERT = 18,
  CMD_PENDCERT = 19,
  CMD_ADDATTR = 21,
  CMD_CREATUSER = 22,
  CMD_LISTDN = 23,
  CMD_CHECKREG = 24,
  CMD_ADDSIGNF = 25,
};

extern std::vector<ParamEntry> ParamTable;  // sorted by ParamNameLess

void InitParamTable();
// 0 when a command was parsed, 2 after printing a command's usage for "-help", otherwise the
// code of the failure it reported. Uses the argument copies (made here when absent).
ErrorCode ParseCommandLine(int argc, char** argv);
bool ParamNameLess(const ParamEntry& a, const ParamEntry& b);
void PrintCommandList();
void PrintCommandUsage(unsigned char command);
void PrintSearchCriterionHelp();

// Bytes that introduce a key at the start of `arg`: 1 for '-' and for the byte 0x96, 3 for the
// UTF-8 en dash, 0 when the argument is not a key.
size_t KeyIntroducerLength(const char* arg);
// The table entry that the text after the key introducer names, or null. Needs the table.
const ParamEntry* FindParam(std::string_view text);
// The command word of a command code as the table writes it ("signf"), or null.
const char* CommandWord(unsigned char command);
// Overwrites, in the process's own argument vector, the values of the keys that carry secrets
// (-pin, -tpassword), so that the process's command line as others see it no longer shows them.
// The run reads its own copies of the arguments, taken before.
void HideSecretArguments(int argc, char** argv);
// True when `arg` is a key whose value is the next argument (whatever the table's state): a key of
// kind 1, or one of kind 2 with nothing glued to it.
bool KeyTakesNextArgument(const char* arg);
