#include "core/GetchWin.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/SecureBuffer.h"
#include "platform/base/console.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"

void FlushPendingKeys() {
  // Keys typed ahead on a terminal are dropped; a pipe is never drained.
  platform::ConsoleFlushInput();
}

int GetKey() { return platform::ConsoleReadKey(); }

void PutBackspace() { platform::ConsolePutChar('\b'); }

ErrorCode ReadChoiceNumber(int max, int& out) {
  out = 0;
  FlushPendingKeys();
  platform::KeyModeScope keys;
  // The digits are kept as typed, so Backspace takes back exactly the last one; digits past
  // what a 32-bit number holds are only counted (the number can no longer be valid).
  constexpr size_t kMaxDigits = 10;
  std::string digits;
  size_t extraDigits = 0;
  bool canceled = false;
  for (;;) {
    int k = GetKey();
    if (k == platform::kKeyEscape || k == platform::kKeyEndOfInput) {
      canceled = true;
      break;
    }
    if (k == platform::kKeyEnter) break;
    if (k == platform::kKeyBackspace && !digits.empty()) {
      if (extraDigits > 0) {
        --extraDigits;
      } else {
        digits.pop_back();
      }
      PutBackspace();
      std::printf(" ");
      PutBackspace();
    } else if (k >= '0' && k <= '9') {
      if (k == '0' && digits.empty()) continue;  // a number never starts with 0
      std::printf("%c", k);
      std::fflush(stdout);
      if (digits.size() < kMaxDigits) {
        digits.push_back(static_cast<char>(k));
      } else {
        ++extraDigits;
      }
    }
  }
  std::printf("\n");
  std::fflush(stdout);
  int64_t number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  const bool fits = extraDigits == 0 && number <= INT32_MAX;
  out = fits ? static_cast<int>(number) : 0;
  if (canceled) return ReportError(kModuleGetch, __LINE__, ERR_CANCELED);
  if (fits && out >= 1 && out <= max) return 0;
  return ReportError(kModuleGetch, __LINE__, ERR_WRONG_NUMBER);
}

char ReadAnswerKey(const char* accepted) {
  // One key mode for the whole question, so no key typed meanwhile is echoed.
  platform::KeyModeScope keys;
  for (;;) {
    int k = GetKey();
    if (k == platform::kKeyEndOfInput) return 'C';
    if (k <= 0 || k == platform::kKeyEnter) continue;
    int upper = std::toupper(k);
    if (upper != 0 && std::strchr(accepted, upper) != nullptr) return static_cast<char>(upper);
  }
}

bool SecretInputIsTerminal(const char* container) {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return true;
  const std::string name = platform::ShownAsData(container != nullptr ? container : "");
  PrintTextPair(("Пароль контейнера '" + name +
                 "' запрашивается только с терминала, а стандартный ввод не терминал: запустите команду в терминале "
                 "или задайте пароль ключом -pin.")
                    .c_str(),
                ("The PIN of the container '" + name +
                 "' is asked for on a terminal only, and standard input is not one: run the command on a terminal "
                 "or give the PIN with -pin.")
                    .c_str(),
                1);
  return false;
}

char* ReadConsoleSecret(const char* prompt, char* buffer, DWORD size) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || buffer == nullptr || size == 0) return nullptr;
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return nullptr;
  // The line is read in pieces; its bytes go into the buffer while they fit, and a line end ("\n",
  // "\r\n") is no part of it. The whole line is read in every case, so the rest of an over-long
  // one never answers a later question.
  DWORD count = 0;
  bool tooLong = false, zeroByte = false;
  {
    // Restores the saved mode on every path, and from the handlers of terminating signals.
    platform::ConsoleModeScope restore;
    if (!SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT)) return nullptr;
    DWORD written = 0;
    if (!WriteConsoleA(out, prompt, static_cast<DWORD>(std::strlen(prompt)), &written, nullptr)) return nullptr;
    char piece[64];
    bool lineEnded = false;
    bool pendingReturn = false;  // a '\r' held back: it is part of the line unless "\n" follows
    const auto keep = [&](char b) {
      zeroByte = zeroByte || b == '\0';
      if (count < size - 1)
        buffer[count++] = b;
      else
        tooLong = true;
    };
    while (!lineEnded) {
      DWORD n = 0;
      // End of input (Ctrl-D, a closed terminal) is no answer, unlike an empty line.
      if (!ReadConsoleA(in, piece, sizeof(piece), &n, nullptr) || n == 0) {
        SecureWipe(piece, sizeof(piece));
        SecureWipe(buffer, size);
        return nullptr;
      }
      for (DWORD i = 0; i < n && !lineEnded; ++i) {
        const char c = piece[i];
        if (c == '\n') {
          lineEnded = true;
        } else {
          if (pendingReturn) keep('\r');
          pendingReturn = c == '\r';
          if (!pendingReturn) keep(c);
        }
      }
    }
    SecureWipe(piece, sizeof(piece));
  }
  buffer[count] = '\0';
  DWORD written = 0;
  const bool echoed = WriteConsoleA(out, "\r\n", 2, &written, nullptr);
  if (!echoed || tooLong || zeroByte) {
    SecureWipe(buffer, size);
    if (echoed) SetLastError(tooLong ? ERROR_BAD_LENGTH : ERROR_INVALID_DATA);
    return nullptr;
  }
  return buffer;
}
