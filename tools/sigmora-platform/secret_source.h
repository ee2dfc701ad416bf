// Where a password or PIN comes from when it is not on the command line (where every account sees
// it, in ps and /proc/PID/cmdline): the terminal, a file or an open descriptor.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/securebuffer.h"

namespace sigmora_platform {

// Reads a secret from `source`: "prompt" (asked on the terminal with `prompt`, echo off; with
// `confirm`, asked twice and the two must agree), "file:PATH" (the file's first line) or "fd:N"
// (the first line read from descriptor N, which stays open; byte by byte, so the next secret
// from the same descriptor is its next line). The line's end ("\n", "\r\n") is not part of it.
// True with `secret` holding the bytes and a terminating zero; false with `why`, a phrase such as
// "the file '/x' cannot be opened: No such file or directory", and `secret` empty. A line longer
// than `maxLength` bytes is refused rather than cut.
bool ReadSecretFrom(const std::string& source, const char* prompt, bool confirm, size_t maxLength,
                    platform::SecureBuffer& secret, std::string* why);

// Whether `source` names a source of one of those forms ("prompt", "file:...", "fd:..."): what a
// command line may give; whether the file or descriptor serves is found when it is read.
bool IsSecretSource(const std::string& source);

// Whether the process has a terminal to ask on.
bool HaveTerminal();

}  // namespace sigmora_platform
