/*
 * Implements the console calls over file descriptors and termios, and adds scopes that put a
 * terminal's mode back. Two slots hold saved terminal states; the first slot taken installs the
 * signal handlers and the last one released removes them. Key reading uses standard input and
 * enters key mode by itself when no scope is open, while questions and secrets go through
 * /dev/tty. Console reads share one helper, which runs the registered hook before it blocks. The
 * slots and depth counts are plain unlocked variables, so scopes must not be opened or closed by
 * several threads at once.
 */
#include "platform/base/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/oserror.h"

namespace {

// The terminal states to put back, readable from the signal handlers (a process has one console:
// standard input and the controlling terminal, which may be distinct).
struct SavedTerminal {
  int fd = -1;
  termios state{};
  // Tells the signal handler that fd and state are valid; it is set after them.
  volatile sig_atomic_t active = 0;
  // Number of open scopes sharing this slot; 0 means the slot is free.
  int depth = 0;
};
SavedTerminal g_saved[2];
// Number of occupied slots, not of scopes: nested scopes on one descriptor count once.
int g_handlerUsers = 0;
// Number of live KeyModeScope objects; ConsoleReadKey uses it to tell whether key mode is already
// on.
int g_keyModeDepth = 0;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Earlier dispositions, at the same index as their signal in kRestoreSignals.
struct sigaction g_previous[sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0])];

// Puts the terminals back, then hands the signal on to whatever handled it before (by default, the
// end of the process).
extern "C" void RestoreAndReraise(int sig) {
  for (auto& saved : g_saved) {
    if (saved.active) tcsetattr(saved.fd, TCSANOW, &saved.state);
  }
  for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i) {
    if (kRestoreSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  }
  // The signal is blocked while its own handler runs, so this one stays pending until the return
  // and then meets the disposition just put back.
  raise(sig);
}

void InstallRestoreHandlers() {
  // Installing twice would store RestoreAndReraise itself in g_previous, and the handler would
  // then hand the signal to itself again and again.
  if (g_handlerUsers++ > 0) return;
  struct sigaction action {};
  action.sa_handler = RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i) {
    sigaction(kRestoreSignals[i], &action, &g_previous[i]);
    // A signal the process ignores (nohup) stays ignored.
    if (g_previous[i].sa_handler == SIG_IGN) sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
  }
}

void RemoveRestoreHandlers() {
  if (--g_handlerUsers > 0) return;
  for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i) {
    sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
  }
}

// Handles are the descriptor plus one, so that standard input, descriptor 0, is not a null handle.
// Only 1 to 3 are accepted; anything else gives -1.
int HandleToFd(HANDLE h) {
  auto v = reinterpret_cast<intptr_t>(h);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || v < 1 || v > 3) return -1;
  return static_cast<int>(v - 1);
}

using platform::Fail;

std::atomic<void (*)()> g_beforeUserWait{nullptr};

// Every read of the console: what waits on a person lets go first of what others may wait on.
ssize_t ReadRetrying(int fd, void* buffer, size_t size) {
  // Loaded once, so the pointer tested is the one called even if another thread replaces it. It
  // runs once per read, not again after an interrupted one.
  if (void (*hook)() = g_beforeUserWait.load()) hook();
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  // A hang-up counts as readable because a read then returns at once instead of blocking.
  return r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

HANDLE GetStdHandle(DWORD stdHandle) {
  int fd;
  switch (stdHandle) {
    case STD_INPUT_HANDLE: fd = STDIN_FILENO; break;
    case STD_OUTPUT_HANDLE: fd = STDOUT_FILENO; break;
    case STD_ERROR_HANDLE: fd = STDERR_FILENO; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // A cheap query that fails if the descriptor was closed, for instance by whoever started the
  // process.
  if (fcntl(fd, F_GETFD) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
  int fd = HandleToFd(console);
  termios t;
  if (fd < 0 || mode == nullptr || tcgetattr(fd, &t) != 0) return Fail(ERROR_INVALID_HANDLE);
  // Output handles report a fixed mode; the terminal is queried only to prove that it is one.
  if (fd != STDIN_FILENO) {
    *mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    return TRUE;
  }
  DWORD m = 0;
  if (t.c_lflag & ISIG) m |= ENABLE_PROCESSED_INPUT;
  if (t.c_lflag & ICANON) m |= ENABLE_LINE_INPUT;
  if (t.c_lflag & ECHO) m |= ENABLE_ECHO_INPUT;
  *mode = m;
  return TRUE;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode) {
  int fd = HandleToFd(console);
  termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return Fail(ERROR_INVALID_HANDLE);
  // A mode for an output handle is accepted without effect.
  if (fd != STDIN_FILENO) return TRUE;
  auto setFlag = [&t](tcflag_t flag, bool on) { t.c_lflag = on ? (t.c_lflag | flag) : (t.c_lflag & ~flag); };
  setFlag(ISIG, (mode & ENABLE_PROCESSED_INPUT) != 0);
  setFlag(ICANON, (mode & ENABLE_LINE_INPUT) != 0);
  setFlag(ECHO, (mode & ENABLE_ECHO_INPUT) != 0);
  if ((mode & ENABLE_LINE_INPUT) == 0) {
    // A read then waits for at least one byte, with no timer. With VMIN at 0 it could return
    // nothing, which ConsoleReadKey would take for the end of input.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(platform::ErrorFromErrno(errno));
  return TRUE;
}

BOOL ReadConsoleA(HANDLE console, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID) {
  int fd = HandleToFd(console);
  if (fd < 0 || buffer == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // The question asked is on standard output, which may be buffered (a file or a pipe read by
  // whoever answers): out before waiting for the answer.
  std::fflush(stdout);
  ssize_t n = ReadRetrying(fd, buffer, toRead);
  if (n < 0) return Fail(platform::ErrorFromErrno(errno));
  if (read != nullptr) *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD toWrite, LPDWORD written, LPVOID) {
  int fd = HandleToFd(console);
  if (fd < 0 || (buffer == nullptr && toWrite != 0)) return Fail(ERROR_INVALID_HANDLE);
  std::fflush(stdout);
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  // A write may take only part of the text, so the loop goes on from done. On failure *written
  // still says how much went out.
  while (done < toWrite) {
    ssize_t n = ::write(fd, p + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a fault, since repeating it could loop forever.
    if (n <= 0) {
      if (written != nullptr) *written = done;
      return Fail(n < 0 ? platform::ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
    }
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

namespace platform {

ConsoleModeScope::ConsoleModeScope(int fd) {
  // A nested scope joins the existing slot instead of saving again; by now the mode may have been
  // changed, and that changed state would be restored.
  for (int i = 0; i < 2; ++i) {
    if (g_saved[i].depth > 0 && g_saved[i].fd == fd) {
      ++g_saved[i].depth;
      slot_ = i;
      return;
    }
  }
  termios state;
  // Not a terminal: slot_ stays -1 and the destructor does nothing.
  if (tcgetattr(fd, &state) != 0) return;
  for (int i = 0; i < 2; ++i) {
    SavedTerminal& saved = g_saved[i];
    if (saved.depth > 0) continue;
    saved.fd = fd;
    saved.state = state;
    saved.depth = 1;
    // Set once fd and state are filled in, because the handler trusts them as soon as it sees this
    // flag.
    saved.active = 1;
    slot_ = i;
    InstallRestoreHandlers();
    return;
  }
}

ConsoleModeScope::~ConsoleModeScope() {
  if (slot_ < 0) return;
  SavedTerminal& saved = g_saved[slot_];
  if (--saved.depth > 0) return;
  // Restored before the flag is cleared and the handlers go, so a signal arriving in between still
  // finds the state to put back. The descriptor must still be open here.
  tcsetattr(saved.fd, TCSANOW, &saved.state);
  saved.active = 0;
  RemoveRestoreHandlers();
}

KeyModeScope::KeyModeScope() {
  ++g_keyModeDepth;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  // The member saved_ was constructed before this body, so it holds the mode from before the
  // change. Signal keys stay on, so Ctrl-C still works. For a pipe GetConsoleMode fails and
  // nothing changes.
  if (GetConsoleMode(in, &mode)) SetConsoleMode(in, mode & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT));
}

KeyModeScope::~KeyModeScope() { --g_keyModeDepth; }

int ConsoleReadKey() {
  const bool terminal = isatty(STDIN_FILENO) != 0;
  if (terminal && g_keyModeDepth == 0) {
    // The scope raises g_keyModeDepth to 1, so the inner call skips this branch. The old mode
    // returns after the key has been read.
    KeyModeScope scope;
    return ConsoleReadKey();
  }
  unsigned char c;
  std::fflush(stdout);  // the question, which may be buffered, before waiting for its key
  if (ReadRetrying(STDIN_FILENO, &c, 1) != 1) return kKeyEndOfInput;
  switch (c) {
    case '\r':
    case '\n': return kKeyEnter;
    case 8:
    case 127: return kKeyBackspace;
    case 27:
      // A terminal sends arrow and function keys as Esc followed at once by more bytes.
      if (!terminal || !Readable(STDIN_FILENO, 50)) return kKeyEscape;
      // Esc "[" or Esc "O" opens a sequence that ends with a byte from "@" to "~"; Esc and any
      // other byte is an Alt-modified key.
      if (ReadRetrying(STDIN_FILENO, &c, 1) == 1 && (c == '[' || c == 'O')) {
        // The opening "[" is read before the loop because it lies in the final-byte range itself.
        // For Esc [ 3 ~ the loop passes over "3" (0x33) and stops at "~" (0x7E).
        while (Readable(STDIN_FILENO, 50) && ReadRetrying(STDIN_FILENO, &c, 1) == 1) {
          if (c >= 0x40 && c <= 0x7E) break;
        }
      }
      return kKeyOther;
    // Being unsigned, bytes from 0x80 up cannot be mistaken for kKeyEndOfInput. A multi-byte UTF-8
    // character arrives as several keys.
    default: return c;
  }
}

void ConsoleFlushInput() {
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

void ConsolePutChar(int c) {
  std::fputc(c, stdout);
  std::fflush(stdout);
}

bool ReadSecretLine(const char* prompt, SecureBuffer& secret, size_t maxLength) {
  // Emptied first, so the failing returns leave no earlier secret behind.
  secret.clear();
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  SecureBuffer line(maxLength + 1);  // zero-filled: the terminator is there already
  size_t length = 0;
  bool ended = false, tooLong = false, zeroByte = false;
  {
    // The inner block ends this scope before the descriptor is closed, as the restore needs it
    // open.
    ConsoleModeScope restore(fd);
    termios quiet;
    if (tcgetattr(fd, &quiet) == 0) {
      // Line mode is forced on, so the terminal handles Backspace itself even if a key mode was
      // active.
      quiet.c_lflag = (quiet.c_lflag & ~static_cast<tcflag_t>(ECHO)) | ICANON;
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const size_t promptLength = std::strlen(prompt);
    // If the prompt cannot be written in full nothing is read, and the call ends as
    // ERROR_CANCELLED.
    if (::write(fd, prompt, promptLength) == static_cast<ssize_t>(promptLength)) {
      char c = 0;
      while (ReadRetrying(fd, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
          ended = true;
          break;
        }
        zeroByte = zeroByte || c == '\0';
        // Bytes past the limit are read but not stored: with maxLength 255 the 256th sets tooLong
        // and length stays 255. Reading on to the line end keeps the rest from reaching the next
        // reader.
        if (length < maxLength)
          line.writable()[length++] = static_cast<BYTE>(c);
        else
          tooLong = true;
      }
      SecureWipe(&c, 1);
    }
  }
  [[maybe_unused]] ssize_t echoed = ::write(fd, "\n", 1);  // the line end the terminal did not echo
  ::close(fd);
  if (!ended) return Fail(ERROR_CANCELLED);
  if (tooLong) return Fail(ERROR_BAD_LENGTH);
  if (zeroByte) return Fail(ERROR_INVALID_DATA);
  // The extra byte is the terminating zero, so an empty line succeeds with a one-byte buffer.
  secret = SecureBuffer(line.data(), length + 1);
  return true;
}

std::string SecretRefusal(DWORD error, size_t maxLength) {
  if (error == ERROR_BAD_LENGTH) return "is longer than " + std::to_string(maxLength) + " bytes";
  if (error == ERROR_INVALID_DATA) return "holds a zero byte";
  return {};
}

bool WriteOnTerminal(const std::string& text) {
  const int fd = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // A partial write counts as failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A null pointer turns the hook off.
void SetBeforeUserWait(void (*hook)()) { g_beforeUserWait.store(hook); }

bool AskOnTerminal(const std::string& text, std::string* answer, size_t maxLength) {
  answer->clear();
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  bool ended = false;
  {
    ConsoleModeScope restore(fd);
    termios lines;
    if (tcgetattr(fd, &lines) == 0) {
      // Echo and line mode are set explicitly, since an open KeyModeScope may have turned them off
      // on this same terminal.
      lines.c_lflag |= ECHO | ICANON;
      tcsetattr(fd, TCSAFLUSH, &lines);  // a key pressed before the question is no answer to it
    }
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      char c = 0;
      while (ReadRetrying(fd, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
          ended = true;
          break;
        }
        // Unlike a secret, a long answer is cut at maxLength and still succeeds; the rest of the
        // line is read and dropped.
        if (answer->size() < maxLength) answer->push_back(c);
      }
    }
  }
  ::close(fd);
  if (!ended) {
    // Input that ends after "ye" without a line end is no answer, so the part already read is
    // discarded.
    answer->clear();
    return Fail(ERROR_CANCELLED);
  }
  return true;
}

}  // namespace platform
