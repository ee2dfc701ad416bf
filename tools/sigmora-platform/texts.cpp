/*
 * Turns a message number into finished text in English or Russian and prints it. A caller names a
 * Line and passes its arguments; Text picks the wording for the process's language, VFormat fills
 * the arguments in, and ForConsole recodes the UTF-8 result just before it is printed. Complaints
 * go to stderr and reports to stdout, while Text and Format hand back UTF-8, so that their result
 * can become an argument of another line. The number of a Line is its index in one constant table,
 * which is checked at compile time, so a lookup needs neither a search nor a failure path.
 */
#include "tools/sigmora-platform/texts.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <new>

#include "platform/base/linecheck.h"
#include "platform/base/locale.h"

namespace sigmora_platform {
namespace {

// Both wordings point to string literals, which live as long as the program: what Text returns is
// never freed and does not go stale.
struct Pair {
  // Not used by the lookup, which goes by position. It is here so that TableIsWhole can compare an
  // entry's number with its place.
  Line line;
  const char* english;
  // Takes the same arguments as the English in the same order, since one argument list serves
  // both. A translation has to bend its word order to that: kKeyTypeMismatch is a string and then
  // two numbers in either language.
  const char* russian;
};

// Indexed by the value of Line, so a new entry goes to the same position here as in the
// enumeration. Some entries are phrases meant to be put into others: kTheFile with /x gives "the
// file '/x'", and kCannotBeRead makes of it "the file '/x' cannot be read: " and the reason.
// Changing such a phrase therefore changes the sentences built on it, in grammar too.
constexpr Pair kLines[] = {
    {Line::kUsage,
     "usage:\n"
     "  sigmora-platform import --container NAME (--pfx FILE | --key FILE [--cert FILE])\n"
     "                          [--password PASS | --password-from SOURCE] [--keyspec exchange|signature]\n"
     "                          [--type N] [--pin PIN | --pin-from SOURCE] [--machine] [--store NAME]\n"
     "  sigmora-platform import --cert FILE --store NAME [--machine]\n"
     "  sigmora-platform import --crl FILE [--store NAME] [--machine]      (the store is \"CA\" by default)\n"
     "  sigmora-platform list [--machine]\n"
     "  sigmora-platform delete --container NAME [--type N] [--machine]\n"
     "  sigmora-platform --help\n"
     "SOURCE: prompt (asked on the terminal), file:PATH (its first line) or fd:N (a line of descriptor N);\n"
     "a PASS or PIN on the command line is seen by every account (ps); a file that needs a password\n"
     "none was given for asks for it on the terminal\n",
     "использование:\n"
     "  sigmora-platform import --container ИМЯ (--pfx ФАЙЛ | --key ФАЙЛ [--cert ФАЙЛ])\n"
     "                          [--password ПАРОЛЬ | --password-from ИСТОЧНИК] [--keyspec exchange|signature]\n"
     "                          [--type N] [--pin PIN | --pin-from ИСТОЧНИК] [--machine] [--store ИМЯ]\n"
     "  sigmora-platform import --cert ФАЙЛ --store ИМЯ [--machine]\n"
     "  sigmora-platform import --crl ФАЙЛ [--store ИМЯ] [--machine]      (по умолчанию хранилище \"CA\")\n"
     "  sigmora-platform list [--machine]\n"
     "  sigmora-platform delete --container ИМЯ [--type N] [--machine]\n"
     "  sigmora-platform --help\n"
     "ИСТОЧНИК: prompt (вопрос на терминале), file:ПУТЬ (первая строка файла) или fd:N (строка из\n"
     "дескриптора N); ПАРОЛЬ или PIN в командной строке видны всем учётным записям (ps); для файла,\n"
     "которому нужен пароль, а он не задан, пароль спрашивается на терминале\n"},
    {Line::kFinishJournalAs, "; run \"sigmora-platform list\" as %s to finish it",
     "; чтобы его завершить, выполните \"sigmora-platform list\" от имени %s"},
    {Line::kFailedWithCode, "%s failed: error 0x%08X", "%s не удалось: ошибка 0x%08X"},
    {Line::kFailedWithReason, "%s failed: %s (error 0x%08X)", "%s не удалось: %s (ошибка 0x%08X)"},
    {Line::kOpeningTheStore, "opening the store", "открыть хранилище"},
    {Line::kAddingTheCrl, "adding the CRL", "добавить CRL"},
    {Line::kAddingTheCertificate, "adding the certificate", "добавить сертификат"},
    {Line::kImportingTheKeyPair, "importing the key pair", "импортировать пару ключей"},
    {Line::kCreatingTheContainer, "creating the container", "создать контейнер"},
    {Line::kDeletingTheContainer, "deleting the container", "удалить контейнер"},
    {Line::kListingTheContainers, "listing the containers", "перечислить контейнеры"},
    {Line::kContainersNotThisAccounts, "the containers in %s are its owner's, not readable by this account",
     "контейнеры в %s принадлежат владельцу папки и недоступны для чтения этой учётной записи"},
    {Line::kRootNeedsTerminal,
     "a certificate becomes a trusted root of the user's only after a question, and the question needs a "
     "terminal; the machine's \"Root\" store (--machine) trusts without one",
     "сертификат становится доверенным корневым сертификатом пользователя только после вопроса, а для "
     "вопроса нужен терминал; хранилище \"Root\" компьютера (--machine) доверяет без него"},
    {Line::kNoPasswordFor, "no password for '%s': %s", "нет пароля для '%s': %s"},
    {Line::kNoProviderTakesKey, "the key is of a kind no provider takes",
     "ключ такого вида не принимает ни один провайдер"},
    {Line::kStoreNeedsCertificate, "--store needs a certificate", "для --store нужен сертификат"},
    {Line::kCannotOpen, "cannot open '%s': %s", "не удаётся открыть '%s': %s"},
    {Line::kCannotReadFile, "cannot read '%s': %s", "не удаётся прочитать '%s': %s"},
    {Line::kKeyMatchesNoCertificate,
     "the key of '%s' matches none of the file's certificates; it goes in without a certificate",
     "ключ из '%s' не подходит ни к одному сертификату файла; он импортируется без сертификата"},
    {Line::kWrongPassword, "wrong password", "неверный пароль"},
    {Line::kPfxNeedsPassword, "it is protected by a password: give --password-from SOURCE",
     "он защищён паролем: укажите --password-from ИСТОЧНИК"},
    {Line::kUsesAlgorithm, "it uses %s, which no provider here offers%s",
     "в нём использован алгоритм %s, которого здесь не предлагает ни один провайдер%s"},
    {Line::kNotPfx, "not a PKCS #12 file with a key", "это не файл PKCS #12 с ключом"},
    {Line::kCannotReadPfx, "cannot read the PKCS #12 file '%s': %s", "не удаётся прочитать файл PKCS #12 '%s': %s"},
    {Line::kKeyNeedsPassword, "it is encrypted: give --password-from SOURCE",
     "он зашифрован: укажите --password-from ИСТОЧНИК"},
    {Line::kCannotReadKey, "cannot read the key '%s': %s", "не удаётся прочитать ключ '%s': %s"},
    {Line::kNotAKey, "not a private key (PEM or DER)", "это не закрытый ключ (PEM или DER)"},
    {Line::kCannotReadCertificate, "cannot read the certificate '%s': not a certificate (PEM or DER)",
     "не удаётся прочитать сертификат '%s': это не сертификат (PEM или DER)"},
    {Line::kCannotReadCrl, "cannot read the CRL '%s': not a CRL (PEM or DER)",
     "не удаётся прочитать CRL '%s': это не CRL (PEM или DER)"},
    {Line::kLargerThanAnyObject, "larger than 2 GiB, the most a certificate or CRL may take",
     "больше 2 ГиБ, наибольшего размера сертификата или CRL"},
    {Line::kKeyDoesNotMatch, "the key does not match the certificate '%s'", "ключ не соответствует сертификату '%s'"},
    {Line::kFamilyRsa, "an RSA", "RSA"},
    {Line::kFamilyGost2001, "a GOST R 34.10-2001", "ГОСТ Р 34.10-2001"},
    {Line::kFamilyGost2012_256, "a GOST R 34.10-2012 (256 bit)", "ГОСТ Р 34.10-2012 (256 бит)"},
    {Line::kFamilyGost2012_512, "a GOST R 34.10-2012 (512 bit)", "ГОСТ Р 34.10-2012 (512 бит)"},
    {Line::kKeyTypeMismatch,
     "the key is %s key, which a provider of type %u does not take; the key's own is type %u (leave out --type)",
     "ключ %s не принимает провайдер типа %u; тип этого ключа %u (не указывайте --type)"},
    {Line::kUserStore, "the user's \"%s\" store", "хранилище \"%s\" пользователя"},
    {Line::kMachineStore, "the machine's \"%s\" store", "хранилище \"%s\" компьютера"},
    {Line::kCrlPresent, "the CRL is in %s already; nothing added", "CRL уже есть в %s; ничего не добавлено"},
    {Line::kCertificatePresent, "the certificate is in %s already; nothing added",
     "сертификат уже есть в %s; ничего не добавлено"},
    {Line::kCrlAdded, "CRL added to %s", "CRL добавлен в %s"},
    {Line::kCertificateAdded, "certificate added to %s", "сертификат добавлен в %s"},
    {Line::kNotCaCertificate, "certificate \"%s\" of the file is not a CA certificate; not put into %s",
     "сертификат \"%s\" из файла не является сертификатом УЦ; он не помещён в %s"},
    {Line::kChainCertificateAdded, "certificate \"%s\" added to %s", "сертификат \"%s\" добавлен в %s"},
    {Line::kChainCertificatePresent, "certificate \"%s\" is in %s already", "сертификат \"%s\" уже есть в %s"},
    {Line::kRootNotTrusted,
     "the root \"%s\" (SHA-1 %s) the file carries is not trusted; to trust it, import it alone with "
     "\"sigmora-platform import --cert FILE --store Root\" on a terminal or with --machine (\"openssl pkcs12 -in %s "
     "-cacerts -nokeys\" prints the file's CA certificates, with -legacy for a file of the older algorithms)",
     "корневой сертификат \"%s\" (SHA-1 %s) из файла не стал доверенным; чтобы ему доверять, импортируйте его "
     "отдельно командой \"sigmora-platform import --cert ФАЙЛ --store Root\" на терминале или с --machine "
     "(\"openssl pkcs12 -in %s -cacerts -nokeys\" выводит сертификаты УЦ из файла, с -legacy для файла со "
     "старыми алгоритмами)"},
    {Line::kChainCertificateFailed, "adding the certificate \"%s\" of the file to %s failed: error 0x%08X; nothing is imported",
     "не удалось добавить сертификат \"%s\" из файла в %s: ошибка 0x%08X; ничего не импортировано"},
    {Line::kPasswordPrompt, "Password for '%s': ", "Пароль для '%s': "},
    {Line::kPinPrompt, "PIN for the new container '%s': ", "PIN нового контейнера '%s': "},
    {Line::kUserContainerExists,
     "a user container named \"%s\" exists already; \"sigmora-platform delete --container %s\" removes it",
     "контейнер пользователя \"%s\" уже есть; его удаляет \"sigmora-platform delete --container %s\""},
    {Line::kMachineContainerExists,
     "a machine container named \"%s\" exists already; \"sigmora-platform delete --container %s --machine\" "
     "removes it",
     "контейнер компьютера \"%s\" уже есть; его удаляет \"sigmora-platform delete --container %s --machine\""},
    {Line::kImportedUser, "imported into user container \"%s\" (provider type %u, %s key%s)",
     "импортировано в контейнер пользователя \"%s\" (тип провайдера %u, ключ %s%s)"},
    {Line::kImportedMachine, "imported into machine container \"%s\" (provider type %u, %s key%s)",
     "импортировано в контейнер компьютера \"%s\" (тип провайдера %u, ключ %s%s)"},
    {Line::kExchangeKey, "exchange", "обмена"},
    {Line::kSignatureKey, "signature", "подписи"},
    {Line::kWithCertificate, " with certificate", " с сертификатом"},
    {Line::kRebound, "the certificate in %s was bound to container \"%s\"; it is bound to \"%s\" now",
     "сертификат в %s был связан с контейнером \"%s\"; теперь он связан с \"%s\""},
    {Line::kListType, "%s\ttype %u\t%s", "%s\tтип %u\t%s"},
    {Line::kListExchange, "exchange", "обмена"},
    {Line::kListSignature, "signature", "подписи"},
    {Line::kListCertificate, "+certificate", "+сертификат"},
    {Line::kListPin, " (PIN)", " (PIN)"},
    {Line::kListNoKeys, "no keys", "нет ключей"},
    {Line::kNoUserContainer, "there is no user container named \"%s\"", "нет контейнера пользователя \"%s\""},
    {Line::kNoMachineContainer, "there is no machine container named \"%s\"", "нет контейнера компьютера \"%s\""},
    {Line::kDeleted, "deleted \"%s\"", "удалён \"%s\""},
    {Line::kSameAgain, "The same again: ", "Ещё раз: "},
    {Line::kCannotBeRead, "%s cannot be read: %s", "%s не читается: %s"},
    {Line::kLineTooLong, "%s holds a line longer than %s bytes", "%s: строка длиннее %s байт"},
    {Line::kZeroByteInLine, "%s holds a zero byte in its line", "%s: в строке нулевой байт"},
    {Line::kWhatWasTyped, "what was typed", "введённое"},
    {Line::kGivesNoLine, "%s gives no line: it ended before its first byte", "%s не дал строки: кончился до первого байта"},
    {Line::kInputEnded, "the input ended before the line did", "ввод кончился раньше строки"},
    {Line::kNoTerminal, "there is no terminal to ask on", "нет терминала, на котором спросить"},
    {Line::kEntriesDiffer, "the two entries differ", "два ввода различаются"},
    {Line::kFileCannotBeOpened, "the file '%s' cannot be opened: %s", "файл '%s' не открывается: %s"},
    {Line::kTheFile, "the file '%s'", "файл '%s'"},
    {Line::kDescriptor, "descriptor %s", "дескриптор %s"},
    {Line::kNotDescriptor, "'%s' is not an open descriptor", "'%s' не открытый дескриптор"},
    {Line::kNotASource, "'%s' is not a source: it takes prompt, file:PATH or fd:N",
     "'%s' не источник: допустимы prompt, file:ПУТЬ и fd:N"},
};

// Equal size and entry i holding Line i together mean that each value below kCount occurs exactly
// once. Text relies on this when it indexes the table with no check of its own.
constexpr bool TableIsWhole() {
  // An entry missing at the end shows up here alone: the loop below walks the entries there are,
  // and would find each of them in its place.
  if (std::size(kLines) != static_cast<size_t>(Line::kCount)) return false;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    // Catches what the size cannot: two entries swapped, or one left out while another is doubled.
    // With entries 3 and 4 swapped, i = 3 meets the Line of value 4 and the check fails.
    if (kLines[i].line != static_cast<Line>(i)) return false;
    // A translation with a conversion too many would make vsnprintf read an argument nobody
    // passed, and one with %s in place of %u would take a number for a pointer, and that only for
    // users of that language.
    if (!platform::SameConversions(kLines[i].english, kLines[i].russian)) return false;
  }
  return true;
}
// A table out of step with the enumeration stops the build, instead of printing the wrong message
// at run time.
static_assert(TableIsWhole(), "each line once, in the order of Line, with the same arguments in both languages");

// The format is a line of the table, not a literal the compiler could check against the
// arguments: the table's static_assert keeps both languages of a line to the same conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string VFormat(Line line, va_list args) {
  // The measuring pass uses up args, whose value is indeterminate afterwards. The writing pass
  // needs a list of its own, copied before the first one is read.
  va_list again;
  va_copy(again, args);
  const char* format = Text(line);
  // With a null buffer of size 0 nothing is written; the result is the length the text would have,
  // without its terminating zero. kDeleted with "abc" gives deleted "abc", so n is 13.
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string out;
  // A negative n is a formatting error and 0 an empty text; either way the result is an empty
  // string.
  if (n > 0) {
    // One byte more than the text, as vsnprintf ends it with a zero and would otherwise drop the
    // last character: 14 bytes for a text of 13.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    // Takes the terminating zero out of the string's length again, or it would stay as a character
    // inside whatever the text is joined to.
    out.resize(static_cast<size_t>(n));
  }
  // Ends only the copy made here; args is ended by the function that started it.
  va_end(again);
  return out;
}
#pragma GCC diagnostic pop

}  // namespace

// Asked anew at each call, with nothing kept here. A locale that is not Russian gets English.
bool Russian() { return platform::ProcessLocale().russian; }

// Gives the raw wording, in UTF-8 and with its conversions unfilled, so a line that takes
// arguments goes through Format instead. kCount is no message: its index is one past the table's
// end.
const char* Text(Line line) {
  const Pair& p = kLines[static_cast<size_t>(line)];
  return Russian() ? p.russian : p.english;
}

// The compiler does not check the arguments, so they must match the line's conversions exactly: a
// C string for %s, never a std::string, and an unsigned int for %u and %08X. A size_t is passed as
// text, as kLineTooLong expects with its %s for the byte count. The result is not yet in the
// console's codeset and may be an argument of another line.
std::string Format(Line line, ...) {
  va_list args;
  va_start(args, line);
  std::string out = VFormat(line, args);
  va_end(args);
  return out;
}

// Meant for the last step before output: text converted twice would be garbled wherever the
// console's codeset is not UTF-8. When the conversion finds no memory the UTF-8 is given back
// unconverted, so that a message about the shortage can still come out, its ASCII part readable in
// the usual codesets. Other exceptions pass through.
std::string ForConsole(const std::string& utf8) {
  try {
    return platform::ToConsoleText(utf8);
  } catch (const std::bad_alloc&) {
    return utf8;
  }
}

// Takes finished text, not a format: it is printed through %s, so a percent sign in a file name
// stays a plain character. The prefix is ASCII and is the same in both languages.
void ComplainText(const std::string& text) {
  std::fprintf(stderr, "sigmora-platform: %s\n", ForConsole(text).c_str());
}

// Takes its arguments as Format does. It goes to VFormat itself because a variadic function cannot
// hand its "..." on to another one, only a va_list.
void Complain(Line line, ...) {
  va_list args;
  va_start(args, line);
  const std::string text = VFormat(line, args);
  va_end(args);
  ComplainText(text);
}

// The counterpart of Complain for results: stdout and no prefix, so the tab-separated lines of a
// listing can be piped without complaints among them. The line end is added here, so the table's
// wording needs none. Redirected stdout is usually buffered and stderr is not, so the two may
// appear in another order than they were written.
void Tell(Line line, ...) {
  va_list args;
  va_start(args, line);
  const std::string text = VFormat(line, args);
  va_end(args);
  std::printf("%s\n", ForConsole(text).c_str());
}

}  // namespace sigmora_platform
