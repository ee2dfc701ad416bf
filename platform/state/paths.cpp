#include "platform/state/paths.h"

#include "platform/base/settings.h"
#include "platform/files/atomicfile.h"
#include "platform/files/filelock.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {
// Each variable is named where it is read, so that a search of the sources finds every one.
std::string Text(const char* value) { return value ? std::string(value) : std::string(); }
}  // namespace

std::string UserHome() {
  std::string v = Text(std::getenv("SIGMORA_HOME"));
  if (!v.empty()) return v;
  v = Text(std::getenv("XDG_DATA_HOME"));
  if (!v.empty() && v[0] == '/') return v + "/sigmora";  // a relative value is ignored, as XDG says
  std::string home = Text(std::getenv("HOME"));
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  return home + "/.local/share/sigmora";
}

std::string MachineHome() {
  std::string v = Text(std::getenv("SIGMORA_MACHINE_HOME"));
  return v.empty() ? std::string("/var/lib/sigmora") : v;
}

bool StateHomeSettings(SettingRefusal* refusal) {
  // The folders would move with the current folder: the state of one account in many places. An
  // empty value is no folder either: taken as unset, a script's SIGMORA_HOME=$TYPO would reach the
  // user's own keys.
  const auto relative = [&](const char* name, const char* v, const char* rangeRussian, const char* rangeEnglish) {
    if (v == nullptr || *v == '/') return false;
    *refusal = RefuseSetting(name, v, rangeRussian, rangeEnglish);
    return true;
  };
  const char* folderRu = "абсолютное имя папки (начинающееся с /)";
  const char* folderEn = "an absolute folder name (starting with /)";
  if (relative("SIGMORA_MACHINE_HOME", std::getenv("SIGMORA_MACHINE_HOME"), folderRu, folderEn) ||
      relative("SIGMORA_HOME", std::getenv("SIGMORA_HOME"), folderRu, folderEn))
    return false;
  if (!Text(std::getenv("SIGMORA_HOME")).empty()) return true;
  const std::string xdg = Text(std::getenv("XDG_DATA_HOME"));
  if (!xdg.empty() && xdg[0] == '/') return true;
  return !relative("HOME", std::getenv("HOME"), "абсолютное имя домашней папки (начинающееся с /)",
                   "an absolute name of the home folder (starting with /)");
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  if (MakeFolder(path, 0700) || errno == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return false;
}

bool StateLockWaitSetting(uint32_t* ms, SettingRefusal* refusal) {
  const char* text = std::getenv("SIGMORA_STATE_LOCK_WAIT_MS");
  if (ReadNumberSetting(text, 0, kFileLockTimeoutMs, ms)) return true;
  *refusal = RefuseSetting("SIGMORA_STATE_LOCK_WAIT_MS", text, "целое число миллисекунд от 0 до 120000",
                           "a whole number of milliseconds from 0 to 120000");
  return false;
}

}  // namespace platform
