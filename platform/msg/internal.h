// Message handles and the state the engine keeps for one message: the parts of a signed message
// as the bytes received or made, the digests computed while content passes, and the streaming
// reader. Not for use outside platform/msg and its tests.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/lasterror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/msg/ber_stream.h"
#include "platform/msg/wincrypt_msg.h"

namespace platform::msg {

using Bytes = std::vector<uint8_t>;

// Bounds: one certificate, CRL, signer or recipient info; the content kept for a decode without a
// stream (and for an encode without one); nesting of a message.
constexpr size_t kMaxStructure = size_t{64} << 20;
constexpr size_t kMaxKeptStructures = size_t{256} << 20;  // all of them together
constexpr size_t kMaxKeptContent = size_t{512} << 20;
constexpr int kMaxDepth = 64;
// Certificates, CRLs, signer infos, recipient infos and digest algorithms of one message, each
// counted: small parts cost far more to hold than their bytes, so bytes alone bound nothing.
constexpr size_t kMaxKeptParts = 65536;
// Detached content up to this size is also held, so that a signer with a digest algorithm the
// message did not announce can still be added after the content went by.
constexpr size_t kMaxDetachedSpool = size_t{16} << 20;

inline BOOL Fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidSigned = "1.2.840.113549.1.7.2";
constexpr const char* kOidEnveloped = "1.2.840.113549.1.7.3";
constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kOidSigningTime = "1.2.840.113549.1.9.5";

// One running digest of the content.
struct Digest {
  std::string oid;
  EVP_MD_CTX* ctx = nullptr;
  Bytes value;  // set when finished
  Digest() = default;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

// The DER OBJECT IDENTIFIER of dotted text; false when it is not one.
bool OidElement(const char* text, Bytes* out);
// The digest of a digest-algorithm OID, null when unknown or unavailable.
const EVP_MD* DigestForOid(const std::string& oid);

// A signed message's parts. Certificates, CRLs and signer infos are kept as whole elements.
struct SignedParts {
  DWORD version = 1;
  std::vector<Bytes> digestAlgs;  // AlgorithmIdentifier DER each
  std::string innerType = kOidData;
  bool innerTypeSeen = false;
  bool eContentPresent = false;
  std::vector<Bytes> certs;
  std::vector<Bytes> crls;
  std::vector<Bytes> signers;
};

// What the engine reads out of one SignerInfo (decoded with the generated types).
struct SignerView {
  DWORD version = 0;
  bool byIssuerSerial = true;
  Bytes issuer;       // Name DER
  Bytes serial;       // INTEGER contents (big-endian)
  Bytes keyId;
  std::string digestOid;
  Bytes digestAlgDer;
  std::string sigOid;
  Bytes sigAlgParams;  // parameters DER, empty when absent
  Bytes signedAttrs;   // the SET as received, with the SET tag (what the signature covers)
  bool hasSignedAttrs = false;
  bool hasMessageDigest = false;
  Bytes messageDigest;
  bool hasContentType = false;
  std::string contentType;
  Bytes signature;
};
// 0 or the decode error's platform code.
HRESULT ParseSigner(const Bytes& der, SignerView* out);

class DecodeSink;
class Encoder;
class ContentCipher;
struct CipherFree {
  void operator()(ContentCipher* c) const;
};
struct DecodeSinkFree {
  void operator()(DecodeSink* s) const;
};
struct EncoderFree {
  void operator()(Encoder* e) const;
};

struct Message {
  std::atomic<int> refs{1};
  std::recursive_mutex mu;
  bool encoding = false;
  DWORD type = 0;         // CMSG_SIGNED, CMSG_ENVELOPED; 0 until known
  DWORD expectedType = 0; // given at open (0: any)
  DWORD flags = 0;
  bool hasStream = false;
  CMSG_STREAM_INFO stream{};
  HCRYPTPROV prov = 0;

  // Decoding.
  std::unique_ptr<DecodeSink, DecodeSinkFree> sink;
  std::unique_ptr<BerStream> ber;
  enum class Phase { kMessage, kDetachedContent, kDone } phase = Phase::kMessage;
  HRESULT error = 0;           // the first error of an update; later updates repeat it
  bool contentStarted = false; // the content element was reached
  bool signersReached = false;
  size_t keptBytes = 0;        // certificates, CRLs and signer infos held
  std::vector<std::unique_ptr<Digest>> digests;
  Bytes content;               // kept without a stream
  uint8_t contentId = 0x04;    // identifier of the content element (another type in PKCS #7 v1.5)
  bool keepContent = false;
  bool skipDigests = false;    // the content only passes through (a second reading of it)
  Bytes spool;                 // detached content while it fits kMaxDetachedSpool
  bool spoolComplete = false;  // false once it did not fit
  bool finalCallbackMade = false;

  // The parts of a signed message (decoded, or being encoded).
  SignedParts sd;
  bool edited = false;

  // Encoding.
  std::unique_ptr<Encoder, EncoderFree> encoder;

  // Enveloped: recipient infos as received, the content-encryption algorithm (DER), the cipher
  // once decryption started (or for encoding) and the ciphertext that came before it.
  std::vector<Bytes> recipients;
  bool recipientsReached = false;
  Bytes envAlg;
  std::unique_ptr<ContentCipher, CipherFree> cipher;
  Bytes pendingCipherText;
  bool envStreamStarted = false;
  // The cipher's output of one update, reused from update to update and never zero-filled: at 64
  // KiB an update, clearing and copying it would cost as much as a fifth of the encryption.
  std::unique_ptr<uint8_t[]> scratch;
  size_t scratchSize = 0;
  uint8_t* Scratch(size_t n) {
    if (n > scratchSize) {
      scratch.reset(new uint8_t[n]);
      scratchSize = n;
    }
    return scratch.get();
  }

  Message();
  ~Message();
};

Message* ToMessage(HCRYPTMSG h);  // sets E_INVALIDARG when null

// Decoding: feeds one update; 0 or the error code.
HRESULT DecodeUpdate(Message& m, const BYTE* p, DWORD n, bool final);
// The content passes: digests, then the stream callback or the kept content.
HRESULT DeliverContent(Message& m, const uint8_t* p, size_t n);
// Starts the digests of the digest algorithms of the message (unknown ones are left out); a
// digest that could not be set up (out of memory) fails.
HRESULT StartDigests(Message& m);
// Starts one more digest of the content (none twice); NTE_BAD_ALGID for an unknown algorithm.
HRESULT AddContentDigest(Message& m, const std::string& oid);
// The finished value of a digest of `oid` over the content, null when not computed.
const Bytes* DigestValue(Message& m, const std::string& oid);

// The encoded message of a decoded (possibly edited) signed message: DER, parts as kept.
HRESULT EncodeSignedMessage(const Message& m, bool withContent, Bytes* out);
// The same around content that streamed by: the DER before `contentLength` bytes of content
// (the whole message before its signer infos' end when it holds none) and after them.
HRESULT EncodeAroundContent(const Message& m, uint64_t contentLength, Bytes* head, Bytes* tail);
// A new SignerInfo for the content digest of `digest` (already finished for the signer's hash).
// With `estimate`, nothing is signed: the signature is zeros of the key's largest signature size.
HRESULT MakeSigner(const CMSG_SIGNER_ENCODE_INFO& si, const std::string& innerType, const Bytes& contentDigest,
                   Bytes* signerDer, bool estimate = false);
// True when the signer's key makes signatures of one size only (RSA, GOST R 34.10), so that a
// SignerInfo made with `estimate` has the size of the real one; false for ECDSA, DSA and the like,
// whose DER signatures vary in length, and when the key cannot be found.
bool SignatureSizeFixed(const CMSG_SIGNER_ENCODE_INFO& si);
// Verifies one signer: message digest against the content digest, then the signature with the key.
HRESULT VerifySigner(Message& m, size_t index, EVP_PKEY* key);
HRESULT FindSignerByCertInfo(Message& m, const CERT_INFO& ci, size_t* index);

// Enveloped messages.
HRESULT EnvelopeContent(Message& m, const uint8_t* p, size_t n);  // ciphertext as it arrives
HRESULT EnvelopeFinished(Message& m);                             // the message is complete
HRESULT Decrypt(Message& m, const CMSG_CTRL_DECRYPT_PARA* para);
BOOL EnvelopedParam(Message& m, DWORD param, DWORD index, void* data, DWORD* cb);
HCRYPTMSG OpenEnvelopedEncoder(DWORD flags, const CMSG_ENVELOPED_ENCODE_INFO* info, LPSTR innerType,
                               PCMSG_STREAM_INFO stream);
HRESULT EnvelopeEncodeUpdate(Message& m, const BYTE* p, DWORD n, bool final);
// The final call of the stream callback (once); 0 or the callback's error.
HRESULT FinalCallback(Message& m);
// The size protocol of a byte string.
inline BOOL CopyOut(const void* src, size_t n, void* data, DWORD* cb) {
  return platform::CopyOut(src, n, static_cast<BYTE*>(data), cb);
}

// Encoding.
HCRYPTMSG OpenSignedEncoder(DWORD flags, const CMSG_SIGNED_ENCODE_INFO* info, LPSTR innerType,
                            PCMSG_STREAM_INFO stream);
HRESULT EncodeUpdate(Message& m, const BYTE* p, DWORD n, bool final);
DWORD SignedEncodedLength(DWORD flags, const CMSG_SIGNED_ENCODE_INFO* info, LPSTR innerType, DWORD cbData);
// The encoded message of an encoder (no stream), or its content (bare).
const Bytes* EncoderOutput(const Message& m);

}  // namespace platform::msg
