#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/base/gost_engine.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {
namespace {

// The engine's shared object: SIGMORA_GOST_ENGINE, else gost.so in the engine folder OpenSSL was
// built with (reported as ENGINESDIR: "/usr/lib/...").
std::string EnginePath() {
  if (const char* p = std::getenv("SIGMORA_GOST_ENGINE")) return p;
  std::string dir = OpenSSL_version(OPENSSL_ENGINES_DIR);
  auto a = dir.find('"'), b = dir.rfind('"');
  if (a != std::string::npos && b > a) dir = dir.substr(a + 1, b - a - 1);
  return dir + "/gost.so";
}

// The engine when this process has loaded it already. ENGINE_by_id is not asked: for an id it
// does not know yet it loads gost.so from OpenSSL's engine folder by itself, which would bypass
// the object SIGMORA_GOST_ENGINE names.
ENGINE* LoadedEngine() {
  for (ENGINE* e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
    if (std::strcmp(ENGINE_get_id(e), "gost") == 0) return e;  // the list's reference passes to us
  }
  return nullptr;
}

bool LoadEngine() {
  const char* off = std::getenv("SIGMORA_NO_GOST");
  if (off && *off && std::strcmp(off, "0") != 0) return false;
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ERR_set_mark();
  ENGINE* e = LoadedEngine();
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

}  // namespace

bool EnsureGostEngine() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = LoadEngine(); });
  return available;
}

void EnsureGostEngineFor(const unsigned char* der, size_t size) {
  // An OBJECT IDENTIFIER (tag 6, a short length) whose value starts 1.2.643: 2A 85 03.
  for (size_t i = 0; i + 4 < size; ++i) {
    if (der[i] == 0x06 && der[i + 1] >= 3 && der[i + 1] < 0x80 && der[i + 2] == 0x2A && der[i + 3] == 0x85 &&
        der[i + 4] == 0x03) {
      EnsureGostEngine();
      return;
    }
  }
}

}  // namespace platform
