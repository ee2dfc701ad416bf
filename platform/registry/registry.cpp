#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>

#include "platform/base/errors.h"
#include "platform/base/oserror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/base/systemreason.h"
#include "platform/files/atomicfile.h"
#include "platform/registry/hive.h"
#include "platform/registry/wide.h"
#include "platform/state/paths.h"
#include "platform/state/statechange.h"
#include "platform/state/statefile.h"

namespace platform::registry {
namespace {

constexpr uint32_t kHandleMagic = 0x52454731;  // "REG1"

struct KeyHandle {
  uint32_t magic = kHandleMagic;
  bool machine = false;
  std::vector<std::string> path;
  REGSAM sam = 0;
};

std::mutex g_handlesMutex;
std::set<const void*> g_handles;

struct HiveCache {
  std::mutex mutex;
  std::string file;  // the file the cache was read from (the folders may change between tests)
  bool loaded = false;
  bool corrupt = false;
  UnreadableHive why;  // while corrupt: the file and what is wrong with it
  struct stat st {};
  std::string text;  // the file's content as last read
  Key root;
};

HiveCache g_hives[2];  // 0: user, 1: machine

// Held through a pointer made at the first use and never freed: a thread-local object with a
// destructor is registered with the C library at its first use (the report of any failure takes
// it), and a registration that finds no memory ends the process at once, with no report.
thread_local UnreadableHive* t_unreadable = nullptr;

// The cache's damaged file, kept for the report (TakeUnreadableHive); the code it fails with.
LSTATUS Corrupt(const HiveCache& h) {
  if (t_unreadable == nullptr) t_unreadable = new UnreadableHive;
  *t_unreadable = h.why;
  return static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT);
}

// A hive file that could not be read for the system's reason `code` (a Win32 code: no descriptor
// free, no memory, an input/output error...), kept for the report as a damaged one is; the code
// the registry fails with, ERROR_CANTREAD (ERROR_ACCESS_DENIED for a permission refused).
LSTATUS Unread(bool machine, const std::string& file, DWORD code) {
  if (code == ERROR_ACCESS_DENIED) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  try {
    if (t_unreadable == nullptr) t_unreadable = new UnreadableHive;
    const std::string folder = StateHome(machine);
    std::string russian = SystemReasonText(code, folder, true);
    std::string english = SystemReasonText(code, folder, false);
    if (english.empty()) {
      const std::string number = std::to_string(code);
      russian = "ошибка " + number;
      english = "error " + number;
    }
    *t_unreadable = {file, std::move(russian), std::move(english)};
  } catch (const std::bad_alloc&) {
    if (t_unreadable != nullptr) *t_unreadable = {};
  }
  return static_cast<LSTATUS>(ERROR_CANTREAD);
}

// Marks the cache damaged by its file's content or kind, with why, in Russian and English.
LSTATUS MarkCorrupt(HiveCache& h, const std::string& file, const char* russian, const char* english) {
  h.corrupt = true;
  h.why = {file, russian, english};
  return Corrupt(h);
}

const char* RootName(bool machine) { return machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }
std::string HiveFile(bool machine) { return StateHome(machine) + "/registry.reg"; }

// The file is unchanged since it was read. File times are coarse and inodes are reused, so this is
// trusted only for a file last changed more than two seconds ago; a younger one is compared by content.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_mtim.tv_sec + 2 < time(nullptr);
}

// A failure to write the hive. Only causes the user can act on keep their own code: a missing
// folder's ERROR_FILE_NOT_FOUND would read as a missing key.
LSTATUS ErrnoStatus(int e) {
  const DWORD code = ErrorFromErrno(e, ERROR_CANTWRITE);
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_DISK_FULL:
    case ERROR_NOT_ENOUGH_MEMORY:
      return static_cast<LSTATUS>(code);
    default:
      return static_cast<LSTATUS>(ERROR_CANTWRITE);
  }
}

// The read batch of this thread: how deeply batches nest, and which hives (0: user, 1: machine)
// were brought up to date since the outermost one began.
struct BatchState {
  int depth = 0;
  bool current[2] = {false, false};
};
thread_local BatchState t_batch;

// Brings the cache up to date with the file; the caller holds the cache's mutex.
// Read within `within`, or under a read of its own when null.
LSTATUS RefreshFromFile(HiveCache& h, bool machine, bool force, const StateView* within) {
  std::string file = HiveFile(machine);
  struct stat st {};
  bool exists = stat(file.c_str(), &st) == 0;
  if (!force && h.loaded && h.file == file) {
    if (!exists && h.st.st_ino == 0) return h.corrupt ? Corrupt(h) : 0;
    if (exists && SameFile(st, h.st)) return h.corrupt ? Corrupt(h) : 0;
  }
  std::string text;
  if (exists) {
    // Not a regular file (a FIFO or a device put in its place) or too large: damaged, and never
    // waited on or read without end. Read under a read of the state: never a hive a change has
    // not made final. (A hive that is not there is read as empty without one: nothing of the
    // state is read.)
    std::vector<BYTE> bytes;
    DWORD read = 0;
    if (!ReadState(within, [&](const StateView& view) {
          exists = stat(file.c_str(), &st) == 0;
          read = exists ? ReadStateFile(view, file, StateFileOptions{kMaxHiveBytes}, &bytes) : 0;
        })) {
      h.loaded = false;
      return Unread(machine, file, errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                                     : ErrorFromErrno(errno != 0 ? errno : EIO));
    }
    if (read == ERROR_FILE_INVALID || read == ERROR_FILE_TOO_LARGE || S_ISDIR(st.st_mode)) {
      h.file = file;
      h.loaded = true;
      h.st = st;
      h.text.clear();
      if (S_ISDIR(st.st_mode)) return MarkCorrupt(h, file, "это папка, а не файл", "it is a folder, not a file");
      if (read == ERROR_FILE_TOO_LARGE)
        return MarkCorrupt(h, file, "он больше допустимого размера", "it is larger than a registry file may be");
      return MarkCorrupt(h, file, "это не обычный файл (канал, устройство или ссылка)",
                         "it is not a regular file (a FIFO, a device or a link)");
    }
    if (read != 0) {
      h.loaded = false;
      return Unread(machine, file, read);
    }
    text.assign(bytes.begin(), bytes.end());
  }
  bool sameText = !force && h.loaded && h.file == file && h.st.st_ino != 0 && exists && text == h.text;
  h.st = {};
  if (exists) h.st = st;
  if (sameText) return h.corrupt ? Corrupt(h) : 0;
  h.file = file;
  h.loaded = true;
  h.corrupt = false;
  h.text = std::move(text);
  h.root = Key{};
  h.root.name = RootName(machine);
  if (exists && !ParseHive(h.text.data(), h.text.size(), RootName(machine), h.root)) {
    h.root = Key{};
    // Text in UTF-16 without its byte order mark, or bytes that are no text at all, hold NUL bytes.
    if (h.text.find('\0') != std::string::npos)
      return MarkCorrupt(h, file,
                         "он содержит нулевые байты: это не текст файла реестра (UTF-16 читается только с меткой "
                         "порядка байтов)",
                         "it holds NUL bytes: not the text of a registry file (UTF-16 is read only with its byte "
                         "order mark)");
    return MarkCorrupt(h, file, "его текст не является текстом файла реестра",
                       "its text is not that of a registry file");
  }
  if (machine) AddBuiltinDefaults(h.root);
  return 0;
}

// As RefreshFromFile, except that within a read batch a hive already brought up to date is taken
// as it is.
LSTATUS Refresh(HiveCache& h, bool machine, bool force, const StateView* within = nullptr) {
  BatchState& batch = t_batch;
  const int index = machine ? 1 : 0;
  if (!force && batch.depth > 0 && batch.current[index] && h.loaded && h.file == HiveFile(machine))
    return h.corrupt ? Corrupt(h) : 0;
  const LSTATUS rc = RefreshFromFile(h, machine, force, within);
  if (batch.depth > 0) batch.current[index] = h.loaded;
  return rc;
}

// Makes the state folder the hive lies in; the machine's, made here, is read by every user, as
// every user reads HKEY_LOCAL_MACHINE.
LSTATUS MakeHiveFolder(bool machine, bool existed) {
  const std::string home = StateHome(machine);
  if (!MakeFolders(home)) return ErrnoStatus(errno);
  if (machine && !existed) chmod(home.c_str(), 0755);
  return 0;
}

void MarkChanged(Key& root, const std::vector<std::string>& path) {
  // A change inside the built-in provider types makes the whole built-in subtree part of the file.
  std::vector<std::string> defaults;
  SplitPath(kProviderTypesPath, defaults);
  bool insideDefaults = path.size() >= defaults.size();
  for (size_t i = 0; insideDefaults && i < defaults.size(); ++i) insideDefaults = NameEquals(path[i], defaults[i]);
  Key* k = &root;
  for (const auto& part : path) {
    k->builtin = false;
    auto it = k->subkeys.find(part);
    if (it == k->subkeys.end()) break;
    k = it->second.get();
  }
  k->builtin = false;
  if (insideDefaults) {
    std::function<void(Key&)> clear = [&](Key& key) {
      key.builtin = false;
      for (auto& [n, s] : key.subkeys) clear(*s);
    };
    if (Key* d = root.Find(defaults)) clear(*d);
  }
}

// Runs a change of the hive under the state folders' exclusive locks, which queue every writer of
// the hive: fresh read, change, atomic write, as a step of the change open in this process or as a
// change of its own.
LSTATUS Modify(bool machine, const std::function<LSTATUS(Key&, std::vector<std::string>& touched)>& change) {
  struct stat home {};
  const bool existed = stat(StateHome(machine).c_str(), &home) == 0;
  if (LSTATUS rc = MakeHiveFolder(machine, existed)) return rc;
  StateChange stateChange(StateChange::Open());
  if (!stateChange.Begin() || !LockForStateChange(&stateChange, HiveFile(machine))) return ErrnoStatus(errno);
  StateRead read(stateChange);  // under the change's locks
  if (!read.ok()) return ErrnoStatus(errno);
  HiveCache& h = g_hives[machine ? 1 : 0];
  std::lock_guard<std::mutex> guard(h.mutex);
  if (LSTATUS rc = Refresh(h, machine, true, &read)) return rc;
  std::string before = WriteHive(h.root, RootName(machine));
  std::vector<std::string> touched;
  LSTATUS rc = change(h.root, touched);
  if (rc != 0) return rc;
  MarkChanged(h.root, touched);
  std::string text = WriteHive(h.root, RootName(machine));
  if (text == before) return 0;
  std::string file = HiveFile(machine);
  if (!WriteStateFile(stateChange, file, text.data(), text.size(), machine ? 0644 : 0600) || !stateChange.Commit()) {
    LSTATUS err = ErrnoStatus(errno);
    h.loaded = false;  // drop the change made in memory
    return err;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) h.st = st;
  h.text = std::move(text);
  return 0;
}

KeyHandle* Resolve(HKEY key, LSTATUS& rc) {
  static KeyHandle userRoot{kHandleMagic, false, {}, KEY_ALL_ACCESS};
  static KeyHandle machineRoot{kHandleMagic, true, {}, KEY_ALL_ACCESS};
  rc = 0;
  if (key == HKEY_CURRENT_USER) return &userRoot;
  if (key == HKEY_LOCAL_MACHINE) return &machineRoot;
  std::lock_guard<std::mutex> guard(g_handlesMutex);
  if (!key || g_handles.count(key) == 0) {
    rc = static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<KeyHandle*>(key);
}

HKEY NewHandle(bool machine, std::vector<std::string> path, REGSAM sam) {
  auto* h = new KeyHandle{kHandleMagic, machine, std::move(path), sam};
  std::lock_guard<std::mutex> guard(g_handlesMutex);
  g_handles.insert(h);
  return reinterpret_cast<HKEY>(h);
}

// Runs a read of the key the handle names, with the hive current.
template <typename F>
LSTATUS ReadKey(HKEY key, REGSAM need, F&& read) {
  LSTATUS rc;
  KeyHandle* kh = Resolve(key, rc);
  if (!kh) return rc;
  if (need && (kh->sam & need) != need) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  HiveCache& h = g_hives[kh->machine ? 1 : 0];
  std::lock_guard<std::mutex> guard(h.mutex);
  if ((rc = Refresh(h, kh->machine, false)) != 0) return rc;
  Key* k = h.root.Find(kh->path);
  if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
  return read(*k);
}

LSTATUS JoinPath(const KeyHandle& base, const std::string& sub, std::vector<std::string>& path) {
  std::vector<std::string> parts;
  if (!sub.empty() && (sub.front() == '\\')) return static_cast<LSTATUS>(ERROR_BAD_PATHNAME);
  std::string trimmed = sub;
  if (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();
  if (!SplitPath(trimmed, parts)) return static_cast<LSTATUS>(ERROR_BAD_PATHNAME);
  path = base.path;
  path.insert(path.end(), parts.begin(), parts.end());
  if (path.size() > kMaxDepth) return static_cast<LSTATUS>(ERROR_BAD_PATHNAME);
  return 0;
}

LSTATUS OpenKey(HKEY key, const std::string& sub, REGSAM sam, PHKEY result) {
  if (!result) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  LSTATUS rc;
  KeyHandle* kh = Resolve(key, rc);
  if (!kh) return rc;
  std::vector<std::string> path;
  if ((rc = JoinPath(*kh, sub, path)) != 0) return rc;
  bool machine = kh->machine;
  HiveCache& h = g_hives[machine ? 1 : 0];
  {
    std::lock_guard<std::mutex> guard(h.mutex);
    if ((rc = Refresh(h, machine, false)) != 0) return rc;
    if (!h.root.Find(kh->path)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    if (!h.root.Find(path)) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  }
  *result = NewHandle(machine, std::move(path), sam);
  return 0;
}

LSTATUS CreateKey(HKEY key, const std::string& sub, REGSAM sam, PHKEY result, LPDWORD disposition) {
  if (!result) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  LSTATUS rc;
  KeyHandle* kh = Resolve(key, rc);
  if (!kh) return rc;
  std::vector<std::string> path;
  if ((rc = JoinPath(*kh, sub, path)) != 0) return rc;
  bool created = false;
  const std::vector<std::string> base = kh->path;
  const REGSAM baseSam = kh->sam;
  {
    // Opening an existing key needs no write.
    HiveCache& h = g_hives[kh->machine ? 1 : 0];
    std::lock_guard<std::mutex> guard(h.mutex);
    if ((rc = Refresh(h, kh->machine, false)) != 0) return rc;
    if (!h.root.Find(base)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    if (h.root.Find(path)) {
      if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
      *result = NewHandle(kh->machine, std::move(path), sam);
      return 0;
    }
  }
  if ((baseSam & KEY_CREATE_SUB_KEY) == 0) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  rc = Modify(kh->machine, [&](Key& root, std::vector<std::string>& touched) -> LSTATUS {
    if (!root.Find(base)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    Key* k = &root;
    for (const auto& part : path) {
      auto& slot = k->subkeys[part];
      if (!slot) {
        slot = std::make_unique<Key>();
        slot->name = part;
        created = true;
      }
      k = slot.get();
    }
    touched = path;
    return 0;
  });
  if (rc != 0) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(kh->machine, std::move(path), sam);
  return 0;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Converts stored UTF-16 string data to the narrow form (an odd last byte is dropped).
std::vector<BYTE> NarrowData(const Value& v) {
  if (!IsStringType(v.type)) return v.data;
  std::u16string w;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) w.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
  std::string s = Utf16ToUtf8(w);
  return std::vector<BYTE>(s.begin(), s.end());
}

std::vector<BYTE> WideData(DWORD type, const BYTE* data, DWORD cb) {
  if (!data) return {};
  if (!IsStringType(type)) return std::vector<BYTE>(data, data + cb);
  std::u16string w = Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), cb));
  std::vector<BYTE> out;
  for (char16_t c : w) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

// Value data under the size protocol: no buffer asks for the size; a short buffer gets ERROR_MORE_DATA.
LSTATUS CopyData(const std::vector<BYTE>& data, LPBYTE out, LPDWORD cb) {
  if (!cb) return out ? static_cast<LSTATUS>(ERROR_INVALID_PARAMETER) : 0;
  return static_cast<LSTATUS>(CopyOutStatus(data.data(), data.size(), out, cb));
}

LSTATUS QueryValue(HKEY key, const std::string& name, bool wide, LPDWORD type, LPBYTE data, LPDWORD cb) {
  if (data && !cb) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  return ReadKey(key, KEY_QUERY_VALUE, [&](Key& k) -> LSTATUS {
    Value* v = k.FindValue(name);
    if (!v) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    if (type) *type = v->type;
    return CopyData(wide ? v->data : NarrowData(*v), data, cb);
  });
}

LSTATUS SetValue(HKEY key, const std::string& name, DWORD type, std::vector<BYTE> data) {
  LSTATUS rc;
  KeyHandle* kh = Resolve(key, rc);
  if (!kh) return rc;
  if ((kh->sam & KEY_SET_VALUE) == 0) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  }
  if (Utf8ToUtf16(name).size() > kMaxValueNameChars) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  const std::vector<std::string> path = kh->path;
  return Modify(kh->machine, [&](Key& root, std::vector<std::string>& touched) -> LSTATUS {
    Key* k = root.Find(path);
    if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    if (Value* v = k->FindValue(name)) {
      v->type = type;
      v->data = std::move(data);
    } else {
      k->values.push_back(Value{name, type, std::move(data)});
    }
    touched = path;
    return 0;
  });
}

LSTATUS DeleteValue(HKEY key, const std::string& name) {
  LSTATUS rc;
  KeyHandle* kh = Resolve(key, rc);
  if (!kh) return rc;
  if ((kh->sam & KEY_SET_VALUE) == 0) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  const std::vector<std::string> path = kh->path;
  return Modify(kh->machine, [&](Key& root, std::vector<std::string>& touched) -> LSTATUS {
    Key* k = root.Find(path);
    if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    Value* v = k->FindValue(name);
    if (!v) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    k->values.erase(k->values.begin() + (v - k->values.data()));
    touched = path;
    return 0;
  });
}

LSTATUS DeleteKey(HKEY key, const std::string& sub) {
  LSTATUS rc;
  KeyHandle* kh = Resolve(key, rc);
  if (!kh) return rc;
  std::vector<std::string> path;
  if ((rc = JoinPath(*kh, sub, path)) != 0) return rc;
  if (path.empty() || path.size() == kh->path.size()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  return Modify(kh->machine, [&](Key& root, std::vector<std::string>& touched) -> LSTATUS {
    std::vector<std::string> parent(path.begin(), path.end() - 1);
    Key* p = root.Find(parent);
    Key* k = root.Find(path);
    if (!p || !k) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    if (!k->subkeys.empty()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    p->subkeys.erase(path.back());
    touched = parent;
    return 0;
  });
}

// Copies a name into a caller's buffer of `*cch` characters (terminator included).
template <typename Ch>
LSTATUS CopyName(const std::basic_string<Ch>& name, Ch* out, LPDWORD cch) {
  if (!out || !cch) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  if (*cch < name.size() + 1) return static_cast<LSTATUS>(ERROR_MORE_DATA);
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return 0;
}

template <typename Ch>
std::basic_string<Ch> Convert(const std::string& s) {
  if constexpr (sizeof(Ch) == 1) {
    return s;
  } else {
    return Utf8ToUtf16(s);
  }
}

template <typename Ch>
LSTATUS EnumKey(HKEY key, DWORD index, Ch* name, LPDWORD cch, FILETIME* lastWrite) {
  return ReadKey(key, KEY_ENUMERATE_SUB_KEYS, [&](Key& k) -> LSTATUS {
    if (index >= k.subkeys.size()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    auto it = k.subkeys.begin();
    std::advance(it, index);
    if (lastWrite) *lastWrite = FILETIME{0, 0};
    return CopyName(Convert<Ch>(it->second->name), name, cch);
  });
}

template <typename Ch>
LSTATUS EnumValue(HKEY key, DWORD index, Ch* name, LPDWORD cch, LPDWORD type, LPBYTE data, LPDWORD cb) {
  if (data && !cb) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  return ReadKey(key, KEY_QUERY_VALUE, [&](Key& k) -> LSTATUS {
    if (index >= k.values.size()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    const Value& v = k.values[index];
    if (LSTATUS rc = CopyName(Convert<Ch>(v.name), name, cch)) return rc;
    if (type) *type = v.type;
    if (!cb) return 0;
    return CopyData(sizeof(Ch) == 1 ? NarrowData(v) : v.data, data, cb);
  });
}

template <typename Ch>
LSTATUS QueryInfo(HKEY key, Ch* keyClass, LPDWORD cchClass, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                  LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                  LPDWORD cbSecurity, FILETIME* lastWrite) {
  return ReadKey(key, 0, [&](Key& k) -> LSTATUS {
    if (keyClass && cchClass) {
      if (*cchClass < 1) return static_cast<LSTATUS>(ERROR_MORE_DATA);
      keyClass[0] = 0;
    }
    if (cchClass) *cchClass = 0;
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const auto& [n, s] : k.subkeys) maxSub = std::max(maxSub, static_cast<DWORD>(Convert<Ch>(s->name).size()));
    for (const auto& v : k.values) {
      maxName = std::max(maxName, static_cast<DWORD>(Convert<Ch>(v.name).size()));
      maxData = std::max(maxData, static_cast<DWORD>(sizeof(Ch) == 1 ? NarrowData(v).size() : v.data.size()));
    }
    if (subKeys) *subKeys = static_cast<DWORD>(k.subkeys.size());
    if (maxSubKeyLen) *maxSubKeyLen = maxSub;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = static_cast<DWORD>(k.values.size());
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    if (cbSecurity) *cbSecurity = 0;
    if (lastWrite) *lastWrite = FILETIME{0, 0};
    return 0;
  });
}

std::string Narrow(LPCSTR s) { return s ? std::string(s) : std::string(); }
std::string FromWide(LPCWSTR s) { return Utf16ToUtf8(WideFromPtr(s)); }

}  // namespace

ReadBatch::ReadBatch() {
  if (t_batch.depth++ == 0) t_batch.current[0] = t_batch.current[1] = false;
}

ReadBatch::~ReadBatch() { --t_batch.depth; }
UnreadableHive TakeUnreadableHive() {
  UnreadableHive taken;
  if (t_unreadable != nullptr) std::swap(taken, *t_unreadable);
  return taken;
}

}  // namespace platform::registry

using namespace platform::registry;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM sam, PHKEY result) {
  return OpenKey(key, Narrow(subKey), sam, result);
}
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM sam, PHKEY result) {
  return OpenKey(key, FromWide(subKey), sam, result);
}
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM sam, const void*, PHKEY result,
                        LPDWORD disposition) {
  return CreateKey(key, Narrow(subKey), sam, result, disposition);
}
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM sam, const void*, PHKEY result,
                        LPDWORD disposition) {
  return CreateKey(key, FromWide(subKey), sam, result, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return 0;
  std::lock_guard<std::mutex> guard(g_handlesMutex);
  auto it = g_handles.find(key);
  if (it == g_handles.end()) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  g_handles.erase(it);
  delete reinterpret_cast<KeyHandle*>(key);
  return 0;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  return QueryValue(key, Narrow(valueName), false, type, data, cbData);
}
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  return QueryValue(key, FromWide(valueName), true, type, data, cbData);
}
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  return SetValue(key, Narrow(valueName), type, WideData(type, data, cbData));
}
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  return SetValue(key, FromWide(valueName), type, data ? std::vector<BYTE>(data, data + cbData) : std::vector<BYTE>());
}
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) { return DeleteValue(key, Narrow(valueName)); }
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) { return DeleteValue(key, FromWide(valueName)); }
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) { return DeleteKey(key, Narrow(subKey)); }
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return DeleteKey(key, FromWide(subKey)); }

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPSTR, LPDWORD cchClass,
                      FILETIME* lastWrite) {
  if (cchClass) *cchClass = 0;
  return EnumKey<char>(key, index, name, cchName, lastWrite);
}
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPWSTR, LPDWORD cchClass,
                      FILETIME* lastWrite) {
  if (cchClass) *cchClass = 0;
  return EnumKey<char16_t>(key, index, name, cchName, lastWrite);
}
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD cbData) {
  return EnumValue<char>(key, index, name, cchName, type, data, cbData);
}
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD cbData) {
  return EnumValue<char16_t>(key, index, name, cchName, type, data, cbData);
}
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD cchClass, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                         LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD cbSecurityDescriptor, FILETIME* lastWrite) {
  return QueryInfo<char>(key, keyClass, cchClass, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen,
                         maxValueLen, cbSecurityDescriptor, lastWrite);
}
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                         LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD cbSecurityDescriptor, FILETIME* lastWrite) {
  return QueryInfo<char16_t>(key, keyClass, cchClass, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen,
                             maxValueLen, cbSecurityDescriptor, lastWrite);
}
