// Console input of the commands: numbered choices typed digit by digit (Esc cancels), single-key
// questions folded to upper case, and secret lines (PINs, passwords) read without echo. End of
// input always cancels, so a script that runs out of answers never hangs a command.
#pragma once

#include "core/Msgs.h"
#include "platform/base/types.h"

// Reads a number between 1 and max key by key (Backspace erases the last digit, Enter ends, Esc
// cancels). 0 with out set; 0x20000066 on Esc or end of input; 0x20000130 for a number outside
// 1..max, one too long for 32 bits included. Both failures are reported; out keeps the number
// typed (0 when it does not fit).
ErrorCode ReadChoiceNumber(int max, int& out);

// Reads single keys, folded to upper case, until one of `accepted` (upper-case letters) comes and
// returns it; line feeds and other keys are passed over. At end of input returns 'C' (cancel).
char ReadAnswerKey(const char* accepted);

// Prints the prompt and reads one line from the console with echo off into buffer (zero-terminated,
// the line end dropped). Returns the buffer, or nullptr when standard input is not a console, input
// has ended or a console call fails; nothing is reported. A line is taken whole or not at all: one
// longer than size - 1 bytes (ERROR_BAD_LENGTH) or holding a zero byte (ERROR_INVALID_DATA) is read
// to its end and refused, the last error saying which. The terminal's echo is back on afterwards on
// every path.
char* ReadConsoleSecret(const char* prompt, char* buffer, DWORD size);

// False, after a line that names the container `container` and says that its PIN is asked for on
// a terminal only, when standard input is no terminal (a pipe, a file): a PIN is never read with
// echo, nor from input meant for something else. True when it is one.
bool SecretInputIsTerminal(const char* container);

// Key functions.
void FlushPendingKeys();
int GetKey();  // one key without echo; -1 at end of input
void PutBackspace();
