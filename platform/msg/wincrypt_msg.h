// The message half of the platform's crypto interface: signed and enveloped CMS messages,
// encoded and decoded by a streaming engine in constant memory (content is never gathered unless
// the caller asks for it without a stream). Owns message handles (reference counted).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/base/crypttypes.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/cert/wincrypt_cert.h"

// ---- Message types ----
constexpr DWORD CMSG_DATA = 1;
constexpr DWORD CMSG_SIGNED = 2;
constexpr DWORD CMSG_ENVELOPED = 3;
constexpr DWORD CMSG_SIGNED_AND_ENVELOPED = 4;
constexpr DWORD CMSG_HASHED = 5;
constexpr DWORD CMSG_ENCRYPTED = 6;

// ---- Open flags ----
constexpr DWORD CMSG_BARE_CONTENT_FLAG = 0x1;
constexpr DWORD CMSG_LENGTH_ONLY_FLAG = 0x2;
constexpr DWORD CMSG_DETACHED_FLAG = 0x4;
constexpr DWORD CMSG_AUTHENTICATED_ATTRIBUTES_FLAG = 0x8;
constexpr DWORD CMSG_CONTENTS_OCTETS_FLAG = 0x10;
constexpr DWORD CMSG_MAX_LENGTH_FLAG = 0x20;
constexpr DWORD CMSG_CMS_ENCAPSULATED_CONTENT_FLAG = 0x40;
constexpr DWORD CMSG_CRYPT_RELEASE_CONTEXT_FLAG = 0x8000;

constexpr DWORD CMSG_INDEFINITE_LENGTH = 0xFFFFFFFF;

// ---- Parameters (CryptMsgGetParam) ----
constexpr DWORD CMSG_TYPE_PARAM = 1;
constexpr DWORD CMSG_CONTENT_PARAM = 2;
constexpr DWORD CMSG_BARE_CONTENT_PARAM = 3;
constexpr DWORD CMSG_INNER_CONTENT_TYPE_PARAM = 4;
constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;
constexpr DWORD CMSG_SIGNER_CERT_INFO_PARAM = 7;
constexpr DWORD CMSG_SIGNER_HASH_ALGORITHM_PARAM = 8;
constexpr DWORD CMSG_SIGNER_AUTH_ATTR_PARAM = 9;
constexpr DWORD CMSG_SIGNER_UNAUTH_ATTR_PARAM = 10;
constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
constexpr DWORD CMSG_CERT_PARAM = 12;
constexpr DWORD CMSG_CRL_COUNT_PARAM = 13;
constexpr DWORD CMSG_CRL_PARAM = 14;
constexpr DWORD CMSG_ENVELOPE_ALGORITHM_PARAM = 15;
constexpr DWORD CMSG_RECIPIENT_COUNT_PARAM = 17;
constexpr DWORD CMSG_RECIPIENT_INDEX_PARAM = 18;
constexpr DWORD CMSG_RECIPIENT_INFO_PARAM = 19;
constexpr DWORD CMSG_HASH_ALGORITHM_PARAM = 20;
constexpr DWORD CMSG_COMPUTED_HASH_PARAM = 22;
constexpr DWORD CMSG_ENCRYPTED_DIGEST = 27;
constexpr DWORD CMSG_ENCODED_SIGNER = 28;
constexpr DWORD CMSG_ENCODED_MESSAGE = 29;
constexpr DWORD CMSG_ENCODED_MESSAGE_PARAM = CMSG_ENCODED_MESSAGE;
constexpr DWORD CMSG_VERSION_PARAM = 30;
constexpr DWORD CMSG_SIGNER_CERT_ID_PARAM = 38;
constexpr DWORD CMSG_CMS_SIGNER_INFO_PARAM = 39;

// ---- Controls (CryptMsgControl) ----
constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE = 1;
constexpr DWORD CMSG_CTRL_DECRYPT = 2;
constexpr DWORD CMSG_CTRL_ADD_SIGNER = 6;
constexpr DWORD CMSG_CTRL_DEL_SIGNER = 7;
constexpr DWORD CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR = 8;
constexpr DWORD CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR = 9;
constexpr DWORD CMSG_CTRL_ADD_CERT = 10;
constexpr DWORD CMSG_CTRL_DEL_CERT = 11;
constexpr DWORD CMSG_CTRL_ADD_CRL = 12;
constexpr DWORD CMSG_CTRL_DEL_CRL = 13;
constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE_EX = 19;

// Signer kinds of CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA.
constexpr DWORD CMSG_VERIFY_SIGNER_PUBKEY = 1;  // pvSigner: PCERT_PUBLIC_KEY_INFO
constexpr DWORD CMSG_VERIFY_SIGNER_CERT = 2;    // pvSigner: PCCERT_CONTEXT
constexpr DWORD CMSG_VERIFY_SIGNER_CHAIN = 3;
constexpr DWORD CMSG_VERIFY_SIGNER_NULL = 4;

// Versions written and reported.
constexpr DWORD CMSG_SIGNED_DATA_V1 = 1;
constexpr DWORD CMSG_SIGNED_DATA_V3 = 3;
constexpr DWORD CMSG_SIGNER_INFO_V1 = 1;
constexpr DWORD CMSG_SIGNER_INFO_V3 = 3;
constexpr DWORD CMSG_ENVELOPED_DATA_V0 = 0;
constexpr DWORD CMSG_ENVELOPED_DATA_V2 = 2;

// ---- Structures ----
// Called with each piece of encoded message (encoding) or decoded content (decoding); the last
// call has fFinal set. Returning FALSE aborts the update, which fails with the last error the
// callback left.
using PFN_CMSG_STREAM_OUTPUT = BOOL (*)(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);

struct CMSG_STREAM_INFO {
  DWORD cbContent;  // CMSG_INDEFINITE_LENGTH, or the content length when known (encoding)
  PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
  void* pvArg;
};
using PCMSG_STREAM_INFO = CMSG_STREAM_INFO*;

struct CMSG_SIGNER_ENCODE_INFO {
  DWORD cbSize;
  PCERT_INFO pCertInfo;  // issuer and serial number identify the signer
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
  // Present when cbSize covers them.
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  void* pvHashEncryptionAuxInfo;
};
using PCMSG_SIGNER_ENCODE_INFO = CMSG_SIGNER_ENCODE_INFO*;
// cbSize of the form without the CMS fields.
constexpr DWORD CMSG_SIGNER_ENCODE_INFO_BASE_SIZE =
    static_cast<DWORD>(offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId));

struct CMSG_SIGNED_ENCODE_INFO {
  DWORD cbSize;
  DWORD cSigners;
  PCMSG_SIGNER_ENCODE_INFO rgSigners;
  DWORD cCertEncoded;
  CERT_BLOB* rgCertEncoded;
  DWORD cCrlEncoded;
  CRL_BLOB* rgCrlEncoded;
};
using PCMSG_SIGNED_ENCODE_INFO = CMSG_SIGNED_ENCODE_INFO*;

struct CMSG_ENVELOPED_ENCODE_INFO {
  DWORD cbSize;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD cRecipients;
  PCERT_INFO* rgpRecipients;
};
using PCMSG_ENVELOPED_ENCODE_INFO = CMSG_ENVELOPED_ENCODE_INFO*;

// A SignerInfo in the PKCS #7 form (issuer and serial number only).
struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_SIGNER_INFO = CMSG_SIGNER_INFO*;

struct CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
  DWORD cbSize;
  HCRYPTPROV_LEGACY hCryptProv;
  DWORD dwSignerIndex;
  DWORD dwSignerType;
  void* pvSigner;
};
using PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA = CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*;

struct CMSG_CTRL_DECRYPT_PARA {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  DWORD dwRecipientIndex;
};
using PCMSG_CTRL_DECRYPT_PARA = CMSG_CTRL_DECRYPT_PARA*;

struct CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
  DWORD cbSize;
  DWORD dwSignerIndex;
  CRYPT_DATA_BLOB blob;  // one encoded Attribute
};
using PCMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA = CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*;

struct CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA {
  DWORD cbSize;
  DWORD dwSignerIndex;
  DWORD dwUnauthAttrIndex;
};
using PCMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA = CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA*;

// ---- Functions ----
// Encoding (CMSG_SIGNED, CMSG_ENVELOPED): content is given with CryptMsgUpdate (the last call
// final) and comes out through the stream callback as indefinite-length BER in pieces of at most
// 64 KiB plus one segment header, the last call final; without a stream the whole message is
// kept (DER for signed messages) for CMSG_CONTENT_PARAM.
HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo);
// The DER size of a signed message of cbData content bytes encoded without a stream (an upper
// bound where the signature's length varies, as ECDSA's does); 0 with the last error on failure.
DWORD CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                     const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID, DWORD cbData);
// Decoding: the message is given in chunks of any size with CryptMsgUpdate (the last call final);
// with a stream, content octets go to the callback as they arrive (enveloped: once
// CMSG_CTRL_DECRYPT named the recipient). With CMSG_DETACHED_FLAG the signature is given first
// (final), then the content (final on its last chunk). Without a stream the content is kept for
// CMSG_CONTENT_PARAM up to 512 MiB; beyond, the update fails with E_OUTOFMEMORY.
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                               PCMSG_STREAM_INFO pStreamInfo);
HCRYPTMSG CryptMsgDuplicate(HCRYPTMSG hCryptMsg);
// Releases one reference; never changes the last error on success.
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
// The size protocol: a null pvData asks for the size; a short buffer fails with ERROR_MORE_DATA.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData);
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);

// ---- Editing a message that streams by (this platform's own) ----
// A message is changed without holding its content: decoded once with a stream (the content
// discarded or counted), changed with CryptMsgControl, then written as the head, the content read
// again from the source, and the tail.

// Before the content of a decode has begun: the content is also digested with `hashOid`, so that
// a signer of that algorithm can be added once it went by. NTE_BAD_ALGID for an unknown one.
BOOL MsgAddContentDigest(HCRYPTMSG hCryptMsg, LPCSTR hashOid);
// Before the decode has begun: no digest is computed, the content only passes to the stream.
BOOL MsgSkipContentDigests(HCRYPTMSG hCryptMsg);
// A decoded signed message, as changed, in DER: what goes before `contentLength` bytes of its
// content and what goes after them (for a message without content, the two together are all of
// it). The parts it holds are written as kept, as CMSG_ENCODED_MESSAGE writes them.
BOOL MsgEncodeAroundContent(HCRYPTMSG hCryptMsg, ULONGLONG contentLength, std::vector<BYTE>* head,
                            std::vector<BYTE>* tail);
