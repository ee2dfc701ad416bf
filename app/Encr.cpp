// -encr and -decr: enveloped messages streamed through the platform's message functions in 64 KiB
// chunks, so a file of any size takes constant memory. The output is written under a temporary
// name and takes its final name only when the whole message has been made or decrypted; a failure
// leaves any older file of that name as it was.
#include "app/Encr.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/Certs.h"
#include "app/Commands.h"
#include "app/Params.h"
#include "app/files.h"
#include "app/progress.h"
#include "app/sigmora.h"
#include "core/Providers.h"
#include "core/encodings.h"
#include "platform/base/lasterror.h"
#include "platform/files/heldoutput.h"
#include "platform/files/userfiles.h"
#include "platform/msg/wincrypt_msg.h"

extern char** environ;

namespace {

constexpr DWORD kChunk = 65536;
constexpr DWORD kEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A message handle, closed when the holder goes. CryptMsgClose keeps the last error, so a failure
// being reported is not disturbed by the close.
class MessageHolder {
 public:
  MessageHolder() = default;
  MessageHolder(const MessageHolder&) = delete;
  MessageHolder& operator=(const MessageHolder&) = delete;
  ~MessageHolder() {
    if (handle_) CryptMsgClose(handle_);
  }
  void reset(HCRYPTMSG handle) { handle_ = handle; }
  HCRYPTMSG get() const { return handle_; }
  // Closes the message; false with the last error when the close failed.
  bool Close() {
    HCRYPTMSG h = handle_;
    handle_ = nullptr;
    return h == nullptr || CryptMsgClose(h) != FALSE;
  }

 private:
  HCRYPTMSG handle_ = nullptr;
};

// A recipient must be allowed to encipher keys or data; a certificate without the key-usage
// extension may do either.
ErrorCode CheckRecipientKeyUsage(PCCERT_CONTEXT cert) {
  BYTE usage = 0;
  if (!CertGetIntendedKeyUsage(kEncodingType, cert->pCertInfo, &usage, 1)) {
    if (GetLastError() != 0) return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
    usage = CERT_DATA_ENCIPHERMENT_KEY_USAGE;
  }
  if (usage & (CERT_DATA_ENCIPHERMENT_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE)) return 0;
  if (ErrorCode rc = PrintCertificateInfo(cert)) return rc;
  return ReportError(kModuleEncr, __LINE__, ERR_CERT_NOT_USABLE);
}

// The read of one chunk: the count read, and whether the file ended (a short read without error).
// A read error is reported (0x20000065 with the file's name) after a line feed.
ErrorCode ReadChunk(std::FILE* file, const char* name, BYTE* buffer, DWORD room, DWORD& got, bool& last) {
  got = static_cast<DWORD>(std::fread(buffer, 1, room, file));
  const int readError = errno;
  last = got < room;
  if (last && std::ferror(file)) {
    std::fputs("\n", stdout);
    ExplainUnreadInput(readError, name);
    return ReportError(kModuleEncr, __LINE__, ERR_CANT_OPEN_FILE, name);
  }
  return 0;
}

// The decrypted content on its way to the output. Nothing may reach the file before the content
// key has been unwrapped: a message of another type (a signed message streams its content at once)
// is refused, so its content never takes the output's name.
struct DecryptedOutput {
  StreamOutputContext* context = nullptr;
  bool open = false;
};

BOOL DecryptedOutputCallback(const void* arg, BYTE* data, DWORD length, BOOL final) {
  const auto* out = static_cast<const DecryptedOutput*>(arg);
  if (!out->open) {
    SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    return FALSE;
  }
  return StreamOutputCallback(out->context, data, length, final);
}

// Decrypting -decr's message: the recipient is looked for once the header has been read, and the
// content key is unwrapped with the user's key as soon as it is found.
class Decryption {
 public:
  Decryption(HCRYPTMSG message, PCCERT_CONTEXT cert, HCRYPTPROV prov, DecryptedOutput& output)
      : message_(message), cert_(cert), prov_(prov), output_(output) {}

  bool started() const { return started_; }

  // After each update until decryption has started. 0, or the failure (reported).
  ErrorCode Advance(ProgressFigure& progress) {
    if (started_) return 0;
    DWORD size = 0;
    if (!CryptMsgGetParam(message_, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &size)) {
      if (GetLastError() == static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY)) return 0;
      return Fail(progress);
    }
    DWORD count = 0;
    size = sizeof count;
    if (!CryptMsgGetParam(message_, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size)) return Fail(progress);
    DWORD index = 0;
    bool found = false;
    std::vector<BYTE> info;
    for (; index < count && !found; ++index) {
      size = 0;
      if (!CryptMsgGetParam(message_, CMSG_RECIPIENT_INFO_PARAM, index, nullptr, &size)) return Fail(progress);
      try {
        info.assign(size, 0);
      } catch (const std::bad_alloc&) {
        progress.End(ProgressFigure::kEndLine);
        return ReportError(kModuleEncr, __LINE__, ERR_NO_MEMORY);
      }
      if (!CryptMsgGetParam(message_, CMSG_RECIPIENT_INFO_PARAM, index, info.data(), &size)) return Fail(progress);
      auto* recipient = reinterpret_cast<CERT_INFO*>(info.data());
      // Named by issuer and serial number or by key identifier.
      found = CertCompareCertificate(kEncodingType, cert_->pCertInfo, recipient) != FALSE;
      if (found) break;
    }
    if (!found) {
      progress.End(ProgressFigure::kEndLine);
      return ReportError(kModuleEncr, __LINE__, ERR_RECIPIENT_NOT_FOUND);
    }
    // The exchange key decrypts, whatever key the certificate's binding names.
    CMSG_CTRL_DECRYPT_PARA para{};
    para.cbSize = sizeof para;
    para.hCryptProv = prov_;
    para.dwKeySpec = AT_KEYEXCHANGE;
    para.dwRecipientIndex = index;
    output_.open = true;
    if (!CryptMsgControl(message_, 0, CMSG_CTRL_DECRYPT, &para)) return Fail(progress);
    started_ = true;
    return 0;
  }

 private:
  static ErrorCode Fail(ProgressFigure& progress) {
    const DWORD e = GetLastError();
    progress.End(ProgressFigure::kEndLine);
    SetLastError(e);
    return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  }

  HCRYPTMSG message_;
  PCCERT_CONTEXT cert_;
  HCRYPTPROV prov_;
  DecryptedOutput& output_;
  bool started_ = false;
};

// A failing message function inside a loop: the display ends, then the last error is reported.
ErrorCode MessageFailure(ProgressFigure& progress, uint32_t line) {
  const DWORD e = GetLastError();
  progress.End(ProgressFigure::kEndLine);
  SetLastError(e);
  return ReportError(kModuleEncr, line, REPORT_LAST_ERROR);
}

}  // namespace

bool StartDesktopOpener(const std::string& path, std::string& error) {
  const std::string absolute = platform::AbsoluteUserPath(platform::UserPath(path), &error);
  if (absolute.empty()) return false;
  // The opener runs on its own: no terminal of ours, nothing read from or written to our streams
  // (a viewer it starts could hold them open long after this run ends).
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The opener gets the usual answer to a closed pipe, not the one this run chose for itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(absolute.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    error = std::strerror(rc);
    return false;
  }
  return true;
}

ErrorCode CmdEncrypt() {
  const char* input = nullptr;
  const char* output = nullptr;
  if (ErrorCode rc = InputOutputNames(input, output)) return rc;
  const bool der = TakeOption("der");

  OpenedStoreList stores;
  if (ErrorCode rc = BuildSearchCriteria(true)) return rc;
  if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;
  if (ErrorCode rc = FindCertificates(stores, false)) return rc;

  InputFile in(kModuleEncr);
  if (!in.Open(input)) return ReportError(kModuleEncr, __LINE__, ERR_CANT_OPEN_FILE, input);
  std::setvbuf(in.get(), nullptr, _IONBF, 0);
  const int64_t length = GetOpenFileSize(in.get());
  // An output written where it stands (a pipe, a FIFO, a descriptor) gets the message held aside
  // until the input's check at its end passed, then all of it: a reader never takes a message cut
  // by a failed check for a whole one.
  StreamOutputContext context;
  platform::HeldOutput held{platform::UserPath(output)};
  if (!held.opened()) return ReportUnopenedOutput(kModuleEncr, __LINE__, held.plantedLink(), held.error(), output);
  if (!held.ok()) return ReportHoldingFailure(kModuleEncr, __LINE__, held.error(), held.holdFolder());
  context.file = held.TakeWriter();
  context.name = held.held() ? held.holdName().c_str() : output;
  context.base64 = der ? 0 : 1;

  std::vector<PCERT_INFO> recipients;
  for (PCCERT_CONTEXT cert : FoundCertList) {
    if (ErrorCode rc = CheckRecipientKeyUsage(cert)) return rc;
    recipients.push_back(cert->pCertInfo);
  }
  CRYPT_ALGORITHM_IDENTIFIER algorithm{};
  // No provider type taking the recipient's key (an EC key, a GOST key without the engine) ends the
  // run with 0x20000134 and no report of its own; a registry failure was reported by the lookup.
  if (ErrorCode rc = FindAlgorithmForCertificate(FoundCertList.front(), CRYPT_ENCRYPT_ALG_OID_GROUP_ID, algorithm))
    return rc;

  PrintMessage(149, 0);
  ProgressFigure progress;
  progress.Start();
  CMSG_ENVELOPED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.ContentEncryptionAlgorithm = algorithm;
  info.cRecipients = static_cast<DWORD>(recipients.size());
  info.rgpRecipients = recipients.data();
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &context};
  MessageHolder message;
  message.reset(CryptMsgOpenToEncode(kEncodingType, 0, CMSG_ENVELOPED, &info, nullptr, &stream));
  if (!message.get()) {
    const DWORD e = GetLastError();
    progress.End("\n");
    SetLastError(e);
    return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  }

  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kChunk]);
  if (!buffer) {
    progress.End("\n");
    return ReportError(kModuleEncr, __LINE__, ERR_NO_MEMORY);
  }
  for (uint64_t index = 0;; ++index) {
    progress.Show(ProgressFigure::MessageFigure(index * kChunk, static_cast<uint64_t>(length)));
    DWORD got = 0;
    bool last = false;
    if (ErrorCode rc = ReadChunk(in.get(), input, buffer.get(), kChunk, got, last)) return rc;
    // The final update names the output: a file changed while it was read gets none.
    if (last && !in.Unchanged()) {
      progress.End(ProgressFigure::kEndLine);
      return in.ReportChange();
    }
    if (!CryptMsgUpdate(message.get(), buffer.get(), got, last ? TRUE : FALSE)) return MessageFailure(progress, __LINE__);
    if (last) break;
  }
  progress.End(ProgressFigure::kEndLine);
  // The final update has renamed the message into place; a file still pending means the message
  // never ended, and nothing is claimed.
  if (context.file) {
    SetLastError(static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  }
  if (!message.Close()) return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  if (!held.Deliver()) {
    SetWriteFailure(held.error(), output);
    return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  }
  PrintMessage(116, 1);
  return 0;
}

ErrorCode CmdDecrypt() {
  const char* input = nullptr;
  const char* output = nullptr;
  if (ErrorCode rc = InputOutputNames(input, output)) return rc;
  const bool start = TakeOption("start");

  OpenedStoreList stores;
  if (ErrorCode rc = BuildSearchCriteria(false)) return rc;
  if (ErrorCode rc = FindCertificates(stores, true)) return rc;
  PCCERT_CONTEXT cert = FoundCertList.front();

  // The command holds a reference of its own to the key's provider, whether or not the handle is
  // cached with the certificate.
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD keySpec = 0;
  BOOL callerFrees = FALSE;
  const DWORD flags = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG |
                      (HasPinOption() ? CRYPT_ACQUIRE_SILENT_FLAG : 0);
  if (!CryptAcquireCertificatePrivateKey(cert, flags, nullptr, &handle, &keySpec, &callerFrees))
    return ReportNoPrivateKey(kModuleEncr, __LINE__, cert);
  if (!callerFrees && !CryptContextAddRef(handle, nullptr, 0)) return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  CCryptProvHolder provider(handle);
  if (ErrorCode rc = SetProviderPin(provider.get(), keySpec)) return rc;
  if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;

  PrintMessage(150, 0);
  ProgressFigure progress;
  progress.Start();
  InputFile in(kModuleEncr);
  if (!in.Open(input)) {
    progress.End("\n");
    return ReportError(kModuleEncr, __LINE__, ERR_CANT_OPEN_FILE, input);
  }
  // Read straight into the chunk buffer: no stream buffer between the file and the 64 KiB reads.
  std::setvbuf(in.get(), nullptr, _IONBF, 0);
  const int64_t length = GetOpenFileSize(in.get());
  // DER, PEM or bare Base64: told by the first chunk (platform::pem::Tell).
  std::unique_ptr<Base64StreamDecoder> text;
  // The decrypted content reaches an output written where it stands (a pipe, a descriptor) only
  // once the whole message decrypted: until then it is held aside.
  StreamOutputContext context;
  platform::HeldOutput checked{platform::UserPath(output)};
  if (!checked.opened()) {
    progress.End("\n");
    return ReportUnopenedOutput(kModuleEncr, __LINE__, checked.plantedLink(), checked.error(), output);
  }
  if (!checked.ok()) {
    progress.End("\n");
    return ReportHoldingFailure(kModuleEncr, __LINE__, checked.error(), checked.holdFolder());
  }
  context.file = checked.TakeWriter();
  context.name = checked.held() ? checked.holdName().c_str() : output;

  DecryptedOutput decryptedOutput;
  decryptedOutput.context = &context;
  CMSG_STREAM_INFO stream{static_cast<DWORD>(length), DecryptedOutputCallback, &decryptedOutput};
  MessageHolder message;
  message.reset(CryptMsgOpenToDecode(kEncodingType, 0, 0, provider.get(), nullptr, &stream));
  if (!message.get()) return MessageFailure(progress, __LINE__);

  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kChunk]);
  // Base64 text decodes to at most three bytes of four characters.
  std::unique_ptr<BYTE[]> decoded(new (std::nothrow) BYTE[platform::pem::Reader::Capacity(kChunk)]);
  if (!buffer || !decoded) {
    progress.End(ProgressFigure::kEndLine);
    return ReportError(kModuleEncr, __LINE__, ERR_NO_MEMORY);
  }
  Decryption decryption(message.get(), cert, provider.get(), decryptedOutput);
  for (uint64_t index = 0;; ++index) {
    DWORD got = 0;
    bool last = false;
    if (ErrorCode rc = ReadChunk(in.get(), input, buffer.get(), kChunk, got, last)) return rc;
    // Checked after every chunk, not only the last: bytes changed under the read would otherwise
    // be decoded and fail as a damaged message, and the final update names the output.
    if (!in.Unchanged()) {
      progress.End(ProgressFigure::kEndLine);
      return in.ReportChange();
    }
    progress.Show(ProgressFigure::MessageFigure(index * kChunk, static_cast<uint64_t>(length)));
    const BYTE* data = buffer.get();
    DWORD count = got;
    if (index == 0) {
      int readError = 0;
      const platform::pem::Kind kind = TellStreamed(in.get(), buffer.get(), got, last, &readError);
      // A read ahead that failed tells nothing of the message's form: the read is reported.
      if (readError != 0) {
        progress.End(ProgressFigure::kEndLine);
        ExplainUnreadInput(readError, input);
        return ReportError(kModuleEncr, __LINE__, ERR_CANT_OPEN_FILE, input);
      }
      if (kind != platform::pem::Kind::kDer) text.reset(new Base64StreamDecoder(platform::pem::MessageLabel, kind));
    }
    if (text) {
      // The decoder carries a group, a line or an armour line that goes on into the next chunk,
      // so lines of any length decode right and an empty last chunk just ends the text.
      uint64_t size = platform::pem::Reader::Capacity(kChunk), tail = 0;
      bool ok = text->Decode(reinterpret_cast<const char*>(buffer.get()), got, decoded.get(), &size);
      if (ok && last) {
        tail = platform::pem::Reader::Capacity(kChunk) - size;
        ok = text->Finish(decoded.get() + size, &tail);
      }
      // Text that does not decode is reported straight after the figure, nothing closes it first.
      if (!ok) return ReportError(kModuleEncr, __LINE__, ERR_BASE64);
      data = decoded.get();
      count = static_cast<DWORD>(size + tail);
    }
    if (!CryptMsgUpdate(message.get(), data, count, last ? TRUE : FALSE)) return MessageFailure(progress, __LINE__);
    if (ErrorCode rc = decryption.Advance(progress)) return rc;
    if (last) break;
  }
  progress.End(ProgressFigure::kEndLine);
  // The decrypted file has its name only once the whole message was decrypted: the final
  // callback, which renames it, comes after the last content and its padding were checked. A
  // message that ended before its content could be decrypted is a failure, not an empty result.
  if (!decryption.started() || context.file) {
    SetLastError(static_cast<DWORD>(CRYPT_E_STREAM_INSUFFICIENT_DATA));
    return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  }
  if (!message.Close()) return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  if (!checked.Deliver()) {
    SetWriteFailure(checked.error(), output);
    return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
  }
  PrintMessage(117, 1);
  if (start) {
    PrintMessage(118, 1);
    std::string reason;
    if (!StartDesktopOpener(output, reason)) {
      // The file is decrypted; only opening it failed, which the run reports without failing.
      const std::string english = "Can't start 'xdg-open': " + reason + ".";
      const std::string russian = "Не удалось запустить 'xdg-open': " + reason + ".";
      PrintTextPair(russian.c_str(), english.c_str(), 1);
    }
  }
  return 0;
}
