#include "tools/sigmora-platform/secret_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/console.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "tools/sigmora-platform/texts.h"

namespace sigmora_platform {
namespace {

// The first line of `fd`, read a byte at a time into a wiped buffer; false with `why`. A source
// that ends before it gives a byte gives no line, and no secret is made of that: an empty line
// is a line end alone. A line longer than `maxLength`, or holding a zero byte, is refused: the
// secret is what was written or nothing, never a part of it.
bool ReadLine(int fd, const std::string& what, size_t maxLength, platform::SecureBuffer& secret, std::string* why) {
  platform::SecureBuffer line(maxLength + 2);  // zero-filled: room for a '\r' and the terminator
  size_t length = 0;
  bool zeroByte = false;
  for (bool first = true;; first = false) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = Format(Line::kCannotBeRead, what.c_str(), std::strerror(errno));
      return false;
    }
    if (n == 0 && first) {
      *why = Format(Line::kGivesNoLine, what.c_str());
      return false;
    }
    if (n == 0 || c == '\n') break;
    if (length > maxLength) {  // one byte past the limit is kept, for a '\r' before the line end
      platform::SecureWipe(&c, 1);
      *why = Format(Line::kLineTooLong, what.c_str(), std::to_string(maxLength).c_str());
      return false;
    }
    zeroByte = zeroByte || c == '\0';
    line.writable()[length++] = static_cast<BYTE>(c);
    platform::SecureWipe(&c, 1);
  }
  if (length > 0 && line.data()[length - 1] == '\r') line.writable()[--length] = 0;
  if (length > maxLength) {
    *why = Format(Line::kLineTooLong, what.c_str(), std::to_string(maxLength).c_str());
    return false;
  }
  if (zeroByte) {
    *why = Format(Line::kZeroByteInLine, what.c_str());
    return false;
  }
  secret = platform::SecureBuffer(line.data(), length + 1);
  return true;
}

// Asks with `prompt` (UTF-8, shown in the console's codeset).
bool Prompted(const char* prompt, size_t maxLength, platform::SecureBuffer& secret, std::string* why) {
  if (platform::ReadSecretLine(ForConsole(prompt).c_str(), secret, maxLength)) return true;
  const DWORD error = GetLastError();
  const std::string typed = Text(Line::kWhatWasTyped);
  if (error == ERROR_BAD_LENGTH)
    *why = Format(Line::kLineTooLong, typed.c_str(), std::to_string(maxLength).c_str());
  else if (error == ERROR_INVALID_DATA)
    *why = Format(Line::kZeroByteInLine, typed.c_str());
  else
    *why = Text(error == ERROR_CANCELLED ? Line::kInputEnded : Line::kNoTerminal);
  return false;
}

}  // namespace

bool HaveTerminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ReadSecretFrom(const std::string& source, const char* prompt, bool confirm, size_t maxLength,
                    platform::SecureBuffer& secret, std::string* why) {
  secret.clear();
  if (source == "prompt") {
    if (!Prompted(prompt, maxLength, secret, why)) return false;
    if (!confirm) return true;
    platform::SecureBuffer again;
    if (!Prompted(Text(Line::kSameAgain), maxLength, again, why)) {
      secret.clear();
      return false;
    }
    if (again.size() != secret.size() || std::memcmp(again.data(), secret.data(), secret.size()) != 0) {
      secret.clear();
      *why = Text(Line::kEntriesDiffer);
      return false;
    }
    return true;
  }
  if (source.rfind("file:", 0) == 0) {
    const std::string path = source.substr(5);
    // A FIFO is waited for until its writer comes, as a read of it is: a writer that opens a
    // moment after the run starts is read, not taken for an empty source.
    int fd = -1;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      *why = Format(Line::kFileCannotBeOpened, path.c_str(), std::strerror(errno));
      return false;
    }
    const bool read = ReadLine(fd, Format(Line::kTheFile, path.c_str()), maxLength, secret, why);
    ::close(fd);
    return read;
  }
  if (source.rfind("fd:", 0) == 0) {
    const std::string number = source.substr(3);
    char* end = nullptr;
    errno = 0;
    const long fd = number.empty() || number[0] < '0' || number[0] > '9' ? -1 : std::strtol(number.c_str(), &end, 10);
    if (fd < 0 || errno != 0 || *end != '\0' || fd > 65535 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
      *why = Format(Line::kNotDescriptor, number.c_str());
      return false;
    }
    return ReadLine(static_cast<int>(fd), Format(Line::kDescriptor, number.c_str()), maxLength, secret, why);
  }
  *why = Format(Line::kNotASource, source.c_str());
  return false;
}

bool IsSecretSource(const std::string& source) {
  return source == "prompt" || source.rfind("file:", 0) == 0 || source.rfind("fd:", 0) == 0;
}

}  // namespace sigmora_platform
