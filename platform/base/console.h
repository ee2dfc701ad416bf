// The console as the program uses it: standard handles, the input mode (echo, line input,
// processed keys) over termios, line and key reading without echo, and writing text. Any change of
// the terminal's mode is undone when its scope ends and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ends the process meanwhile, so the user's terminal never stays without echo.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/securebuffer.h"
#include "platform/base/types.h"

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001;
constexpr DWORD ENABLE_LINE_INPUT = 0x0002;
constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;
constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001;
constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002;

// INVALID_HANDLE_VALUE (ERROR_INVALID_HANDLE) when the descriptor is not open.
HANDLE GetStdHandle(DWORD stdHandle);
// Fails with ERROR_INVALID_HANDLE when the handle is not a terminal.
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);
BOOL SetConsoleMode(HANDLE console, DWORD mode);
// One read: in line mode at most one line (ending "\n"); 0 bytes read at end of input.
BOOL ReadConsoleA(HANDLE console, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID inputControl);
// Writes all bytes (standard output is flushed first, so text printed before stays in order).
BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD toWrite, LPDWORD written, LPVOID reserved);

namespace platform {

// Saves the terminal state of a descriptor (standard input unless told otherwise; nothing when it
// is not a terminal) and restores it at the end of the scope, or from the signal handlers above.
// Scopes of one descriptor nest; the outermost one restores.
class ConsoleModeScope {
 public:
  explicit ConsoleModeScope(int fd = 0);
  ~ConsoleModeScope();
  ConsoleModeScope(const ConsoleModeScope&) = delete;
  ConsoleModeScope& operator=(const ConsoleModeScope&) = delete;

 private:
  int slot_ = -1;  // the saved state this scope holds, -1 for none
};

// Single keys without echo and without waiting for Enter, for the lifetime of the scope (so keys
// typed between two reads are not echoed either).
class KeyModeScope {
 public:
  KeyModeScope();
  ~KeyModeScope();
  KeyModeScope(const KeyModeScope&) = delete;
  KeyModeScope& operator=(const KeyModeScope&) = delete;

 private:
  ConsoleModeScope saved_;
};

constexpr int kKeyEnter = 13;
constexpr int kKeyBackspace = 8;
constexpr int kKeyEscape = 27;
constexpr int kKeyOther = 0;        // an arrow or function key: its whole escape sequence, swallowed
constexpr int kKeyEndOfInput = -1;  // end of input or a read error

// Waits for one key of standard input and returns it without echo: Enter (CR or LF) as kKeyEnter,
// Backspace (BS or DEL) as kKeyBackspace, Esc alone as kKeyEscape, other bytes as themselves.
int ConsoleReadKey();
// Discards keys already typed on a terminal; a pipe is never drained.
void ConsoleFlushInput();
// Writes one character to standard output.
void ConsolePutChar(int c);

// The longest PIN of a key container, in bytes, wherever it is read from.
constexpr size_t kMaxPinLength = 255;

// Asks for a secret on the process's terminal (/dev/tty, so that standard input may carry data):
// writes `prompt` there, turns echo off (input typed ahead is dropped), reads one line and puts
// the terminal back, on every path and on the signals above. `secret` receives the line without
// its end, followed by a terminating zero; the bytes never pass through memory that is released
// unwiped. A secret is what was typed or nothing: a line longer than `maxLength` bytes, or one
// holding a zero byte (Ctrl-V Ctrl-@), is read to its end and refused, never cut. False with
// ERROR_INVALID_HANDLE without a terminal, ERROR_CANCELLED when the input ends before the line
// does, ERROR_BAD_LENGTH for a line too long, ERROR_INVALID_DATA for a zero byte.
bool ReadSecretLine(const char* prompt, SecureBuffer& secret, size_t maxLength);

// Why a secret line was refused (after ReadSecretLine's ERROR_BAD_LENGTH or ERROR_INVALID_DATA),
// as the end of a sentence: "is longer than 255 bytes", "holds a zero byte"; empty for another
// error.
std::string SecretRefusal(DWORD error, size_t maxLength);

// Writes `text` on the process's terminal (/dev/tty); false when there is none.
bool WriteOnTerminal(const std::string& text);

// Asks a question on the process's terminal (/dev/tty, whatever standard input carries): writes
// `text`, drops input typed ahead, reads one echoed line and returns it without its end in
// `answer` (at most `maxLength` bytes of it). False with ERROR_INVALID_HANDLE without a terminal,
// ERROR_CANCELLED when the input ends before the line does.
bool AskOnTerminal(const std::string& text, std::string* answer, size_t maxLength = 256);

// A function called before each read of the console, where the program may wait on a person: the
// state layer lets go there of the state folders it holds for reading, so that no change waits
// on someone's answer.
void SetBeforeUserWait(void (*hook)());

}  // namespace platform
