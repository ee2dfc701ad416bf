#include "core/Msgs.h"

#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/exitcode.h"
#include "platform/crypto/gost_engine.h"
#include "platform/base/lasterror.h"
#include "platform/base/locale.h"
#include "platform/base/msgtext.h"
#include "platform/base/oserror.h"
#include "platform/base/shown.h"
#include "platform/base/systemreason.h"
#include "platform/base/terminate.h"
#include "platform/cert/trust.h"
#include "platform/files/atomicfile.h"
#include "platform/state/paths.h"
#include "platform/state/refusal.h"
#include "platform/http/client.h"
#include "platform/registry/registry.h"
#include "platform/state/statechange.h"

unsigned char RussianMode = 0;

// Russian first, then English; ids 100 to 256.
const MessagePair MessageTable[kLastMessageId - kFirstMessageId + 1] = {
    /* 100 */ {"Ошибка: ", "Error: "},
    /* 101 */
    {".\nУтилита командной строки для подписи и шифрования файлов.",
     ".\nCommand prompt Utility for file signature and encryption."},
    /* 102 */
    {"Пожалуйста, выберите нужный сертификат (введите его номер и нажмите [Enter]).",
     "Please, choose certificate (type its number and press [ENTER])."},
    /* 103 */ {"Действителен с ", "Valid from "},
    /* 104 */ {" по ", " to "},
    /* 105 */ {"Субъект:", "RDN:"},
    /* 106 */ {"Номер:", "Number:"},
    /* 107 */
    {"Не удалось открыть указанное хранилище. Попробовать его создать (y/n)?",
     "Can't open store. Do you want to create it (y/n)?"},
    /* 108 */ {"Копирование сертификатов завершено.", "Certificate's been copied."},
    /* 109 */
    {"Сертификат не скопирован, так как он уже есть в хранилище.",
     "Certificate's not been copied because the same one was in store."},
    /* 110 */ {"Открытие контейнера...", "Openning container..."},
    /* 111 */ {"\nВы хотите удалить следующий сертификат:", "\nDo you want to delete this certificate:"},
    /* 112 */ {"Удалить[D], Все[A], Пропустить[S], Отменить[C]?", "[D]elete, [A]ll, [S]kip, [C]ancel?"},
    /* 113 */ {"Сертификат удален.", "Certificate's been deleted."},
    /* 114 */ {"Сертификат не удален.", "Certificate's not been deleted."},
    /* 115 */ {"Удаление отменено.", "Deletion is cancelled by user."},
    /* 116 */ {"Зашифрованное сообщение успешно создано.", "Encrypted message is created."},
    /* 117 */ {"Сообщение успешно расшифровано.", "Message is decrypted."},
    /* 118 */ {"Открытие/запуск файла...", "Openning/starting file..."},
    /* 119 */ {"Запрос успешно создан и сохранен в файле.", "Request is saved in file."},
    /* 120 */ {"Сертификат был успешно установлен.", "Certificate is installed."},
    /* 121 */ {"Создание запроса...", "Creating request..."},
    /* 122 */ {"Отправление запроса в ЦС...", "Sending request to CA..."},
    /* 123 */ {"Установка сертификата...", "Installing certificate..."},
    /* 124 */
    {"Пожалуйста, выберите нужный контейнер (введите его номер и нажмите [Enter]).",
     "Please, choose container (type its number and press [ENTER])."},
    /* 125 */ {"Список допустимых команд:", "Supported commands:"},
    /* 126 */
    {"\nУкажите команду с параметром '-help' для получения справки по ней.",
     "\nCall a command with '-help' argument to get info about it."},
    /* 127 */ {"Добавление списка отозванных сертификатов.", "Adding CRL."},
    /* 128 */ {"Подписанное сообщение успешно создано.", "Signed message is created."},
    /* 129 */ {"Автор подписи: ", "Signer: "},
    /* 130 */
    {"Подпись не будет проверена, так как данный сертификат не удовлетворяет КПС.",
     "Skipping the signature due to signer certificate is not in certificate criterion."},
    /* 131 */ {"Проверка подписи... ", "Signature verifying... "},
    /* 132 */ {" Подпись не верна.", " Signature is bad."},
    /* 133 */ {"Сообщение повреждено: ", "Message is corrupted: "},
    /* 134 */ {" Подпись проверена.", " Signature's verified."},
    /* 135 */
    {"Файл не будет открыт/запущен, так как не все подписи верны.", "File won't be started due to bad signatures."},
    /* 136 */ {"Ошибка чтения файла.", "File reading error."},
    /* 137 */ {"Ошибка записи в файл.", "File writing error."},
    /* 138 */ {"Неправильный формат подписи.", "Wrong signature format."},
    /* 139 */ {"Подпись повреждена.", "Signature's corrupted."},
    /* 140 */ {"Папка '", "Folder '"},
    /* 141 */ {"Ошибка чтения файла с хешем.", "Hash file reading error."},
    /* 142 */ {"Неизвестная ошибка.", "Unknown error."},
    /* 143 */ {"OK.", "OK."},
    /* 144 */ {"Сертификат автора подписи не найден.", "Signer certificate not found."},
    /* 145 */ {"Цепочки сертификатов проверены.", "Certificate chains are checked."},
    /* 146 */ {"\nНайдено сертификатов: ", "\nCertificates found: "},
    /* 147 */
    {"Вы хотите использовать этот сертификат (Да[Y], Нет[N], Отмена[C])?",
     "Do you want to use this certificate ([Y]es, [N]o, [C]ancel)?"},
    /* 148 */ {"Подпись удалена.", "The signature is deleted."},
    /* 149 */ {"Шифрование данных...", "Encrypting the data..."},
    /* 150 */ {"Расшифрование данных...", "Decrypting the data..."},
    /* 151 */ {"Подпись данных...", "Signing the data..."},
    /* 152 */ {"Проверка подписи данных...", "Verifying the data signature..."},
    /* 153 */ {"Не удалось открыть хранилище сертификатов: '", "Can't open certificate store: '"},
    /* 154 */
    {"Ваш сертификат не был получен.\nНеобходимо подождать, пока администратор не подтвердит запрос.",
     "Your certificate request has been received.\nHowever, you must wait for an administrator to issue the "
     "certificate you requested."},
    /* 155 */ {"Введите идентификатор запроса:", "Enter request ID:"},
    /* 156 */ {"Идентификатор запроса записан в файл.", "Request ID is written to the file."},
    /* 157 */ {"Идентификатор запроса:", "Request ID:"},
    /* 158 */ {"Запрос был запрещен.", "Request was denied."},
    /* 159 */ {"Сертификат был издан, но затем отозван.", "Certificate was issued, and then revoked."},
    /* 160 */ {"Запрос не верен.", "Request failed."},
    /* 161 */
    {"Цепочка сертификатов не проверена для следующего сертификата:",
     "Certificate chain is not checked for this certificate:"},
    /* 162 */
    {"Один из сертификатов в цепочке просрочен.",
     "This certificate or one of the certificates in the certificate chain is not time valid."},
    /* 163 */
    {"Один из сертификатов в цепочке отозван.",
     "Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    /* 164 */
    {"Один из сертификатов в цепочке имеет неверную подпись.",
     "The certificate or one of the certificates in the certificate chain does not have a valid signature."},
    /* 165 */
    {"Один из сертификатов в цепочке не имеет требуемого назначения.",
     "The certificate or certificate chain is not valid for its proposed usage."},
    /* 166 */
    {"Один из сертификатов в цепочке не имеет доверенного корневого ЦС.",
     "The certificate or certificate chain is based on an untrusted root."},
    /* 167 */
    {"Один из сертификатов в цепочке возможно отозван.",
     "The certificate revocation status or one of the certificates in the certificate chain is unknown."},
    /* 168 */ {"\nБудет использован следующий сертификат:", "\nThe following certificate will be used:"},
    /* 169 */ {"Хеш не совпадает.", "Hash differs."},
    /* 170 */ {"Алгоритм хеширования: ", "Hash algorithm: "},
    /* 171 */ {"", ""},
    /* 172 */ {"", ""},
    /* 173 */ {"", ""},
    /* 174 */ {"", ""},
    /* 175 */ {"Получение штампа времени...", "Getting time stamp..."},
    /* 176 */ {"Проверка штампа времени...", "Verifying time stamp..."},
    /* 177 */ {"Получение ответа ЦС...", "Getting response from CA..."},
    /* 178 */
    {"Предупреждение: Не удалось установить сертификат в контейнер. ",
     "Warning: Cannot install certificate to container. "},
    /* 179 */ {"Введите пароль для контейнера ", "Enter pin for container "},
    /* 180 */ {"Неверный формат поля: ", "Wrong field format."},
    /* 181 */ {"Неверный идентификатор поля: ", "Wrong field ID: "},
    /* 182 */ {"Пользователь зарегистрирован.", "User registred."},
    /* 183 */ {"Запрос на регистрацию поставлен в очередь.", "User registration pending."},
    /* 184 */ {"Не удалось получить статус запроса.", "Can't get request status."},
    /* 185 */ {"Идентификатор маркера: ", "Token ID: "},
    /* 186 */ {"Пароль: ", "Password: "},
    /* 187 */ {"Идентификатор поля: ", "Field ID: "},
    /* 188 */ {"Название поля: ", "Field name: "},
    /* 189 */ {"Обязательное поле.", "Mandatory field."},
    /* 190 */ {"Максимальная длина: ", "Maximum length: "},
    /* 191 */ {"Разрешенные значения: ", "Allowed values: "},
    /* 192 */ {"Идентификатор запроса: ", "Request ID: "},
    /* 193 */ {"Мало памяти.", "No enough memory."},
    /* 194 */ {"Не удалось открыть файл '%s'.", "Can't open file '%s'."},
    /* 195 */ {"Операция отменена пользователем.", "Canceled by user."},
    /* 196 */ {"Некорректное преобразование BASE64.", "Incorrect BASE64 conversion."},
    /* 197 */
    {"Если указан параметр '-help', то других быть не должно.",
     "You cannot use '-help' argument along with the others."},
    /* 198 */ {"Файл слишком большой.", "File is too large."},
    /* 199 */ {"Произошла внутренняя ошибка.", "An Internal Application Error Has Occured."},
    /* 200 */ {"Указан лишний файл: '%s'.", "Too many files: '%s'."},
    /* 201 */ {"Указан неизвестный ключ: '%s'.", "Unknown key: '%s'."},
    /* 202 */ {"Указана лишняя команда: '%s'.", "Too many commands: '%s'"},
    /* 203 */ {"Для ключа '%s' не указан параметр.", "No argument for '%s' key."},
    /* 204 */ {"Не указана команда.", "No command."},
    /* 205 */ {"Не указан необходимый ключ: '%s'.", "No required key: '%s'."},
    /* 206 */ {"Указан неверный ключ: '%s'.", "Wrong key: '%s'."},
    /* 207 */ {"Параметром ключа '-q' должно быть натуральное число", "Integer is required for '-q' key"},
    /* 208 */ {"Не указан входной файл", "No input file."},
    /* 209 */ {"Не указан выходной файл", "No output file."},
    /* 210 */ {"Команда не использует параметр с именем файла", "Command doesn't need file argument."},
    /* 211 */ {"Не указан файл сообщения", "No message file."},
    /* 212 */ {"Не удалось открыть хранилище сертификатов: '%s'.", "Can't open certificate store: '%s'."},
    /* 213 */ {"Сертификаты не найдены.", "No certificate found."},
    /* 214 */ {"Найдено более одного сертификата (ключ '-1').", "More than one certificate found."},
    /* 215 */ {"Команда подразумевает использование только одного сертификата.", "Command needs only one certificate."},
    /* 216 */ {"Неверно указан номер.", "Wrong number."},
    /* 217 */ {"Нет используемых сертификатов.", "No certificate to use."},
    /* 218 */
    {"Данный сертификат не может применяться для этой операции.",
     "This certificate can't be used for current operation."},
    /* 219 */
    {"Цепочка сертификатов не проверена для следующего сертификата (код ошибки %X):",
     "Certificate chain is not checked for this certificate (error code %X):"},
    /* 220 */
    {"Не найден криптопровайдер, поддерживающий требуемый алгоритм.",
     "CSP that supports required algorithm not found."},
    /* 221 */ {"Возникла ошибка при вводе пароля на контейнер.", "Error while getting pin."},
    /* 222 */ {"Не удалось получить закрытый ключ сертификата.", "Can not get certificate private key."},
    /* 223 */ {"Не указана маска файлов.", "No file mask."},
    /* 224 */ {"Указаны несколько масок файлов.", "Too many file masks"},
    /* 225 */ {"Файлы не найдены.", "No files found."},
    /* 226 */ {"Задана неверная маска.", "Wrong file mask."},
    /* 227 */ {"Неверный хеш.", "Hash is incorrect"},
    /* 228 */ {"Ключ '-start' указан, а выходной файл нет.", "Key '-start' without output file."},
    /* 229 */ {"Содержимое файла - не подписанное сообщение.", "File isn't a signed message."},
    /* 230 */ {"Неизвестный алгоритм подписи.", "Bad signature algorithm."},
    /* 231 */ {"Сертификат автора подписи не найден.", "Signer certificate not found."},
    /* 232 */ {"Подпись не найдена.", "Signature isn't found."},
    /* 233 */ {"Подпись не верна.", "Signature."},
    /* 234 */ {"Штамп времени не верен.", "Time stamp is incorrect."},
    /* 235 */ {"Содержимое файла - не зашифрованное сообщение.", "File isn't encrypted message."},
    /* 236 */ {"Неизвестный алгоритм шифрования.", "Bad encryption algorithm."},
    /* 237 */ {"Не найден сертификат с соответствующим секретным ключом.", "Recipient certificate not found."},
    /* 238 */
    {"Отсутствуют или имеют неправильный формат атрибуты со ссылками и значениями доказательств подлинности.",
     "Invalid revocation references and values."},
    /* 239 */ {"Сертификат, на ключе которого было подписано сообщение, не найден.", "Signer certificate not found."},
    /* 240 */ {"В сообщении не найден действительный штамп времени на подпись.", "Signature timestamp is incorrect."},
    /* 241 */
    {"Значения ссылок на доказательства подлинности и сами доказательства, вложенные в сообщение, не соответствуют "
     "друг другу.",
     "Revocation references and values does not match each other."},
    /* 242 */
    {"Не удалось построить цепочку для сертификата, на ключе которого подписано сообщение.",
     "Signer certificate chain could not be built to a trusted root authority."},
    /* 243 */ {"Ошибка проверки конечного сертификата на отзыв.", "Signer certificate could not be checked."},
    /* 244 */ {"Ошибка проверки сертификата цепочки на отзыв.", "Certificate could not be checked."},
    /* 245 */ {"Сообщение содержит неверную подпись.", "Invalid signature."},
    /* 246 */
    {"В сообщении не найден действительный штамп времени на доказательства подлинности подписи.",
     "CAdES-C timestamp is incorrect."},
    /* 247 */
    {"Значение подписанного атрибута content-type не совпадает со значением, указанным в поле "
     "encapContentInfo.eContentType.",
     "Incorrect content-type attribute."},
    /* 248 */ {"Не удалось инициализировать COM.", "Can't initialize COM."},
    /* 249 */ {"Контейнеры не найдены.", "Containers not found."},
    /* 250 */ {"Не удалось получить ответ от сервера.", "Incorrect response from the server."},
    /* 251 */ {"Сертификат не найден в ответе сервера.", "Certificate isn't found in the server response."},
    /* 252 */ {"Файл не содержит идентификатор запроса: '%s'.", "File doesn't contain the request ID: '%s'."},
    /* 253 */ {"Некорректный адрес ЦС: '%s'.", "Incorrect CA address: '%s'."},
    /* 254 */ {"Получен неверный Cookie.", "Incorrect Cookie."},
    /* 255 */ {"ЦС отклонил запрос.", "CA rejected request."},
    /* 256 */ {"Ошибка при инициализации CURL.", "Curl initialization error."},
};

namespace {

// The message id where each error group starts, and how many entries the group has.
constexpr int kGroupStart[] = {0, 193, 200, 212, 223, 228, 235, 248};
constexpr int kGroupSize[] = {0, 7, 12, 11, 5, 7, 13, 9};
constexpr int kGroupCount = 7;

constexpr MessagePair kNoMessage = {"", ""};

// After the cancel of a root for the user's "Root" that could not be asked about.
constexpr MessagePair kRootNeedsTerminal = {
    "\nСертификат становится доверенным корневым пользователя только после вопроса, а для вопроса нужен "
    "терминал; хранилище \"Root\" компьютера (-copycert -dmRoot, sigmora-platform --machine) доверяет без "
    "вопроса.",
    "\nA certificate becomes a trusted root of the user's only after a question, and the question needs a "
    "terminal; the machine's \"Root\" store (-copycert -dmRoot, sigmora-platform --machine) trusts without one."};

// The time-stamp library's own codes (0xC2100100 to 0xC2100124), which no system table knows.
struct LibraryText {
  DWORD code;
  MessagePair text;
};
constexpr LibraryText kLibraryTexts[] = {
    {0xC2100100u,
     {"Сервер штампов времени ответил с кодом состояния HTTP, отличным от 200.",
      "The time-stamp server answered with an HTTP status other than 200."}},
    {0xC2100101u,
     {"Политика штампов времени запрещает схему аутентификации сервера штампов времени.",
      "The time-stamp policy denies the authentication scheme of the time-stamp server."}},
    {0xC2100102u,
     {"Политика штампов времени запрещает схему аутентификации прокси-сервера.",
      "The time-stamp policy denies the authentication scheme of the proxy."}},
    {0xC2100103u,
     {"Политика штампов времени не разрешает этот сервер штампов времени или прокси-сервер.",
      "The time-stamp policy does not allow this time-stamp server or proxy."}},
    {0xC2100104u,
     {"Использование nonce в запросе штампа времени противоречит политике штампов времени.",
      "The use of a nonce in the time-stamp request contradicts the time-stamp policy."}},
    {0xC2100110u,
     {"Политика штампов времени не разрешает этот алгоритм хэширования.",
      "The time-stamp policy does not allow this hash algorithm."}},
    {0xC2100111u,
     {"Политика штампов времени не разрешает этот идентификатор политики.",
      "The time-stamp policy does not allow this policy identifier."}},
    {0xC2100120u,
     {"Nonce в ответе сервера штампов времени не совпадает с nonce запроса.",
      "The nonce of the time-stamp answer differs from the nonce of the request."}},
    {0xC2100121u, {"Не задан адрес сервера штампов времени.", "No time-stamp server address is given."}},
    {0xC2100122u,
     {"Время штампа времени лежит вне допустимого интервала.",
      "The time of the time stamp lies outside the allowed window."}},
    {0xC2100123u, {"Нет хэш-значения для штампа времени.", "There is no hash value to time-stamp."}},
    {0xC2100124u,
     {"Сервер штампов времени не выдал штамп времени.", "The time-stamp server did not grant the time stamp."}},
};

const MessagePair* LibraryErrorText(DWORD code) {
  for (const LibraryText& t : kLibraryTexts)
    if (t.code == code) return &t.text;
  return nullptr;
}

// Standard output is buffered as the C library buffers it (whole blocks to a file or a pipe, lines
// to a terminal): a small run writes its lines at once at the end. On a terminal each piece is
// flushed as it is printed, so that a progress figure or a question shows before the line ends;
// elsewhere it is flushed before anything goes to standard error or to an output file that is
// standard output itself, so that lines keep their order in one file, and at the end of the run.
void FlushIfTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  if (terminal) std::fflush(stdout);
}

// Writes the text as the console shows it (platform/base/shown.h): in its codeset, with every
// control character but the newline escaped. A report begun is finished however short memory is:
// a text whose conversion finds no memory is written byte by byte, its ASCII as it is and every
// other byte (a control, a letter of another alphabet) escaped, rather than thrown away with a
// second report begun after it.
void Write(std::string_view text) {
  if (text.empty()) return;
  try {
    const std::string out = platform::ToConsoleText(text);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } catch (const std::bad_alloc&) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
        std::fputc(c, stdout);
      } else {
        const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        std::fwrite(escape, 1, sizeof escape, stdout);
      }
    }
  }
}

// The text with its one placeholder (`placeholder`, "%s" or "%X") filled with `value`. The text is
// a message of the table, never a caller's string, and the value is inserted as data (a name, a
// key typed): a value holding '%' is printed verbatim, one holding a control character shows it
// escaped.
std::string Fill(const char* text, std::string_view placeholder, std::string_view value) {
  std::string out = text;
  const size_t at = out.find(placeholder);
  if (at != std::string::npos) out.replace(at, placeholder.size(), platform::ShownAsData(value));
  return out;
}

void PrintTrailer(const char* file, uint32_t line, ErrorCode code) {
  std::printf("\n%s:%u: 0x%X\n", file != nullptr ? file : "", static_cast<unsigned>(line), static_cast<unsigned>(code));
  FlushIfTerminal();
}

// A code that is not 0, 0xFFFFFFFF or one of the table's own codes is a caller's mistake: the
// report says so and the run ends at once.
[[noreturn]] void EndRun(ErrorCode code, int id, uint32_t line) {
  PrintMessage(100, 0);
  PrintMessage(id, 0);
  PrintTrailer(kModuleMsgs, line, code);
  PrintFinalStatus(code);
  std::exit(platform::ExitStatusFor(code));
}

[[noreturn]] void Misuse(uint32_t line) { EndRun(ERR_MISUSE, 199, line); }
[[noreturn]] void OutOfMemory(uint32_t line) { EndRun(ERR_NO_MEMORY, 193, line); }

}  // namespace

const MessagePair& MessageText(int id) {
  if (id < kFirstMessageId || id > kLastMessageId) return kNoMessage;
  return MessageTable[id - kFirstMessageId];
}

int MessageIdForCode(ErrorCode code) {
  if ((code & 0xE0000000u) != 0x20000000u) return 0;
  const auto n = static_cast<int32_t>(code & ~0x20000000u);
  if (n < 100) return 0;
  const int32_t group = n / 100, entry = n % 100;
  if (group > kGroupCount || entry >= kGroupSize[group]) return 0;
  return kGroupStart[group] + entry;
}

void SelectConsoleLanguage() { RussianMode = platform::ProcessLocale().russian ? 1 : 0; }

bool PrintIfRussian(const char* text) {
  if (!RussianMode) return false;
  if (text != nullptr) Write(text);
  FlushIfTerminal();
  return true;
}

void PrintTextPair(const char* russian, const char* english, int lineFeeds) {
  const char* text = (RussianMode || english == nullptr) ? russian : english;
  if (text != nullptr) Write(text);
  for (int i = 0; i < lineFeeds; ++i) std::fputc('\n', stdout);
  FlushIfTerminal();
}

void PrintTextLine(const char* text) {
  if (text != nullptr) Write(text);
  std::fputc('\n', stdout);
  FlushIfTerminal();
}

void PrintMessage(int id, int lineFeeds) {
  const MessagePair& m = MessageText(id);
  PrintTextPair(m.russian, m.english, lineFeeds);
}

void PrintCAdESStatus(int status) {
  // Statuses 1 to 10 are messages 238 to 247; there is no text for any other status.
  PrintMessage(status >= 1 && status <= 10 ? 237 + status : 142, 1);
}

namespace {

// The file the last error concerns (NameLastError) and that error. The name is held through a
// pointer, made at the first use and never freed: a thread-local object with a destructor is
// registered with the C library at its first use, and a registration that finds no memory ends
// the process at once, with no report.
thread_local std::string* LastErrorFile = nullptr;
thread_local DWORD LastErrorOfFile = 0;

}  // namespace

void NameLastError(const char* file) {
  try {
    if (LastErrorFile == nullptr) LastErrorFile = new std::string;
    *LastErrorFile = file != nullptr ? file : "";
  } catch (const std::bad_alloc&) {
    if (LastErrorFile != nullptr) LastErrorFile->clear();
  }
  LastErrorOfFile = GetLastError();
}

bool PrintStateRefusals() {
  bool any = false;
  // In the language of the program's other messages, converted for the console as they are; after
  // what standard output holds, which may go to the same file. A folder met twice (two stores of
  // one state folder) is refused twice in the same words: the line is said once a run.
  static std::set<std::string> said;
  std::fflush(stdout);
  for (const platform::StateRefusal& refusal : platform::TakeStateRefusals()) {
    std::string line = platform::StateRefusalText(refusal, RussianMode);
    // Another account's journal is finished by the state tool, run as that account.
    if (platform::FinishedByItsAccount(refusal.kind) && refusal.account >= 0) {
      const std::string account = platform::state::AccountName(static_cast<uid_t>(refusal.account));
      line += RussianMode ? "; чтобы его завершить, выполните \"sigmora-platform list\" от имени " + account
                          : "; run \"sigmora-platform list\" as " + account + " to finish it";
    }
    try {
      if (!said.insert(line).second) continue;
      any = true;
      const std::string out = platform::ToConsoleText(line);
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, out.c_str());
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
      any = true;
    }
  }
  std::fflush(stderr);
  return any;
}

namespace {

int FolderOfFailures = -1;  // while a StateFolderOfFailures lives: 1 the machine's, 0 the user's

// Before the report of `e`: the system's reason in words, naming the state folder a failure there
// concerns (see StateFolderOfFailures). `own` is true for a report whose own text gives no reason
// (then any the words know is said), false for one that shows the system's text (then only a
// reason of the file system, which that text leaves without the folder).
void PrintStateFolderReason(DWORD e, bool own, bool refusalsSaid, bool fileNamed) {
  if (FolderOfFailures < 0 || e == 0 || refusalsSaid || fileNamed) return;
  if (!own && !platform::ReasonNamesFolder(e)) return;
  try {
    const std::string words = platform::SystemReasonText(e, platform::StateHome(FolderOfFailures == 1), RussianMode);
    if (words.empty()) return;
    std::fflush(stdout);
    const std::string out = platform::ToConsoleText(words);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, out.c_str());
    std::fflush(stderr);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

namespace {

// Before the report of `e`, a code that stands for a failure of the system no code names (a lock
// the file system cannot take, a call it does not offer): the system's words for it, unless the
// state folder's reason above said them, or a line of the state's refusals did.
void PrintUntranslatedReason(DWORD e, bool refusalsSaid) {
  const int error = platform::TakeUntranslatedErrno(e);
  if (error == 0 || refusalsSaid) return;
  try {
    const std::string why = std::strerror(error);
    PrintTextPair(("Причина, названная системой: " + why + ".").c_str(), ("The system's reason: " + why + ".").c_str(), 1);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

StateFolderOfFailures::StateFolderOfFailures(bool machine) : outer_(FolderOfFailures) { FolderOfFailures = machine ? 1 : 0; }
StateFolderOfFailures::~StateFolderOfFailures() { FolderOfFailures = outer_; }

ErrorCode BeginStateChange(platform::StateChange& change, const char* file, uint32_t line) {
  if (change.Begin()) return 0;
  SetLastError(platform::ErrorFromErrno(errno));
  return ReportError(file, line, REPORT_LAST_ERROR);
}

ErrorCode CommitStateChange(platform::StateChange& change, const char* file, uint32_t line) {
  if (change.Commit()) return 0;
  SetLastError(platform::ErrorFromErrno(errno));
  return ReportError(file, line, REPORT_LAST_ERROR);
}

// Before a report or the final status: a line for each temporary file the run made and could not
// remove (its complete content, or an older file, under a ".tmp-" name), so that nothing is left
// unnamed.
// And a line for each file whose new content stands though the run fails (its folder could not be
// flushed, and the old content could not be put back: a power cut may lose it), and for each
// extended attribute an edit could not keep, which left the file as it was.
void PrintLeftoverTemporaries() {
  try {
    for (const std::string& path : platform::TakeLeftoverTemporaries()) {
      const std::string named = platform::Quoted(path) + ".";
      PrintTextPair(("Временный файл не удалось удалить: " + named).c_str(),
                    ("A temporary file could not be removed: " + named).c_str(), 1);
    }
    for (const platform::FileNote& note : platform::TakeFileNotes()) {
      const std::string named = "'" + note.file + "'";
      const std::string why = std::strerror(note.error);
      if (note.kind == platform::FileNote::kStands) {
        PrintTextPair(("Новое содержимое " + named + " записано, но его папку не удалось сбросить на диск (" + why +
                       "), а прежнее содержимое не удалось вернуть: после отключения питания файл может оказаться прежним.")
                          .c_str(),
                      ("The new content of " + named + " stands under its name, but its folder could not be flushed (" +
                       why + ") and the old content could not be put back: after a power cut the file may be the old one.")
                          .c_str(),
                      1);
      } else {
        const std::string attribute = "'" + note.attribute + "'";
        PrintTextPair(("Расширенный атрибут " + attribute + " файла " + named +
                       " не удалось сохранить при записи (" + why + "): файл оставлен как был.")
                          .c_str(),
                      ("The extended attribute " + attribute + " of " + named + " could not be kept for its new content (" +
                       why + "): the file is left as it was.")
                          .c_str(),
                      1);
      }
    }
  } catch (const std::bad_alloc&) {
  }
}

// Before the text of a server that could not be reached: a line naming it, and for a TLS
// connection that was refused, why (the TLS library's words after ours).
void PrintUnreachedServer(DWORD e) {
  const platform::http::UnreachedServer server = platform::http::TakeUnreachedServer();
  if (server.code == 0 || (e != server.code && e != static_cast<DWORD>(HRESULT_FROM_WIN32(server.code)))) return;
  const std::string url = platform::ShownAsData(server.url);
  if (!server.english.empty()) {
    const std::string library = server.reason.empty() ? std::string() : " (" + platform::ShownAsData(server.reason) + ")";
    const std::string russian = "TLS-соединение с сервером '" + url + "' отвергнуто: " + server.russian + library + ".";
    const std::string english = "The TLS connection to the server '" + url + "' was refused: " + server.english +
                                library + ".";
    PrintTextPair(russian.c_str(), english.c_str(), 1);
    return;
  }
  const std::string russian = "Сервер '" + url + "' недоступен.";
  const std::string english = "The server '" + url + "' could not be reached.";
  PrintTextPair(russian.c_str(), english.c_str(), 1);
}

// Before the text of a damaged registry, or of one that could not be read: a line naming its file
// and what is wrong with it, or the system's reason.
void PrintUnreadableHive(DWORD e) {
  const platform::registry::UnreadableHive hive = platform::registry::TakeUnreadableHive();
  const auto is = [e](DWORD code) { return e == code || e == static_cast<DWORD>(HRESULT_FROM_WIN32(code)); };
  if (hive.file.empty() || !(is(ERROR_REGISTRY_CORRUPT) || is(ERROR_CANTREAD))) return;
  const std::string russian = "Файл реестра '" + platform::ShownAsData(hive.file) + "' не читается: " + hive.russian + ".";
  const std::string english = "The registry file '" + platform::ShownAsData(hive.file) + "' cannot be read: " + hive.english + ".";
  PrintTextPair(russian.c_str(), english.c_str(), 1);
}

// Before the text of an algorithm not offered: why the GOST engine is missing, when the run asked
// for it (once a run).
void PrintGostEngineAbsence(DWORD e) {
  if (e != static_cast<DWORD>(NTE_BAD_ALGID)) return;
  const platform::GostEngineAbsence why = platform::TakeGostEngineAbsence();
  if (why.english.empty()) return;
  const std::string russian = "Алгоритмы ГОСТ недоступны: " + why.russian + ".";
  const std::string english = "The GOST algorithms are not available: " + why.english + ".";
  PrintTextPair(russian.c_str(), english.c_str(), 1);
}

// Before the report of a write that the process's file-size limit stopped (its code `e`): a line
// naming the limit (the system's text speaks only of "the limit allowed").
void PrintFileSizeLimit(DWORD e) {
  uint64_t limit = 0;
  if (!platform::FileSizeLimitOf(e, &limit)) return;
  const std::string bytes = std::to_string(limit);
  const std::string russian = "Запись остановлена ограничением размера файлов этого процесса (ulimit -f): " + bytes + " байт.";
  const std::string english = "A write was stopped by the file-size limit of this process (ulimit -f): " + bytes + " bytes.";
  PrintTextPair(russian.c_str(), english.c_str(), 1);
}

namespace {

// A running figure leaves its line open on the standard output until it ends.
bool LineOpen = false;

// A failure reported while a line is open starts a line of its own.
void EndOpenLine() {
  if (!LineOpen) return;
  LineOpen = false;
  std::fputc('\n', stdout);
}

}  // namespace

void MarkLineOpen(bool open) { LineOpen = open; }

bool IsOutOfMemory(DWORD code) {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case static_cast<DWORD>(E_OUTOFMEMORY):
    case static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)):
    case static_cast<DWORD>(NTE_NO_MEMORY):
    case static_cast<DWORD>(CRYPT_E_ASN1_MEMORY):
    case ERR_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

void EndRunIfOutOfMemory(DWORD code) {
  if (IsOutOfMemory(code)) platform::EndRunOutOfMemory();
}

void WriteOutOfMemoryWithoutAllocating(bool withLine) {
  std::fflush(stdout);
  static const char kLines[] = "\nError: No enough memory.\n[ErrorCode: 0x20000064]\n";
  static const char kStatus[] = "[ErrorCode: 0x20000064]\n";
  const char* from = !withLine ? kStatus : LineOpen ? kLines : kLines + 1;
  LineOpen = false;
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, from, std::strlen(from));
}

ErrorCode ReportError(const char* file, uint32_t line, ErrorCode code, const char* arg) {
  EndOpenLine();
  const bool refusalsSaid = PrintStateRefusals();
  PrintLeftoverTemporaries();
  // A store that did not open, or a key that could not be taken, says only that: the reason is
  // the last error its opening left.
  const bool reasonIsLastError = code == REPORT_LAST_ERROR || code == ERR_CANT_OPEN_STORE || code == ERR_NO_PRIVATE_KEY;
  {
    const DWORD e = GetLastError();
    const bool fileNamed = LastErrorFile != nullptr && !LastErrorFile->empty() && LastErrorOfFile == e;
    // A store that did not open, or a key that could not be taken, says only that: the reason is
    // the last error its opening left.
    if (reasonIsLastError) PrintStateFolderReason(e, code != REPORT_LAST_ERROR, refusalsSaid, fileNamed);
    PrintUntranslatedReason(e, refusalsSaid);
    SetLastError(e);
  }
  if (code == REPORT_LAST_ERROR) {
    const DWORD e = GetLastError();
    try {
      PrintFileSizeLimit(e);
      PrintUnreachedServer(e);
      PrintUnreadableHive(e);
      PrintGostEngineAbsence(e);
    } catch (const std::bad_alloc&) {
    }
    SetLastError(e);
  }
  // Memory that ran out ends the run with the program's out-of-memory line and status, whoever
  // ran out: an allocation the step got over (the ASN.1 run-time's, the C++ run-time's caught on
  // the way) is no failure a later step may carry on from.
  if (code == ERR_NO_MEMORY || (reasonIsLastError && IsOutOfMemory(GetLastError()))) platform::EndRunOutOfMemory();
  ErrorCode result = code;
  std::string named;
  if (LastErrorFile != nullptr) named.swap(*LastErrorFile);
  try {
    if (code == REPORT_LAST_ERROR) {
      const DWORD e = GetLastError();
      // A failure whose cause left no last error must not end as success.
      if (e == ERROR_SUCCESS) return ReportError(file, line, ERR_INTERNAL);
      result = e;
      DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
      const void* source = nullptr;
      if (e > 11999 && e < 12175) {
        flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
        source = platform::WinInetModule();
      }
      char text[2048];
      if (!named.empty() && LastErrorOfFile == e) named = platform::Quoted(named) + ": ";
      else named.clear();
      if (FormatMessageA(flags, source, e, LANG_USER_DEFAULT, text, sizeof text, nullptr) != 0) {
        // The line is made whole before any of it is printed: no memory for it is said once.
        named += text;
        PrintMessage(100, 0);
        PrintTextPair(named.c_str(), nullptr, 0);
        if (e == static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)) && platform::cert::UserRootQuestionLackedTerminal())
          PrintTextPair(kRootNeedsTerminal.russian, kRootNeedsTerminal.english, 0);
      } else if (const MessagePair* own = LibraryErrorText(e)) {
        PrintMessage(100, 0);
        PrintTextPair(own->russian, own->english, 0);
      } else {
        PrintMessage(142, 0);
      }
      // Reporting must not change what the failure left behind.
      SetLastError(e);
    } else if (code != 0) {
      const int id = MessageIdForCode(code);
      if (id == 0) Misuse(__LINE__);
      PrintFileSizeLimit(GetLastError());
      const MessagePair& m = MessageText(id);
      const std::string russian = arg != nullptr ? Fill(m.russian, "%s", arg) : std::string();
      const std::string english = arg != nullptr ? Fill(m.english, "%s", arg) : std::string();
      PrintMessage(100, 0);
      if (arg != nullptr) PrintTextPair(russian.c_str(), english.c_str(), 0);
      else PrintTextPair(m.russian, m.english, 0);
    }
  } catch (const std::bad_alloc&) {
    OutOfMemory(__LINE__);
  }
  PrintTrailer(file, line, result);
  return result;
}

ErrorCode ReportErrorArg(const char* file, uint32_t line, ErrorCode code, uint32_t number) {
  EndOpenLine();
  PrintStateRefusals();
  PrintLeftoverTemporaries();
  const int id = MessageIdForCode(code);
  if (id == 0) Misuse(__LINE__);
  try {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(number));
    const MessagePair& m = MessageText(id);
    const std::string russian = Fill(m.russian, "%X", hex);
    const std::string english = Fill(m.english, "%X", hex);
    PrintTextPair(russian.c_str(), english.c_str(), 1);
  } catch (const std::bad_alloc&) {
    OutOfMemory(__LINE__);
  }
  PrintTrailer(file, line, code);
  return code;
}

void PrintFinalStatus(ErrorCode code) {
  PrintStateRefusals();
  PrintLeftoverTemporaries();
  if (code != 0)
    std::printf("[ErrorCode: 0x%08lx]\n", static_cast<unsigned long>(code));
  else
    std::printf("[ReturnCode: 0]\n");
  std::fflush(stdout);
}

std::unique_ptr<WCHAR[]>& MakeWideBuffer(std::unique_ptr<WCHAR[]>& out, const char* text) {
  // UTF-8 (the ANSI code page) never needs more UTF-16 units than bytes; a byte that does not
  // start a valid sequence becomes U+FFFD.
  const size_t count = std::strlen(text) + 1;
  out.reset(new WCHAR[count]());
  MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(count), out.get(), static_cast<int>(count));
  return out;
}

std::unique_ptr<char[]>& MakeCharBuffer(std::unique_ptr<char[]>& out, const char* text) {
  const size_t len = std::strlen(text);
  out.reset(new char[len + 1]);
  std::memcpy(out.get(), text, len + 1);
  return out;
}
