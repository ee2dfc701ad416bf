// Content encryption and key transport of enveloped messages (see envelope_crypto.h).
//
// Structures are read with the run-time's bounded decoders and the generated types, and written
// with the run-time's DER encoder; OpenSSL sees only keys, key blobs and content bytes.
#include "platform/msg/envelope_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "asn1/runtime/asn1rt.h"
#include "asn1data/PKIX1Explicit88.h"
#include "asn1data/Gost28147-89-EncryptionSyntax.h"
#include "platform/crypto/cryptoerrors.h"
#include "platform/base/errors.h"
#include "platform/crypto/gost_engine.h"
#include "platform/base/lasterror.h"
#include "platform/csp/internal.h"
#include "platform/cert/der.h"
#include "platform/msg/algorithm_params.h"

namespace platform::msg {
namespace {

bool Fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return false;
}

// Keeps OpenSSL's error queue as it was: probing and failures here report through the last error.
struct ErrMark {
  ErrMark() { ERR_set_mark(); }
  ~ErrMark() { ERR_pop_to_mark(); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

void Wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// ---- Algorithms ----

enum class CipherKind { kAes128, kAes192, kAes256, kDes3, kGost89 };

struct CipherInfo {
  CipherKind kind;
  const char* oid;
  size_t keyLen;
  size_t ivLen;
};

// The content ciphers, in the order of preference of the program's providers.
constexpr CipherInfo kCiphers[] = {
    {CipherKind::kAes256, "2.16.840.1.101.3.4.1.42", 32, 16},
    {CipherKind::kAes192, "2.16.840.1.101.3.4.1.22", 24, 16},
    {CipherKind::kAes128, "2.16.840.1.101.3.4.1.2", 16, 16},
    {CipherKind::kDes3, "1.2.840.113549.3.7", 24, 8},
    {CipherKind::kGost89, "1.2.643.2.2.21", 32, 8},
};

// The parameter set of GOST 28147-89 content encryption when the caller names none: the one
// current peers write and read by default.
constexpr const char* kDefaultGostParamSet = "1.2.643.7.1.2.5.1.1";

const CipherInfo* CipherByOid(const char* oid) {
  if (!oid) return nullptr;
  for (const CipherInfo& c : kCiphers) {
    if (std::strcmp(c.oid, oid) == 0) return &c;
  }
  return nullptr;
}

std::string OidText(const ASN1ObjIdValue& oid) {
  char text[ASN_K_MAXSUBIDS * 11 + 1];
  if (rtOidToText(&oid, text, sizeof text) < 0) return std::string();
  return text;
}

// The EVP cipher of a kind; GOST needs the engine (NTE_BAD_ALGID without it).
const EVP_CIPHER* EvpCipher(CipherKind kind) {
  switch (kind) {
    case CipherKind::kAes128:
      return EVP_aes_128_cbc();
    case CipherKind::kAes192:
      return EVP_aes_192_cbc();
    case CipherKind::kAes256:
      return EVP_aes_256_cbc();
    case CipherKind::kDes3:
      return EVP_des_ede3_cbc();
    case CipherKind::kGost89:
      if (!EnsureGostEngine()) return nullptr;
      return EVP_get_cipherbynid(NID_id_Gost28147_89);
  }
  return nullptr;
}

// ---- DER ----

HRESULT DecodeError(int status) {
  switch (status) {
    case ASN_E_END_OF_BUF:
      return CRYPT_E_ASN1_EOD;
    case ASN_E_UNEXP_TAG:
    case ASN_E_INV_TAG:
      return CRYPT_E_ASN1_BADTAG;
    case ASN_E_NO_MEM:
      return CRYPT_E_ASN1_MEMORY;
    default:
      return CRYPT_E_ASN1_CORRUPT;
  }
}

// DER written back to front through the run-time's encoder; each Put returns the bytes written
// or a negative status, and a failure sticks.
class DerWriter {
 public:
  DerWriter() : ctxt_(buffer_.getContext()) {}
  int Raw(const uint8_t* p, size_t n) { return Check(xe_memcpy(ctxt_, p, static_cast<uint32_t>(n))); }
  int Octets(const uint8_t* p, size_t n) { return Check(xe_octstr(ctxt_, p, static_cast<uint32_t>(n), ASN1EXPL)); }
  int Oid(const char* text) {
    ASN1ObjIdValue oid{};
    if (rtOidFromText(&oid, text) < 0) return Check(ASN_E_INV_OBJID);
    return Check(xe_objid(ctxt_, &oid, ASN1EXPL));
  }
  int Null() { return Check(xe_null(ctxt_, ASN1EXPL)); }
  int Small(uint32_t v) { return Check(xe_unsigned(ctxt_, v, ASN1EXPL)); }
  // An INTEGER from its big-endian contents octets as they stand.
  int IntegerContents(const std::vector<uint8_t>& be) {
    int n = Raw(be.data(), be.size());
    return n < 0 ? n : Check(xe_tag_len(ctxt_, TM_UNIV | ASN_ID_INT, n));
  }
  int Wrap(ASN1Tag tag, int contentLen) { return contentLen < 0 ? contentLen : Check(xe_tag_len(ctxt_, tag, contentLen)); }
  bool Take(std::vector<uint8_t>* out) {
    if (failed_) return false;
    const uint8_t* p = buffer_.getMsgPtr();
    out->assign(p, p + buffer_.getMsgLen());
    return true;
  }

 private:
  int Check(int n) {
    if (n < 0) failed_ = true;
    return n;
  }
  ASN1BEREncodeBuffer buffer_;
  ASN1RunContext* ctxt_;
  bool failed_ = false;
};

// A bounded reader over exactly one BER element (nothing may follow it), with the run-time's
// decoders; the cursor starts at the element's own tag.
class DerReader {
 public:
  DerReader(const uint8_t* p, size_t n) : buffer_(p, static_cast<uint32_t>(std::min<size_t>(n, INT32_MAX))) {
    ctxt_ = buffer_.getContext();
    if (n > INT32_MAX) {
      status_ = ASN_E_INV_LEN;
      return;
    }
    int32_t total = 0;
    status_ = xd_setBuffer(ctxt_, p, static_cast<int32_t>(n), &outerTag_, &total);
    if (status_ == 0 && total == ASN_K_INDEFLEN) total = xd_indefLen(p, static_cast<int32_t>(n));
    if (status_ == 0 && total < 0) status_ = total;
    if (status_ == 0 && static_cast<size_t>(total) != n) status_ = ASN_E_INV_LEN;  // bytes after the element
  }
  int status() const { return status_; }
  ASN1Tag outerTag() const { return outerTag_; }
  ASN1RunContext* ctxt() { return ctxt_; }

  // Enters the constructed element at the cursor when it has `tag` (definite or indefinite length).
  bool Enter(ASN1Tag tag, uint32_t* start, int32_t* len) {
    if (status_) return false;
    ASN1Tag t = 0;
    if (Set(xd_tag_len(ctxt_, &t, len))) return false;
    if (t != tag) return Set(ASN_E_UNEXP_TAG), false;
    *start = ctxt_->byteIndex;
    return true;
  }
  bool End(uint32_t start, int32_t len) { return !status_ && !Set(xd_endContents(ctxt_, start, len)); }
  int Peek() const { return xd_peekOctet(ctxt_); }
  bool Skip() { return !status_ && !Set(xd_skipElement(ctxt_)); }
  // A primitive element of `tag` (universal or context), its contents in place.
  bool Primitive(ASN1Tag tag, const uint8_t** data, uint32_t* n) {
    if (status_) return false;
    ASN1Tag t = 0;
    int32_t len = 0;
    if (Set(xd_tag_len(ctxt_, &t, &len))) return false;
    if (t != tag) return Set(ASN_E_UNEXP_TAG), false;
    if (len < 0 || static_cast<uint32_t>(len) > ctxt_->size - ctxt_->byteIndex) return Set(ASN_E_INV_LEN), false;
    *data = ctxt_->data + ctxt_->byteIndex;
    *n = static_cast<uint32_t>(len);
    ctxt_->byteIndex += static_cast<uint32_t>(len);
    return true;
  }
  bool Version(uint32_t* v) { return !status_ && !Set(xd_unsigned(ctxt_, v, ASN1EXPL, 0)); }
  bool Algorithm(asn1data::ASN1T_AlgorithmIdentifier* alg) {
    return !status_ && !Set(asn1data::BerDecode_AlgorithmIdentifier(ctxt_, alg, ASN1EXPL));
  }

 private:
  int Set(int status) {
    if (status < 0 && status_ == 0) status_ = status;
    return status < 0 ? status : 0;
  }
  ASN1BERDecodeBuffer buffer_;
  ASN1RunContext* ctxt_ = nullptr;
  ASN1Tag outerTag_ = 0;
  int status_ = 0;
};

constexpr ASN1Tag kSeq = ASN1TAG_SEQ;
constexpr ASN1Tag kOctets = TM_UNIV | ASN_ID_OCTSTR;
constexpr ASN1Tag kOid = TM_UNIV | ASN_ID_OBJID;

// The AlgorithmIdentifier of a content cipher: the IV as OCTET STRING parameters, or for GOST
// 28147-89 the Gost28147-89-Parameters (IV and parameter set).
bool ContentAlgorithmDer(const CipherInfo& info, const std::vector<uint8_t>& iv, const std::string& paramSet,
                         std::vector<uint8_t>* out) {
  DerWriter w;
  int params = 0;
  if (info.kind == CipherKind::kGost89) {
    int set = w.Oid(paramSet.c_str());
    int v = w.Octets(iv.data(), iv.size());
    params = w.Wrap(kSeq, set < 0 || v < 0 ? -1 : set + v);
  } else {
    params = w.Octets(iv.data(), iv.size());
  }
  int oid = w.Oid(info.oid);
  w.Wrap(kSeq, params < 0 || oid < 0 ? -1 : params + oid);
  return w.Take(out);
}

// What a received contentEncryptionAlgorithm says: the cipher, its IV and GOST parameter set.
struct ContentAlgorithm {
  const CipherInfo* info = nullptr;
  std::vector<uint8_t> iv;
  std::string paramSet;
};

bool ParseContentAlgorithm(const uint8_t* der, size_t n, ContentAlgorithm* out) {
  if (!der || n == 0) return Fail(CRYPT_E_ASN1_EOD);
  DerReader r(der, n);
  asn1data::ASN1T_AlgorithmIdentifier alg;
  if (r.status() || !r.Algorithm(&alg)) return Fail(DecodeError(r.status()));
  std::string oid = OidText(alg.algorithm);
  out->info = CipherByOid(oid.c_str());
  if (!out->info) return Fail(NTE_BAD_ALGID);
  if (!(alg.m & asn1data::ASN1T_AlgorithmIdentifier::parametersPresent)) return Fail(NTE_BAD_DATA);
  if (out->info->kind == CipherKind::kGost89) {
    // Decoded through the algorithm object set: an IV of exactly 8 octets and an OID.
    auto* p = static_cast<asn1data::ASN1T_Gost28147_89_Parameters*>(alg.parameters.decoded);
    if (!p) return Fail(NTE_BAD_DATA);
    out->iv.assign(p->iv.data, p->iv.data + p->iv.numocts);
    out->paramSet = OidText(p->encryptionParamSet);
    if (out->paramSet.empty()) return Fail(NTE_BAD_DATA);
  } else {
    DerReader params(alg.parameters.data, alg.parameters.numocts);
    const uint8_t* iv = nullptr;
    uint32_t ivLen = 0;
    if (params.status() || params.outerTag() != kOctets) return Fail(NTE_BAD_DATA);
    if (!params.Primitive(kOctets, &iv, &ivLen)) return Fail(NTE_BAD_DATA);
    out->iv.assign(iv, iv + ivLen);
  }
  if (out->iv.size() != out->info->ivLen) return Fail(NTE_BAD_DATA);
  return true;
}

// The parameter set a caller asks for in CRYPT_ALGORITHM_IDENTIFIER parameters: an OBJECT
// IDENTIFIER, or a Gost28147-89-Parameters whose set is taken (its IV is not: every message
// gets a fresh one). Empty parameters or NULL leave the default.
bool ParamSetFromHint(const CRYPT_ALGORITHM_IDENTIFIER* hint, std::string* set) {
  *set = kDefaultGostParamSet;
  if (!hint || hint->Parameters.cbData == 0) return true;
  if (!hint->Parameters.pbData) return Fail(ERROR_INVALID_PARAMETER);
  const uint8_t* p = hint->Parameters.pbData;
  size_t n = hint->Parameters.cbData;
  if (n == 2 && p[0] == 0x05 && p[1] == 0x00) return true;
  DerReader r(p, n);
  if (r.status()) return Fail(DecodeError(r.status()));
  ASN1ObjIdValue oid{};
  if (r.outerTag() == kOid) {
    if (int rc = xd_objid(r.ctxt(), &oid, ASN1EXPL, 0)) return Fail(DecodeError(rc));
  } else {
    asn1data::ASN1T_Gost28147_89_Parameters params;
    if (int rc = asn1data::BerDecode_Gost28147_89_Parameters(r.ctxt(), &params, ASN1EXPL)) return Fail(DecodeError(rc));
    oid = params.encryptionParamSet;
  }
  *set = OidText(oid);
  return set->empty() ? Fail(NTE_BAD_DATA) : true;
}

}  // namespace

// ---- Content cipher ----

struct ContentCipher::State {
  const CipherInfo* info = nullptr;
  std::vector<uint8_t> algId;
  std::vector<uint8_t> key;
  CipherCtxPtr ctx;
  bool encrypt = false;
  bool finished = false;
  ~State() { Wipe(key); }

  // Sets up the EVP context with the key and IV (and GOST parameter set).
  bool Init(const std::vector<uint8_t>& iv, const std::string& paramSet) {
    ErrMark mark;
    const EVP_CIPHER* cipher = EvpCipher(info->kind);
    if (!cipher) return Fail(NTE_BAD_ALGID);
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail(NTE_NO_MEMORY);
    int enc = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1) return Fail(NTE_BAD_ALGID);
    if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != key.size() ||
        static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx.get())) != iv.size()) {
      return Fail(NTE_BAD_KEY);
    }
    // The S-box is chosen before the key is set: GOST decryption under another parameter set
    // gives garbage without any error.
    if (info->kind == CipherKind::kGost89 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_SBOX, 0, const_cast<char*>(paramSet.c_str())) <= 0) {
      return Fail(NTE_BAD_ALGID);
    }
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc) != 1) return Fail(NTE_BAD_KEY);
    return true;
  }
};

ContentCipher::ContentCipher(std::unique_ptr<State> s) : s_(std::move(s)) {}
ContentCipher::~ContentCipher() = default;

std::unique_ptr<ContentCipher> ContentCipher::NewForEncrypt(const char* algOid, const CRYPT_ALGORITHM_IDENTIFIER* hint) {
  auto s = std::make_unique<State>();
  s->info = CipherByOid(algOid);
  if (!s->info) {
    Fail(NTE_BAD_ALGID);
    return nullptr;
  }
  s->encrypt = true;
  std::string paramSet;
  if (s->info->kind == CipherKind::kGost89 && !ParamSetFromHint(hint, &paramSet)) return nullptr;
  if (!EvpCipher(s->info->kind)) {
    Fail(NTE_BAD_ALGID);
    return nullptr;
  }
  std::vector<uint8_t> iv(s->info->ivLen);
  s->key.resize(s->info->keyLen);
  {
    ErrMark mark;
    ERR_clear_error();
    CipherCtxPtr probe(EVP_CIPHER_CTX_new());
    // rand_key gives 3DES keys their parity; the IV is public and comes from the public generator.
    if (!probe || EVP_CipherInit_ex(probe.get(), EvpCipher(s->info->kind), nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_rand_key(probe.get(), s->key.data()) != 1 ||
        RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
      // A generator that could not be seeded says the system's reason.
      Fail(static_cast<HRESULT>(platform::TakeCryptoFailure(static_cast<DWORD>(NTE_FAIL))));
      return nullptr;
    }
  }
  if (!ContentAlgorithmDer(*s->info, iv, paramSet, &s->algId)) {
    Fail(CRYPT_E_BAD_ENCODE);
    return nullptr;
  }
  if (!s->Init(iv, paramSet)) return nullptr;
  return std::unique_ptr<ContentCipher>(new ContentCipher(std::move(s)));
}

std::unique_ptr<ContentCipher> ContentCipher::NewForDecrypt(const uint8_t* algIdDer, size_t algIdLen, const uint8_t* key,
                                                            size_t keyLen) {
  ContentAlgorithm alg;
  if (!ParseContentAlgorithm(algIdDer, algIdLen, &alg)) return nullptr;
  if (!key || keyLen != alg.info->keyLen) {
    Fail(NTE_BAD_KEY);
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->info = alg.info;
  s->algId.assign(algIdDer, algIdDer + algIdLen);
  s->key.assign(key, key + keyLen);
  if (!s->Init(alg.iv, alg.paramSet)) return nullptr;
  return std::unique_ptr<ContentCipher>(new ContentCipher(std::move(s)));
}

const std::vector<uint8_t>& ContentCipher::AlgorithmIdentifierDer() const { return s_->algId; }
const char* ContentCipher::AlgorithmOid() const { return s_->info->oid; }

size_t ContentCipher::MaxOutput(size_t n) const {
  return n + static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(s_->ctx.get()));
}

bool ContentCipher::Update(const uint8_t* in, size_t n, uint8_t* out, size_t* got) {
  if (!out || !got || (!in && n)) return Fail(ERROR_INVALID_PARAMETER);
  *got = 0;
  if (s_->finished) return Fail(NTE_BAD_KEY_STATE);
  constexpr size_t kStep = size_t{1} << 30;  // EVP takes int lengths
  while (n) {
    const size_t step = std::min(n, kStep);
    int written = 0;
    if (EVP_CipherUpdate(s_->ctx.get(), out + *got, &written, in, static_cast<int>(step)) != 1) {
      ErrMark mark;
      return Fail(NTE_FAIL);
    }
    *got += static_cast<size_t>(written);
    in += step;
    n -= step;
  }
  return true;
}

bool ContentCipher::Update(const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  const size_t old = out->size();
  out->resize(old + MaxOutput(n));
  size_t got = 0;
  const bool ok = Update(in, n, out->data() + old, &got);
  out->resize(old + got);
  return ok;
}

bool ContentCipher::Final(std::vector<uint8_t>* out) {
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  if (s_->finished) return Fail(NTE_BAD_KEY_STATE);
  s_->finished = true;
  ErrMark mark;
  size_t old = out->size();
  out->resize(old + static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(s_->ctx.get())));
  int got = 0;
  if (EVP_CipherFinal_ex(s_->ctx.get(), out->data() + old, &got) != 1) {
    // Decryption: a last block that is short or whose padding is wrong (usually a wrong key).
    out->resize(old);
    return Fail(s_->encrypt ? NTE_FAIL : NTE_BAD_DATA);
  }
  out->resize(old + static_cast<size_t>(got));
  return true;
}

// ---- Key transport ----

namespace {

constexpr const char* kRsaOid = "1.2.840.113549.1.1.1";
constexpr const char* kRsaOaepOid = "1.2.840.113549.1.1.7";

// The GOST R 34.10 key algorithm of an OID, NID_undef for others.
int GostKeyNid(const std::string& oid) {
  if (oid == "1.2.643.2.2.19") return NID_id_GostR3410_2001;
  if (oid == "1.2.643.7.1.1.1.1") return NID_id_GostR3410_2012_256;
  if (oid == "1.2.643.7.1.1.1.2") return NID_id_GostR3410_2012_512;
  return NID_undef;
}

// The shape of a GostR3410-KeyTransport before the engine sees it: the wrapped key (32 octets),
// its MAC (1 to 4), and transport parameters with a parameter set, the sender's ephemeral key and
// an 8-octet UKM. The engine decodes the rest; keys that are not ephemeral are not used here.
bool GostKeyTransportWellFormed(const uint8_t* p, size_t n) {
  DerReader r(p, n);
  if (r.status() || r.outerTag() != kSeq) return false;
  uint32_t top = 0, ek = 0, tp = 0;
  int32_t topLen = 0, ekLen = 0, tpLen = 0;
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  if (!r.Enter(kSeq, &top, &topLen) || !r.Enter(kSeq, &ek, &ekLen)) return false;
  if (!r.Primitive(kOctets, &data, &len) || len != 32) return false;
  if (r.Peek() == 0x80 && (!r.Primitive(TM_CTXT | 0, &data, &len) || len != 32)) return false;
  if (!r.Primitive(kOctets, &data, &len) || len < 1 || len > 4 || !r.End(ek, ekLen)) return false;
  if (!r.Enter(TM_CTXT | TM_CONS | 0, &tp, &tpLen)) return false;
  if (!r.Primitive(kOid, &data, &len) || len == 0) return false;
  if (r.Peek() != 0xA0 || !r.Skip()) return false;
  if (!r.Primitive(kOctets, &data, &len) || len != 8) return false;
  return r.End(tp, tpLen) && r.End(top, topLen);
}

// The parts of a KeyTransRecipientInfo that unwrapping needs.
struct KeyTrans {
  std::string keyAlgOid;
  std::vector<uint8_t> keyAlgParams;  // the parameters element, empty when absent
  const uint8_t* encryptedKey = nullptr;
  uint32_t encryptedKeyLen = 0;
};

bool ParseKeyTrans(const uint8_t* der, size_t n, KeyTrans* out) {
  if (!der || n == 0) return Fail(CRYPT_E_ASN1_EOD);
  DerReader r(der, n);
  if (r.status()) return Fail(DecodeError(r.status()));
  // kari [1] and kekri [2]: another way of carrying the key, not used here.
  if (r.outerTag() != kSeq) {
    ASN1Tag t = r.outerTag();
    bool otherChoice = t == (TM_CTXT | TM_CONS | 1) || t == (TM_CTXT | TM_CONS | 2) || t == (TM_CTXT | TM_CONS | 3) ||
                       t == (TM_CTXT | TM_CONS | 4);
    return Fail(otherChoice ? CRYPT_E_UNKNOWN_ALGO : CRYPT_E_ASN1_BADTAG);
  }
  uint32_t start = 0;
  int32_t len = 0;
  uint32_t version = 0;
  asn1data::ASN1T_AlgorithmIdentifier alg;
  // The recipient identifier is the caller's business: it is stepped over, so a name the typed
  // decoder would refuse does not stop the key from being unwrapped.
  if (!r.Enter(kSeq, &start, &len) || !r.Version(&version) || !r.Skip() || !r.Algorithm(&alg) ||
      !r.Primitive(kOctets, &out->encryptedKey, &out->encryptedKeyLen) || !r.End(start, len)) {
    return Fail(DecodeError(r.status()));
  }
  if (version != 0 && version != 2) return Fail(CRYPT_E_ASN1_CORRUPT);
  out->keyAlgOid = OidText(alg.algorithm);
  if (alg.m & asn1data::ASN1T_AlgorithmIdentifier::parametersPresent) {
    // A copy: the decoder's memory goes with it.
    out->keyAlgParams.assign(alg.parameters.data, alg.parameters.data + alg.parameters.numocts);
  }
  return true;
}

// The digests RSAES-OAEP may name for its hash and its mask.
const EVP_MD* OaepDigest(const std::string& oid) {
  if (oid == "1.3.14.3.2.26") return EVP_sha1();
  if (oid == "2.16.840.1.101.3.4.2.4") return EVP_sha224();
  if (oid == "2.16.840.1.101.3.4.2.1") return EVP_sha256();
  if (oid == "2.16.840.1.101.3.4.2.2") return EVP_sha384();
  if (oid == "2.16.840.1.101.3.4.2.3") return EVP_sha512();
  return nullptr;
}

// RSAES-OAEP parameters: the hash and the mask's hash (SHA-1 both when not given). A label
// source must be the specified empty label. CRYPT_E_ASN1_CORRUPT for malformed parameters,
// CRYPT_E_UNKNOWN_ALGO for a hash, mask or label that is not supported.
HRESULT ParseOaep(const KeyTrans& kt, const EVP_MD** md, const EVP_MD** mgfMd) {
  std::string hash = "1.3.14.3.2.26", mgfHash = hash;
  if (!kt.keyAlgParams.empty()) {
    cert::Der all(kt.keyAlgParams.data(), kt.keyAlgParams.size()), seq, field;
    bool present = false;
    if (!all.Read(cert::tag::kSequence, &seq) || !all.empty()) return CRYPT_E_ASN1_CORRUPT;
    if (!seq.ReadOptional(0xA0, &field, &present) || (present && (!ReadAlgorithmOid(&field, &hash) || !field.empty())))
      return CRYPT_E_ASN1_CORRUPT;
    if (!seq.ReadOptional(0xA1, &field, &present)) return CRYPT_E_ASN1_CORRUPT;
    if (present) {
      cert::Der mgf = field;
      std::string mgfOid;
      if (!ReadAlgorithmOid(&mgf, &mgfOid) || !mgf.empty()) return CRYPT_E_ASN1_CORRUPT;
      if (mgfOid != kOidMgf1) return CRYPT_E_UNKNOWN_ALGO;
      if (!ReadMgf1Hash(&field, &mgfHash)) return CRYPT_E_ASN1_CORRUPT;
    }
    if (!seq.ReadOptional(0xA2, &field, &present)) return CRYPT_E_ASN1_CORRUPT;
    if (present) {
      std::string source;
      cert::Der label, labelValue;
      if (!ReadAlgorithmOid(&field, &source, &label) || !field.empty()) return CRYPT_E_ASN1_CORRUPT;
      if (source != "1.2.840.113549.1.1.9") return CRYPT_E_UNKNOWN_ALGO;
      if (!label.Read(cert::tag::kOctetString, &labelValue) || !label.empty()) return CRYPT_E_ASN1_CORRUPT;
      if (!labelValue.empty()) return CRYPT_E_UNKNOWN_ALGO;
    }
    if (!seq.empty()) return CRYPT_E_ASN1_CORRUPT;
  }
  *md = OaepDigest(hash);
  *mgfMd = OaepDigest(mgfHash);
  return *md && *mgfMd ? 0 : CRYPT_E_UNKNOWN_ALGO;
}

}  // namespace

bool WrapKeyForRecipient(PCCERT_CONTEXT recipient, const ContentCipher& cipher, std::vector<uint8_t>* ri) {
  if (!recipient || !recipient->pCertInfo || !ri) return Fail(ERROR_INVALID_PARAMETER);
  const CERT_INFO& ci = *recipient->pCertInfo;
  const CERT_PUBLIC_KEY_INFO& spki = ci.SubjectPublicKeyInfo;
  if (!spki.Algorithm.pszObjId) return Fail(NTE_BAD_PUBLIC_KEY);
  if (!ci.Issuer.pbData || ci.Issuer.cbData == 0) return Fail(ERROR_INVALID_PARAMETER);
  const std::string keyOid = spki.Algorithm.pszObjId;
  const bool gost = GostKeyNid(keyOid) != NID_undef;
  if (gost && !EnsureGostEngine()) return Fail(NTE_BAD_ALGID);
  if (!gost && keyOid != kRsaOid) return Fail(NTE_BAD_ALGID);
  csp::PkeyPtr pub = csp::WrapPkey(csp::ImportPublicKeyInfo(spki));
  if (!pub) return Fail(NTE_BAD_PUBLIC_KEY);

  const std::vector<uint8_t>& key = cipher.s_->key;
  std::vector<uint8_t> wrapped;
  {
    ErrMark mark;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return Fail(NTE_BAD_PUBLIC_KEY);
    if (!gost && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return Fail(NTE_BAD_PUBLIC_KEY);
    size_t outLen = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, key.data(), key.size()) != 1) return Fail(NTE_BAD_KEY);
    wrapped.resize(outLen);
    // GOST: the engine does the key agreement with a fresh ephemeral key and UKM, the wrap and
    // its MAC, and hands out the whole GostR3410-KeyTransport.
    if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &outLen, key.data(), key.size()) != 1) return Fail(NTE_BAD_KEY);
    wrapped.resize(outLen);
  }

  // KeyTransRecipientInfo { version 0, issuerAndSerialNumber, keyEncryptionAlgorithm, encryptedKey }
  DerWriter w;
  int total = w.Octets(wrapped.data(), wrapped.size());
  int algLen = 0;
  if (gost) {
    // The recipient key's own algorithm identifier, parameters as in the certificate.
    algLen = w.Raw(spki.Algorithm.Parameters.pbData, spki.Algorithm.Parameters.cbData);
  } else {
    algLen = w.Null();
  }
  int oidLen = w.Oid(keyOid.c_str());
  algLen = w.Wrap(kSeq, algLen < 0 || oidLen < 0 ? -1 : algLen + oidLen);
  const std::vector<uint8_t> serial =  // the blob is little-endian
      cert::IntegerContentFromLittleEndian(ci.SerialNumber.pbData, ci.SerialNumber.cbData);
  int ridLen = w.IntegerContents(serial);
  int issuerLen = w.Raw(ci.Issuer.pbData, ci.Issuer.cbData);
  ridLen = w.Wrap(kSeq, ridLen < 0 || issuerLen < 0 ? -1 : ridLen + issuerLen);
  int versionLen = w.Small(0);
  bool ok = total >= 0 && algLen >= 0 && ridLen >= 0 && versionLen >= 0;
  w.Wrap(kSeq, ok ? total + algLen + ridLen + versionLen : -1);
  if (!w.Take(ri)) return Fail(CRYPT_E_BAD_ENCODE);
  return true;
}

bool UnwrapKey(const uint8_t* riDer, size_t riLen, const uint8_t* contentAlgDer, size_t algLen, HCRYPTPROV prov,
               DWORD keySpec, std::vector<uint8_t>* key) {
  if (!key) return Fail(ERROR_INVALID_PARAMETER);
  KeyTrans kt;
  if (!ParseKeyTrans(riDer, riLen, &kt)) return false;
  ContentAlgorithm content;
  if (!ParseContentAlgorithm(contentAlgDer, algLen, &content)) return false;

  const int gostNid = GostKeyNid(kt.keyAlgOid);
  const bool oaep = kt.keyAlgOid == kRsaOaepOid;
  const EVP_MD* oaepMd = nullptr;
  const EVP_MD* mgfMd = nullptr;
  if (oaep) {
    if (HRESULT rc = ParseOaep(kt, &oaepMd, &mgfMd)) return Fail(rc);
  } else if (gostNid == NID_undef && kt.keyAlgOid != kRsaOid) {
    return Fail(NTE_BAD_ALGID);
  }
  if (gostNid != NID_undef && !EnsureGostEngine()) return Fail(NTE_BAD_ALGID);
  if (gostNid != NID_undef && !GostKeyTransportWellFormed(kt.encryptedKey, kt.encryptedKeyLen)) return Fail(NTE_BAD_DATA);

  csp::PkeyPtr priv;
  if (DWORD rc = csp::KeyPairFor(prov, keySpec, true, nullptr, &priv)) {
    SetLastError(rc);
    return false;
  }
  const int keyNid = EVP_PKEY_get_base_id(priv.get());
  if (gostNid != NID_undef ? keyNid != gostNid : keyNid != EVP_PKEY_RSA) return Fail(NTE_BAD_KEY);

  std::vector<uint8_t> out;
  {
    ErrMark mark;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return Fail(NTE_BAD_KEY);
    if (oaep) {
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaepMd) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgfMd) != 1) {
        return Fail(NTE_BAD_KEY);
      }
    } else if (gostNid == NID_undef && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
      return Fail(NTE_BAD_KEY);
    }
    size_t outLen = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, kt.encryptedKey, kt.encryptedKeyLen) != 1) {
      return Fail(NTE_BAD_DATA);
    }
    out.resize(std::max<size_t>(outLen, 1));
    // A wrong key or a damaged blob: RSA padding or the GOST wrap's MAC does not check out.
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, kt.encryptedKey, kt.encryptedKeyLen) != 1) {
      Wipe(out);
      return Fail(NTE_BAD_DATA);
    }
    out.resize(outLen);
  }
  if (out.size() != content.info->keyLen) {
    Wipe(out);
    return Fail(NTE_BAD_DATA);
  }
  Wipe(*key);
  *key = std::move(out);
  return true;
}

}  // namespace platform::msg
