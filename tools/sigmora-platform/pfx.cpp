#include "tools/sigmora-platform/pfx.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>

#include "tools/sigmora-platform/keyfile.h"
#include "tools/sigmora-platform/legacy_read.h"

namespace sigmora_platform {
namespace {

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

}  // namespace

std::string DescribeObject(const ASN1_OBJECT* obj) {
  char oid[128] = "";
  OBJ_obj2txt(oid, sizeof oid, obj, 1);
  const int nid = OBJ_obj2nid(obj);
  if (nid == NID_undef) return oid;
  return std::string(OBJ_nid2ln(nid)) + " (" + oid + ")";
}

std::string UnofferedPbe(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = alg->algorithm;
  const int nid = OBJ_obj2nid(obj);
  if (nid != NID_pbes2) {
    int cipher = 0, md = 0;
    if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipher, &md, nullptr)) return DescribeObject(obj);
    if ((cipher != -1 && !CipherOffered(cipher)) || (md != -1 && !DigestOffered(md))) return DescribeObject(obj);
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
        unoffered = DescribeObject(kdfParam->prf->algorithm);
    }
    PBKDF2PARAM_free(kdfParam);
  } else if (kdf != NID_id_scrypt) {
    unoffered = DescribeObject(pbe2->keyfunc->algorithm);
  }
  if (unoffered.empty() && !CipherOffered(OBJ_obj2nid(pbe2->encryption->algorithm)))
    unoffered = DescribeObject(pbe2->encryption->algorithm);
  PBE2PARAM_free(pbe2);
  return unoffered;
}

namespace {

// The algorithm of a key no provider takes, or empty.
std::string UnofferedKey(const PKCS8_PRIV_KEY_INFO* p8) {
  const ASN1_OBJECT* obj = nullptr;
  if (!p8 || !PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, p8) || !obj) return {};
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  const bool taken = key != nullptr;
  EVP_PKEY_free(key);
  return taken ? std::string() : DescribeObject(obj);
}

// The first algorithm of the bags no provider offers: a key's encryption, or the key itself (a
// shrouded key is looked at when the password opens it).
std::string UnofferedInBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    std::string unoffered;
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
      unoffered = UnofferedKey(PKCS12_SAFEBAG_get0_p8inf(bag));
    } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      unoffered = alg ? UnofferedPbe(alg) : std::string();
      if (unoffered.empty()) {
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, password, -1);
        unoffered = UnofferedKey(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
      }
    }
    if (!unoffered.empty()) return unoffered;
  }
  return {};
}

// The first algorithm of the file no provider offers: the MAC's digest, the encryption of a
// bag's contents or of a key, or the key's own. Bags inside encrypted contents are looked at when the password
// opens them.
std::string UnofferedAlgorithm(PKCS12* p12, const char* password) {
  if (PKCS12_mac_present(p12)) {
    const X509_ALGOR* macAlg = nullptr;
    PKCS12_get0_mac(nullptr, &macAlg, nullptr, nullptr, p12);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, macAlg);
    if (obj && !DigestOffered(OBJ_obj2nid(obj))) return DescribeObject(obj);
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
    if (unoffered.empty()) unoffered = UnofferedInBags(bags, password);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return unoffered;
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
  platform::SecureBuffer keyDer;
  PfxStatus status = PfxStatus::kUnreadable;
  // The file is read here, not by the library's stdio: a read that failed for want of memory is out
  // of memory, never a file without a key.
  platform::SecureBuffer bytes;
  int readError = 0;
  if (!ReadWholeFile(file, &bytes, &readError)) return readError == ENOMEM ? PfxStatus::kOutOfMemory : status;
  {
    LegacyContext legacy;
    const unsigned char* der = bytes.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &der, static_cast<long>(bytes.size()));
    // A file without a MAC (openssl's -nomac, files with nothing encrypted) is read with the
    // password all the same. OpenSSL 3.0's reader checks a MAC whenever it is given a password
    // and fails on a file that has none; such a file gets one made with that password in memory
    // first, so the reader's check holds and its bags are decrypted as any file's. A wrong
    // password then fails where a bag is decrypted; a file with nothing encrypted has nothing
    // the password could be checked against.
    if (p12 && !PKCS12_mac_present(p12) && *password != 0 &&
        PKCS12_set_mac(p12, password, -1, nullptr, 0, 1, nullptr) != 1) {
      PKCS12_free(p12);
      p12 = nullptr;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (p12 && PKCS12_parse(p12, password, &key, &cert, &chain) == 1) {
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
    if (cert) out.cert = CertDer(cert);
    X509_free(cert);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      std::vector<unsigned char> der = CertDer(sk_X509_value(chain, i));
      if (!der.empty()) out.chain.push_back(std::move(der));
    }
    sk_X509_pop_free(chain, X509_free);
    if (status == PfxStatus::kRead) keyDer = KeyDer(key);
    if (status == PfxStatus::kRead && keyDer.empty()) status = PfxStatus::kUnreadable;
    // A context left without its decoders (a provider the dynamic loader could not map) is out of
    // memory, never a file without a key.
    if (status != PfxStatus::kRead && legacy.ShortOfMemory()) status = PfxStatus::kOutOfMemory;
    EVP_PKEY_free(key);  // before its context goes
  }
  // The key is decoded again in the program's own context.
  if (status == PfxStatus::kRead) {
    out.key = KeyFromDer(keyDer);
    if (!out.key) status = PfxStatus::kUnreadable;
  }
  ERR_clear_error();
  return status;
}

}  // namespace sigmora_platform
