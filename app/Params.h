// The command line: the table of known keys, the parsed command code, options and file names
// (process-wide for the run), the command list and every command's usage text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Msgs.h"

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

// One parsed option: the key as the table writes it and its value (pointing into the argument
// copies), or null for a flag and a glued key given without a value.
struct OptionPair {
    std::string key;
    const char* value = nullptr;
};

struct FileArgs {
    std::vector<const char*> all;  // in command-line order, pointing into the argument copies
    const char* first = nullptr;
    const char* second = nullptr;
};

// The command codes.
enum : unsigned char {
    CMD_ENCR = 2, CMD_DECR = 3, CMD_SIGN = 4, CMD_ADDSIGN = 5, CMD_DELSIGN = 6, CMD_VERIFY = 7,
    CMD_HASH = 9, CMD_VHASH = 10, CMD_SIGNF = 11, CMD_VSIGNF = 12, CMD_COPYCERT = 13,
    CMD_CSPCERT = 14, CMD_DELCERT = 15, CMD_CREATRQST = 16, CMD_INSTCERT = 17, CMD_CREATCERT = 18,
    CMD_PENDCERT = 19, CMD_ADDATTR = 21, CMD_CREATUSER = 22, CMD_LISTDN = 23, CMD_CHECKREG = 24,
    CMD_ADDSIGNF = 25,
};

extern std::vector<ParamEntry> ParamTable;  // sorted by ParamNameLess
extern unsigned char CommandCode;           // 0 until a command word is parsed
extern std::vector<OptionPair> OptionList;  // command-line order, no duplicate pairs
extern FileArgs FileArgList;

// The one-character value (the byte 0x01) that matches any value in OptionPairEquals.
extern const char WildcardValue[];

void InitParamTable();
// 0 when a command was parsed, 2 after printing a command's usage for "-help", otherwise the
// code of the failure it reported. Uses the argument copies (made here when absent).
ErrorCode ParseCommandLine(int argc, char** argv);
bool ParamNameLess(const ParamEntry& a, const ParamEntry& b);
// Keys equal without regard to case; values equal without regard to case, or either is the
// wildcard value, or both are absent.
bool OptionPairEquals(const OptionPair& a, const OptionPair& b);
// 0 when every option was consumed, else reports 0x200000CE with the first key left.
ErrorCode CheckNoLeftoverKeys();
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
// True when `arg` is a key whose value is the next argument (whatever the table's state): a key of
// kind 1, or one of kind 2 with nothing glued to it.
bool KeyTakesNextArgument(const char* arg);

// Looking options up and taking them out, by key, in command-line order.
OptionPair* FindOption(const char* key);
bool HasOption(const char* key);
// Erases the first pair with the key; true when there was one. `value` receives its value.
bool TakeOption(const char* key, const char** value = nullptr);
// Erases every pair with the key and returns their values (null for pairs without one).
std::vector<const char*> TakeOptionValues(const char* key);
