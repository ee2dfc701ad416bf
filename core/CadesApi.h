// The records and entry points shared by the program and the CAdES signature library it loads at
// run time. Both sides compile this header, so the layouts below are the one contract between them;
// the static_asserts pin the 64-bit sizes and offsets the library was built against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crypto/modules.h"
#include "platform/base/types.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/msg/wincrypt_msg.h"

// The signature type of an enhanced signature: CAdES-X Long Type 1.
constexpr uint32_t kCadesXLongType1 = 0x5D;

// What OrvellMsgOpenToEncode signs with.
struct EnhancedEncodeInfo {
  uint32_t size = sizeof(EnhancedEncodeInfo);
  uint32_t reserved0 = 0;
  const CMSG_SIGNED_ENCODE_INFO* signedInfo = nullptr;
  uint8_t reserved[32] = {};
};

// The time-stamp server the enhancement asks; the address is a zero-terminated UTF-16 string.
struct TsaServiceRecord {
  uint32_t size = sizeof(TsaServiceRecord);
  uint32_t reserved0 = 0;
  const WCHAR* address = nullptr;
  uint8_t reserved[8] = {};
};

struct EnhanceParams {
  uint32_t size = sizeof(EnhanceParams);
  uint32_t signatureType = kCadesXLongType1;
  uint8_t reserved[24] = {};
  const TsaServiceRecord* tsa = nullptr;  // none: the library's default server
  uint8_t reserved2[8] = {};
};

struct AddSignerRecord {
  uint32_t size = sizeof(AddSignerRecord);
  uint32_t reserved0 = 0;
  const CMSG_SIGNER_ENCODE_INFO* signer = nullptr;
  const EnhanceParams* params = nullptr;
};

// Returned by OrvellMsgVerifySignature: status 0 for a valid signature, else 1..10.
struct SignerVerificationInfo {
  uint32_t size;
  uint32_t status;
  PCCERT_CONTEXT signerCert;
};

struct CertificateBlob {
  uint32_t length;
  const BYTE* data;
};

struct CertificateBlobArray {
  uint32_t count;
  const CertificateBlob* blobs;
};

static_assert(sizeof(void*) == 8, "the library's records are laid out for 64-bit pointers");
static_assert(sizeof(EnhancedEncodeInfo) == 48 && offsetof(EnhancedEncodeInfo, signedInfo) == 8);
static_assert(sizeof(EnhanceParams) == 48 && offsetof(EnhanceParams, signatureType) == 4 &&
              offsetof(EnhanceParams, tsa) == 32);
static_assert(sizeof(TsaServiceRecord) == 24 && offsetof(TsaServiceRecord, address) == 8);
static_assert(sizeof(AddSignerRecord) == 24 && offsetof(AddSignerRecord, signer) == 8 &&
              offsetof(AddSignerRecord, params) == 16);
static_assert(offsetof(SignerVerificationInfo, status) == 4 && offsetof(SignerVerificationInfo, signerCert) == 8);
static_assert(sizeof(CertificateBlob) == 16 && offsetof(CertificateBlob, data) == 8);
static_assert(offsetof(CertificateBlobArray, blobs) == 8);

// The library's seven entry points, in the order the loader looks them up.
extern "C" {
using OrvellMsgOpenToEncodeFn = HCRYPTMSG (*)(DWORD encodingType, DWORD flags, const EnhancedEncodeInfo* info,
                                              LPSTR innerContentType, PCMSG_STREAM_INFO stream);
using OrvellFreeVerificationInfoFn = BOOL (*)(SignerVerificationInfo* info);
using OrvellMsgVerifySignatureFn = BOOL (*)(HCRYPTMSG msg, DWORD signerIndex, DWORD reserved,
                                            SignerVerificationInfo** info);
using OrvellMsgAddEnhancedSignatureFn = BOOL (*)(HCRYPTMSG msg, const AddSignerRecord* record);
using OrvellMsgEnhanceSignatureFn = BOOL (*)(HCRYPTMSG msg, DWORD signerIndex, const EnhanceParams* params);
using OrvellMsgGetCertificateValuesFn = BOOL (*)(HCRYPTMSG msg, DWORD signerIndex, CertificateBlobArray** values);
using OrvellFreeBlobArrayFn = BOOL (*)(CertificateBlobArray* values);
}

inline constexpr const char* kOrvellEntryNames[7] = {
    "OrvellMsgOpenToEncode",         "OrvellFreeVerificationInfo",    "OrvellMsgVerifySignature",
    "OrvellMsgAddEnhancedSignature", "OrvellMsgEnhanceSignature",     "OrvellMsgGetCertificateValues",
    "OrvellFreeBlobArray"};

// The library's file name; the program looks for it beside itself and in the lib/ beside its folder.
inline constexpr char kOrvellLibraryFile[] = "liborvell.so";

// Before any of the seven is used, the library's OrvellModule entry (a platform::ModuleEntry)
// hands back its stamp: this version of the records above and the identity of its build. A
// library of another build is refused.
inline constexpr char kOrvellModuleEntry[] = "OrvellModule";
constexpr uint32_t kOrvellModuleVersion = 1;
