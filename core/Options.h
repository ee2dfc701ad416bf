// The parsed command line as every command reads it: the command code, the options in command-line
// order and the file names (process-wide for the run), and the look-ups that find and take options
// by key. The front end fills them; the command families below it read and consume them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Msgs.h"
#include "core/SecureBuffer.h"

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
  std::vector<bool> fromMask;  // beside `all`: the name is one a file mask was replaced by
  // Every name is an input: one came from a mask, or "-dir" says where the outputs go. Then no
  // name is taken for the output of "-sign IN OUT" or "-verify MESSAGE OUT".
  bool inputsOnly = false;
};

extern unsigned char CommandCode;           // 0 until a command word is parsed
extern std::vector<OptionPair> OptionList;  // command-line order, no duplicate pairs
extern FileArgs FileArgList;

// The one-character value (the byte 0x01) that matches any value in OptionPairEquals.
extern const char WildcardValue[];

// ASCII letters compared without regard to case; other bytes as unsigned values.
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualNoCase(std::string_view a, std::string_view b);

// Keys equal without regard to case; values equal without regard to case, or either is the
// wildcard value, or both are absent.
bool OptionPairEquals(const OptionPair& a, const OptionPair& b);
// 0 when every option was consumed, else reports 0x200000CE with the first key left.
ErrorCode CheckNoLeftoverKeys();

// Looking options up and taking them out, by key, in command-line order.
OptionPair* FindOption(const char* key);
bool HasOption(const char* key);
// Erases the first pair with the key; true when there was one. `value` receives its value.
bool TakeOption(const char* key, const char** value = nullptr);
// TakeOption for a PIN or a password: the value moves into `secret` (with a terminating zero; empty
// when the pair has no value) and the argument copy it pointed into is wiped, so that the secret
// lives in the wiped buffer only.
bool TakeSecretOption(const char* key, CSecureBuffer& secret);
// Erases every pair with the key and returns their values (null for pairs without one).
std::vector<const char*> TakeOptionValues(const char* key);
