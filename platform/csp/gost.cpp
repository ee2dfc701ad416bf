// Loads Debian's GOST engine by itself (not through the user's OpenSSL configuration) and maps
// hash ALG_IDs to digests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/csp/internal.h"

namespace platform::csp {
namespace {

// The engine folder OpenSSL was built with ("ENGINESDIR: \"/usr/lib/...\"").
std::string EnginePath() {
  if (const char* p = std::getenv("SIGMORA_GOST_ENGINE")) return p;
  std::string dir = OpenSSL_version(OPENSSL_ENGINES_DIR);
  auto a = dir.find('"'), b = dir.rfind('"');
  if (a != std::string::npos && b > a) dir = dir.substr(a + 1, b - a - 1);
  return dir + "/gost.so";
}

bool LoadEngine() {
  const char* off = std::getenv("SIGMORA_NO_GOST");
  if (off && *off && std::strcmp(off, "0") != 0) return false;
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ERR_set_mark();
  ENGINE* e = ENGINE_by_id("gost");  // already loaded in this process
  if (!e) {
    ENGINE_load_dynamic();
    e = ENGINE_by_id("dynamic");
    std::string path = EnginePath();
    if (e && !(ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) && ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) &&
               ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) && ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0))) {
      ENGINE_free(e);
      e = nullptr;
    }
  }
  bool ok = e && ENGINE_init(e);
  if (ok) {
    ok = ENGINE_set_default(e, ENGINE_METHOD_ALL) && EVP_get_digestbyname("md_gost94") &&
         EVP_get_digestbyname("md_gost12_256") && EVP_get_digestbyname("md_gost12_512");
    ENGINE_finish(e);  // the default registration keeps its own reference
  }
  if (e) ENGINE_free(e);
  ERR_pop_to_mark();
  return ok;
}

const EVP_MD* Fetch(const char* name) {
  ERR_set_mark();
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  ERR_pop_to_mark();
  return md;
}

}  // namespace

bool GostAvailable() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = LoadEngine(); });
  return available;
}

bool IsGostAlg(ALG_ID alg) {
  switch (alg) {
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_512:
    case CALG_G28147:
    case CALG_GR3410EL:
    case CALG_GR3410_12_256:
    case CALG_GR3410_12_512:
    case CALG_DH_EL_SF:
    case CALG_DH_GR3410_12_256_SF:
    case CALG_DH_GR3410_12_512_SF:
      return true;
    default:
      return false;
  }
}

const EVP_MD* DigestFor(ALG_ID alg) {
  // Fetched once: an explicit fetch spares every hash the implicit lookup.
  static const EVP_MD* sha1 = Fetch("SHA1");
  static const EVP_MD* sha256 = Fetch("SHA256");
  static const EVP_MD* sha384 = Fetch("SHA384");
  static const EVP_MD* sha512 = Fetch("SHA512");
  switch (alg) {
    case CALG_SHA1:
      return sha1;
    case CALG_SHA_256:
      return sha256;
    case CALG_SHA_384:
      return sha384;
    case CALG_SHA_512:
      return sha512;
    default:
      break;
  }
  if (!IsGostAlg(alg) || !GostAvailable()) return nullptr;
  // The engine's digests are found by name only; looked up once.
  static const EVP_MD* gost94 = EVP_get_digestbyname("md_gost94");
  static const EVP_MD* gost256 = EVP_get_digestbyname("md_gost12_256");
  static const EVP_MD* gost512 = EVP_get_digestbyname("md_gost12_512");
  switch (alg) {
    case CALG_GR3411:
      return gost94;
    case CALG_GR3411_2012_256:
      return gost256;
    case CALG_GR3411_2012_512:
      return gost512;
    default:
      return nullptr;
  }
}

}  // namespace platform::csp
