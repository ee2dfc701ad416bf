// The program's entry point: the run-time's part (wildcard expansion of the arguments) and the
// mapping of the run's 32-bit code to the exit status; the run itself lives in the app library.
#include <openssl/crypto.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/sigmora.h"
#include "asn1/runtime/rtxersrc/asn1xersax.h"
#include "platform/crypto/cryptoerrors.h"
#include "platform/base/exitcode.h"
#include "platform/base/memoryprivacy.h"
#include "platform/base/securebuffer.h"
#include "platform/base/terminate.h"
#include "platform/base/wildcard.h"

namespace {

// The crypto library's options. It frees its tables one by one when the process ends unless told
// not to; the system takes the whole memory back at once (keys the run held are wiped when they are
// freed, before the end). The sanitizer builds keep that cleanup, so their leak check sees only
// what the program itself left.
//
// The crypto library's texts for its error codes are not loaded either: the program reports its
// own messages and never shows those texts, and the library would otherwise put its few thousand
// texts in a table at the first error state a run creates, which every run does.
uint64_t CryptoLibraryOptions() {
  uint64_t options = OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;
#if defined(__SANITIZE_ADDRESS__)
#define SIGMORA_CRYPTO_CLEANUP_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIGMORA_CRYPTO_CLEANUP_AT_EXIT 1
#endif
#endif
#ifndef SIGMORA_CRYPTO_CLEANUP_AT_EXIT
  options |= OPENSSL_INIT_NO_ATEXIT;
#endif
  return options;
}

// How far the report of memory that ran out got: -1 not begun, 0 begun, 1 its line out (only the
// status line is left).
std::atomic<int> g_oomSaid{-1};

// The out-of-memory line and the final status, in the run's language.
void ReportOutOfMemory() {
  g_oomSaid = 0;
  MarkLineOpen(true);  // a second try after "Error: " starts a line of its own
  PrintMessage(100, 0);
  PrintMessage(193, 1);
  MarkLineOpen(false);
  g_oomSaid = 1;
  PrintFinalStatus(ERR_NO_MEMORY);
  std::fflush(nullptr);  // every stream: naming the standard output here would export it
}

// What the report has not written yet, without allocating.
void WriteOutOfMemoryLine() { WriteOutOfMemoryWithoutAllocating(g_oomSaid.load() != 1); }

// Made before every other static object of the program (the lowest priority a program may take).
struct EarlyOutOfMemoryEnding {
  EarlyOutOfMemoryEnding() {
    platform::InstallOutOfMemoryEnding(
        {ReportOutOfMemory, WriteOutOfMemoryLine, platform::ExitStatusFor(ERR_NO_MEMORY)});
  }
} g_earlyOutOfMemoryEnding __attribute__((init_priority(101)));

}  // namespace

int main(int argc, char** argv) {
  // An output whose reader went away (a pipe, a FIFO closed early) fails the write with EPIPE, and
  // a write past the user's file-size limit (ulimit -f) with EFBIG, which the run reports with its
  // status line, instead of ending the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // The crypto library set up with the run's options before anything else of it is used. Its
  // allocations, the HTTP transport's and the XML parser's each end the run out of memory when
  // one of them fails.
  platform::SetUpCryptoLibrary(CryptoLibraryOptions());
  xmlSetAllocationFailureEnding(platform::EndRunOutOfMemoryWithoutAllocating);
  // The run may hold PINs and private keys from its next step on: their pages stay out of core
  // files, and no other process of the user may read its memory (its own debugger may).
  platform::KeepMemoryPrivate();
  std::vector<std::string> args(argv, argv + argc);
  HideSecretArguments(argc, argv);
  // Keys and the values of keys that take the next argument (a PIN, a name part) are never
  // file masks; everything else that holds '*' or '?' is. The names a mask found are noted, so
  // that the parser takes none of them for a key, whatever it begins with.
  std::vector<bool> literal(args.size(), false);
  for (size_t i = 1; i < args.size(); ++i) {
    if (KeyIntroducerLength(args[i].c_str()) == 0) continue;
    literal[i] = true;
    if (KeyTakesNextArgument(args[i].c_str()) && i + 1 < args.size()) literal[++i] = true;
  }
  std::vector<bool> fromMask;
  platform::ExpandWildcardArguments(
      args, [&](const std::vector<std::string>&, size_t i) { return literal[i]; }, &fromMask);
  NoteMaskArguments(std::move(fromMask));
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const ErrorCode code = RunSigmora(static_cast<int>(args.size()), pointers.data());
  ClearArguments();
  for (std::string& a : args) platform::SecureWipeString(a);
  return platform::ExitStatusFor(code);
}
