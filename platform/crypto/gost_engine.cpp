#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/crypto/gost_engine.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/terminate.h"
#include "platform/crypto/modules.h"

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

GostEngineAbsence absence;
std::atomic<bool> tried{false};  // EnsureGostEngine ran

// The first text the crypto library attached to an error on the queue (taken off it): the dynamic
// loader's own words when it could not open the file.
std::string LoaderWords() {
  const char* data = nullptr;
  int flags = 0;
  std::string words;
  while (ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags) != 0) {
    if (words.empty() && data != nullptr && (flags & ERR_TXT_STRING) != 0) words = data;
  }
  // "filename(PATH): PATH: why": the file is named already.
  if (words.rfind("filename(", 0) == 0) {
    const size_t end = words.find("): ");
    if (end != std::string::npos) words.erase(0, end + 3);
  }
  return words;
}

// The absence of an engine file that could not be loaded: what is wrong with the file, as far as
// the file system tells, else the dynamic loader's words.
void NameUnloadedFile(const std::string& path, const std::string& loader, bool loaded) {
  const bool named = std::getenv("SIGMORA_GOST_ENGINE") != nullptr;
  std::string ru, en;
  struct stat st {};
  if (path.empty()) {
    ru = "переменная пуста и не называет файла";
    en = "the variable is empty, it names no file";
  } else if (stat(path.c_str(), &st) != 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    ru = missing ? "файл не существует" : std::string("файл недоступен (") + std::strerror(errno) + ")";
    en = missing ? "the file does not exist" : std::string("the file cannot be reached (") + std::strerror(errno) + ")";
  } else if (S_ISDIR(st.st_mode)) {
    ru = "это папка, а не файл";
    en = "it is a folder, not a file";
  } else if (access(path.c_str(), R_OK) != 0) {
    ru = "файл недоступен для чтения";
    en = "the file cannot be read";
  } else if (loaded) {
    ru = "модуль не предоставляет алгоритмов ГОСТ";
    en = "it does not provide the GOST algorithms";
  } else if (LoaderOutOfMemory(loader)) {
    ru = "недостаточно памяти (" + loader + ")";
    en = "out of memory (" + loader + ")";
  } else {
    ru = "его не удалось загрузить" + (loader.empty() ? std::string() : " (" + loader + ")");
    en = "the dynamic loader refused it" + (loader.empty() ? std::string() : " (" + loader + ")");
  }
  const std::string source = named ? " (SIGMORA_GOST_ENGINE)" : "";
  absence.russian = "модуль ГОСТ '" + path + "'" + source + " не загружен: " + ru;
  absence.english = "the GOST engine '" + path + "'" + source + " cannot be loaded: " + en;
}

bool LoadEngine() {
  const char* off = std::getenv("SIGMORA_NO_GOST");
  if (off && *off && std::strcmp(off, "0") != 0) {
    absence = {"алгоритмы ГОСТ отключены переменной окружения SIGMORA_NO_GOST",
               "GOST is turned off by the environment variable SIGMORA_NO_GOST"};
    return false;
  }
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ERR_set_mark();
  ENGINE* e = LoadedEngine();
  std::string path, loader;
  bool fileLoaded = true, probed = false;
  if (!e) {
    probed = true;
    ENGINE_load_dynamic();
    e = ENGINE_by_id("dynamic");
    path = EnginePath();
    // "LOAD" binds the engine.
    const bool loaded = e && ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) &&
                        ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) && ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) &&
                        ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0);
    if (e && !loaded) {
      ENGINE_free(e);
      e = nullptr;
      fileLoaded = false;
      loader = LoaderWords();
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
  if (!ok && probed) NameUnloadedFile(path, loader, fileLoaded);
  return ok;
}

}  // namespace

bool EnsureGostEngine() {
  // The engine's binding does not survive every allocation that fails within it (it registers a
  // digest method it could not make, and leaves the library's tables of names half made, which
  // later lookups crash on): an allocation that fails while the engine is looked for and bound
  // ends the run, the crypto library's (as every one of its allocations does) and this code's
  // alike.
  // A static of the function rather than std::call_once: a failed allocation while the engine is
  // looked for ends the run through C++ frames only (see ProcessLocale).
  static const bool available = [] {
    bool loaded = false;
    try {
      loaded = LoadEngine();
    } catch (const std::bad_alloc&) {
      EndRunOutOfMemoryWithoutAllocating();
    }
    tried.store(true);
    return loaded;
  }();
  return available;
}

GostEngineAbsence WhyNoGostEngine() { return EnsureGostEngine() ? GostEngineAbsence{} : absence; }

GostEngineAbsence TakeGostEngineAbsence() {
  static std::atomic<bool> taken{false};
  if (!tried.load() || taken.exchange(true)) return {};
  return WhyNoGostEngine();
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
