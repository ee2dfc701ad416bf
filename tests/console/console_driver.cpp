// Drives the console input functions for the pseudo-terminal tests:
//   console_driver choice MAX [wait]   ReadChoiceNumber; "wait" first reads one line ("go")
//   console_driver answer LETTERS      ReadAnswerKey
//   console_driver secret SIZE [answer] ReadConsoleSecret, optionally followed by ReadAnswerKey("YNC")
// and prints one result line after the input.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/GetchWin.h"
#include "platform/base/lasterror.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "choice") {
    if (argc > 3 && std::strcmp(argv[3], "wait") == 0) {
      char line[16];
      if (read(0, line, sizeof(line)) <= 0) return 3;
    }
    int n = -1;
    ErrorCode code = ReadChoiceNumber(std::atoi(argv[2]), n);
    std::printf("RESULT code=0x%X n=%d\n", static_cast<unsigned>(code), n);
  } else if (mode == "answer") {
    std::printf("ANSWER %c\n", ReadAnswerKey(argv[2]));
  } else if (mode == "secret") {
    std::vector<char> buffer(static_cast<size_t>(std::atoi(argv[2])), 'x');
    char* text = ReadConsoleSecret("PIN: ", buffer.data(), static_cast<DWORD>(buffer.size()));
    termios t{};
    bool echo = tcgetattr(0, &t) == 0 && (t.c_lflag & ECHO) != 0;
    if (text == nullptr) {
      std::printf("SECRET none echo=%d error=%u\n", echo ? 1 : 0, static_cast<unsigned>(GetLastError()));
    } else {
      std::printf("SECRET [%s] length=%zu echo=%d\n", text, std::strlen(text), echo ? 1 : 0);
    }
    if (argc > 3) std::printf("ANSWER %c\n", ReadAnswerKey("YNC"));
  } else {
    return 2;
  }
  return 0;
}
