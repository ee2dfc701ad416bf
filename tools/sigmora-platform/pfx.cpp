#include "tools/sigmora-platform/pfx.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace sigmora_platform {
namespace {

// A library context of its own, with OpenSSL's "legacy" provider beside the "default" one, made
// the thread's default for as long as it lives: the bags of older PKCS #12 files are encrypted
// with RC2 or RC4, which OpenSSL 3 keeps in the legacy provider. Only the reading of the file runs
// in it; the program's own context keeps the providers it has. GOST algorithms come from the
// engine, which serves every context.
class LegacyContext {
 public:
  LegacyContext() : ctx_(OSSL_LIB_CTX_new()) {
    if (!ctx_) return;
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");  // absent: the file may still need none of it
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    previous_ = OSSL_LIB_CTX_set0_default(ctx_);
  }
  ~LegacyContext() {
    if (!ctx_) return;
    OSSL_LIB_CTX_set0_default(previous_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  LegacyContext(const LegacyContext&) = delete;
  LegacyContext& operator=(const LegacyContext&) = delete;

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_LIB_CTX* previous_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

std::string Describe(const ASN1_OBJECT* obj) {
  char oid[128] = "";
  OBJ_obj2txt(oid, sizeof oid, obj, 1);
  const int nid = OBJ_obj2nid(obj);
  if (nid == NID_undef) return oid;
  return std::string(OBJ_nid2ln(nid)) + " (" + oid + ")";
}

// Whether an engine serves the algorithm; gives back the reference the lookup took.
bool FromEngine(ENGINE* e) {
  if (!e) return false;
  ENGINE_finish(e);
  return true;
}

// Offered: by a provider of the current default context, or by an engine (GOST). The built-in
// method tables of OpenSSL know names whose implementations no provider loaded may have, so a
// name alone proves nothing.
bool CipherOffered(int nid) {
  if (nid == NID_undef) return false;
  ERR_set_mark();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(nid), nullptr);
  ERR_pop_to_mark();
  const bool fetched = c != nullptr;
  EVP_CIPHER_free(c);
  return fetched || FromEngine(ENGINE_get_cipher_engine(nid));
}

bool DigestOffered(int nid) {
  if (nid == NID_undef) return false;
  ERR_set_mark();
  EVP_MD* m = EVP_MD_fetch(nullptr, OBJ_nid2sn(nid), nullptr);
  ERR_pop_to_mark();
  const bool fetched = m != nullptr;
  EVP_MD_free(m);
  return fetched || FromEngine(ENGINE_get_digest_engine(nid));
}

// The part of a password-based encryption algorithm no provider offers, or empty. For PBES2 that
// is the key derivation, its PRF or the cipher; for the PKCS #12 schemes the scheme itself.
std::string UnofferedPbe(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = alg->algorithm;
  const int nid = OBJ_obj2nid(obj);
  if (nid != NID_pbes2) {
    int cipher = 0, md = 0;
    if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipher, &md, nullptr)) return Describe(obj);
    if ((cipher != -1 && !CipherOffered(cipher)) || (md != -1 && !DigestOffered(md))) return Describe(obj);
    return {};
  }
  PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  if (!pbe2) return {};  // malformed: left to the reading to refuse
  std::string unoffered;
  const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
  if (kdf == NID_id_pbkdf2) {
    PBKDF2PARAM* kdfParam =
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    if (kdfParam && kdfParam->prf) {
      int md = 0;
      const int prf = OBJ_obj2nid(kdfParam->prf->algorithm);
      if (!EVP_PBE_find(EVP_PBE_TYPE_PRF, prf, nullptr, &md, nullptr) || !DigestOffered(md))
        unoffered = Describe(kdfParam->prf->algorithm);
    }
    PBKDF2PARAM_free(kdfParam);
  } else if (kdf != NID_id_scrypt) {
    unoffered = Describe(pbe2->keyfunc->algorithm);
  }
  if (unoffered.empty() && !CipherOffered(OBJ_obj2nid(pbe2->encryption->algorithm)))
    unoffered = Describe(pbe2->encryption->algorithm);
  PBE2PARAM_free(pbe2);
  return unoffered;
}

std::string UnofferedInBags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
    std::string unoffered = alg ? UnofferedPbe(alg) : std::string();
    if (!unoffered.empty()) return unoffered;
  }
  return {};
}

// The first algorithm of the file no provider offers: the MAC's digest, the encryption of a
// bag's contents or of a key. Bags inside encrypted contents are looked at when the password
// opens them.
std::string UnofferedAlgorithm(PKCS12* p12, const char* password) {
  if (PKCS12_mac_present(p12)) {
    const X509_ALGOR* macAlg = nullptr;
    PKCS12_get0_mac(nullptr, &macAlg, nullptr, nullptr, p12);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, macAlg);
    if (obj && !DigestOffered(OBJ_obj2nid(obj))) return Describe(obj);
  }
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  std::string unoffered;
  for (int i = 0; unoffered.empty() && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted && p7->d.encrypted && p7->d.encrypted->enc_data) {
      unoffered = UnofferedPbe(p7->d.encrypted->enc_data->algorithm);
      if (unoffered.empty()) bags = PKCS12_unpack_p7encdata(p7, password, -1);
    }
    if (unoffered.empty()) unoffered = UnofferedInBags(bags);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return unoffered;
}

// The key as an unencrypted PKCS #8 structure (DER, freed with OPENSSL_clear_free), for moving it
// out of the reading's context.
int KeyDer(EVP_PKEY* key, unsigned char** der) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  const int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, der) : 0;
  PKCS8_PRIV_KEY_INFO_free(p8);
  return n;
}

EVP_PKEY* KeyFromDer(const unsigned char* der, int n) {
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, n);
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

// Whether the reading failed on the MAC or on decrypting a bag (taken for a wrong password once
// every algorithm of the file is offered); empties the error queue.
bool FailedOnPassword() {
  bool failed = false;
  for (unsigned long err = ERR_get_error(); err != 0; err = ERR_get_error()) {
    if (ERR_GET_LIB(err) != ERR_LIB_PKCS12) continue;
    switch (ERR_GET_REASON(err)) {
      case PKCS12_R_MAC_VERIFY_FAILURE:
      case PKCS12_R_PKCS12_CIPHERFINAL_ERROR:
      case PKCS12_R_DECODE_ERROR:
        failed = true;
    }
  }
  return failed;
}

}  // namespace

PfxStatus ReadPfx(const std::string& file, const char* password, PfxContent& out) {
  unsigned char* keyDer = nullptr;
  int keyDerSize = 0;
  PfxStatus status = PfxStatus::kUnreadable;
  {
    LegacyContext legacy;
    BIO* bio = BIO_new_file(file.c_str(), "rb");
    PKCS12* p12 = bio ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (p12 && PKCS12_parse(p12, password, &key, &cert, nullptr) == 1) {
      if (key) status = PfxStatus::kRead;
    } else if (p12) {
      const bool onPassword = FailedOnPassword();
      out.algorithm = UnofferedAlgorithm(p12, password);
      if (!out.algorithm.empty())
        status = PfxStatus::kUnknownAlgorithm;
      else if (onPassword)
        status = PfxStatus::kWrongPassword;
    }
    PKCS12_free(p12);
    if (cert) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(cert, &der);
      if (n > 0) out.cert.assign(der, der + n);
      OPENSSL_free(der);
      X509_free(cert);
    }
    if (status == PfxStatus::kRead) keyDerSize = KeyDer(key, &keyDer);
    EVP_PKEY_free(key);  // before its context goes
  }
  // The key is decoded again in the program's own context.
  if (status == PfxStatus::kRead) {
    out.key = keyDerSize > 0 ? KeyFromDer(keyDer, keyDerSize) : nullptr;
    if (!out.key) status = PfxStatus::kUnreadable;
  }
  if (keyDer) OPENSSL_clear_free(keyDer, static_cast<size_t>(keyDerSize));
  ERR_clear_error();
  return status;
}

}  // namespace sigmora_platform
