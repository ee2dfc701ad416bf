#include "core/encodings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/SecureBuffer.h"
#include "platform/base/base64.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/msgtext.h"
#include "platform/base/pem.h"
#include "platform/base/shown.h"
#include "platform/base/terminate.h"
#include "platform/base/textkind.h"
#include "platform/base/oserror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/files/deferredfiles.h"
#include "platform/files/userfiles.h"

namespace {

constexpr uint64_t kMaxInputSize = 0x7FFFFFFF;
// What a pipe or a FIFO named for a whole-file read may hold: those files are certificates,
// attribute values, extensions, requests, never gigabytes; one that goes on past this is refused
// before the run has spent its time and memory on it.
constexpr uint64_t kMaxStreamInputSize = 64u << 20;
constexpr DWORD kErrorBadArguments = 160;   // ERROR_BAD_ARGUMENTS
constexpr DWORD kErrorSeekOnDevice = 132;   // ERROR_SEEK_ON_DEVICE

// Base64 lines of the program: 64 characters and a line feed.
uint64_t EncodedSize(uint64_t length) { return platform::base64::LinesLength(length, 64, 1); }

// Encodes `length` bytes as whole lines into text (which holds EncodedSize(length) bytes).
void EncodeLines(const BYTE* data, uint64_t length, char* text) { platform::base64::EncodeLines(data, length, 64, "\n", 1, text); }

HRESULT HresultOfLastError() {
  DWORD e = GetLastError();
  return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

// Writes Base64 lines of `length` bytes to the file in bounded pieces.
bool WriteBase64(platform::AtomicFile& file, const BYTE* data, uint64_t length) {
  constexpr uint64_t kPiece = 48 * 1024;
  std::vector<char> text(EncodedSize(kPiece));
  for (uint64_t done = 0; done < length;) {
    uint64_t n = std::min(kPiece, length - done);
    EncodeLines(data + done, n, text.data());
    if (!file.Write(text.data(), EncodedSize(n))) return false;
    done += n;
  }
  return true;
}

}  // namespace

BOOL Base64EncodeLines(const BYTE* data, uint64_t length, char* text, uint64_t* textLength) {
  if ((data == nullptr && length != 0) || textLength == nullptr) {
    SetLastError(kErrorBadArguments);
    return FALSE;
  }
  BOOL result = TRUE;
  if (platform::BeginOut(EncodedSize(length), text, textLength, &result)) EncodeLines(data, length, text);
  if (result) SetLastError(0);
  return result;
}

BOOL Base64DecodeText(const char* text, uint64_t length, BYTE* out, uint64_t* outLength) {
  if (text == nullptr || outLength == nullptr) {
    SetLastError(kErrorBadArguments);
    return FALSE;
  }
  platform::pem::Reader reader(platform::pem::AnyLabel, platform::pem::TextKind(std::string_view(text, length)));
  reader.SetOutput(out, *outLength);
  if (!reader.Read(text, length) || !reader.Finish()) {
    *outLength = 0;
    SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
    return FALSE;
  }
  *outLength = reader.decoded();
  if (reader.overflow()) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

struct Base64StreamDecoder::State {
  State(platform::pem::Labels labels, platform::pem::Kind kind) : reader(std::move(labels), kind) {}
  platform::pem::Reader reader;
};

Base64StreamDecoder::Base64StreamDecoder(platform::pem::Labels labels, platform::pem::Kind kind)
    : state_(new State(std::move(labels), kind)) {}
Base64StreamDecoder::~Base64StreamDecoder() = default;

bool Base64StreamDecoder::Decode(const char* text, uint64_t length, BYTE* out, uint64_t* outLength) {
  platform::pem::Reader& r = state_->reader;
  r.SetOutput(out, *outLength);
  if (!r.Read(text, length) || r.overflow()) {
    *outLength = 0;
    return false;
  }
  *outLength = r.decoded();
  return true;
}

bool Base64StreamDecoder::Finish(BYTE* out, uint64_t* outLength) {
  platform::pem::Reader& r = state_->reader;
  r.SetOutput(out, *outLength);
  if (!r.Finish() || r.overflow()) {
    *outLength = 0;
    return false;
  }
  *outLength = r.decoded();
  return true;
}

const TextForm& Base64StreamDecoder::form() const { return state_->reader.form(); }

DWORD Base64DecodeBlock(BYTE* out, uint64_t capacity, const char* group, uint64_t count) {
  const auto* p = reinterpret_cast<const unsigned char*>(group);
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (count > 0 && blank(*p)) ++p, --count;
  while (count > 4 && (blank(p[count - 1]) || p[count - 1] == '\n' || p[count - 1] == '\r' || p[count - 1] == '-')) --count;
  if (count % 4 != 0 || count / 4 * 3 > 0xFFFFFFFEu) return 0xFFFFFFFF;
  uint64_t written = 0;
  for (uint64_t i = 0; i < count;) {
    // Clean groups straight into the output while it has room for them.
    const uint64_t room = out != nullptr && written < capacity ? (capacity - written) / 3 * 4 : 0;
    const size_t clean = platform::base64::DecodeGroups(reinterpret_cast<const char*>(p + i),
                                                        static_cast<size_t>(std::min(count - i, room)),
                                                        room > 0 ? out + written : nullptr);
    i += clean;
    written += clean / 4 * 3;
    if (i == count) break;
    // The next group alone: "=" reads as zero bits, and bytes past the capacity are counted only.
    platform::base64::Group group;
    for (int k = 0; k < 4; ++k) {
      const BYTE e = p[i + k] == '=' ? 0 : platform::base64::Value(static_cast<char>(p[i + k]));
      if (e == platform::base64::kNotLetter) return 0xFFFFFFFF;
      group.Add(e);
    }
    BYTE bytes[3];
    group.Take(bytes);
    for (int k = 0; k < 3; ++k, ++written) {
      if (out != nullptr && written < capacity) out[written] = bytes[k];
    }
    i += 4;
  }
  return static_cast<DWORD>(written);
}

namespace {

// A UTF-16 text: its byte-order mark, or an ASCII character with a zero byte beside it.
bool Utf16Text(const BYTE* data, uint64_t length) {
  if (length < 2) return false;
  if ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)) return true;
  const auto ascii = [](BYTE c) { return c == '\t' || c == '\n' || c == '\r' || (c >= ' ' && c < 0x7F); };
  return (ascii(data[0]) && data[1] == 0) || (data[0] == 0 && ascii(data[1]));
}

bool WholeDer(const BYTE* data, uint64_t length) {
  return platform::pem::Tell(std::string_view(reinterpret_cast<const char*>(data), length)) ==
         platform::pem::Kind::kDer;
}

}  // namespace

bool IsEncodedText(const BYTE* data, uint64_t length) { return data != nullptr && length > 0 && !WholeDer(data, length); }

HRESULT DecodeTextContent(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (outLength == nullptr || (data == nullptr && length != 0)) return E_INVALIDARG;
  if (length == 0) {
    *outLength = 0;
    return S_OK;
  }
  if (WholeDer(data, length)) {
    if (out != nullptr && *outLength < length) {
      *outLength = length;
      return kMoreDataResult;
    }
    if (out != nullptr) std::memcpy(out, data, length);
    *outLength = length;
    return S_OK;
  }
  if (length > 2 && data[0] == 0xFF && data[1] == 0xFE) return DecodeUtf16Text(data + 2, length - 2, out, outLength);
  if (length > 2 && data[0] == 0xFE && data[1] == 0xFF) {
    return DecodeUtf16BigEndianText(data + 2, length - 2, out, outLength);
  }
  if (Utf16Text(data, length)) {
    if (data[1] == 0) return DecodeUtf16Text(data, length, out, outLength);
    return DecodeUtf16BigEndianText(data, length, out, outLength);
  }
  return DecodeNarrowText(data, length, out, outLength);
}

HRESULT DecodeNarrowText(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (data == nullptr || outLength == nullptr) return E_INVALIDARG;
  // PEM (a byte-order mark and text before the block passed over, the BEGIN line, the body, the
  // END line of the same label, whatever follows unread), or bare Base64.
  const std::string_view text(reinterpret_cast<const char*>(data), length);
  platform::pem::Reader reader(platform::pem::AnyLabel, platform::pem::TextKind(text));
  reader.SetOutput(out, out == nullptr ? 0 : *outLength);
  if (!reader.Read(text.data(), text.size()) || !reader.Finish()) return E_FAIL;
  if (reader.decoded() > 0xFFFFFFFFu) return E_FAIL;
  *outLength = static_cast<DWORD>(reader.decoded());
  return reader.overflow() ? kMoreDataResult : S_OK;
}

HRESULT DecodeUtf16Text(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (data == nullptr || outLength == nullptr) return E_INVALIDARG;
  // An odd byte count is a truncated file, not text.
  if (length % 2 != 0) return E_INVALIDARG;
  const DWORD units = length / 2;
  if (units == 0) return DecodeNarrowText(data, 0, out, outLength);
  std::vector<char16_t> wide(units);
  std::memcpy(wide.data(), data, length);
  int needed = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(units), nullptr, 0,
                                   nullptr, nullptr);
  if (needed <= 0) return HresultOfLastError();
  std::vector<char> narrow(static_cast<size_t>(needed));
  if (WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(units), narrow.data(), needed,
                          nullptr, nullptr) != needed) {
    return HresultOfLastError();
  }
  return DecodeNarrowText(reinterpret_cast<const BYTE*>(narrow.data()), static_cast<DWORD>(needed), out, outLength);
}

HRESULT DecodeUtf16BigEndianText(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (data == nullptr || outLength == nullptr || length % 2 != 0) return E_INVALIDARG;
  std::vector<BYTE> swapped(data, data + length);
  for (DWORD i = 0; i + 1 < length; i += 2) std::swap(swapped[i], swapped[i + 1]);
  return DecodeUtf16Text(swapped.data(), length, out, outLength);
}

uint64_t FindLastLineEnd(const BYTE* data, uint64_t length) {
  if (data == nullptr || length == 0) return 0;
  const void* last = memrchr(data, '\n', length);
  return last == nullptr ? length : static_cast<uint64_t>(static_cast<const BYTE*>(last) - data) + 1;
}

int64_t GetOpenFileSize(FILE* file) {
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(kErrorSeekOnDevice);
    return 0;
  }
  SetLastError(0);
  return static_cast<int64_t>(st.st_size);
}

platform::pem::Kind TellStreamed(std::FILE* file, const BYTE* head, size_t length, bool whole, int* readError) {
  using platform::pem::Kind;
  const std::string_view text(reinterpret_cast<const char*>(head), length);
  const off_t at = whole ? -1 : ftello(file);
  struct stat st {};
  const bool regular = !whole && at >= static_cast<off_t>(length) && fstat(fileno(file), &st) == 0 &&
                       S_ISREG(st.st_mode) && st.st_size >= at;
  const uint64_t total = whole ? length
                         : regular ? static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(at) + length
                                   : platform::pem::kUnknownSize;
  const Kind kind = platform::pem::Tell(text, total);
  if (kind != Kind::kBare || !regular) return kind;
  // Text before an armour may be all letters: the rest of the file says whether a BEGIN line
  // comes, read ahead where it stands without moving the stream.
  platform::pem::Reader finder(platform::pem::AnyLabel, Kind::kPem);
  finder.Read(text.data(), text.size());
  std::vector<char> piece(1 << 16);
  for (off_t from = at; from < st.st_size && !finder.begun();) {
    const ssize_t got = pread(fileno(file), piece.data(), piece.size(), from);
    if (got < 0 && readError != nullptr) *readError = errno;
    if (got <= 0) break;
    finder.Read(piece.data(), static_cast<size_t>(got));
    from += got;
  }
  if (!finder.begun()) finder.Finish();
  return finder.begun() ? Kind::kPem : Kind::kBare;
}

namespace {

// What a file without a size holds, read to its end in pieces: at most kMaxStreamInputSize bytes
// (0x20000069 beyond), a read error 0x20000065, memory 0x20000064; reported.
ErrorCode ReadStream(FILE* file, const char* name, std::unique_ptr<BYTE[]>& data, DWORD& length) {
  // Read into pieces of their own, none filled with zeros first nor copied as the content grows:
  // a content refused for its size has cost that size once, in memory and time.
  constexpr size_t kPiece = 1 << 16;
  std::vector<std::unique_ptr<BYTE[]>> pieces;
  size_t total = 0, last = kPiece;  // `last`: the bytes in the last piece
  const auto wipe = [&] {
    for (size_t i = 0; i < pieces.size(); ++i) SecureWipe(pieces[i].get(), i + 1 < pieces.size() ? kPiece : last);
  };
  try {
    while (last == kPiece) {
      pieces.emplace_back(new BYTE[kPiece]);
      last = std::fread(pieces.back().get(), 1, kPiece, file);
      total += last;
      if (total > kMaxStreamInputSize) {
        wipe();
        const std::string named = platform::Quoted(name) + ".";
        PrintTextPair(("Файл из канала больше 64 МиБ: " + named).c_str(),
                      ("A file read from a pipe is larger than 64 MiB: " + named).c_str(), 1);
        return ReportError(kModuleFiles, __LINE__, ERR_FILE_TOO_LARGE, name);
      }
    }
  } catch (const std::bad_alloc&) {
    wipe();
    return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
  }
  if (std::ferror(file)) {
    const int readError = errno;
    wipe();
    ExplainUnreadInput(readError, name);
    return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
  }
  length = static_cast<DWORD>(total);
  if (length != 0) data.reset(new (std::nothrow) BYTE[length]);
  for (size_t i = 0; data && i < pieces.size(); ++i)
    std::memcpy(data.get() + i * kPiece, pieces[i].get(), i + 1 < pieces.size() ? kPiece : last);
  wipe();
  if (length != 0 && !data) return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
  return 0;
}

}  // namespace

ErrorCode ReadInputFile(const char* name, std::unique_ptr<BYTE[]>& data, DWORD& length, DWORD* isBinary) {
  data.reset();
  length = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(platform::OpenUserFile(platform::UserPath(name)), &std::fclose);
  if (!file) return ReportUnopenedInput(kModuleFiles, __LINE__, platform::Planted::kNone, errno, name);
  const int64_t size = GetOpenFileSize(file.get());
  std::unique_ptr<BYTE[]> bytes;
  DWORD fileSize = 0;
  if (GetLastError() == kErrorSeekOnDevice) {
    // A device is refused at once: one that never ends (/dev/zero, /dev/urandom) would be read
    // for minutes into gigabytes. A pipe or a FIFO is read to its end, in pieces, up to its limit.
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      const std::string named = platform::Quoted(name) + ".";
      PrintTextPair(("Устройство не читается как файл: " + named).c_str(),
                    ("A device is not read as a file: " + named).c_str(), 1);
      return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
    }
    if (ErrorCode rc = ReadStream(file.get(), name, bytes, fileSize)) return rc;
  } else {
    if (size < 0 || static_cast<uint64_t>(size) > kMaxInputSize) return ReportError(kModuleFiles, __LINE__, ERR_FILE_TOO_LARGE, name);
    fileSize = static_cast<DWORD>(size);
    if (fileSize > 0) {
      bytes.reset(new (std::nothrow) BYTE[fileSize]);
      if (!bytes) return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
      // A file that shrank meanwhile reads short: refused rather than handed out incomplete.
      if (std::fread(bytes.get(), 1, fileSize, file.get()) != fileSize) {
        if (std::ferror(file.get())) ExplainUnreadInput(errno, name);
        return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
      }
    }
  }
  if (fileSize == 0) {
    if (isBinary != nullptr) return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
    return 0;
  }
  if (isBinary == nullptr || !IsEncodedText(bytes.get(), fileSize)) {
    if (isBinary != nullptr) *isBinary = 1;
    data = std::move(bytes);
    length = fileSize;
    return 0;
  }
  *isBinary = 0;
  DWORD decodedLength = 0;
  HRESULT hr = DecodeTextContent(bytes.get(), fileSize, nullptr, &decodedLength);
  // Text that decodes to nothing is refused like an empty file.
  if (FAILED(hr) || decodedLength == 0) return ReportError(kModuleFiles, __LINE__, ERR_BASE64, name);
  std::unique_ptr<BYTE[]> decoded(new (std::nothrow) BYTE[decodedLength]);
  if (!decoded) return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
  hr = DecodeTextContent(bytes.get(), fileSize, decoded.get(), &decodedLength);
  if (FAILED(hr)) return ReportError(kModuleFiles, __LINE__, ERR_BASE64, name);
  data = std::move(decoded);
  length = decodedLength;
  return 0;
}

namespace {

// The system's code for an output that failed with errno `e`: an I/O error while writing is a
// write fault, not the read fault errno's usual mapping gives.
DWORD WriteFailureCode(int e) { return e == EIO ? ERROR_WRITE_FAULT : platform::ErrorFromErrno(e, ERROR_WRITE_FAULT); }

}  // namespace

void SetWriteFailure(int e, const char* name) {
  SetLastError(WriteFailureCode(e));
  NameLastError(name);
}

void ExplainOutputRefusal(platform::Planted planted, const char* name) {
  if (planted == platform::Planted::kNone) return;
  const std::string named = platform::Quoted(name) + ".";
  if (planted == platform::Planted::kFile) {
    PrintTextPair(("Файл другой учётной записи в общей папке не перезаписывается: " + named).c_str(),
                  ("A file of another account in a shared folder is not written: " + named).c_str(), 1);
    return;
  }
  PrintTextPair(("Ссылка, созданная другой учётной записью в общей папке, не используется: " + named).c_str(),
                ("A link another account made in a shared folder is not followed: " + named).c_str(), 1);
}

void ExplainReadRefusal(platform::Planted planted, const char* name) {
  if (planted != platform::Planted::kFile) return ExplainOutputRefusal(planted, name);
  const std::string named = platform::Quoted(name) + ".";
  PrintTextPair(("Файл другой учётной записи в общей папке не читается: " + named).c_str(),
                ("A file of another account in a shared folder is not read: " + named).c_str(), 1);
}

namespace {
bool RanOutOfDescriptors = false;
}  // namespace

bool DescriptorsRanOut() { return RanOutOfDescriptors; }

void ExplainUnopenedOutput(platform::Planted planted, int error, const char* name) {
  // A file the C library could not open for want of memory: the run ends, as every failed
  // allocation ends it.
  if (planted == platform::Planted::kNone && error == ENOMEM) platform::EndRunOutOfMemory();
  if (platform::OutOfDescriptors(error)) RanOutOfDescriptors = true;
  ExplainOutputRefusal(planted, name);
  if (planted == platform::Planted::kNone && error != 0) {
    // The system's reason, in the words a failed write has, on a line of its own before the code
    // every output that cannot be opened has always had.
    char text[1024];
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, WriteFailureCode(error), LANG_USER_DEFAULT, text,
                       sizeof text, nullptr) != 0) {
      std::string reason = platform::Quoted(name) + ": " + text;
      while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
      PrintTextPair(reason.c_str(), nullptr, 1);
    }
  }
}

void ExplainUnreadInput(int error, const char* name) {
  if (error == 0) return;
  // A file the C library could not open or read for want of memory: the run ends, as every failed
  // allocation ends it.
  if (error == ENOMEM) platform::EndRunOutOfMemory();
  char text[1024];
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, platform::ErrorFromErrno(error),
                     LANG_USER_DEFAULT, text, sizeof text, nullptr) == 0)
    return;
  try {
    std::string reason = platform::Quoted(name) + ": " + text;
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
    PrintTextPair(reason.c_str(), nullptr, 1);
  } catch (const std::bad_alloc&) {
    PrintTextPair(text, nullptr, 0);
  }
}

void ExplainUnopenedInput(platform::Planted planted, int error, const char* name) {
  if (planted != platform::Planted::kNone) return ExplainReadRefusal(planted, name);
  // A missing file, a folder on the way that is none, or a worked-out name that is no regular
  // file: "Can't open file" with its name says it.
  if (error == ENOENT || error == ENOTDIR || error == EINVAL) return;
  if (platform::OutOfDescriptors(error)) RanOutOfDescriptors = true;
  ExplainUnreadInput(error, name);
}

ErrorCode ReportUnopenedInput(const char* module, uint32_t line, platform::Planted planted, int error,
                              const char* name) {
  ExplainUnopenedInput(planted, error, name);
  return ReportError(module, line, ERR_CANT_OPEN_FILE, name);
}

ErrorCode ReportUnopenedOutput(const char* module, uint32_t line, platform::Planted planted, int error,
                               const char* name) {
  ExplainUnopenedOutput(planted, error, name);
  return ReportError(module, line, ERR_CANT_OPEN_FILE, name);
}

namespace {

ErrorCode WriteWhole(const char* name, const BYTE* data, DWORD length, bool base64) {
  auto file = platform::WriteUserFile(platform::UserPath(name));
  if (!file->ok()) return ReportUnopenedOutput(kModuleFiles, __LINE__, file->PlantedLinkRefused(), file->error(), name);
  if (!(base64 ? WriteBase64(*file, data, length) : file->Write(data, length)) || !file->Commit()) {
    SetWriteFailure(file->error(), name);
    return ReportError(kModuleFiles, __LINE__, REPORT_LAST_ERROR);
  }
  return 0;
}

}  // namespace

ErrorCode WriteRawFile(const char* name, const BYTE* data, DWORD length) { return WriteWhole(name, data, length, false); }

ErrorCode WriteOutputFile(const char* name, const BYTE* data, DWORD length) { return WriteWhole(name, data, length, true); }

StreamOutputContext::~StreamOutputContext() {
  if (!pending.empty()) SecureWipe(pending.data(), pending.size());
  if (!text.empty()) SecureWipe(text.data(), text.size());
}

namespace {

BOOL FailOutput(StreamOutputContext& context) {
  if (!context.pending.empty()) SecureWipe(context.pending.data(), context.pending.size());
  context.pendingLength = 0;
  const int e = context.file->error();
  context.file.reset();  // the unfinished temporary file goes; a previous file of the name stays
  SetWriteFailure(e, context.name);
  return FALSE;
}

// The Base64 lines of a form: `bytes` a line (a whole line, or 48 bytes of the one line of a form
// without line breaks), encoded with its width and line end.
struct Lines {
  explicit Lines(const TextForm& form)
      : width(form.width), eol(form.crlf ? "\r\n" : "\n"), bytes(form.width ? form.width / 4 * 3 : 48) {}
  uint64_t Size(uint64_t n) const {
    return width ? platform::base64::LinesLength(n, width, eol.size()) : platform::base64::EncodedLength(n);
  }
  // Writes Size(n) characters at text.
  void Encode(const BYTE* data, uint64_t n, char* text) const {
    if (width) platform::base64::EncodeLines(data, n, width, eol.data(), eol.size(), text);
    else platform::base64::Encode(data, n, text);
  }
  size_t width;
  std::string_view eol;
  uint64_t bytes;
};

// The armour line "-----BEGIN label-----" or "-----END label-----" with its line end.
std::string ArmourLine(const char* which, const TextForm& form) {
  return "-----" + std::string(which) + " " + form.label + "-----" + (form.crlf ? "\r\n" : "\n");
}

bool WriteStreamPiece(StreamOutputContext& context, const BYTE* data, DWORD length, bool final) {
  if (!context.base64) return length == 0 || context.file->Write(data, length);
  // One write per piece (per slice of a large one): the line completed from what the previous piece
  // left, then this piece's whole lines (all of it at the final call), encoded into one buffer that
  // stays allocated from piece to piece. The armour's lines (and a byte-order mark) go around them.
  const TextForm& form = context.form;
  const Lines lines(form);
  const uint64_t slice = lines.bytes * std::max<uint64_t>(1, 98304 / lines.bytes);  // above the engine's 64 KiB pieces
  if (context.text.empty()) {
    context.pending.assign(lines.bytes, 0);
    context.text.resize(lines.Size(lines.bytes) + lines.Size(slice));
  }
  if (!context.started) {
    context.started = true;
    std::string head = form.byteOrderMark ? "\xEF\xBB\xBF" : "";
    if (!form.label.empty()) head += ArmourLine("BEGIN", form);
    if (!head.empty() && !context.file->Write(head.data(), head.size())) return false;
  }
  char* text = context.text.data();
  uint64_t line = 0;  // the completed line's text at the front of the buffer
  if (context.pendingLength > 0) {
    DWORD take = static_cast<DWORD>(std::min<uint64_t>(lines.bytes - context.pendingLength, length));
    if (take > 0) std::memcpy(context.pending.data() + context.pendingLength, data, take);
    context.pendingLength += take;
    data += take;
    length -= take;
    if (context.pendingLength == lines.bytes || final) {
      lines.Encode(context.pending.data(), context.pendingLength, text);
      line = lines.Size(context.pendingLength);
      SecureWipe(context.pending.data(), context.pending.size());
      context.pendingLength = 0;
    }
  }
  const DWORD whole = final ? length : static_cast<DWORD>(length - length % lines.bytes);
  for (uint64_t done = 0; done < whole || line > 0;) {
    const uint64_t n = std::min<uint64_t>(slice, whole - done);
    lines.Encode(data + done, n, text + line);
    if (!context.file->Write(text, line + lines.Size(n))) return false;
    context.wroteText = true;
    line = 0;
    done += n;
  }
  if (length > whole) {
    std::memcpy(context.pending.data(), data + whole, length - whole);
    context.pendingLength = length - whole;
  }
  if (!final) return true;
  // The one line of a form without line breaks ends here; the armour closes what it opened.
  std::string tail = !lines.width && context.wroteText ? std::string(lines.eol) : std::string();
  if (!form.label.empty()) tail += ArmourLine("END", form);
  return tail.empty() || context.file->Write(tail.data(), tail.size());
}

}  // namespace

BOOL StreamOutputCallback(const void* arg, BYTE* data, DWORD length, BOOL final) {
  auto& context = *static_cast<StreamOutputContext*>(const_cast<void*>(arg));
  if (data == nullptr) length = 0;
  if (context.file) {
    if (!WriteStreamPiece(context, data, length, final != FALSE)) return FailOutput(context);
    if (final && context.commitAtFinal) {
      if (!context.file->Commit()) return FailOutput(context);
      context.file.reset();
    }
  }
  if (context.hash != nullptr && length > 0) {
    if (!CryptHashData(*context.hash, data, length, 0)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
  }
  return TRUE;
}
