// A stand-in for the CAdES signature library, built three times for the loader's tests: with all
// seven entry points, (ORVELL_STUB_SIX) without the last one, and (ORVELL_STUB_OTHER_BUILD) with
// all seven but the stamp of another build.
#include "core/CadesApi.h"
#include "sigmora_build_id.h"

extern "C" {

__attribute__((visibility("default"))) const platform::ModuleStamp* OrvellModule(uint32_t version) {
#ifdef ORVELL_STUB_OTHER_BUILD
  static const platform::ModuleStamp stamp = {kOrvellModuleVersion, sizeof stamp, "another build"};
#else
  static const platform::ModuleStamp stamp = {kOrvellModuleVersion, sizeof stamp, SIGMORA_BUILD_ID};
#endif
  return version == kOrvellModuleVersion ? &stamp : nullptr;
}

__attribute__((visibility("default"))) HCRYPTMSG OrvellMsgOpenToEncode(DWORD, DWORD, const EnhancedEncodeInfo* info,
                                                                       LPSTR, PCMSG_STREAM_INFO) {
  // The record's size tells the test that this very function was reached.
  return info != nullptr && info->size == sizeof(EnhancedEncodeInfo) ? reinterpret_cast<HCRYPTMSG>(0x5D) : nullptr;
}
__attribute__((visibility("default"))) BOOL OrvellFreeVerificationInfo(SignerVerificationInfo*) { return TRUE; }
__attribute__((visibility("default"))) BOOL OrvellMsgVerifySignature(HCRYPTMSG, DWORD, DWORD, SignerVerificationInfo**) {
  return FALSE;
}
__attribute__((visibility("default"))) BOOL OrvellMsgAddEnhancedSignature(HCRYPTMSG, const AddSignerRecord*) { return FALSE; }
__attribute__((visibility("default"))) BOOL OrvellMsgEnhanceSignature(HCRYPTMSG, DWORD, const EnhanceParams*) { return FALSE; }
__attribute__((visibility("default"))) BOOL OrvellMsgGetCertificateValues(HCRYPTMSG, DWORD, CertificateBlobArray**) {
  return FALSE;
}
#ifndef ORVELL_STUB_SIX
__attribute__((visibility("default"))) BOOL OrvellFreeBlobArray(CertificateBlobArray*) { return TRUE; }
#endif
}
