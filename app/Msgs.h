// Messages and error reporting: the bilingual message table, the language of the run, the
// printing operations and the one reporting operation through which every failure is shown.
#pragma once

#include <cstdint>

using ErrorCode = uint32_t;

// 1 in Russian mode, 0 in English mode; set once before the first text is printed.
extern unsigned char RussianMode;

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
