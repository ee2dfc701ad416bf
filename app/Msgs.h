// Messages and error reporting: the bilingual message table, the language of the run, the
// printing operations and the one reporting operation through which every failure is shown.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/types.h"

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

// Reports one failure (own code, 0xFFFFFFFF for the thread's last error, or 0) and returns the
// reported code. `file` is the reporting module's path as printed in the trailer line.
ErrorCode ReportError(const char* file, uint32_t line, ErrorCode code, const char* arg = nullptr);
ErrorCode ReportErrorArg(const char* file, uint32_t line, ErrorCode code, uint32_t number);

// Prints the final status line of a run: "[ErrorCode: 0x%08lx]" or "[ReturnCode: 0]".
void PrintFinalStatus(ErrorCode code);

// A new buffer holding `text` (ANSI code page, that is UTF-8) as UTF-16 with its terminator.
std::unique_ptr<WCHAR[]>& MakeWideBuffer(std::unique_ptr<WCHAR[]>& out, const char* text);
// A new buffer holding a copy of `text` with its terminator.
std::unique_ptr<char[]>& MakeCharBuffer(std::unique_ptr<char[]>& out, const char* text);
