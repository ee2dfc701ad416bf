/*
 * Makes OpenSSL's "gost" engine the default for the algorithms it implements, trying it by id
 * before loading gost.so from OpenSSL's engines directory; the attempt runs once per process,
 * whether or not it succeeds.
 */
#include "platform/cert/gost_engine.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <mutex>
#include <string>

namespace platform::cert {

void EnsureGostEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Errors raised after this mark are dropped at the end, so a missing engine leaves nothing in
    // the caller's error queue.
    ERR_set_mark();
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) {
      ENGINE_load_dynamic();
      e = ENGINE_by_id("dynamic");
      if (e) {
        std::string path = std::string(OPENSSL_info(OPENSSL_INFO_ENGINES_DIR) ? OPENSSL_info(OPENSSL_INFO_ENGINES_DIR) : "") + "/gost.so";
        if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) || !ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) ||
            !ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
          ENGINE_free(e);
          e = nullptr;
        }
      }
    }
    if (e) {
      // ENGINE_init takes a functional reference, given back by ENGINE_finish; the structural one
      // from ENGINE_by_id is given back by ENGINE_free.
      if (ENGINE_init(e)) {
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        ENGINE_finish(e);
      }
      ENGINE_free(e);
    }
    ERR_pop_to_mark();
  });
}

}  // namespace platform::cert
