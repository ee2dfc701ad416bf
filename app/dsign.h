// The signed-message commands (-sign, -signf, -verify, -vsignf, -addsign, -addsignf, -delsign,
// -addattr) and what they share: streaming a file into a CMS message in 64 KiB chunks (Base64 text
// decoded on the way), opening a message for decoding, the attribute options, and the time-stamp
// hooks. The workers run under ProcessFiles (app/files.h).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/files.h"
#include "app/progress.h"
#include "core/Msgs.h"
#include "core/encodings.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/msg/wincrypt_msg.h"

constexpr DWORD kMsgEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Object identifiers of the two time-stamp attributes.
inline constexpr char kContentTimestampOid[] = "1.2.840.113549.1.9.16.2.20";
inline constexpr char kSignatureTimestampOid[] = "1.2.840.113549.1.9.16.2.14";

// A message handle closed when the holder goes.
class MsgHolder {
 public:
  MsgHolder() = default;
  explicit MsgHolder(HCRYPTMSG msg) : msg_(msg) {}
  MsgHolder(const MsgHolder&) = delete;
  MsgHolder& operator=(const MsgHolder&) = delete;
  ~MsgHolder() { reset(); }
  void reset(HCRYPTMSG msg = nullptr) {
    if (msg_ != nullptr) CryptMsgClose(msg_);
    msg_ = msg;
  }
  HCRYPTMSG get() const { return msg_; }
  explicit operator bool() const { return msg_ != nullptr; }

 private:
  HCRYPTMSG msg_ = nullptr;
};

struct CertFree {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using CertHolder = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHolder = std::unique_ptr<std::FILE, FileClose>;

// A list of attributes, each with one value, in the platform's CRYPT_ATTRIBUTE form. The entries
// own their identifier and value; Build() gives the array the message functions take.
class AttributeList {
 public:
  void Clear() { entries_.clear(); }
  void Append(std::string oid, std::vector<BYTE> value);
  size_t size() const { return entries_.size(); }
  // Valid until the list changes.
  std::vector<CRYPT_ATTRIBUTE> Build();

 private:
  struct Entry {
    std::string oid;
    std::vector<BYTE> value;
    CRYPT_ATTR_BLOB blob{};
  };
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The run's unsigned ("attr") and signed ("authattr") attributes.
extern AttributeList UnsignedAttributes;
extern AttributeList SignedAttributes;

// Feeds `file` (named `name` in reports) into `msg` in 64 KiB chunks, the last update final, with
// the progress figure before each chunk and the closing sequence after the last. With `sniff`, a
// file whose first byte is "M" or "-" (after a UTF-8 byte-order mark) is Base64 text and is decoded
// on the way, cut only between whole four-character groups. Every failure is reported here, closes
// the message and returns the code: 0x20000064, 0x20000065 (read error), 0x20000067 (bad text),
// or the last error of a failed update.
ErrorCode StreamFileToMessage(MsgHolder& msg, std::FILE* file, const char* name, bool sniff, ProgressFigure& progress);
// The same without a figure when `progress` is null (nothing printed before a report); `wasText`
// tells whether the file was read as Base64 text, and `form` gets that text's layout.
ErrorCode StreamFileToMessage(MsgHolder& msg, std::FILE* file, const char* name, bool sniff, ProgressFigure* progress,
                              bool* wasText = nullptr, TextForm* form = nullptr);

// The content input `in` into `msg` as StreamFileToMessage does (not sniffed); at its end, before
// the final update ends the message, the file must be as it was opened, else the change is
// reported (see InputFile).
ErrorCode StreamInputToMessage(MsgHolder& msg, const InputFile& in, ProgressFigure& progress);

// The message file `in` into `msg` from where it stands, sniffed as StreamFileToMessage does (no
// figure when `progress` is null), checked unchanged at its end as StreamInputToMessage does.
ErrorCode StreamMessageInput(MsgHolder& msg, const InputFile& in, ProgressFigure* progress);

// Opens `msg` for decoding with `stream` and streams the message into it: the message file
// (`input`), or for a detached signature the signature file (`output`, sniffed) and then the data
// (`input`). The file whose content is signed (the data of a detached signature, the attached
// message itself) is opened as `content` when given: left open for the content stamp's check, held
// for a second pass with a content stamp, and checked unchanged at its end. Failures are reported.
ErrorCode OpenMessageForDecode(const char* input, const char* output, CMSG_STREAM_INFO* stream,
                               const PerFileOptions& options, MsgHolder& msg, ProgressFigure& progress,
                               InputFile* content = nullptr);

// Takes every "<OID>,<file>" value of the option `key` out of the option list into `list`, in
// command-line order. 87 (unreported) for a value without a comma; a file that cannot be read, a
// malformed identifier, or content that is not exactly one BER element is reported.
ErrorCode ParseAttributeOption(const char* key, AttributeList& list);
// True when the bytes are exactly one BER element (definite or indefinite length, nested at most
// 64 deep), nothing before or after it.
bool IsSingleBerElement(const BYTE* data, size_t length);
// Loads the HTTP module (platform/http/loader.h) before a time-stamp server is contacted. False
// with the loader's code as the last error; a missing module is also reported on the console.
bool CheckWinHttp();

// The message's signer count; reported failure otherwise.
ErrorCode SignerCount(HCRYPTMSG msg, DWORD& count);
// A parameter of the size protocol into `out`; false with the last error.
bool GetMsgParam(HCRYPTMSG msg, DWORD param, DWORD index, std::vector<BYTE>& out);

// ---- Time stamps ----
// Through the time-stamp client of the signature support library (pki/TimeStampClient.h). A stamp
// that cannot be had never leaves a signature or a verdict without it: the step fails.

// Requests a token over `data` from `server` (null: the policy's default address), checking its
// signature and its authority's chain with `checkToken`. False with the reason as the last error
// (after a line feed that ends "Getting time stamp...").
bool RequestTimeStamp(const BYTE* data, size_t length, const char* server, std::vector<BYTE>& token,
                      bool certRequest, bool checkToken);
// The same over the whole content input `in` from where it stands, read and hashed in 64 KiB
// chunks; the failure reported (0x20000065 for a read that fails, a sharing violation for a file
// changed while it was read).
ErrorCode RequestFileTimeStamp(const InputFile& in, const char* server, std::vector<BYTE>& token, bool certRequest,
                               bool checkToken);
// The same over the content of the attached message in `message` (named `name`), decoded again
// from its start; the failure reported.
ErrorCode RequestContentTimeStamp(std::FILE* message, const char* name, const char* server, std::vector<BYTE>& token,
                                  bool certRequest, bool checkToken);
// Adds a stamp of signer 0's signature value to the DER message (replaced on success), its token
// checked as the content stamp's is with `checkToken`; a Win32 code or 0.
DWORD AddSignatureStamp(std::vector<BYTE>& message, const char* server, bool noStampCert, bool checkToken);
// Checks one stamp token found in a signer's attributes: kind 1 the content, kind 2 the
// signature value. The content is read again from `content`, the file the signature was verified
// over (the data of a detached signature, else the attached message, decoded again), from its
// start and checked unchanged at its end. 0 when the stamp holds; reports its own failures.
ErrorCode CheckStamp(const PerFileOptions& options, const CRYPT_ATTR_BLOB& token,
                     const std::vector<BYTE>& signatureValue, int kind, InputFile& content);

// The workers.
ErrorCode SignOneFile(const char* input, const char* output, PerFileOptions options);
ErrorCode VerifyOneFile(const char* input, const char* output, PerFileOptions options);
ErrorCode AddSignOneFile(const char* input, const char* output, PerFileOptions options);
// The found certificate of the run that `info` (issuer and serial) names, or null.
PCCERT_CONTEXT FoundCertificateFor(const CERT_INFO* info);
