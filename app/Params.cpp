/*
 * Turns the run's arguments into one command code, a list of options and a list of file names, and
 * prints the command list and the usage texts. One constant table of keys says how a key gets its
 * value; the parser, the wiping of secrets and the test for a next-argument value share one lookup
 * in it, so they agree on which argument is a value. RunSigmora copies the arguments, wipes the
 * secrets in the originals and only then parses, so parsing works on the copies and the stored
 * options and names point into them. The help texts are separate data, kept in both languages.
 */
#include "app/Params.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/files.h"
#include "app/sigmora.h"
#include "platform/base/securebuffer.h"

// Empty until InitParamTable fills it, and emptied again by FreeParams. FindParam hands out
// pointers into this vector, so such a pointer must not be kept across either call.
std::vector<ParamEntry> ParamTable;

namespace {

// One accepted key. The number in `kind` carries the whole classification: 0 is a flag, 1 takes
// the next argument as its value, -1 has the value glued to the name, 2 accepts both forms, and -2
// or lower is a command word.
struct KeyDef {
  // Options are stored under this spelling, whatever case the user typed: "-DER" becomes the
  // option "der".
  const char* name;
  // For a command word this is the negated command code. Codes must therefore be 2 or greater: a
  // code of 1 would give -1 and read as a key with a glued value.
  ParamKind kind;
};

// Names must differ by more than case, since the lookup ignores case and stops at the first match.
// A new command needs a row here, a case in Dispatch and an entry in Commands(); without the case
// the run ends in ERR_INTERNAL, and without the entry "-help" prints no usage for it.
constexpr KeyDef kKeys[] = {
    // Command words: minus the command code.
    {"encr", -CMD_ENCR},
    {"decr", -CMD_DECR},
    {"sign", -CMD_SIGN},
    {"addsign", -CMD_ADDSIGN},
    {"delsign", -CMD_DELSIGN},
    {"verify", -CMD_VERIFY},
    {"hash", -CMD_HASH},
    {"vhash", -CMD_VHASH},
    {"signf", -CMD_SIGNF},
    {"vsignf", -CMD_VSIGNF},
    {"copycert", -CMD_COPYCERT},
    {"CSPcert", -CMD_CSPCERT},
    {"delcert", -CMD_DELCERT},
    {"creatrqst", -CMD_CREATRQST},
    {"instcert", -CMD_INSTCERT},
    {"creatcert", -CMD_CREATCERT},
    {"pendcert", -CMD_PENDCERT},
    {"addattr", -CMD_ADDATTR},
    {"creatuser", -CMD_CREATUSER},
    {"listDN", -CMD_LISTDN},
    {"checkreg", -CMD_CHECKREG},
    {"addsignf", -CMD_ADDSIGNF},
    // Flags.
    {"1", 0},
    {"all", 0},
    {"both", 0},
    {"der", 0},
    {"ex", 0},
    {"exprt", 0},
    {"nocert", 0},
    {"nochain", 0},
    {"noCSP", 0},
    {"crl", 0},
    {"nokeygen", 0},
    {"sg", 0},
    {"start", 0},
    {"smime", 0},
    {"yes", 0},
    {"km", 0},
    {"ku", 0},
    {"silent", 0},
    {"help", 0},
    {"errchain", 0},
    {"cert", 0},
    {"verall", 0},
    {"norev", 0},
    {"askpin", 0},
    {"clientcert", 0},
    {"detached", 0},
    {"issuer", 0},
    {"nostampcert", 0},
    {"stampchaincheck", 0},
    {"xlongtype1", 0},
    {"nocades", 0},
    // Keys whose value is the next argument.
    {"CA", 1},
    {"cont", 1},
    {"dir", 1},
    {"dn", 1},
    {"f", 1},
    {"df", 1},
    {"provname", 1},
    {"provtype", 1},
    {"FileID", 1},
    {"CertUsage", 1},
    {"attr", 1},
    {"authattr", 1},
    {"keysize", 1},
    {"pin", 1},
    {"ext", 1},
    {"NXCA", 1},
    {"token", 1},
    {"tpassword", 1},
    {"thumbprint", 1},
    {"field", 1},
    {"rdn", 1},
    // Keys whose value is glued to the name.
    {"q", -1},
    {"m", -1},
    {"u", -1},
    {"dm", -1},
    {"du", -1},
    {"sd", -1},
    {"ss", -1},
    // The usage texts write the server glued ("-cadesTSA<URL>"), and the value has also always been
    // taken from the next argument: both forms are accepted.
    {"cadesTSA", 2},
};
// 22 command words, 31 flags, 21 keys with a next-argument value and 8 that accept glued text make
// 82. A row added or lost without changing this number stops the build.
static_assert(std::size(kKeys) == 82);

// These kinds are matched by the beginning of the argument instead of by the whole of it.
// "cadesTSA" belongs here even when its value is the next argument, because its glued form has to
// be recognised too.
bool TakesGluedValue(ParamKind kind) { return kind == kParamGlued || kind == kParamGluedOrNext; }

// `text` is the argument without its leading dash. The result points into the constant table, so
// it stays valid for the whole run, unlike the entries FindParam returns.
const KeyDef* FindKeyDef(std::string_view text) {
  // Whole names are tried before beginnings. A key added later whose name starts with "m", "q" or
  // "u" is then still found as itself, and not as the glued key "m" with the rest of the name as
  // its value.
  for (const KeyDef& k : kKeys)
    if (!TakesGluedValue(k.kind) && EqualNoCase(k.name, text)) return &k;
  // "mRoot" matches "m" here, and the caller takes "Root" as the value. No glued name in the table
  // begins another, so the order of these rows does not matter now; a new key "d" placed before
  // "dm" would take the longer key's arguments.
  for (const KeyDef& k : kKeys)
    if (TakesGluedValue(k.kind) && text.size() >= std::strlen(k.name) &&
        EqualNoCase(k.name, text.substr(0, std::strlen(k.name))))
      return &k;
  // Text that is no key ends here, as does the empty text left of an argument that is only "-".
  return nullptr;
}

// Options are kept once per (key, value); values are compared byte for byte here, because two
// file names that differ only in case name two files.
bool SameParsedPair(const OptionPair& a, const OptionPair& b) {
  // Both keys come from the table when ParseCommandLine calls this, so two spellings of one key,
  // "-der" and "-DER", count as the same.
  if (!EqualNoCase(a.key, b.key)) return false;
  // strcmp must not see a null pointer. Two options without a value are equal, so a repeated flag
  // is kept once, while "-m" and "-mMy" stay two options because only one of them has a value.
  if (a.value == nullptr || b.value == nullptr) return a.value == b.value;
  return std::strcmp(a.value, b.value) == 0;
}

}  // namespace

// Orders by name, but when either entry accepts glued text only the shorter length counts: next to
// the glued key "m", the name "mRoot" is neither less nor greater. Such equality does not carry
// over from one pair to the next ("ma" and "mb" both equal "m" but differ from each other), so
// this is no ordering for std::sort; InitParamTable sorts by whole names instead.
bool ParamNameLess(const ParamEntry& a, const ParamEntry& b) {
  if (!TakesGluedValue(a.kind) && !TakesGluedValue(b.kind)) return CompareNoCase(a.name, b.name) < 0;
  // With "m" and "mRoot" n is 1 and only the first letters are compared. An empty name gives n = 0
  // and compares equal to every key that accepts glued text.
  const size_t n = std::min(a.name.size(), b.name.size());
  return CompareNoCase(std::string_view(a.name).substr(0, n), std::string_view(b.name).substr(0, n)) < 0;
}

// Prepares the key table and the option list for one parse. It leaves CommandCode and FileArgList
// as they are; ClearArguments resets those, and a parse that starts with a command code still set
// reports the first command word as one too many.
void InitParamTable() {
  ParamTable.clear();
  for (const KeyDef& k : kKeys) ParamTable.push_back({k.name, k.kind});
  // The order is by name without regard to case. FindParam walks the table from start to end and
  // compares for equality, so its result does not depend on this order.
  std::stable_sort(ParamTable.begin(), ParamTable.end(),
                   [](const ParamEntry& a, const ParamEntry& b) { return CompareNoCase(a.name, b.name) < 0; });
  // Options of an earlier parse would otherwise stay in the list and mix with the new ones.
  OptionList.clear();
}

// Returns how many bytes to skip to reach the key's name, and 0 when the argument is no key: a
// null pointer, an empty string or text that starts with something else. The length varies because
// a dash pasted from formatted text may be an en dash, which takes one byte or three depending on
// the encoding.
size_t KeyIntroducerLength(const char* arg) {
  if (arg == nullptr) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(arg);
  // 0x96 is the en dash in the Windows code pages 1251 and 1252. In UTF-8 this byte can only
  // continue a character, so in the converted arguments it cannot be the start of a valid file
  // name.
  if (b[0] == '-' || b[0] == 0x96) return 1;
  // The comparisons stop at the first byte that differs, the terminator included, so a string
  // shorter than three bytes is not read past its end.
  if (b[0] == 0xE2 && b[1] == 0x80 && b[2] == 0x93) return 3;  // the en dash in UTF-8
  return 0;
}

// Works in two steps: FindKeyDef applies the matching rules to the constant table, then the entry
// of the same name is looked up in ParamTable. It needs InitParamTable to have run; with an empty
// table even a known key gives null.
const ParamEntry* FindParam(std::string_view text) {
  // A flag, a key with a next-argument value or a command word matches by its whole name; a
  // glued key matches when the text begins with its whole name. A mere beginning of a name
  // ("-s", "-d") matches nothing.
  const KeyDef* k = FindKeyDef(text);
  if (k == nullptr) return nullptr;
  // An exact comparison is enough although the user may type in another case, because both names
  // come from the same constant table.
  for (const ParamEntry& e : ParamTable)
    if (e.name == k->name) return &e;
  return nullptr;
}

// The reverse of the lookup by name: gives the word for a command code, without a dash, or null
// when no command has the code. The text belongs to the constant table and needs no freeing.
const char* CommandWord(unsigned char command) {
  // The test for -2 or lower keeps other keys out: without it, code 0 would give the first flag,
  // "1", and code 1 the first glued key, "q".
  for (const KeyDef& k : kKeys)
    if (k.kind <= -2 && k.kind == -static_cast<ParamKind>(command)) return k.name;
  return nullptr;
}

// Wipes, in place, the values that follow "-pin" and "-tpassword". Call it only after
// CopyArguments, since the copies are then the one place the parser can still read those values
// from. It steps through the arguments as ParseCommandLine does, but passes over unknown keys
// without reporting them; the parser reports them later.
void HideSecretArguments(int argc, char** argv) {
  // Starts after the program's name and stops before the last argument, which has nothing behind
  // it that could be a value.
  for (int i = 1; i + 1 < argc; ++i) {
    // A name found by a mask is a file even if it begins with a dash. Without this test a file
    // called "-pin" would cause the argument after it to be wiped.
    const size_t skip = ArgumentFromMask(static_cast<size_t>(i)) ? 0 : KeyIntroducerLength(argv[i]);
    if (skip == 0) continue;
    // Only the constant table is used here, because RunSigmora calls this before ParseCommandLine
    // has filled ParamTable.
    const KeyDef* k = FindKeyDef(argv[i] + skip);
    // Flags, command words and keys with glued text have no separate value, so the next argument
    // has to be examined as a possible key of its own.
    if (k == nullptr || !KeyTakesNextArgument(argv[i])) continue;
    // Without this step "-pin -pin x" would go wrong: the second "-pin" is the value of the first
    // and "x" is a file name, but "x" would be wiped as a password.
    ++i;  // the value, never itself a key
    // The comparison is with the table's spelling, not the typed one, so "-PIN" is caught as well.
    // The length is measured before the wipe, while the text is still there.
    if (std::strcmp(k->name, "pin") == 0 || std::strcmp(k->name, "tpassword") == 0)
      platform::SecureWipe(argv[i], std::strlen(argv[i]));
  }
}

// Says whether the argument after `arg` is its value. The answer must match the branch in
// ParseCommandLine that takes the next argument, or the wiping and the parsing would disagree on
// where values are. It sees only the text and not where the argument came from, so a caller has to
// rule out names found by a mask first, as HideSecretArguments does.
bool KeyTakesNextArgument(const char* arg) {
  const size_t skip = KeyIntroducerLength(arg);
  if (skip == 0) return false;
  const KeyDef* k = FindKeyDef(arg + skip);
  if (k == nullptr) return false;
  return k->kind == kParamNextValue ||
         (k->kind == kParamGluedOrNext && std::strlen(arg + skip) == std::strlen(k->name));
}

// Fills CommandCode, OptionList and FileArgList from the arguments, which may come in any order
// apart from a key and its next-argument value. Returns 0 when the command may run, 2 when the
// usage of the command was printed instead, and otherwise the code of the first error, reported at
// once; what was stored up to then stays until FreeParams and ClearArguments. RunSigmora
// dispatches the command only on 0.
ErrorCode ParseCommandLine(int argc, char** argv) {
  // RunSigmora has made the copies before wiping the secrets in argv, so the counts agree and
  // nothing is copied again. Copying a second time there would replace the PINs and passwords with
  // their wiped remains. Only the number of arguments is compared, not their text.
  if (ArgCopyList.size() != static_cast<size_t>(argc)) CopyArguments(argc, argv);
  InitParamTable();
  for (int i = 1; i < argc; ++i) {
    // Everything stored below points into this copy, not into argv. The options and file names are
    // thus valid only until ClearArguments wipes and frees the copies.
    char* copy = ArgCopyList[i].get();
    // A name a mask found is a file's name whatever it begins with: whoever can put a file in a
    // folder must not choose the run's keys ("-nochain") by its name.
    const bool found = ArgumentFromMask(static_cast<size_t>(i));
    // A skip of 0 means a file name, for names found by a mask and for typed text without a dash
    // alike.
    const size_t skip = found ? 0 : KeyIntroducerLength(copy);
    if (skip == 0) {
      // The first two names are also kept apart for commands with an input and an output. A third
      // or later name is no error here; it is found only in `all`.
      if (FileArgList.first == nullptr)
        FileArgList.first = copy;
      else if (FileArgList.second == nullptr)
        FileArgList.second = copy;
      // `all` and `fromMask` grow together, so the same index in both describes the same name.
      FileArgList.all.push_back(copy);
      FileArgList.fromMask.push_back(found);
      continue;
    }
    // For a lone "-" the text passed is empty and the lookup finds nothing, so it is reported as
    // an unknown key and not taken as a file name.
    const ParamEntry* entry = FindParam(copy + skip);
    if (entry == nullptr) return ReportError(kModuleParams, __LINE__, ERR_UNKNOWN_KEY, copy);
    // The key is stored in the table's spelling and without a value; for a flag it stays that way.
    OptionPair pair{entry->name, nullptr};
    // Command words do not enter the option list; they only set CommandCode.
    if (entry->kind <= -2) {
      // The test is for a command already seen, not for a different one, so "-sign -sign" is
      // refused just like "-sign -encr".
      if (CommandCode != 0) return ReportError(kModuleParams, __LINE__, ERR_TOO_MANY_COMMANDS, copy);
      CommandCode = static_cast<unsigned char>(-entry->kind);
      continue;
    }
    // Points just behind the name. For "-mRoot" that is 1 + 1 bytes into the copy, at "Root"; with
    // a three-byte dash it is 3 + 1. For a key matched by its whole name it is the terminator, so
    // reading it is within the string.
    const char* glued = copy + skip + entry->name.size();
    // With argc = 3, a "-dn" at index 2 has nothing after it (2 + 2 > 3) and is an error, while at
    // index 1 it takes argument 2. The value is taken whatever it looks like: in "-dn -der" the
    // text "-der" is the value of "-dn", not a flag.
    if (entry->kind == kParamNextValue || (entry->kind == kParamGluedOrNext && *glued == '\0')) {
      // The value is typed too: the expansion leaves a key's next argument as it stands, so a
      // found name here would be a value nobody typed.
      if (i + 2 > argc || ArgumentFromMask(static_cast<size_t>(i) + 1))
        return ReportError(kModuleParams, __LINE__, ERR_NO_KEY_ARGUMENT, copy);
      // Advancing i here keeps the loop from reading the value again as a key or a file name.
      pair.value = ArgCopyList[++i].get();
    } else if (TakesGluedValue(entry->kind)) {
      // "-m" alone is stored with a null value and not an empty string, so the code that reads the
      // option can tell that no text was given.
      pair.value = *glued != '\0' ? glued : nullptr;
    }
    // Exact repeats are dropped, which keeps the first one and its place in the order. The same
    // key with another value is a new option: "-dn A -dn B -dn A" leaves two entries, A and then
    // B.
    if (std::none_of(OptionList.begin(), OptionList.end(),
                     [&](const OptionPair& p) { return SameParsedPair(p, pair); }))
      OptionList.push_back(std::move(pair));
  }
  // Checked before "-help" is looked at, so "-help" without a command ends here too, and
  // RunSigmora answers this code with the command list.
  if (CommandCode == 0) return ReportError(kModuleParams, __LINE__, ERR_NO_COMMAND);
  // A mask stands for the files it matches, however many: each is an input, never the output of
  // the two-name form. An output folder makes every output's name from its input's, so with "-dir"
  // no name is an output either.
  FileArgList.inputsOnly = HasOption("dir") || std::find(FileArgList.fromMask.begin(), FileArgList.fromMask.end(),
                                                         true) != FileArgList.fromMask.end();
  NoteOptionInputs();
  // Taking the option removes it from the list, which is what lets the next test see whether
  // "-help" came with nothing but the command.
  if (!TakeOption("help")) return 0;
  // "-sign -help" prints the usage of "-sign". With a further option or a file name, as in "-sign
  // -help a.txt", the run ends in the error below and does not guess which of the two was wanted.
  if (OptionList.empty() && FileArgList.all.empty()) {
    PrintCommandUsage(CommandCode);
    // Not 0, so that RunSigmora does not go on to run the command whose usage was just printed.
    return 2;
  }
  // The command is not run without the help either: the user has to drop "-help" or everything
  // else.
  return ReportError(kModuleParams, __LINE__, ERR_HELP_WITH_OTHERS);
}

// ---- The command list and the usage texts ----

namespace {

// One explained element of a usage text. The English text comes before the Russian one here, while
// PrintTextPair takes the Russian first, so the order needs care where the two meet.
struct UsageItem {
  const char* name;
  const char* english;
  const char* russian;
  const char* russianName = nullptr;  // when the name holds a placeholder
};

// The help of one command: its line in the command list, then the synopsis and the explanations
// that its own usage prints. The synopses are null in the entry with code 0, which appears only in
// the list, so code that prints a synopsis has to leave that entry out.
struct CommandHelp {
  unsigned char code;  // 0: the "-help" line of the list
  const char* english;
  const char* russian;
  const char* synopsisEnglish;
  const char* synopsisRussian;
  std::vector<UsageItem> items;
};

// Shared explanation lines.
const UsageItem kCsc1Signer{"<CSC1>", "Search criterion of the signer's certificate.",
                            "Критерий поиска сертификата автора подписи.", "<КПС1>"};
// Shared lines are copied into the entry of each command that lists them, so a change of wording
// here reaches all of those usages. A command that needs other words, as "-encr" does for "-der",
// has its own line in its entry.
const UsageItem kDer{"-der", "Write the output in DER encoding (default: BASE64).",
                     "Записать результат в кодировке DER (по умолчанию BASE64)."};
const UsageItem kNoCert{"-nocert", "Do not include the signer's certificate.",
                        "Не включать в сообщение сертификат автора подписи."};
const UsageItem kCert{"-cert", "Include the signer's certificate.", "Включить в подпись сертификат автора подписи."};
const UsageItem kCrl{"-crl", "Include the certificate revocation lists.",
                     "Включить в сообщение списки отозванных сертификатов."};
const UsageItem kAuthAttr{"-authattr", "Signed attribute: <OID>,<file with its encoded value>.",
                          "Подписанный атрибут: <OID>,<файл с его закодированным значением>."};
const UsageItem kAttr{"-attr", "Unsigned attribute: <OID>,<file with its encoded value>.",
                      "Неподписанный атрибут: <OID>,<файл с его закодированным значением>."};
const UsageItem kSdUrl{"-sd<URL>", "Time stamp on the data from the time-stamp server at URL.",
                       "Штамп времени на данные от сервера штампов времени URL."};
const UsageItem kSsUrl{"-ss<URL>", "Time stamp on the signature from the time-stamp server at URL.",
                       "Штамп времени на подпись от сервера штампов времени URL."};
const UsageItem kNoStampCert{"-nostampcert", "Do not ask the time-stamp server for its certificate.",
                             "Не запрашивать сертификат сервера штампов времени."};
const UsageItem kStampChainCheck{"-stampchaincheck", "Check the signature and the certificate chain of the time stamp.",
                                 "Проверить подпись штампа времени и цепочку сертификатов сервера."};
const UsageItem kXLong{"-xlongtype1", "Create a CAdES-X Long Type 1 signature.",
                       "Создать подпись CAdES-X Long Type 1."};
const UsageItem kCadesTsa{"-cadesTSA<URL>", "Time-stamp server for the CAdES signature.",
                          "Сервер штампов времени для подписи CAdES."};
// The last member is given only where the name itself contains a word to translate. Names without
// one, like "-askpin" below, leave it null and print the same in both languages.
const UsageItem kPin{"-pin <password>", "PIN of the key container.", "Пароль на ключевой контейнер.", "-pin <пароль>"};
const UsageItem kAskPin{"-askpin", "Ask for the PIN of the key container.", "Запросить пароль на ключевой контейнер."};
const UsageItem kSdTime{"-sd[<time>]", "Check the time stamp on the data; <time>: its greatest age in hours.",
                        "Проверить штамп времени на данные; <время>: его наибольший возраст в часах.", "-sd[<время>]"};
const UsageItem kSsTime{"-ss[<time>]", "Check the time stamp on the signature; <time>: its greatest age in hours.",
                        "Проверить штамп времени на подпись; <время>: его наибольший возраст в часах.", "-ss[<время>]"};
const UsageItem kXLongVerify{"-xlongtype1", "Verify as a CAdES-X Long Type 1 signature.",
                             "Проверить как подпись CAdES-X Long Type 1."};
const UsageItem kNoCades{"-nocades", "Do not use the signature validation data of the message.",
                         "Не использовать доказательства подлинности, вложенные в сообщение."};
const UsageItem kDir{"-dir <folder>", "Folder of the output files (default: the current one).",
                     "Папка выходных файлов (по умолчанию текущая).", "-dir <папка>"};
const UsageItem kProvType{"-provtype <N>", "Provider type (default: 75).", "Тип криптопровайдера (по умолчанию 75)."};
const UsageItem kProvName{"-provname <CSP>", "Provider name (default: the type's default provider).",
                          "Имя криптопровайдера (по умолчанию основной провайдер типа)."};
const UsageItem kFileMask{"<file mask>", "Files to process; '*' and '?' stand for any characters.",
                          "Обрабатываемые файлы; '*' и '?' заменяют любые символы.", "<маска файлов>"};
const UsageItem kMessage{"<message>", "Signed message file.", "Файл подписанного сообщения.", "<сообщение>"};
const UsageItem kContName{"-cont <name>", "Key container name.", "Имя ключевого контейнера.", "-cont <имя>"};
const UsageItem kKuKm{"-ku|-km", "Key container of the current user (default) or of the computer.",
                      "Ключевой контейнер пользователя (по умолчанию) или компьютера."};
const UsageItem kExSg{"-ex|-sg", "Exchange key (default) or signature key.",
                      "Ключ обмена (по умолчанию) или ключ подписи."};
const UsageItem kExSgBoth{"-ex|-sg|-both", "Exchange key, signature key, or a key for both (default).",
                          "Ключ обмена, ключ подписи или ключ для обеих целей (по умолчанию)."};
const UsageItem kStore{"-{dm|du}[<name>]", "System store of the computer or of the user (default: My).",
                       "Системное хранилище компьютера или пользователя (по умолчанию My).", "-{dm|du}[<имя>]"};
const UsageItem kDf{"-df <file>", "Certificate file to write.", "Записываемый файл сертификатов.", "-df <файл>"};
const UsageItem kSmime{"-SMIME", "Add the S/MIME capabilities to the request.",
                       "Добавить в запрос атрибут S/MIME capabilities."};
const UsageItem kNoKeyGen{"-nokeygen", "Use the existing key of the container.",
                          "Использовать существующий ключ контейнера."};
const UsageItem kExprt{"-exprt", "Make the new key exportable.", "Создать экспортируемый ключ."};
const UsageItem kSilent{"-silent", "Never ask the provider's questions.", "Не задавать вопросов криптопровайдера."};
const UsageItem kCertUsage{"-certusage <OIDs>", "Key usage OIDs of the certificate, comma separated.",
                           "OID назначений сертификата через запятую.", "-certusage <OID>"};
const UsageItem kExt{"-ext <extension>", "File with an encoded extension of the request.",
                     "Файл с закодированным расширением запроса.", "-ext <расширение>"};
const UsageItem kNoCsp{"-noCSP", "Do not write the certificate into the key container.",
                       "Не записывать сертификат в ключевой контейнер."};
const UsageItem kInstallRoot{"-enable-install-root", "Allow installing the root certificate.",
                             "Разрешить установку корневого сертификата."};
const UsageItem kCa{"-CA <URL CA>", "Address of the web CA (default: the built-in address).",
                    "Адрес веб-ЦС (по умолчанию встроенный адрес).", "-CA <URL ЦС>"};
const UsageItem kNxca{"-NXCA <URL CA>", "Address of the Tessaviro CA web application (default: the built-in address).",
                      "Адрес веб-приложения Tessaviro УЦ (по умолчанию встроенный адрес).", "-NXCA <URL ЦС>"};
const UsageItem kToken{"-token <token ID>", "Registration token ID.", "Идентификатор регистрационного маркера.",
                       "-token <маркер>"};
const UsageItem kTPassword{"-tpassword <password>", "Password of the registration token.",
                           "Пароль регистрационного маркера.", "-tpassword <пароль>"};
const UsageItem kClientCert{"-clientcert CSC1", "Sign the request with the certificate found by CSC1.",
                            "Подписать запрос сертификатом, найденным по КПС1.", "-clientcert КПС1"};
const UsageItem kFileId{"-FileID <file name>", "File for the ID of a pending request.",
                        "Файл для идентификатора отложенного запроса.", "-FileID <имя файла>"};

// In the order of the command list.
const std::vector<CommandHelp>& Commands() {
  // Built on the first call, so a run that prints no help does not pay for it, and kept until the
  // program ends. The synopses start with a space because PrintCommandUsage prints them directly
  // behind the program's name on the same line.
  static const std::vector<CommandHelp> commands = {
      {CMD_ENCR,
       " -encr        Create encrypted message.",
       " -encr        Cоздать зашифрованное сообщение.",
       " -encr <CSC> [-der] <input file> <message>",
       " -encr <КПС> [-der] <входной файл> <сообщение>",
       {{"<CSC>", "Search criterion of the recipients' certificates.", "Критерий поиска сертификатов получателей.",
         "<КПС>"},
        {"-der", "Write the message in DER encoding (default: BASE64).",
         "Записать сообщение в кодировке DER (по умолчанию BASE64)."},
        {"<input file>", "File to encrypt.", "Шифруемый файл.", "<входной файл>"},
        {"<message>", "Encrypted message file to create.", "Создаваемый файл зашифрованного сообщения.",
         "<сообщение>"}}},
      {CMD_DECR,
       " -decr        Decrypt message.",
       " -decr        Расшифровать сообщение.",
       " -decr <CSC1> [-start] [-pin <pass>|-askpin] <message> <output file>",
       " -decr <КПС1> [-start] [-pin <пароль>|-askpin] <сообщение> <выходной файл>",
       {{"<CSC1>", "Search criterion of the recipient's certificate.", "Критерий поиска сертификата получателя.",
         "<КПС1>"},
        {"-start", "Open the decrypted file when done.", "Открыть расшифрованный файл."},
        {"-pin <pass>", "PIN of the key container.", "Пароль на ключевой контейнер.", "-pin <пароль>"},
        kAskPin,
        {"<message>", "Encrypted message file.", "Файл зашифрованного сообщения.", "<сообщение>"},
        {"<output file>", "Decrypted file to create.", "Создаваемый расшифрованный файл.", "<выходной файл>"}}},
      {CMD_SIGN,
       " -sign        Create signed message.",
       " -sign        Создать подписанное сообщение.",
       " -sign <CSC1> [-nocert] [-crl] [-der] [-authattr <attribute>]n times\n"
       "   [-attr <attribute>]k times [-sd<URL>] [-ss<URL>]\n"
       "   [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>]\n"
       "   [-pin <password>|-askpin] <input file> <message>",
       " -sign <КПС1> [-nocert] [-crl] [-der] [-authattr <атрибут>]n раз\n"
       "   [-attr <атрибут>]k раз [-sd<URL>] [-ss<URL>]\n"
       "   [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>]\n"
       "   [-pin <пароль>|-askpin] <входной файл> <сообщение>",
       {kCsc1Signer,
        kNoCert,
        kCrl,
        kDer,
        kAuthAttr,
        kAttr,
        kSdUrl,
        kSsUrl,
        kNoStampCert,
        kStampChainCheck,
        kXLong,
        kCadesTsa,
        kPin,
        kAskPin,
        {"<input file>", "File to sign.", "Подписываемый файл.", "<входной файл>"},
        {"<message>", "Signed message file to create (default: <input file>.sig).",
         "Создаваемый файл подписанного сообщения (по умолчанию <входной файл>.sig).", "<сообщение>"}}},
      {CMD_ADDSIGN,
       " -addsign     Add signature to a message.",
       " -addsign     Добавить подпись в сообщение.",
       " -addsign <CSC1> [-nocert] [-crl] [-sd<URL>] [-ss<URL>]\n"
       "   [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>]\n"
       "   [-pin <password>|-askpin] [-authattr <attribute>]n count\n"
       "   [-attr <attribute>]k times <message>",
       " -addsign <КПС1> [-nocert] [-crl] [-sd<URL>] [-ss<URL>]\n"
       "   [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>]\n"
       "   [-pin <пароль>|-askpin] [-authattr <атрибут>]n раз\n"
       "   [-attr <атрибут>]k раз <сообщение>",
       {kCsc1Signer,
        kNoCert,
        kCrl,
        kSdUrl,
        kSsUrl,
        kNoStampCert,
        kStampChainCheck,
        kXLong,
        kCadesTsa,
        kPin,
        kAskPin,
        kAuthAttr,
        kAttr,
        {"<message>", "Signed message file to add the signature to.",
         "Файл подписанного сообщения, в который добавляется подпись.", "<сообщение>"}}},
      {CMD_DELSIGN,
       " -delsign     Delete signature from a message.",
       " -delsign     Удалить подпись из сообщения.",
       " -delsign <CSC1> <message>",
       " -delsign <КПС1> <сообщение>",
       {{"<CSC1>", "Search criterion of the certificate whose signature is deleted.",
         "Критерий поиска сертификата, подпись которого удаляется.", "<КПС1>"},
        kMessage}},
      {CMD_VERIFY,
       " -verify      Verify message signature.",
       " -verify      Проверить подпись сообщения.",
       " -verify [<CSC> [-verall]] [-start] [-sd[<time>]] [-ss[<time>]]\n"
       "   [-xlongtype1 | -nocades] <message> [<output file>]",
       " -verify [<КПС> [-verall]] [-start] [-sd[<время>]] [-ss[<время>]]\n"
       "   [-xlongtype1 | -nocades] <сообщение> [<выходной файл>]",
       {{"<CSC>", "Verify only the signatures of the certificates found.",
         "Проверять только подписи найденных сертификатов.", "<КПС>"},
        {"-verall", "Verify every signature, whoever the signer.", "Проверять все подписи, кто бы их ни создал."},
        {"-start", "Open the content file when every signature is good.",
         "Открыть файл содержимого, если все подписи верны."},
        kSdTime,
        kSsTime,
        kXLongVerify,
        kNoCades,
        kMessage,
        {"<output file>", "File to write the content of the message to.",
         "Файл, в который записывается содержимое сообщения.", "<выходной файл>"}}},
      {CMD_HASH,
       " -hash        Calculate file hashes into 'source_file.hsh'.",
       " -hash        Посчитать хеши файлов в 'исходный_файл.hsh'.",
       " -hash [-dir <folder>] [-provtype <N>] [-provname <CSP>] <file mask>",
       " -hash [-dir <папка>] [-provtype <N>] [-provname <CSP>] <маска файлов>",
       {kDir, kProvType, kProvName, kFileMask}},
      {CMD_VHASH,
       " -vhash       Verify file hashes, created with '-hash' command.",
       " -vhash       Проверить хеши файлов, созданные с помощью команды '-hash'.",
       " -vhash [-dir <folder>] [-provtype <N>] [-provname <CSP>]\n   <file mask>",
       " -vhash [-dir <папка>] [-provtype <N>] [-provname <CSP>]\n   <маска файлов>",
       {{"-dir <folder>", "Folder of the hash files (default: the current one).",
         "Папка файлов с хешами (по умолчанию текущая).", "-dir <папка>"},
        kProvType,
        kProvName,
        kFileMask}},
      {CMD_SIGNF,
       " -singf       Create file signatures into 'source_file.sgn'.",
       " -signf       Создать подписи файлов в 'исходный_файл.sgn'.",
       " -signf [-dir <folder>] <CSC1> <file mask> [-cert] [-crl] [-der]\n"
       "   [-sd<URL>] [-ss<URL>] [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>] [-pin <password>|-askpin]",
       " -signf [-dir <папка>] <КПС1> <маска файлов> [-cert] [-crl] [-der]\n"
       "   [-sd<URL>] [-ss<URL>] [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>] [-pin <пароль>|-askpin]",
       {kDir, kCsc1Signer, kFileMask, kCert, kCrl, kDer, kSdUrl, kSsUrl, kNoStampCert, kStampChainCheck, kXLong,
        kCadesTsa, kPin, kAskPin}},
      {CMD_VSIGNF,
       " -vsignf      Verify file signatures, created with '-signf' command.",
       " -vsignf      Проверить подписи файлов, созданные с помощью команды '-signf'.",
       " -vsignf [-dir <folder>] [-sd[<time>]] [-ss[<time>]]\n"
       "   [-xlongtype1 | -nocades] <CSC> <file mask>",
       " -vsignf [-dir <папка>] [-sd[<время>]] [-ss[<время>]]\n"
       "   [-xlongtype1 | -nocades] <КПС> <маска файлов>",
       {{"-dir <folder>", "Folder of the signature files (default: the current one).",
         "Папка файлов подписей (по умолчанию текущая).", "-dir <папка>"},
        kSdTime,
        kSsTime,
        kXLongVerify,
        kNoCades,
        {"<CSC>", "Verify only the signatures of the certificates found.",
         "Проверять только подписи найденных сертификатов.", "<КПС>"},
        kFileMask}},
      {CMD_COPYCERT,
       " -copycert    Copy certificates into a specified store.",
       " -copycert    Копировать сертификаты в заданное хранилище.",
       " -copycert <CSC> [-{dm|du}[<name>]|-df <file> [-der]]",
       " -copycert <КПС> [-{dm|du}[<имя>]|-df <файл> [-der]]",
       {{"<CSC>", "Search criterion of the certificates to copy.", "Критерий поиска копируемых сертификатов.", "<КПС>"},
        kStore,
        kDf,
        kDer}},
      {CMD_CSPCERT,
       " -CSPcert     Copy certificate from key container to specified store.",
       " -CSPcert     Скопировать сертификат из ключевого контейнера в хранилище.",
       " -CSPcert [-provtype <N>] [-provname <CSP>] [-cont <container>]\n"
       "   [-ku|-km] [-ex|-sg] [-{dm|du}[<name>]|-df <file> [-der]]",
       " -CSPcert [-provtype <N>] [-provname <CSP>] [-cont <контейнер>]\n"
       "   [-ku|-km] [-ex|-sg] [-{dm|du}[<имя>]|-df <файл> [-der]]",
       {kProvType,
        kProvName,
        {"-cont <container>", "Key container name (default: chosen from a list).",
         "Имя ключевого контейнера (по умолчанию выбирается из списка).", "-cont <контейнер>"},
        kKuKm,
        kExSg,
        kStore,
        kDf,
        kDer}},
      {CMD_DELCERT,
       " -delcert     Delete certificate from a specified store.",
       " -delcert     Удалить сертификат из хранилища.",
       " -delcert <CSC> [-yes]",
       " -delcert <КПС> [-yes]",
       {{"<CSC>", "Search criterion of the certificates to delete.", "Критерий поиска удаляемых сертификатов.",
         "<КПС>"},
        {"-yes", "Delete without asking.", "Удалять без подтверждения."}}},
      {CMD_CREATRQST,
       " -creatrqst   Create certificate request and save it into PKCS #10 file.",
       " -creatrqst   Создать запрос на сертификат и сохранить его в файле PKCS #10.",
       " -creatrqst -dn <RDN> [-provtype <N>] [-provname <CSP>] [-SMIME]\n"
       "   [-nokeygen|-exprt] [-ex|-sg|-both] [-ku|-km] [-cont <name>]\n"
       "   [-silent] [-pin <password>|-askpin] [-certusage <OIDs>] [-der]\n"
       "   [-ext <extension>]n times <file name>",
       " -creatrqst -dn <RDN> [-provtype <N>] [-provname <CSP>] [-SMIME]\n"
       "   [-nokeygen|-exprt] [-ex|-sg|-both] [-ku|-km] [-cont <имя>]\n"
       "   [-silent] [-pin <пароль>|-askpin] [-certusage <OID>] [-der]\n"
       "   [-ext <расширение>]n раз <имя файла>",
       {{"-dn <RDN>", "Subject name of the request, such as 'CN=Name,O=Company'.",
         "Имя субъекта запроса, например 'CN=Имя,O=Организация'."},
        kProvType,
        kProvName,
        kSmime,
        kNoKeyGen,
        kExprt,
        kExSgBoth,
        kKuKm,
        kContName,
        kSilent,
        kPin,
        kAskPin,
        kCertUsage,
        kDer,
        kExt,
        {"<file name>", "Request file to create.", "Создаваемый файл запроса.", "<имя файла>"}}},
      {CMD_INSTCERT,
       " -instcert    Install certificate from PKCS #7 file or certificate file.",
       " -instcert    Установить сертификат из файла PKCS #7 или файла сертификата.",
       " -instcert [-provtype <N>] [-provname <CSP>] [-cont <name>] [-ku|-km]\n"
       "   [-{dm|du}[<name>]] [-noCSP] [-pin <password>|-askpin] [-enable-install-root]\n"
       "   <file name>",
       " -instcert [-provtype <N>] [-provname <CSP>] [-cont <имя>] [-ku|-km]\n"
       "   [-{dm|du}[<имя>]] [-noCSP] [-pin <пароль>|-askpin] [-enable-install-root]\n"
       "   <имя файла>",
       {kProvType,
        kProvName,
        kContName,
        kKuKm,
        kStore,
        kNoCsp,
        kPin,
        kAskPin,
        kInstallRoot,
        {"<file name>", "PKCS #7 file or certificate file to install.",
         "Устанавливаемый файл PKCS #7 или файл сертификата.", "<имя файла>"}}},
      {CMD_CREATCERT,
       " -creatcert   Create certificate request, send it to CA,\n              get and install issued certificate.",
       " -creatcert   Создать запрос на сертификат, отправить его в ЦС,\n              получить и установить "
       "сертификат.",
       " -creatcert -rdn <RDN> [-provtype <N>] [-provname <CSP>] [-SMIME]\n"
       "   [-nokeygen|-exprt] [-ex|-sg|-both] [-cont <name>] [-ku|-km]\n"
       "   [-certusage <OIDs>] [{-CA <URL CA>} | {-NXCA <URL CA>}]\n"
       "   [{-token <token ID> -tpassword <password>} | -clientcert CSC1]\n"
       "   [-{dm|du}[<name>]] [-noCSP] [-silent] [-pin <password>|-askpin]\n"
       "   [-FileID <file name>] [-ext <extention>]n times [-enable-install-root]",
       " -creatcert -rdn <RDN> [-provtype <N>] [-provname <CSP>] [-SMIME]\n"
       "   [-nokeygen|-exprt] [-ex|-sg|-both] [-cont <имя>] [-ku|-km]\n"
       "   [-certusage <OID>] [{-CA <URL ЦС>} | {-NXCA <URL ЦС>}]\n"
       "   [{-token <маркер> -tpassword <пароль>} | -clientcert КПС1]\n"
       "   [-{dm|du}[<имя>]] [-noCSP] [-silent] [-pin <пароль>|-askpin]\n"
       "   [-FileID <имя файла>] [-ext <расширение>]n раз [-enable-install-root]",
       {{"-rdn <RDN>", "Subject name of the request, such as 'CN=Name,O=Company'.",
         "Имя субъекта запроса, например 'CN=Имя,O=Организация'."},
        kProvType,
        kProvName,
        kSmime,
        kNoKeyGen,
        kExprt,
        kExSgBoth,
        kContName,
        kKuKm,
        kCertUsage,
        kCa,
        kNxca,
        kToken,
        kTPassword,
        kClientCert,
        kStore,
        kNoCsp,
        kSilent,
        kPin,
        kAskPin,
        kFileId,
        kExt,
        kInstallRoot}},
      {CMD_PENDCERT,
       " -pendcert    Check pending certificate request,\n              get and install issued certificate.",
       " -pendcert    Проверить, не выпущен ли сертификат,\n              получить выписанный сертификат и установить "
       "его.",
       " -pendcert [-provtype <N>] [-provname <CSP>] [-cont <name>] [-ku|-km]\n"
       "   [{-CA <URL CA>} | {-NXCA <URL CA>}] [-{dm|du}[<name>]] [-noCSP]\n"
       "   [{-token <token ID> -tpassword <password>} | -clientcert CSC1] \n"
       "   [-FileID <file name>][-pin <password>|-askpin] [-enable-install-root]",
       " -pendcert [-provtype <N>] [-provname <CSP>] [-cont <имя>] [-ku|-km]\n"
       "   [{-CA <URL ЦС>} | {-NXCA <URL ЦС>}] [-{dm|du}[<имя>]] [-noCSP]\n"
       "   [{-token <маркер> -tpassword <пароль>} | -clientcert КПС1] \n"
       "   [-FileID <имя файла>][-pin <пароль>|-askpin] [-enable-install-root]",
       {kProvType,
        kProvName,
        kContName,
        kKuKm,
        kCa,
        kNxca,
        kStore,
        kNoCsp,
        kToken,
        kTPassword,
        kClientCert,
        {"-FileID <file name>", "File holding the ID of the pending request.",
         "Файл с идентификатором отложенного запроса.", "-FileID <имя файла>"},
        kPin,
        kAskPin,
        kInstallRoot}},
      {CMD_ADDATTR,
       " -addattr     Add an unauthenticated attribute to signature.",
       " -addattr     Добавить в подпись неподписанный атрибут.",
       " -addattr <CSC1> [-attr <attribute>]n times <message>",
       " -addattr <КПС1> [-attr <атрибут>]n раз <сообщение>",
       {{"<CSC1>", "Search criterion of the certificate whose signature gets the attribute.",
         "Критерий поиска сертификата, в подпись которого добавляется атрибут.", "<КПС1>"},
        kAttr,
        kMessage}},
      {CMD_CREATUSER,
       " -creatuser   Register new Tessaviro CA user.",
       " -creatuser   Зарегистрировать пользователя на Tessaviro УЦ.",
       " -creatuser [-NXCA <URL CA>] [-field <field ID = value>] times",
       " -creatuser [-NXCA <URL ЦС>] [-field <идентификатор поля = значение>] раз",
       {kNxca,
        {"-field <field ID = value>", "A field of the registration form and its value.",
         "Поле регистрационной формы и его значение.", "-field <идентификатор поля = значение>"}}},
      {CMD_LISTDN,
       " -listDN      Show Tessaviro CA name policy.",
       " -listDN      Вывести на экран политику имен Tessaviro УЦ.",
       " -listDN [-NXCA <URL CA>]",
       " -listDN [-NXCA <URL ЦС>]",
       {kNxca}},
      {CMD_CHECKREG,
       " -checkreg    Check user registration status.",
       " -checkreg    Проверить состояние регистрации пользователя на Tessaviro УЦ.",
       " -checkreg -token <token ID> -tpassword <password> [-NXCA <URL CA>]",
       " -checkreg -token <маркер> -tpassword <пароль> [-NXCA <URL ЦС>]",
       {kToken, kTPassword, kNxca}},
      {CMD_ADDSIGNF,
       " -addsignf    Add files signature into 'source_file.sgn'.",
       " -addsignf    Добавить подпись файла в 'исходный_файл.sgn'.",
       " -addsignf [-dir <folder>] <CSC1> <file mask> [-cert] [-crl] [-der]\n"
       "   [-sd<URL>] [-ss<URL>] [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>] [-pin <password>|-askpin]",
       " -addsignf [-dir <папка>] <КПС1> <маска файлов> [-cert] [-crl] [-der]\n"
       "   [-sd<URL>] [-ss<URL>] [-nostampcert] [-stampchaincheck]\n"
       "   [-xlongtype1] [-cadesTSA<URL>] [-pin <пароль>|-askpin]",
       {{"-dir <folder>", "Folder of the signature files (default: the current one).",
         "Папка файлов подписей (по умолчанию текущая).", "-dir <папка>"},
        kCsc1Signer,
        kFileMask,
        kCert,
        kCrl,
        kDer,
        kSdUrl,
        kSsUrl,
        kNoStampCert,
        kStampChainCheck,
        kXLong,
        kCadesTsa,
        kPin,
        kAskPin}},
      {0, " -help        Print help.", " -help        Вывести справку по командам.", nullptr, nullptr, {}},
  };
  return commands;
}

// Explanation lines: the name in a column of 14 characters, then the text; a longer name stands
// on its own line and the text follows on the next, in the same column.
std::string ItemLines(const std::vector<UsageItem>& items, bool russian) {
  // Every item begins with a line feed and none ends with one. Behind a synopsis that is closed by
  // its own line feed this leaves one blank line before the first explanation, and the last line
  // is ended by PrintTextPair.
  std::string out;
  for (const UsageItem& item : items) {
    // The leading space indents the name and counts towards the 14 characters, which leaves 12 for
    // the name itself if a space is to remain before the text.
    std::string name = " ";
    // A missing Russian name falls back to the common one, so a null pointer is not appended.
    name += (russian && item.russianName != nullptr) ? item.russianName : item.name;
    // The column counts characters, not the bytes of their UTF-8 form.
    const size_t width = static_cast<size_t>(
        std::count_if(name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    // " -der" is 5 characters wide and gets 9 spaces. " <КПС1>" is 7 characters in 10 bytes and
    // gets 7 spaces; counting bytes would shift its text three columns to the left. At 14, as in "
    // -pin <пароль>", no space would be left between name and text, so the text moves to the next
    // line. The branch also keeps 14 - width from going below zero.
    if (width < 14)
      name.append(14 - width, ' ');
    else
      name.append(1, '\n').append(14, ' ');
    out.append(1, '\n').append(name).append(russian ? item.russian : item.english);
  }
  return out;
}

// Takes the English text first, unlike PrintTextPair, to which the two are passed the other way
// round. Both languages are put together in full and PrintTextPair prints the one of the run.
void PrintSynopsisAndItems(const char* english, const char* russian, const std::vector<UsageItem>& items) {
  const std::string en = std::string(english) + "\n" + ItemLines(items, false);
  const std::string ru = std::string(russian) + "\n" + ItemLines(items, true);
  PrintTextPair(ru.c_str(), en.c_str(), 1);
}

// Decides whether the help on search criteria follows a command's usage. The ranges include both
// ends and rest on the numeric order of the CMD_ codes, so renumbering them, or placing a new code
// inside a range, changes which commands get that help.
bool UsesSearchCriterion(unsigned char code) {
  return (code >= CMD_ENCR && code <= CMD_VERIFY) || (code >= CMD_HASH && code <= CMD_DELCERT) || code == CMD_ADDATTR ||
         code == CMD_ADDSIGNF;
}

}  // namespace

// Shown when the program is started without arguments or without a command. Only the one-line
// descriptions are used, so the "-help" entry with its null synopses can be printed like the
// others.
void PrintCommandList() {
  PrintMessage(125, 1);
  for (const CommandHelp& c : Commands()) PrintTextPair(c.russian, c.english, 1);
}

void PrintSearchCriterionHelp() {
  // The defaults named here, such as 10 for "-q" and the store "My", are plain text. They do not
  // follow the search code, so a default changed there has to be changed here in both languages.
  static const std::vector<UsageItem> items = {
      {"-dn <RDN>", "Parts of the subject name, comma-separated, that must all occur; each -dn adds its finds.",
       "Части имени субъекта через запятую, все должны встретиться; каждый -dn добавляет найденное."},
      {"-issuer", "Look for the name parts in the issuer name instead.", "Искать части имени в имени издателя."},
      {"-m[<name>]", "System store of the computer (default: My; for CSC also Addressbook).",
       "Системное хранилище компьютера (по умолчанию My; для КПС также Addressbook).", "-m[<имя>]"},
      {"-u[<name>]", "System store of the user, where the search goes by default.",
       "Системное хранилище пользователя, в котором по умолчанию идёт поиск.", "-u[<имя>]"},
      {"-f <file>", "Certificate file; stores and files may be given k times.",
       "Файл сертификатов; хранилища и файлы можно указать k раз.", "-f <файл>"},
      {"-all", "Use every certificate found (the default for CSC).",
       "Использовать все найденные сертификаты (по умолчанию для КПС)."},
      {"-1", "Exactly one certificate must be found (the default for CSC1).",
       "Должен быть найден ровно один сертификат (по умолчанию для КПС1)."},
      {"-q[N]", "Choose one from a list when fewer than N are found (default N: 10).",
       "Выбрать один из списка, если найдено меньше N (по умолчанию N = 10)."},
      {"-thumbprint <thumbprint>", "SHA-1 thumbprint of the certificate, 40 hexadecimal digits.",
       "Отпечаток SHA-1 сертификата, 40 шестнадцатеричных цифр.", "-thumbprint <отпечаток>"},
      {"-nochain", "Do not check certificate chains.", "Не проверять цепочки сертификатов."},
      {"-errchain", "Fail on any certificate chain problem instead of asking.",
       "Считать ошибкой любую проблему цепочки, не задавая вопросов."},
      {"-norev", "Do not check revocation when building chains.",
       "Не проверять отзыв сертификатов при построении цепочек."},
  };
  // The heading and the synopsis go in as one string, so the explanations follow them after the
  // same blank line as in a command's usage.
  PrintSynopsisAndItems(
      "Certificate Search Criterion (CSC/CSC1):\n"
      " [-dn <RDN>]n [-issuer] [-{m|u}[<name>]|-f <file>]k [-all|-1|-q[N]]\n"
      "   [-thumbprint <thumbprint>][{-nochain|-errchain [-norev]}]",
      "Критерий поиска сертификатов (КПС/КПС1):\n"
      " [-dn <RDN>]n [-issuer] [-{m|u}[<имя>]|-f <файл>]k [-all|-1|-q[N]]\n"
      "   [-thumbprint <отпечаток>][{-nochain|-errchain [-norev]}]",
      items);
}

// Prints the command's description, its synopsis behind the program's name, the explanations and,
// where the command searches for certificates, the help on search criteria.
void PrintCommandUsage(unsigned char command) {
  const auto& commands = Commands();
  // Code 0 is excluded because it belongs to the "-help" entry: its synopses are null, and
  // building a std::string from a null pointer is undefined.
  const auto it = std::find_if(commands.begin(), commands.end(),
                               [&](const CommandHelp& c) { return c.code == command && c.code != 0; });
  // A code without an entry prints nothing at all and reports no error, so the caller cannot tell
  // it from a printed usage.
  if (it == commands.end()) return;
  PrintTextPair(it->russian, it->english, 1);
  PrintTextPair("Формат команды:", "Command usage:", 1);
  // No line feed here: the synopsis continues this line, giving " [path]sigmora -delcert <CSC>
  // [-yes]".
  PrintTextPair(" [путь]sigmora", " [path]sigmora", 0);
  PrintSynopsisAndItems(it->synopsisEnglish, it->synopsisRussian, it->items);
  // Comes last because the usage above names the criterion only as <CSC> or <CSC1>; the keys it
  // consists of are explained once, for all commands that use it.
  if (UsesSearchCriterion(command)) PrintSearchCriterionHelp();
}
