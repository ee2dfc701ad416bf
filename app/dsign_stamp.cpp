// The time-stamp steps of the signed-message commands: a token requested from the time-stamp
// server (a content stamp before signing, a signature stamp added after it), and the check of a
// stamp found in a signature against the signed data and a maximum age.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <memory>
#include <new>
#include <vector>

#include "app/dsign.h"
#include "app/progress.h"
#include "app/sigmora.h"
#include "core/DateTime.h"
#include "core/Providers.h"
#include "pki/TimeStampClient.h"
#include "pki/TimeStampResponse.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/files/userfiles.h"

using Tessaviro::PKI::CTimeStampClient;
using Tessaviro::PKI::CTimeStampResponse;

namespace {

ErrorCode Report(uint32_t line, ErrorCode code, const char* arg = nullptr) {
  return ReportError(kModuleDsign, line, code, arg);
}

// The failure of a library call as the thread's last error.
void SetLastErrorFrom(const ATL::CAtlException& e) { SetLastError(static_cast<DWORD>(e.m_hr ? e.m_hr : E_FAIL)); }

// Runs `step` (which returns whether it held); what the library throws becomes the thread's last
// error (E_OUTOFMEMORY for an allocation that failed, E_FAIL for anything else) and the result false.
template <typename Step>
bool Guarded(Step step) {
  try {
    return step();
  } catch (const ATL::CAtlException& e) {
    SetLastErrorFrom(e);
  } catch (const std::bad_alloc&) {
    SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
  } catch (...) {
    SetLastError(static_cast<DWORD>(E_FAIL));
  }
  return false;
}

class HashHolder {
 public:
  ~HashHolder() {
    if (hash) CryptDestroyHash(hash);
    if (provider) CryptReleaseContext(provider, 0);
  }
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
};

// Hashes the whole content input into `hash` in 64 KiB chunks from its start, with the progress
// figure; the file must be as it was opened once it has all been read.
ErrorCode HashFileStream(InputFile& in, HCRYPTHASH hash) {
  if (ErrorCode rc = in.Rewind()) return rc;
  std::FILE* file = in.get();
  const char* name = in.name();
  int64_t length = GetOpenFileSize(file);
  ProgressFigure progress;
  progress.Start();
  std::vector<BYTE> chunk(ProgressFigure::kChunk);
  for (uint64_t index = 0;; ++index) {
    progress.Show(ProgressFigure::HashFigure(index, length > 0 ? static_cast<uint64_t>(length) : 0));
    size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
    if (n < chunk.size() && std::ferror(file)) {
      const int readError = errno;
      progress.End("\n");
      ExplainUnreadInput(readError, name);
      return Report(__LINE__, ERR_CANT_OPEN_FILE, name);
    }
    if (n && !CryptHashData(hash, chunk.data(), static_cast<DWORD>(n), 0)) {
      progress.End(ProgressFigure::kEndLine);
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    if (n < chunk.size()) break;
  }
  progress.End(ProgressFigure::kEndLine);
  return in.CheckUnchanged();
}

// "25 h 3 min 7 s" (Russian: "25 ч 3 мин 7 с").
std::string Duration(uint64_t seconds, bool russian) {
  char text[64];
  std::snprintf(text, sizeof text, russian ? "%llu ч %u мин %u с" : "%llu h %u min %u s",
                static_cast<unsigned long long>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                static_cast<unsigned>(seconds % 60));
  return text;
}

// The line beside a stamp refused for its time: how far it lies from now, and what the check allows.
// A line of its own: `lineOpen` when "Verifying time stamp..." still waits for its end.
void SayHowOld(const Tessaviro::CDateTime& genTime, const Tessaviro::CDateTime& now, uint64_t hours, bool lineOpen) {
  constexpr uint64_t kTicksPerSecond = 10000000;
  const bool ahead = genTime > now;
  const uint64_t apart = (ahead ? genTime.Count() - now.Count() : now.Count() - genTime.Count()) / kTicksPerSecond;
  std::string russian, english;
  if (ahead) {
    russian = "Время штампа на " + Duration(apart, true) + " впереди часов этого компьютера; допустимо не более 10 мин.";
    english = "The time stamp lies " + Duration(apart, false) + " ahead of this computer's clock; at most 10 min are allowed.";
  } else {
    const std::string allowedRu = std::to_string(hours) + " ч 10 мин", allowedEn = std::to_string(hours) + " h 10 min";
    russian = "Штамп времени сделан " + Duration(apart, true) + " назад; допустимо не более " + allowedRu + ".";
    english = "The time stamp was made " + Duration(apart, false) + " ago; at most " + allowedEn + " are allowed.";
  }
  if (lineOpen) PrintTextPair("", "", 1);
  PrintTextPair(russian.c_str(), english.c_str(), 1);
}

// Whether the stamp's time lies within `hours` (decimal text; empty: no limit) before now, with
// ten minutes of play either way. False with the reason as the last error. `lineOpen` as for
// SayHowOld.
bool CheckStampTime(const CTimeStampResponse& stamp, const char* text, bool lineOpen) {
  return Guarded([&] {
    Tessaviro::CDateTime genTime = stamp.GetGenTime();
    if (text && *text) {
      long long hours = 0;
      for (const char* p = text; *p >= '0' && *p <= '9' && hours < 100000000; ++p) hours = hours * 10 + (*p - '0');
      if (hours <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      Tessaviro::CDateTime now = Tessaviro::CDateTime::Now();
      // In 64 bits: any age gives the window it names (one older than the time scale has no
      // lower end).
      uint64_t back = (static_cast<uint64_t>(hours) * 3600 + 600) * 10000000ull;
      Tessaviro::CDateTime earliest(back < now.Count() ? now.Count() - back : 0);
      Tessaviro::CDateTime latest = now + Tessaviro::CDateTime::Span(600, 0);
      if (genTime < earliest || genTime > latest) {
        SayHowOld(genTime, now, static_cast<uint64_t>(hours), lineOpen);
        SetLastError(static_cast<DWORD>(SEC_E_CONTEXT_EXPIRED));
        return false;
      }
    }
    PrintMessage(143, 1);
    return true;
  });
}

// Text of the server, cut short and shown as data.
std::string PrintableServerText(const std::u16string& text) {
  return platform::ShownAsData(platform::Utf16ToUtf8(text.substr(0, 256)));
}

// One line on a refused request: the status, the reasons the server gave and its text.
void PrintRefusal(const CTimeStampResponse& stamp) {
  static const MessagePair kStatus[] = {
      {"выдан", "granted"},
      {"выдан с изменениями", "granted with modifications"},
      {"отклонён", "rejected"},
      {"в ожидании", "waiting"},
      {"предупреждение об отзыве", "revocation warning"},
      {"уведомление об отзыве", "revocation notification"},
  };
  struct Reason {
    DWORD bit;
    MessagePair text;
  };
  static const Reason kReasons[] = {
      {0, {"неизвестный или неподдерживаемый алгоритм", "unrecognized or unsupported algorithm"}},
      {2, {"недопустимый запрос", "bad request"}},
      {5, {"неверный формат данных", "bad data format"}},
      {14, {"источник времени недоступен", "time source not available"}},
      {15, {"политика не поддерживается", "requested policy not supported"}},
      {16, {"расширение не поддерживается", "requested extension not supported"}},
      {17, {"дополнительные сведения недоступны", "additional information not available"}},
      {25, {"системный сбой", "system failure"}},
  };
  const DWORD status = stamp.GetStatus();
  std::string russian = "\nСервер штампов времени: ", english = "\nTime-stamp server: ";
  if (status < std::size(kStatus)) {
    russian += kStatus[status].russian;
    english += kStatus[status].english;
  } else {
    russian += "состояние " + std::to_string(status);
    english += "status " + std::to_string(status);
  }
  const DWORD bits = stamp.GetFailInfo();
  for (DWORD bit = 0; bit < 32; ++bit) {
    if (!(bits & (1u << bit))) continue;
    const MessagePair* known = nullptr;
    for (const Reason& r : kReasons)
      if (r.bit == bit) known = &r.text;
    russian += "; ";
    english += "; ";
    russian += known ? known->russian : "причина " + std::to_string(bit);
    english += known ? known->english : "failure " + std::to_string(bit);
  }
  russian += ".";
  english += ".";
  if (!stamp.GetStatusText().empty()) {
    const std::string text = " \"" + PrintableServerText(stamp.GetStatusText()) + "\"";
    russian += text;
    english += text;
  }
  PrintTextPair(russian.c_str(), english.c_str(), 0);
}

}  // namespace

namespace {

// Requests a token over what `feed` hands to the client's hash (see RequestTimeStamp).
template <typename Feed>
bool RequestStampOver(Feed feed, const char* server, std::vector<BYTE>& token, bool certRequest, bool checkToken) {
  PrintMessage(175, 0);
  bool ok = Guarded([&] {
    CTimeStampClient client;
    client.SetCertReq(certRequest);
    if (server) {
      // An address that is no text is refused, not sent somewhere else.
      std::u16string url;
      if (!platform::Utf8ToUtf16Strict(server, &url))
        throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
      client.SetUrl(url);
    }
    feed(client);
    CTimeStampResponse stamp(client.GetStamp(false));
    // A refusal never becomes a stamp, whether or not the token is checked; the user learns
    // what the server said.
    if (stamp.GetStatus() > 1) {
      PrintRefusal(stamp);
      throw ATL::CAtlException(Tessaviro::PKI::TSP_E_NOT_GRANTED);
    }
    if (checkToken) Tessaviro::PKI::VerifyStampOrThrow(stamp);
    DWORD size = 0;
    stamp.GetEncodedToken(nullptr, &size);
    std::vector<BYTE> bytes(size);
    stamp.GetEncodedToken(bytes.data(), &size);
    bytes.resize(size);
    token.swap(bytes);
    return true;
  });
  if (ok) {
    PrintMessage(143, 1);
  } else {
    PrintTextPair("", "", 1);
  }
  return ok;
}

}  // namespace

bool RequestTimeStamp(const BYTE* data, size_t length, const char* server, std::vector<BYTE>& token,
                      bool certRequest, bool checkToken) {
  auto feed = [&](CTimeStampClient& client) {
    do {
      DWORD piece = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
      client.HashData(data, piece);
      data += piece;
      length -= piece;
    } while (length);
  };
  return RequestStampOver(feed, server, token, certRequest, checkToken);
}

ErrorCode RequestFileTimeStamp(const InputFile& in, const char* server, std::vector<BYTE>& token, bool certRequest,
                               bool checkToken) {
  // The token needs only the hash: the file is hashed as it is read, a chunk at a time, and must
  // still be as it was opened once it has all been read.
  int readError = 0;  // the errno of a read that failed
  bool changed = false;
  auto feed = [&](CTimeStampClient& client) {
    std::vector<BYTE> chunk(ProgressFigure::kChunk);
    for (;;) {
      const size_t n = std::fread(chunk.data(), 1, chunk.size(), in.get());
      if (n < chunk.size() && std::ferror(in.get())) {
        readError = errno != 0 ? errno : EIO;
        throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_READ_FAULT));
      }
      client.HashData(chunk.data(), static_cast<DWORD>(n));
      if (n < chunk.size()) break;
    }
    if (!in.Unchanged()) {
      changed = true;
      throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    }
  };
  if (RequestStampOver(feed, server, token, certRequest, checkToken)) return 0;
  if (readError != 0) {
    ExplainUnreadInput(readError, in.name());
    return Report(__LINE__, ERR_CANT_OPEN_FILE, in.name());
  }
  if (changed) return in.ReportChange();
  return Report(__LINE__, REPORT_LAST_ERROR);
}

namespace {

// The content of a message decoded again goes into the client's hash; what the client throws
// stops the decode (exceptions never cross the engine's callback).
struct ClientFeed {
  CTimeStampClient* client = nullptr;
  HRESULT error = 0;
};

BOOL FeedClient(const void* arg, BYTE* data, DWORD length, BOOL) {
  auto& feed = *static_cast<ClientFeed*>(const_cast<void*>(arg));
  if (length == 0) return TRUE;
  try {
    feed.client->HashData(data, length);
    return TRUE;
  } catch (const ATL::CAtlException& e) {
    feed.error = e.m_hr ? e.m_hr : E_FAIL;
  } catch (const std::bad_alloc&) {
    feed.error = E_OUTOFMEMORY;
  } catch (...) {
    feed.error = E_FAIL;
  }
  SetLastError(static_cast<DWORD>(feed.error));
  return FALSE;
}

}  // namespace

ErrorCode RequestContentTimeStamp(std::FILE* message, const char* name, const char* server, std::vector<BYTE>& token,
                                  bool certRequest, bool checkToken) {
  ErrorCode readFailure = 0;
  auto feed = [&](CTimeStampClient& client) {
    ClientFeed target{&client};
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, FeedClient, &target};
    std::rewind(message);
    MsgHolder msg(CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, &stream));
    if (!msg || !MsgSkipContentDigests(msg.get())) throw ATL::CAtlException(static_cast<HRESULT>(GetLastError()));
    readFailure = StreamFileToMessage(msg, message, name, true, nullptr);
    if (target.error) throw ATL::CAtlException(target.error);
    if (readFailure) throw ATL::CAtlException(static_cast<HRESULT>(readFailure));
  };
  if (RequestStampOver(feed, server, token, certRequest, checkToken)) return 0;
  if (readFailure) return readFailure;  // reported as it was found
  return Report(__LINE__, REPORT_LAST_ERROR);
}

DWORD AddSignatureStamp(std::vector<BYTE>& message, const char* server, bool noStampCert, bool checkToken) {
  MsgHolder msg(CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), message.data(), static_cast<DWORD>(message.size()), TRUE))
    return GetLastError();
  std::vector<BYTE> signature;
  if (!GetMsgParam(msg.get(), CMSG_ENCRYPTED_DIGEST, 0, signature)) return GetLastError();
  std::vector<BYTE> token;
  if (!RequestTimeStamp(signature.data(), signature.size(), server, token, !noStampCert, checkToken))
    return GetLastError();

  CRYPT_ATTR_BLOB value{static_cast<DWORD>(token.size()), token.data()};
  CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(kSignatureTimestampOid), 1, &value};
  DWORD cb = 0;
  if (!CryptEncodeObject(kMsgEncoding, PKCS_ATTRIBUTE, &attribute, nullptr, &cb)) return GetLastError();
  std::vector<BYTE> encoded(cb);
  if (!CryptEncodeObject(kMsgEncoding, PKCS_ATTRIBUTE, &attribute, encoded.data(), &cb)) return GetLastError();
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {cb, encoded.data()}};
  if (!CryptMsgControl(msg.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) return GetLastError();
  std::vector<BYTE> rebuilt;
  if (!GetMsgParam(msg.get(), CMSG_ENCODED_MESSAGE, 0, rebuilt)) return GetLastError();
  message.swap(rebuilt);
  return 0;
}

ErrorCode CheckStamp(const PerFileOptions& options, const CRYPT_ATTR_BLOB& token,
                     const std::vector<BYTE>& signatureValue, int kind, InputFile& content) {
  if (!options.contentStamp && !options.signatureStamp) return 0;
  PrintMessage(176, 0);
  std::unique_ptr<CTimeStampResponse> stamp;
  std::vector<BYTE> stamped;
  ALG_ID algorithm = 0;
  try {
    stamp = std::make_unique<CTimeStampResponse>();
    stamp->Parse(token.pbData, token.cbData, nullptr);
    // A token signed by anyone verifies against the certificate it carries: only the authority's
    // chain (trusted root, time-stamping usage, valid at the stamp's time) makes the time evidence.
    HRESULT hr = stamp->VerifySignature();
    if (hr == S_OK) hr = stamp->VerifyTsaChain(0);
    if (hr != S_OK) {
      if (hr > 0) hr = HRESULT_FROM_WIN32(static_cast<DWORD>(hr));
      // The verdict travels up; the command reports the failed stamp.
      PrintTextPair("", "", 1);
      SetLastError(static_cast<DWORD>(hr));
      return static_cast<ErrorCode>(hr);
    }
    DWORD size = 0;
    stamp->GetHashedMessage(nullptr, &size);
    stamped.resize(size);
    stamp->GetHashedMessage(stamped.data(), &size);
    algorithm = stamp->GetHashAlgId();
  } catch (const ATL::CAtlException& e) {
    PrintTextPair("", "", 1);
    SetLastErrorFrom(e);
    return Report(__LINE__, REPORT_LAST_ERROR);
  }

  HashHolder h;
  h.provider = FindProviderForAlgId(algorithm);
  if (!h.provider) return Report(__LINE__, REPORT_LAST_ERROR);
  if (!CryptCreateHash(h.provider, algorithm, 0, 0, &h.hash)) {
    h.hash = 0;
    return Report(__LINE__, REPORT_LAST_ERROR);
  }
  if (kind == 1) {
    if (options.detached) {
      if (ErrorCode rc = HashFileStream(content, h.hash)) return rc;
    } else {
      // The content is hashed as the message verified is decoded again from the file read then
      // (not opened again by its name, which may hold another message by now); nothing is written.
      StreamOutputContext context;
      context.hash = &h.hash;
      CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &context};
      if (ErrorCode rc = content.Rewind()) return rc;
      MsgHolder msg(CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, &stream));
      if (!msg) return Report(__LINE__, REPORT_LAST_ERROR);
      ProgressFigure progress;
      progress.Start();
      if (ErrorCode rc = StreamMessageInput(msg, content, &progress)) return rc;
    }
  } else if (!CryptHashData(h.hash, signatureValue.data(), static_cast<DWORD>(signatureValue.size()), 0)) {
    return Report(__LINE__, REPORT_LAST_ERROR);
  }
  DWORD cb = 0;
  if (!CryptGetHashParam(h.hash, HP_HASHVAL, nullptr, &cb, 0)) return Report(__LINE__, REPORT_LAST_ERROR);
  std::vector<BYTE> computed(cb);
  if (!CryptGetHashParam(h.hash, HP_HASHVAL, computed.data(), &cb, 0)) return Report(__LINE__, REPORT_LAST_ERROR);
  computed.resize(cb);
  if (computed != stamped) return Report(__LINE__, ERR_HASH_INCORRECT);
  // The content's hashing ended its progress line; the signature's is hashed without one.
  if (!CheckStampTime(*stamp, kind == 1 ? options.contentStamp : options.signatureStamp, kind != 1))
    return Report(__LINE__, REPORT_LAST_ERROR);
  return 0;
}
