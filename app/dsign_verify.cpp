// Verifying signed messages and detached signatures: every signer's certificate found, its
// signature and chain checked, and the time stamps it carries when asked.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/Certs.h"
#include "app/Commands.h"
#include "app/cades.h"
#include "app/dsign.h"
#include "app/sigmora.h"
#include "core/encodings.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"
#include "platform/files/heldoutput.h"
#include "platform/files/userfiles.h"

namespace {

ErrorCode Report(uint32_t line, ErrorCode code, const char* arg = nullptr) {
  return ReportError(kModuleDsign, line, code, arg);
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// A certificate the message carries whose issuer and serial number are those of `id`, or null. An
// entry of the set that is no X.509 certificate (an attribute certificate, an "other" [3] one) is
// passed over: the certificates after it are still looked at. One that could not be read for want
// of memory ends the run: the signer's certificate may be that one.
CertHolder MessageCertificateFor(HCRYPTMSG msg, const CERT_INFO* id) {
  DWORD count = 0, size = sizeof count;
  if (!CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &count, &size)) return nullptr;
  for (DWORD i = 0; i < count; ++i) {
    std::vector<BYTE> der;
    if (!GetMsgParam(msg, CMSG_CERT_PARAM, i, der)) {
      EndRunIfOutOfMemory(GetLastError());
      continue;
    }
    CertHolder cert(CertCreateCertificateContext(kMsgEncoding, der.data(), static_cast<DWORD>(der.size())));
    if (!cert) {
      EndRunIfOutOfMemory(GetLastError());
      continue;
    }
    if (CertCompareCertificate(kMsgEncoding, cert->pCertInfo, const_cast<CERT_INFO*>(id))) return cert;
  }
  return nullptr;
}

// The signer's certificate: from the message, the found certificates, or the CAdES certificate
// values. A message certificate that names a found certificate but is not that certificate (same
// issuer and serial number, another key) is replaced by the found one, so the signature is checked
// with the key the user chose.
CertHolder FindSignerCertificate(const CERT_INFO* id, HCRYPTMSG msg) {
  if (id == nullptr) return nullptr;
  PCCERT_CONTEXT found = FoundCertificateFor(id);
  if (CertHolder cert = MessageCertificateFor(msg, id)) {
    if (found != nullptr && !SameCertificate(found, cert.get())) return CertHolder(CertDuplicateCertificateContext(found));
    return cert;
  }
  if (found != nullptr) return CertHolder(CertDuplicateCertificateContext(found));
  if (!LoadCAdESLibrary()) return nullptr;
  DWORD signers = 0, size = sizeof signers;
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size)) return nullptr;
  for (DWORD i = 0; i < signers; ++i) {
    CertificateBlobArray* values = nullptr;
    if (!CadesEntries().getCertificateValues(msg, i, &values) || values == nullptr) continue;
    CertHolder match;
    for (uint32_t k = 0; k < values->count && !match; ++k) {
      CertHolder cert(CertCreateCertificateContext(kMsgEncoding, values->blobs[k].data, values->blobs[k].length));
      if (!cert) EndRunIfOutOfMemory(GetLastError());
      if (cert && CertCompareCertificate(kMsgEncoding, cert->pCertInfo, const_cast<CERT_INFO*>(id))) match = std::move(cert);
    }
    CadesEntries().freeBlobArray(values);
    if (match) return match;
  }
  return nullptr;
}

// Verifies signer `index` with the CAdES library. True with status 0 and the signer's
// certificate; otherwise false with `status` and the library's last error in `error`. A library
// that gives no information fails the signer with its last error.
ErrorCode CadesVerify(HCRYPTMSG msg, DWORD index, bool& ok, uint32_t& status, DWORD& error, CertHolder* cert) {
  SignerVerificationInfo* info = nullptr;
  ok = CadesEntries().verifySignature(msg, index, 0, &info) != FALSE;
  error = GetLastError();
  if (info == nullptr) {
    ok = false;
    status = 0;
    if (error == 0) error = static_cast<DWORD>(E_FAIL);
    return 0;
  }
  status = info->status;
  ok = ok && status == 0;
  if (ok && cert != nullptr && info->signerCert != nullptr) cert->reset(CertDuplicateCertificateContext(info->signerCert));
  if (!CadesEntries().freeVerificationInfo(info)) return Report(__LINE__, REPORT_LAST_ERROR);
  return 0;
}

// Whether a verification failed with the system's code (no descriptor or memory, a state folder
// refused, a read that failed) rather than with a verdict on the signature: its check could not be
// made, and the file ends with that reason.
bool CheckNotMade(DWORD error) { return error != 0 && (error < 0x10000 || (error & 0xFFFF0000u) == 0x80070000u); }

bool FileExists(const char* name) {
  struct stat st {};
  return platform::StatUserFile(platform::UserPath(name), &st);
}

// Checks the stamps of kind 1 (content, signed attributes) or 2 (signature, unsigned attributes)
// of signer `index`; `held` is cleared when one fails. A reported code ends the file.
ErrorCode CheckSignerStamps(HCRYPTMSG msg, DWORD index, int kind, const PerFileOptions& o, InputFile& content,
                            bool& held) {
  const DWORD param = kind == 1 ? CMSG_SIGNER_AUTH_ATTR_PARAM : CMSG_SIGNER_UNAUTH_ATTR_PARAM;
  const char* oid = kind == 1 ? kContentTimestampOid : kSignatureTimestampOid;
  std::vector<BYTE> attrs;
  if (!GetMsgParam(msg, param, index, attrs)) {
    if (GetLastError() == static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING)) return 0;
    return Report(__LINE__, REPORT_LAST_ERROR);
  }
  std::vector<BYTE> signatureValue;
  if (kind == 2 && !GetMsgParam(msg, CMSG_ENCRYPTED_DIGEST, index, signatureValue))
    return Report(__LINE__, REPORT_LAST_ERROR);
  const auto* list = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
  bool any = false;
  for (DWORD i = 0; i < list->cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = list->rgAttr[i];
    if (a.pszObjId == nullptr || std::strcmp(a.pszObjId, oid) != 0 || a.cValue == 0) continue;
    any = true;
    if (const ErrorCode rc = CheckStamp(o, a.rgValue[0], signatureValue, kind, content)) {
      // A content changed while it was read ends the file: no verdict holds for it.
      if (!content.Unchanged()) return rc;
      held = false;
    }
  }
  if (!any) return Report(__LINE__, ERR_BAD_TIME_STAMP);
  return 0;
}

}  // namespace

PCCERT_CONTEXT FoundCertificateFor(const CERT_INFO* info) {
  for (PCCERT_CONTEXT c : FoundCertList)
    if (CertCompareCertificate(kMsgEncoding, c->pCertInfo, const_cast<CERT_INFO*>(info))) return c;
  return nullptr;
}

ErrorCode VerifyOneFile(const char* input, const char* output, PerFileOptions o) {
  // A stamp check hashes the content written to the output file: an attached message verified
  // without a second name has none, whatever file the message itself is. That is found out at
  // the first verified signer's stamps, once its verdict is printed.
  const bool noContentName = CommandCode == CMD_VERIFY && !o.detached && !TwoNameForm();
  const bool cades = o.xLongType1 != 0;
  if (cades && !LoadCAdESLibrary()) return Report(__LINE__, ERR_CANT_OPEN_FILE, kOrvellLibraryName);
  // Every file of a run has its chains checked.
  const bool chainCheck = CertSearchCriteria.chainCheck != 0;

  PrintMessage(131, 0);
  ProgressFigure progress;
  progress.Start();

  // The content of an attached message goes to the second name of "-verify <message> <file>";
  // with any other number of names nothing is written (those names are messages, not outputs).
  // It takes its name only when every signature checked has verified; otherwise the temporary file
  // goes and an older file of the name stays. An output written where it stands (a pipe, a FIFO,
  // a descriptor, a device) gets the content held aside meanwhile, then all of it or nothing. One
  // that cannot be opened is reported and fails the file once the signatures are checked.
  StreamOutputContext context;
  context.commitAtFinal = false;
  ErrorCode contentError = 0;
  platform::Planted contentPlanted = platform::Planted::kNone;
  int contentErrno = 0;
  std::unique_ptr<platform::HeldOutput> content;
  if (CommandCode == CMD_VERIFY && !o.detached && TwoNameForm()) {
    content = std::make_unique<platform::HeldOutput>(platform::UserPath(output));
    if (!content->opened()) {
      contentPlanted = content->plantedLink();
      contentErrno = content->error();
      content.reset();
      contentError = ERR_CANT_OPEN_FILE;
    } else if (!content->ok()) {
      return ReportHoldingFailure(kModuleDsign, __LINE__, content->error(), content->holdFolder());
    } else {
      context.file = content->TakeWriter();
      context.name = content->held() ? content->holdName().c_str() : output;
    }
  }
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &context};
  // The file whose content is signed (the data of a detached signature, else the message) is
  // opened once: the content stamp's check reads it again.
  InputFile data(kModuleDsign);
  MsgHolder msg;
  if (ErrorCode rc = OpenMessageForDecode(input, output, &stream, o, msg, progress, &data)) return rc;
  if (contentError) contentError = ReportUnopenedOutput(kModuleDsign, __LINE__, contentPlanted, contentErrno, output);

  DWORD count = 0;
  if (ErrorCode rc = SignerCount(msg.get(), count)) return rc;
  if (count == 0) return Report(__LINE__, ERR_SIGNATURE_NOT_FOUND);

  bool allVerified = true, stampsHeld = true;
  for (DWORD index = 0; index < count; ++index) {
    CertHolder cert;
    bool ok = false;
    uint32_t status = 0;
    DWORD kept = 0;
    if (cades) {
      if (ErrorCode rc = CadesVerify(msg.get(), index, ok, status, kept, &cert)) return rc;
      if (!ok && CheckNotMade(kept)) {
        SetLastError(kept);
        return Report(__LINE__, REPORT_LAST_ERROR);
      }
    } else {
      std::vector<BYTE> id;
      if (!GetMsgParam(msg.get(), CMSG_SIGNER_CERT_INFO_PARAM, index, id)) return Report(__LINE__, REPORT_LAST_ERROR);
      cert = FindSignerCertificate(reinterpret_cast<const CERT_INFO*>(id.data()), msg.get());
      if (cert) {
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, index, CMSG_VERIFY_SIGNER_CERT,
                                                const_cast<CERT_CONTEXT*>(cert.get())};
        ok = CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para) != FALSE;
        kept = ok ? 0 : GetLastError();
      } else {
        kept = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
      }
    }
    if (!ok && kept == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
      PrintMessage(144, 1);
      allVerified = false;
      continue;
    }
    if (!ok && cades && status != 0) {
      PrintCAdESStatus(static_cast<int>(status));
      PrintTextPair("", "", 1);
    }
    if (cert) {
      std::string subject;
      if (!SimpleSubjectText(cert.get(), subject)) return Report(__LINE__, ERR_NO_MEMORY);
      PrintMessage(129, 0);
      PrintTextLine(platform::ShownAsData(subject).c_str());
    }
    if (!o.verifyAll && !cades && cert && FoundCertificateFor(cert->pCertInfo) == nullptr) {
      PrintMessage(130, 1);
      allVerified = false;
      continue;
    }
    if (!ok) {
      // A failure without a reason is still a failure.
      SetLastError(kept != 0 ? kept : static_cast<DWORD>(NTE_BAD_SIGNATURE));
      Report(__LINE__, REPORT_LAST_ERROR);
      allVerified = false;
      continue;
    }
    if (!cades && chainCheck) {
      DWORD trust = 0;
      const ErrorCode chainRc = CheckCertificateChain(cert.get(), trust);
      if (chainRc != 0 || trust != 0) {
        if (!o.noCades && LoadCAdESLibrary()) {
          bool accepted = false;
          uint32_t cadesStatus = 0;
          DWORD error = 0;
          if (ErrorCode rc = CadesVerify(msg.get(), index, accepted, cadesStatus, error, nullptr)) return rc;
          // A chain that could not be checked (its line said why) ends the file with that reason
          // unless the signature's own validation data vouches for the signer.
          if (!accepted && chainRc != 0) return chainRc;
          if (!accepted) {
            // No validation data in the message vouches for the signer: name an expired
            // certificate, as the question asked without the CAdES check names it.
            if (trust & CERT_TRUST_IS_NOT_TIME_VALID) PrintMessage(162, 1);
            allVerified = false;
            continue;
          }
        } else if (chainRc != 0) {
          return chainRc;
        } else {
          DWORD keep = 0;
          const ErrorCode asked = PrintChainStatus(trust, keep);
          if (asked == ERR_CANCELED) return asked;
          if (asked != 0 || keep == 0) {
            allVerified = false;
            continue;
          }
        }
      }
    }
    PrintMessage(134, 1);

    if (o.contentStamp || o.signatureStamp) {
      // The output name must name a file: the signature file, or the content being written.
      if (!context.file && (noContentName || !FileExists(output))) return Report(__LINE__, ERR_NO_MESSAGE_FILE);
      if (o.contentStamp)
        if (ErrorCode rc = CheckSignerStamps(msg.get(), index, 1, o, data, stampsHeld)) return rc;
      if (o.signatureStamp)
        if (ErrorCode rc = CheckSignerStamps(msg.get(), index, 2, o, data, stampsHeld)) return rc;
    }
  }
  msg.reset();
  if (!allVerified) return Report(__LINE__, ERR_BAD_SIGNATURE);
  if (!stampsHeld) return Report(__LINE__, ERR_BAD_TIME_STAMP);
  if (contentError) return contentError;
  if (context.file && !context.file->Commit()) {
    SetWriteFailure(context.file->error(), context.name);
    return Report(__LINE__, REPORT_LAST_ERROR);
  }
  if (content && !content->Deliver()) {
    SetWriteFailure(content->error(), output);
    return Report(__LINE__, REPORT_LAST_ERROR);
  }
  return 0;
}

ErrorCode CmdVerify() { return ProcessFiles(VerifyOneFile); }
