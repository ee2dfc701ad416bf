// Signing, adding signatures, removing them and adding attributes, and the streaming and option
// routines the signed-message commands share.
#include "app/dsign.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/Certs.h"
#include "app/Commands.h"
#include "app/cades.h"
#include "app/sigmora.h"
#include "core/Providers.h"
#include "core/encodings.h"
#include "pki/Attributes.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"
#include "platform/files/atomicfile.h"
#include "platform/files/heldoutput.h"
#include "platform/files/userfiles.h"
#include "platform/http/loader.h"

AttributeList UnsignedAttributes;
AttributeList SignedAttributes;

namespace {

constexpr size_t kChunk = 65536;

ErrorCode Report(uint32_t line, ErrorCode code, const char* arg = nullptr) {
  return ReportError(kModuleDsign, line, code, arg);
}

// Checks that `value` is exactly one BER element (definite or indefinite length), nothing after it.
bool ElementEnd(const BYTE* p, size_t length, size_t& used, int depth) {
  if (depth > 64 || length < 2) return false;
  size_t at = 1;
  const bool constructed = (p[0] & 0x20) != 0;
  if ((p[0] & 0x1F) == 0x1F) {
    while (at < length && (p[at] & 0x80)) ++at;
    if (++at >= length) return false;
  }
  const BYTE first = p[at++];
  if (first == 0x80) {
    if (!constructed) return false;
    for (;;) {
      if (at + 2 <= length && p[at] == 0 && p[at + 1] == 0) {
        used = at + 2;
        return true;
      }
      size_t child = 0;
      if (!ElementEnd(p + at, length - at, child, depth + 1)) return false;
      at += child;
    }
  }
  uint64_t content = first;
  if (first & 0x80) {
    const int count = first & 0x7F;
    if (count > 8 || at + count > length) return false;
    content = 0;
    for (int i = 0; i < count; ++i) content = (content << 8) | p[at++];
  }
  if (content > length - at) return false;
  used = at + content;
  return true;
}


bool IsDottedOid(const std::string& oid) {
  if (oid.empty() || oid.front() == '.' || oid.back() == '.' || oid.find("..") != std::string::npos) return false;
  if (oid.find('.') == std::string::npos) return false;
  if (!std::all_of(oid.begin(), oid.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) return false;
  // Each arc must be one a message's object identifier can hold: 32 bits, and at most 128 arcs.
  size_t arcs = 0, at = 0;
  while (true) {
    const size_t end = std::min(oid.find('.', at), oid.size());
    std::string_view arc(oid.data() + at, end - at);
    arc.remove_prefix(std::min(arc.find_first_not_of('0'), arc.size()));
    if (arc.size() > 10 || (arc.size() == 10 && arc > "4294967295") || ++arcs > 128) return false;
    if (end == oid.size()) return true;
    at = end + 1;
  }
}

// The attribute options are taken once per run, so that every file of a run carries them.
bool AttributesTaken = false;

ErrorCode TakeAttributeOptions(bool withSigned) {
  if (AttributesTaken) return 0;
  AttributesTaken = true;
  if (ErrorCode rc = ParseAttributeOption("attr", UnsignedAttributes)) return rc;
  if (withSigned) return ParseAttributeOption("authattr", SignedAttributes);
  return 0;
}

// "sd" and "ss" given together, one of them empty: the empty one takes the other's server.
void ShareStampServers(PerFileOptions& o) {
  if (o.contentStamp && o.signatureStamp) {
    if (!*o.contentStamp && *o.signatureStamp) o.contentStamp = o.signatureStamp;
    else if (*o.contentStamp && !*o.signatureStamp) o.signatureStamp = o.contentStamp;
  }
}

const char* ServerOrNone(const char* text) { return text && *text ? text : nullptr; }

// The signing key of the run's one certificate, its PIN set and the certificate's hash algorithm.
struct SigningKey {
  HCRYPTPROV prov = 0;
  DWORD keySpec = 0;
  CCryptProvHolder owned;
  CRYPT_ALGORITHM_IDENTIFIER hash{};
};

ErrorCode AcquireSigningKey(PCCERT_CONTEXT cert, SigningKey& key) {
  const DWORD flags = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG |
                      (HasPinOption() ? CRYPT_ACQUIRE_SILENT_FLAG : 0);
  BOOL callerFree = FALSE;
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  if (!CryptAcquireCertificatePrivateKey(cert, flags, nullptr, &handle, &key.keySpec, &callerFree))
    return ReportNoPrivateKey(kModuleDsign, __LINE__, cert);
  key.prov = static_cast<HCRYPTPROV>(handle);
  // A cached handle belongs to the certificate context; only one made for this call is released.
  if (callerFree) key.owned = CCryptProvHolder(key.prov);
  if (ErrorCode rc = SetProviderPin(key.prov, key.keySpec)) return rc;
  // 0x20000134 (no provider type takes the key) is passed up without a report, as -encr does.
  if (ErrorCode rc = FindAlgorithmForCertificate(cert, CRYPT_HASH_ALG_OID_GROUP_ID, key.hash)) return rc;
  return 0;
}

// The signer information of the run's certificate: the run's signed attributes and this file's
// content stamp, the run's unsigned attributes.
struct SignerInfo {
  SignerInfo(PCCERT_CONTEXT cert, const SigningKey& key, AttributeList& stamped) {
    authAttrs = SignedAttributes.Build();
    for (const CRYPT_ATTRIBUTE& a : stamped.Build()) authAttrs.push_back(a);
    unauthAttrs = UnsignedAttributes.Build();
    signer.cbSize = CMSG_SIGNER_ENCODE_INFO_BASE_SIZE;
    signer.pCertInfo = cert->pCertInfo;
    signer.hCryptProv = key.prov;
    signer.dwKeySpec = key.keySpec;
    signer.HashAlgorithm = key.hash;
    signer.cAuthAttr = static_cast<DWORD>(authAttrs.size());
    signer.rgAuthAttr = authAttrs.empty() ? nullptr : authAttrs.data();
    signer.cUnauthAttr = static_cast<DWORD>(unauthAttrs.size());
    signer.rgUnauthAttr = unauthAttrs.empty() ? nullptr : unauthAttrs.data();
  }
  SignerInfo(const SignerInfo&) = delete;
  SignerInfo& operator=(const SignerInfo&) = delete;
  std::vector<CRYPT_ATTRIBUTE> authAttrs, unauthAttrs;
  CMSG_SIGNER_ENCODE_INFO signer{};
};

// The key of the run: every file of a run is signed with the one certificate found, so its key,
// PIN and hash algorithm are looked up once (a failed attempt is made again for the next file).
// Released when the command ends.
SigningKey RunKey;
bool RunKeyReady = false;

struct RunKeyScope {
  RunKeyScope() = default;
  RunKeyScope(const RunKeyScope&) = delete;
  RunKeyScope& operator=(const RunKeyScope&) = delete;
  ~RunKeyScope() {
    RunKey.owned.Release();
    RunKey = SigningKey{};
    RunKeyReady = false;
  }
};

// What both signing workers do first: the library when asked for, the stamp servers, the
// attribute options, the key.
ErrorCode PrepareSigning(PerFileOptions& o, const SigningKey*& key) {
  if (o.xLongType1 && !LoadCAdESLibrary()) return Report(__LINE__, ERR_CANT_OPEN_FILE, kOrvellLibraryName);
  ShareStampServers(o);
  if ((o.contentStamp || o.signatureStamp) && !CheckWinHttp()) return Report(__LINE__, REPORT_LAST_ERROR);
  if (ErrorCode rc = TakeAttributeOptions(true)) return rc;
  if (!RunKeyReady) {
    RunKey.owned.Release();
    RunKey = SigningKey{};
    if (ErrorCode rc = AcquireSigningKey(FoundCertList.front(), RunKey)) return rc;
    // Opened before this file's input and output are: its key file never finds the descriptors
    // taken by them (at a low limit every file of a batch would fail).
    if (!SigmoraOpenPrivateKey(RunKey.prov, RunKey.keySpec)) return Report(__LINE__, REPORT_LAST_ERROR);
    RunKeyReady = true;
  }
  key = &RunKey;
  return 0;
}

struct CrlFree {
  void operator()(PCCRL_CONTEXT crl) const { CertFreeCRLContext(crl); }
};
using CrlHolder = std::unique_ptr<const CRL_CONTEXT, CrlFree>;

// The first CRL of the certificate's issuer in the user's "CA" store, else in "ROOT"; the stores
// join `stores`. None leaves a non-zero last error.
CrlHolder FindCrlForCertificate(OpenedStoreList& stores, PCCERT_CONTEXT cert) {
  PrintMessage(127, 1);
  HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
  if (ca == nullptr) return nullptr;
  stores.Append(ca);
  HCERTSTORE root = CertOpenSystemStoreA(0, "ROOT");
  if (root == nullptr) return nullptr;
  stores.Append(root);
  for (HCERTSTORE store : {ca, root}) {
    PCCERT_CONTEXT issuer = CertFindCertificateInStore(store, kMsgEncoding, 0, CERT_FIND_SUBJECT_NAME,
                                                       &cert->pCertInfo->Issuer, nullptr);
    if (issuer == nullptr) continue;
    CertHolder held(issuer);
    for (HCERTSTORE from : {ca, root}) {
      DWORD flags = 0;
      if (PCCRL_CONTEXT crl = CertGetCRLFromStore(from, issuer, nullptr, &flags)) return CrlHolder(crl);
    }
    break;
  }
  if (GetLastError() == 0) SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

// Locks a message file that is read, changed and written back (see platform::FileLock): another
// run changing it is waited for, for a bounded time; then the platform's sharing violation.
ErrorCode LockMessageFile(const char* name, platform::FileLock& lock) {
  if (platform::LockUserFile(lock, platform::UserPath(name), platform::kFileLockTimeoutMs)) return 0;
  if (errno != EWOULDBLOCK) return ReportUnopenedInput(kModuleDsign, __LINE__, platform::Planted::kNone, errno, name);
  SetLastError(ERROR_SHARING_VIOLATION);
  return Report(__LINE__, REPORT_LAST_ERROR);
}

// The encoded message of a stream gathered in memory (the forms that are rewritten before they
// are written).
BOOL GatherOutput(const void* arg, BYTE* data, DWORD length, BOOL) {
  auto* out = static_cast<std::vector<BYTE>*>(const_cast<void*>(arg));
  try {
    out->insert(out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
    return FALSE;
  }
  return TRUE;
}

ErrorCode WriteMessage(const char* name, const std::vector<BYTE>& message, bool der) {
  const DWORD length = static_cast<DWORD>(message.size());
  return der ? WriteRawFile(name, message.data(), length) : WriteOutputFile(name, message.data(), length);
}

// Replaces the DER message by its CAdES-X Long Type 1 form; a Win32 code or 0.
DWORD EnhanceToXLongType1(std::vector<BYTE>& message, const char* server) {
  if (!LoadCAdESLibrary()) return Report(__LINE__, ERR_CANT_OPEN_FILE, kOrvellLibraryName);
  MsgHolder msg(CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), message.data(), static_cast<DWORD>(message.size()), TRUE))
    return GetLastError();
  EnhanceParams params;
  TsaServiceRecord tsa;
  std::unique_ptr<WCHAR[]> address;
  if (server != nullptr) {
    if (!MakeWideBuffer(address, server)) return ERROR_NO_UNICODE_TRANSLATION;
    tsa.address = address.get();
    params.tsa = &tsa;
  }
  if (!CadesEntries().enhanceSignature(msg.get(), 0, &params)) return GetLastError();
  std::vector<BYTE> enhanced;
  if (!GetMsgParam(msg.get(), CMSG_ENCODED_MESSAGE_PARAM, 0, enhanced)) return GetLastError();
  message.swap(enhanced);
  return 0;
}

}  // namespace

// ---- Shared routines ----

void AttributeList::Append(std::string oid, std::vector<BYTE> value) {
  auto entry = std::make_unique<Entry>();
  entry->oid = std::move(oid);
  entry->value = std::move(value);
  entries_.push_back(std::move(entry));
}

std::vector<CRYPT_ATTRIBUTE> AttributeList::Build() {
  std::vector<CRYPT_ATTRIBUTE> out;
  for (auto& e : entries_) {
    e->blob.cbData = static_cast<DWORD>(e->value.size());
    e->blob.pbData = e->value.empty() ? nullptr : e->value.data();
    out.push_back(CRYPT_ATTRIBUTE{e->oid.data(), 1, &e->blob});
  }
  return out;
}

bool GetMsgParam(HCRYPTMSG msg, DWORD param, DWORD index, std::vector<BYTE>& out) {
  DWORD size = 0;
  if (!CryptMsgGetParam(msg, param, index, nullptr, &size)) return false;
  try {
    out.assign(size, 0);
  } catch (const std::bad_alloc&) {
    SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
    return false;
  }
  if (!CryptMsgGetParam(msg, param, index, out.data(), &size)) return false;
  out.resize(size);
  return true;
}

ErrorCode SignerCount(HCRYPTMSG msg, DWORD& count) {
  DWORD size = sizeof count;
  count = 0;
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) return Report(__LINE__, REPORT_LAST_ERROR);
  return 0;
}

namespace {

// StreamFileToMessage; with `checked`, the file read is that content input, which must be as it
// was opened when its end is reached, before the final update.
ErrorCode StreamInto(MsgHolder& msg, std::FILE* file, const char* name, bool sniff, ProgressFigure* figure,
                     bool* wasText, TextForm* form, const InputFile* checked) {
  // Without a figure nothing is shown.
  auto show = [figure](int percent) {
    if (figure) figure->Show(percent);
  };
  auto end = [figure](const char* text) {
    if (figure) figure->End(text);
  };
  // The first chunk tells the form; it is read once, from where the file stands, never sought back
  // (a pipe or a FIFO cannot be).
  const int64_t total = GetOpenFileSize(file);
  const uint64_t length = total > 0 ? static_cast<uint64_t>(total) : 0;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kChunk]);
  if (!buffer) {
    msg.reset();
    return Report(__LINE__, ERR_NO_MEMORY);
  }
  size_t carried = 0;
  platform::pem::Kind kind = platform::pem::Kind::kDer;
  // A read that fails is reported as such, with the system's reason: the bytes got so far are no
  // message to judge.
  const auto unread = [&](int readError) {
    msg.reset();
    end("\n");
    ExplainUnreadInput(readError, name);
    return Report(__LINE__, ERR_CANT_OPEN_FILE, name);
  };
  if (sniff) {
    carried = std::fread(buffer.get(), 1, kChunk, file);
    int readError = errno;
    if (std::ferror(file)) return unread(readError);
    readError = 0;
    kind = TellStreamed(file, buffer.get(), carried, carried < kChunk, &readError);
    if (readError != 0) return unread(readError);
  }
  const bool text = kind != platform::pem::Kind::kDer;
  if (wasText) *wasText = text;
  std::unique_ptr<BYTE[]> decoded(text ? new (std::nothrow) BYTE[platform::pem::Reader::Capacity(kChunk)] : nullptr);
  if (text && !decoded) {
    msg.reset();
    return Report(__LINE__, ERR_NO_MEMORY);
  }
  // The decoder carries a group, a line or an armour line that goes on into the next chunk.
  Base64StreamDecoder decoder(platform::pem::MessageLabel, text ? kind : platform::pem::Kind::kBare);
  for (uint64_t index = 0;; ++index) {
    const size_t got = carried + std::fread(buffer.get() + carried, 1, kChunk - carried, file);
    const int readError = errno;
    carried = 0;
    show(ProgressFigure::MessageFigure(index * kChunk, length));
    if (got < kChunk && std::ferror(file)) return unread(readError);
    const bool last = got < kChunk;
    // The final update ends the message, which may then take its name.
    if (last && checked && !checked->Unchanged()) {
      msg.reset();
      end(ProgressFigure::kEndLine);
      return checked->ReportChange();
    }
    BOOL ok = TRUE;
    if (!text) {
      ok = CryptMsgUpdate(msg.get(), buffer.get(), static_cast<DWORD>(got), last);
    } else {
      const uint64_t capacity = platform::pem::Reader::Capacity(kChunk);
      uint64_t out = capacity, tail = 0;
      bool decodedOk = decoder.Decode(reinterpret_cast<const char*>(buffer.get()), got, decoded.get(), &out);
      if (decodedOk && last) {
        tail = capacity - out;
        decodedOk = decoder.Finish(decoded.get() + out, &tail);
      }
      if (!decodedOk) {
        msg.reset();
        end(ProgressFigure::kEndLine);
        return Report(__LINE__, ERR_BASE64);
      }
      out += tail;
      if (last && form) *form = decoder.form();
      if (out > 0 || last) ok = CryptMsgUpdate(msg.get(), decoded.get(), static_cast<DWORD>(out), last);
    }
    if (!ok) {
      end(ProgressFigure::kEndLine);
      const DWORD error = GetLastError();
      msg.reset();
      SetLastError(error);
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    if (last) break;
  }
  end(ProgressFigure::kEndLine);
  return 0;
}

}  // namespace

ErrorCode StreamFileToMessage(MsgHolder& msg, std::FILE* file, const char* name, bool sniff, ProgressFigure& progress) {
  return StreamInto(msg, file, name, sniff, &progress, nullptr, nullptr, nullptr);
}

ErrorCode StreamFileToMessage(MsgHolder& msg, std::FILE* file, const char* name, bool sniff, ProgressFigure* figure,
                              bool* wasText, TextForm* form) {
  return StreamInto(msg, file, name, sniff, figure, wasText, form, nullptr);
}

ErrorCode StreamInputToMessage(MsgHolder& msg, const InputFile& in, ProgressFigure& progress) {
  return StreamInto(msg, in.get(), in.name(), false, &progress, nullptr, nullptr, &in);
}

ErrorCode StreamMessageInput(MsgHolder& msg, const InputFile& in, ProgressFigure* progress) {
  return StreamInto(msg, in.get(), in.name(), true, progress, nullptr, nullptr, &in);
}

ErrorCode OpenMessageForDecode(const char* input, const char* output, CMSG_STREAM_INFO* stream,
                               const PerFileOptions& options, MsgHolder& msg, ProgressFigure& progress,
                               InputFile* content) {
  msg.reset(CryptMsgOpenToDecode(kMsgEncoding, options.detached, 0, 0, nullptr, stream));
  if (!msg) return Report(__LINE__, REPORT_LAST_ERROR);
  if (options.detached) {
    const platform::UserPath name(output);
    platform::Planted refused = platform::Planted::kNone;
    FileHolder signature(options.outputWorkedOut ? platform::OpenWorkedOutFile(name, &refused)
                                                 : platform::OpenUserFile(name));
    if (!signature) return ReportUnopenedInput(kModuleDsign, __LINE__, refused, errno, output);
    if (ErrorCode rc = StreamFileToMessage(msg, signature.get(), output, true, progress)) return rc;
    InputFile own(kModuleDsign);
    InputFile& data = content ? *content : own;
    if (!data.Open(input)) return Report(__LINE__, ERR_CANT_OPEN_FILE, input);
    // The content stamp's check reads the content again, from this same file.
    if (options.contentStamp)
      if (ErrorCode rc = data.HoldForTwoPasses()) return rc;
    return StreamInputToMessage(msg, data, progress);
  }
  // An attached message is opened once too: the content stamp's check decodes it again from this
  // same file, never from what its name holds by then.
  InputFile own(kModuleDsign);
  InputFile& message = content ? *content : own;
  if (!message.Open(input)) return Report(__LINE__, ERR_CANT_OPEN_FILE, input);
  if (options.contentStamp)
    if (ErrorCode rc = message.HoldForTwoPasses()) return rc;
  return StreamMessageInput(msg, message, &progress);
}

namespace {

// A value of an attribute type the program knows must have that type: every writer (-sign,
// -addsign, -addattr) refuses the same values, so none makes a message whose attribute a reader
// would have to take as mere bytes.
bool ValueFitsAttributeType(const std::string& oid, std::vector<BYTE>& value) {
  CRYPT_ATTR_BLOB blob{static_cast<DWORD>(value.size()), value.data()};
  CRYPT_ATTRIBUTE attribute{const_cast<char*>(oid.c_str()), 1, &blob};
  DWORD size = 0;
  if (!CryptEncodeObject(kMsgEncoding, PKCS_ATTRIBUTE, &attribute, nullptr, &size)) return false;
  std::vector<BYTE> encoded(size);
  if (!CryptEncodeObject(kMsgEncoding, PKCS_ATTRIBUTE, &attribute, encoded.data(), &size)) return false;
  return Tessaviro::ASN1::AttributeValuesFitTypes(encoded.data(), size);
}

}  // namespace

ErrorCode ParseAttributeOption(const char* key, AttributeList& list) {
  list.Clear();
  for (const char* value : TakeOptionValues(key)) {
    const char* comma = value ? std::strchr(value, ',') : nullptr;
    if (comma == nullptr) return ERROR_INVALID_PARAMETER;
    std::string oid(value, comma);
    const char* file = comma + 1;
    std::unique_ptr<BYTE[]> data;
    DWORD length = 0;
    if (ErrorCode rc = ReadInputFile(file, data, length)) return rc;
    std::vector<BYTE> bytes(data.get(), data.get() + length);
    // A value is written into the message as it stands: anything but one whole BER element (an
    // empty file included) would make a message no reader can decode.
    if (!IsDottedOid(oid)) {
      const std::string line = platform::Quoted(oid);
      PrintTextPair(("Неверный идентификатор атрибута: " + line).c_str(), ("Bad attribute identifier: " + line).c_str(), 1);
      SetLastError(static_cast<DWORD>(CRYPT_E_OID_FORMAT));
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    if (!IsSingleBerElement(bytes.data(), bytes.size())) {
      const std::string line = platform::Quoted(file);
      PrintTextPair(("Файл не содержит одно закодированное значение атрибута: " + line).c_str(),
                    ("The file does not hold one encoded attribute value: " + line).c_str(), 1);
      SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    if (!ValueFitsAttributeType(oid, bytes)) {
      const std::string line = platform::Quoted(oid) + ": " + platform::Quoted(file);
      PrintTextPair(("Значение не имеет типа атрибута " + line).c_str(),
                    ("The value does not have the type of attribute " + line).c_str(), 1);
      SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    list.Append(std::move(oid), std::move(bytes));
  }
  return 0;
}

bool CheckWinHttp() {
  // The HTTP module is loaded before any stamp server is contacted, and stays loaded.
  const DWORD rc = platform::http::LoadEngine();
  if (rc == 0) return true;
  if (rc == ERROR_DLL_NOT_FOUND) std::fputs("\nwinhttp.dll not found!\n", stdout);
  PrintModuleRefusal(platform::http::EngineRefusal());
  SetLastError(rc);
  return false;
}

bool IsSingleBerElement(const BYTE* data, size_t length) {
  size_t used = 0;
  return data != nullptr && ElementEnd(data, length, used, 0) && used == length;
}

// ---- Signing ----

ErrorCode SignOneFile(const char* input, const char* output, PerFileOptions o) {
  const SigningKey* key = nullptr;
  if (ErrorCode rc = PrepareSigning(o, key)) return rc;
  PCCERT_CONTEXT cert = FoundCertList.front();

  // The content is opened once: the content stamp's pass and the signature's read the same file,
  // which must not change while either reads it.
  InputFile in(kModuleDsign);
  const bool opened = in.Open(input);
  AttributeList stamped;  // the content stamp of this file
  if (o.contentStamp) {
    if (!opened) return Report(__LINE__, ERR_CANT_OPEN_FILE, input);
    if (ErrorCode rc = in.HoldForTwoPasses()) return rc;
    std::vector<BYTE> token;
    if (ErrorCode rc = RequestFileTimeStamp(in, ServerOrNone(o.contentStamp), token, !o.noStampCert, o.stampChainCheck))
      return rc;
    stamped.Append(kContentTimestampOid, std::move(token));
    if (ErrorCode rc = in.Rewind()) return rc;
  }

  PrintMessage(151, 0);
  ProgressFigure progress;
  progress.Start();

  SignerInfo signerInfo(cert, *key, stamped);
  CMSG_SIGNER_ENCODE_INFO& signer = signerInfo.signer;
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &signer;
  CERT_BLOB certBlob{cert->cbCertEncoded, cert->pbCertEncoded};
  if (IncludeCertFlag) {
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
  }
  OpenedStoreList crlStores;
  CrlHolder crl;
  CRL_BLOB crlBlob{};
  if (CrlFlag) {
    crl = FindCrlForCertificate(crlStores, cert);
    if (!crl) {
      progress.End("\n");
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    crlBlob = CRL_BLOB{crl->cbCrlEncoded, crl->pbCrlEncoded};
    info.cCrlEncoded = 1;
    info.rgCrlEncoded = &crlBlob;
  }

  if (!opened) {
    progress.End("\n");
    return Report(__LINE__, ERR_CANT_OPEN_FILE, input);
  }
  // A message rewritten after signing (enhanced, or stamped) is gathered in memory and written
  // once complete; otherwise the stream writes the output, which takes its name only at the end.
  const bool rewritten = o.xLongType1 || o.signatureStamp;
  std::vector<BYTE> gathered;
  std::unique_ptr<platform::HeldOutput> held;
  StreamOutputContext context;
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &context};
  if (rewritten) {
    stream.pfnStreamOutput = GatherOutput;
    stream.pvArg = &gathered;
  } else {
    // A run over many files flushes and names its outputs once at its end; a single message is
    // flushed before its rename. An output written where it stands (a pipe, a FIFO, a descriptor)
    // gets the message held aside until the content's check at its end passed, then all of it: a
    // reader never takes a message cut by a failed check for a whole one.
    const bool many = FileArgList.all.size() > 2;
    held = std::make_unique<platform::HeldOutput>(platform::UserPath(output),
                                                  many ? platform::FileSync::kDeferred : platform::FileSync::kEach);
    if (!held->opened()) {
      progress.End("\n");
      return ReportUnopenedOutput(kModuleDsign, __LINE__, held->plantedLink(), held->error(), output);
    }
    if (!held->ok()) {
      progress.End("\n");
      return ReportHoldingFailure(kModuleDsign, __LINE__, held->error(), held->holdFolder());
    }
    context.file = held->TakeWriter();
    context.name = held->held() ? held->holdName().c_str() : output;
    context.base64 = DerOutputFlag ? 0 : 1;
  }
  MsgHolder msg;
  if (o.xLongType1) {
    EnhancedEncodeInfo enhanced;
    enhanced.signedInfo = &info;
    msg.reset(CadesEntries().openToEncode(kMsgEncoding, 0, &enhanced, nullptr, &stream));
  } else {
    msg.reset(CryptMsgOpenToEncode(kMsgEncoding, o.detached, CMSG_SIGNED, &info, nullptr, &stream));
  }
  if (!msg) {
    progress.End("\n");
    return Report(__LINE__, REPORT_LAST_ERROR);
  }
  if (ErrorCode rc = StreamInputToMessage(msg, in, progress)) return rc;
  std::fputs(ProgressFigure::kEndLine, stdout);
  msg.reset();
  if (held && !held->Deliver()) {
    SetWriteFailure(held->error(), output);
    return Report(__LINE__, REPORT_LAST_ERROR);
  }

  if (rewritten) {
    DWORD error = 0;
    if (o.xLongType1) error = EnhanceToXLongType1(gathered, ServerOrNone(o.cadesTsa));
    else error = AddSignatureStamp(gathered, ServerOrNone(o.signatureStamp), o.noStampCert != 0, o.stampChainCheck != 0);
    if (error != 0) {
      // Already reported when the library could not be loaded.
      if (error == ERR_CANT_OPEN_FILE) return error;
      SetLastError(error);
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    if (ErrorCode rc = WriteMessage(output, gathered, DerOutputFlag != 0)) return rc;
  }
  PrintMessage(128, 1);
  return 0;
}

// ---- Changing a message in place ----

namespace {

// A message file being changed: locked from the first read until the new one has its name, and
// decoded with its content streamed by and only counted, so that no size of content is held.
struct MessageEdit {
  platform::FileLock lock;
  FileHolder file;
  const char* name = nullptr;
  bool text = false;  // Base64 text, written back as such
  TextForm form;      // the text's layout, kept by the new message
  uint64_t contentLength = 0;
  MsgHolder msg;
};

BOOL CountContent(const void* arg, BYTE*, DWORD length, BOOL) {
  *static_cast<uint64_t*>(const_cast<void*>(arg)) += length;
  return TRUE;
}

// Locks and decodes the message `name`; with `data` (not yet open), a detached signature of the
// file `dataName`, which stays open for a second pass with `twoPasses`. With `hashOid`, the content
// is also digested for a signer of that algorithm.
ErrorCode OpenMessageEdit(const char* name, InputFile* data, const char* dataName, bool twoPasses, const char* hashOid,
                          MessageEdit& e) {
  // The changed message takes the name of the one read, in one step: a descriptor name, a pipe or
  // a device has no file that can be put in its place (written through, the new message would
  // overwrite the old one while it is still being read).
  if (platform::WrittenWhereItStands(platform::UserPath(name))) {
    const std::string line = platform::Quoted(name) + ".";
    PrintTextPair(("Изменение сообщения требует имени файла, а не дескриптора, канала или устройства: " + line).c_str(),
                  ("An edit needs a file name, not a descriptor, a pipe or a device: " + line).c_str(), 1);
    return Report(__LINE__, ERR_CANT_OPEN_FILE, name);
  }
  if (ErrorCode rc = LockMessageFile(name, e.lock)) return rc;
  e.name = name;
  // Read through the lock: the file read is the one locked and stamped, whatever the name holds by now.
  e.file.reset(e.lock.OpenForReading());
  if (!e.file) return ReportUnopenedInput(kModuleDsign, __LINE__, platform::Planted::kNone, errno, name);
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, CountContent, &e.contentLength};
  e.msg.reset(CryptMsgOpenToDecode(kMsgEncoding, data ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, &stream));
  if (!e.msg) return Report(__LINE__, REPORT_LAST_ERROR);
  if (hashOid && !MsgAddContentDigest(e.msg.get(), hashOid)) return Report(__LINE__, REPORT_LAST_ERROR);
  if (ErrorCode rc = StreamFileToMessage(e.msg, e.file.get(), name, true, nullptr, &e.text, &e.form)) return rc;
  if (data) {
    if (!data->Open(dataName)) return Report(__LINE__, ERR_CANT_OPEN_FILE, dataName);
    if (twoPasses)
      if (ErrorCode rc = data->HoldForTwoPasses()) return rc;
    ProgressFigure progress;
    if (ErrorCode rc = StreamInputToMessage(e.msg, *data, progress)) return rc;
  }
  return 0;
}

// The content read the second time goes on into the new message; the final call is the writer's
// own, after the tail.
struct ContentCopy {
  StreamOutputContext* out = nullptr;
  uint64_t length = 0;
};

BOOL CopyContent(const void* arg, BYTE* data, DWORD length, BOOL final) {
  auto& copy = *static_cast<ContentCopy*>(const_cast<void*>(arg));
  if (final || length == 0) return TRUE;
  copy.length += length;
  return StreamOutputCallback(copy.out, data, length, FALSE);
}

// Copies the bytes [from, to) of the message file read (to UINT64_MAX: up to its end) into the
// output as they stand: the text around a PEM message's own block.
ErrorCode CopyAround(MessageEdit& e, uint64_t from, uint64_t to, StreamOutputContext& out) {
  std::vector<char> piece(kChunk);
  while (from < to) {
    const ssize_t got = pread(fileno(e.file.get()), piece.data(), std::min<uint64_t>(piece.size(), to - from),
                              static_cast<off_t>(from));
    if (got < 0) {
      ExplainUnreadInput(errno, e.name);
      return Report(__LINE__, ERR_CANT_OPEN_FILE, e.name);
    }
    if (got == 0) break;
    if (!out.file->Write(piece.data(), static_cast<size_t>(got))) {
      SetWriteFailure(out.file->error(), out.name);
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
    from += static_cast<uint64_t>(got);
  }
  return 0;
}

// Writes the changed message to `output` in the form it came in: the head, the content of an
// attached message decoded again from the file, the tail. The text of the file outside a Base64
// message's own block (text before and after it, other blocks, a zero that ends it) is written
// back as it stands. The new file takes the name when whole.
ErrorCode WriteMessageEdit(MessageEdit& e, const char* output, bool attached) {
  std::vector<BYTE> head, tail;
  if (!MsgEncodeAroundContent(e.msg.get(), e.contentLength, &head, &tail)) return Report(__LINE__, REPORT_LAST_ERROR);
  StreamOutputContext out;
  out.file = platform::WriteUserFile(platform::UserPath(output));
  out.name = output;
  out.base64 = e.text ? 1 : 0;
  out.form = e.form;
  out.commitAtFinal = false;
  if (!out.file->ok())
    return ReportUnopenedOutput(kModuleDsign, __LINE__, out.file->PlantedLinkRefused(), out.file->error(), output);
  // A byte-order mark is the text's first bytes: with text before the block it is among them.
  if (e.text && e.form.begin > 0) {
    out.form.byteOrderMark = false;
    if (ErrorCode rc = CopyAround(e, 0, e.form.begin, out)) return rc;
  }
  if (!StreamOutputCallback(&out, head.data(), static_cast<DWORD>(head.size()), FALSE))
    return Report(__LINE__, REPORT_LAST_ERROR);
  if (attached) {
    ContentCopy copy{&out};
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, CopyContent, &copy};
    MsgHolder again(CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, &stream));
    if (!again || !MsgSkipContentDigests(again.get())) return Report(__LINE__, REPORT_LAST_ERROR);
    std::rewind(e.file.get());
    if (ErrorCode rc = StreamFileToMessage(again, e.file.get(), e.name, true, nullptr)) return rc;
    // Changed under us by a program that does not lock: the new signer would not fit the content.
    if (copy.length != e.contentLength) {
      SetLastError(ERROR_INVALID_DATA);
      return Report(__LINE__, REPORT_LAST_ERROR);
    }
  }
  if (!StreamOutputCallback(&out, tail.data(), static_cast<DWORD>(tail.size()), TRUE))
    return Report(__LINE__, REPORT_LAST_ERROR);
  if (e.text)
    if (ErrorCode rc = CopyAround(e, e.form.end, UINT64_MAX, out)) return rc;
  // The output is the message read (its name): it takes the name only while the name still holds
  // the file locked and read, unchanged since the reading began. Another program's file put there
  // meanwhile stays, as do bytes another program wrote into the message in place, and a message
  // removed meanwhile stays removed.
  out.file->ReplaceOnly(e.lock);
  if (!out.file->Commit()) {
    const int error = out.file->error();
    if (error == platform::kFileChangedError) {
      SetLastError(ERROR_SHARING_VIOLATION);
      NameLastError(output);
    } else {
      SetWriteFailure(error, output);
    }
    return Report(__LINE__, REPORT_LAST_ERROR);
  }
  return 0;
}

}  // namespace

// ---- Adding a signature ----

ErrorCode AddSignOneFile(const char* input, const char* output, PerFileOptions o) {
  const SigningKey* key = nullptr;
  if (ErrorCode rc = PrepareSigning(o, key)) return rc;
  PCCERT_CONTEXT cert = FoundCertList.front();

  // The message (the signature file when detached) is streamed and written back in its form; the
  // content is digested on the way for the new signer. A detached signature's content is opened
  // once: the content stamp's pass reads the same file again, which must not change while either
  // reads it.
  const char* messageFile = o.detached ? output : input;
  MessageEdit edit;
  InputFile data(kModuleDsign);
  if (ErrorCode rc = OpenMessageEdit(messageFile, o.detached ? &data : nullptr, input, o.contentStamp != nullptr,
                                     key->hash.pszObjId, edit))
    return rc;
  HCRYPTMSG msg = edit.msg.get();
  PrintMessage(151, 1);

  AttributeList stamped;
  if (o.contentStamp) {
    // The stamp covers the content: the message's own, or the data file of a detached signature.
    std::vector<BYTE> token;
    if (o.detached)
      if (ErrorCode rc = data.Rewind()) return rc;
    const ErrorCode rc =
        o.detached ? RequestFileTimeStamp(data, ServerOrNone(o.contentStamp), token, !o.noStampCert, o.stampChainCheck)
                   : RequestContentTimeStamp(edit.file.get(), messageFile, ServerOrNone(o.contentStamp), token,
                                             !o.noStampCert, o.stampChainCheck);
    if (rc) return rc;
    stamped.Append(kContentTimestampOid, std::move(token));
  }

  SignerInfo signerInfo(cert, *key, stamped);
  CMSG_SIGNER_ENCODE_INFO& signer = signerInfo.signer;

  if (o.xLongType1) {
    EnhanceParams params;
    TsaServiceRecord tsa;
    std::unique_ptr<WCHAR[]> address;
    if (const char* server = ServerOrNone(o.cadesTsa)) {
      if (!MakeWideBuffer(address, server)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return Report(__LINE__, REPORT_LAST_ERROR);
      }
      tsa.address = address.get();
      params.tsa = &tsa;
    }
    AddSignerRecord record;
    record.signer = &signer;
    record.params = &params;
    if (!CadesEntries().addEnhancedSignature(msg, &record)) return Report(__LINE__, REPORT_LAST_ERROR);
  } else {
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER, &signer)) return Report(__LINE__, REPORT_LAST_ERROR);
    if (IncludeCertFlag) {
      CERT_BLOB blob{cert->cbCertEncoded, cert->pbCertEncoded};
      if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &blob)) return Report(__LINE__, REPORT_LAST_ERROR);
    }
    if (CrlFlag) {
      PrintMessage(127, 1);
      OpenedStoreList stores;
      HCERTSTORE ca = CertOpenSystemStoreA(0, "CA");
      if (ca == nullptr) return Report(__LINE__, REPORT_LAST_ERROR);
      stores.Append(ca);
      CertHolder issuer(CertFindCertificateInStore(ca, kMsgEncoding, 0, CERT_FIND_ISSUER_OF, cert, nullptr));
      if (!issuer) return Report(__LINE__, REPORT_LAST_ERROR);
      DWORD flags = 0;
      CrlHolder crl(CertGetCRLFromStore(ca, issuer.get(), nullptr, &flags));
      if (!crl) {
        if (GetLastError() == 0) SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return Report(__LINE__, REPORT_LAST_ERROR);
      }
      CRL_BLOB blob{crl->cbCrlEncoded, crl->pbCrlEncoded};
      if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CRL, &blob)) return Report(__LINE__, REPORT_LAST_ERROR);
    }
  }
  if (ErrorCode rc = WriteMessageEdit(edit, output, !o.detached)) return rc;
  PrintMessage(128, 1);
  return 0;
}

// ---- Removing a signature, adding attributes ----

namespace {

// The one message file of -delsign and -addattr, the one certificate, the message decoded (its
// content streamed by) and the index of the signer made with that certificate (found by
// verifying it).
struct OwnSigner {
  OpenedStoreList stores;
  MessageEdit edit;
  DWORD index = 0;
};

// The signer of the run's certificate in the decoded message, verified with it.
ErrorCode FindOwnSignerIndex(HCRYPTMSG msg, DWORD& index) {
  DWORD count = 0;
  if (ErrorCode rc = SignerCount(msg, count)) return rc;
  PCCERT_CONTEXT own = FoundCertList.front();
  for (DWORD i = 0; i < count; ++i) {
    std::vector<BYTE> id;
    if (!GetMsgParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, i, id)) return Report(__LINE__, REPORT_LAST_ERROR);
    // Signers made with another certificate are passed over; ours must verify.
    if (!CertCompareCertificate(kMsgEncoding, reinterpret_cast<PCERT_INFO>(id.data()), own->pCertInfo)) continue;
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, i, CMSG_VERIFY_SIGNER_CERT, const_cast<CERT_CONTEXT*>(own)};
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) return Report(__LINE__, REPORT_LAST_ERROR);
    index = i;
    return 0;
  }
  return Report(__LINE__, ERR_SIGNATURE_NOT_FOUND);
}

ErrorCode FindOwnSigner(OwnSigner& s, bool attributes) {
  if (FileArgList.first == nullptr) return Report(__LINE__, ERR_NO_MESSAGE_FILE);
  if (FileArgList.second != nullptr) return Report(__LINE__, ERR_TOO_MANY_FILES, FileArgList.second);
  if (attributes) {
    if (ErrorCode rc = ParseAttributeOption("attr", UnsignedAttributes)) return rc;
    if (UnsignedAttributes.size() == 0) return Report(__LINE__, ERR_NO_REQUIRED_KEY, "-attr");
  }
  if (ErrorCode rc = BuildSearchCriteria(true)) return rc;
  if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;
  if (ErrorCode rc = FindCertificates(s.stores, true)) return rc;
  if (ErrorCode rc = OpenMessageEdit(FileArgList.first, nullptr, nullptr, false, nullptr, s.edit)) return rc;
  return FindOwnSignerIndex(s.edit.msg.get(), s.index);
}

ErrorCode WriteBack(OwnSigner& s) { return WriteMessageEdit(s.edit, FileArgList.first, true); }

}  // namespace

ErrorCode CmdDelSign() {
  OwnSigner s;
  if (ErrorCode rc = FindOwnSigner(s, false)) return rc;
  DWORD index = s.index;
  if (!CryptMsgControl(s.edit.msg.get(), 0, CMSG_CTRL_DEL_SIGNER, &index)) return Report(__LINE__, REPORT_LAST_ERROR);
  if (ErrorCode rc = WriteBack(s)) return rc;
  PrintMessage(148, 1);
  return 0;
}

ErrorCode CmdAddAttr() {
  OwnSigner s;
  if (ErrorCode rc = FindOwnSigner(s, true)) return rc;
  for (CRYPT_ATTRIBUTE& attribute : UnsignedAttributes.Build()) {
    DWORD size = 0;
    if (!CryptEncodeObject(kMsgEncoding, PKCS_ATTRIBUTE, &attribute, nullptr, &size))
      return Report(__LINE__, REPORT_LAST_ERROR);
    std::vector<BYTE> encoded(size);
    if (!CryptEncodeObject(kMsgEncoding, PKCS_ATTRIBUTE, &attribute, encoded.data(), &size))
      return Report(__LINE__, REPORT_LAST_ERROR);
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, s.index, {size, encoded.data()}};
    if (!CryptMsgControl(s.edit.msg.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para))
      return Report(__LINE__, REPORT_LAST_ERROR);
  }
  return WriteBack(s);
}

ErrorCode CmdSign() {
  RunKeyScope key;
  const ErrorCode rc = ProcessFiles(SignOneFile);
  const ErrorCode named = NameBatchOutputs(kModuleDsign);
  return rc != 0 ? rc : named;
}

ErrorCode CmdAddSign() {
  RunKeyScope key;
  return ProcessFiles(AddSignOneFile);
}
