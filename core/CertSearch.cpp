// The certificate search of the commands: the criterion taken from the command line, the search
// over system stores and certificate files, the count rules with their numbered choice, and the
// chain check with its question.
#include "core/CertSearch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/GetchWin.h"
#include "core/Options.h"
#include "core/encodings.h"
#include "platform/base/filetime.h"
#include "platform/base/lasterror.h"
#include "platform/base/oserror.h"
#include "platform/base/shown.h"
#include "platform/cert/store_folder.h"
#include "platform/cert/store_read.h"
#include "platform/files/userfiles.h"
#include "platform/state/statechange.h"

SearchCriteria CertSearchCriteria;
std::vector<PCCERT_CONTEXT> FoundCertList;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kAddressBook[] = "Addressbook";

// Prints a text of the run (a name, a number) in the console's codeset, shown as data.
void PrintText(const std::string& text, int lineFeeds = 0) {
  const std::string shown = platform::ShownAsData(text);
  PrintTextPair(shown.c_str(), shown.c_str(), lineFeeds);
}

std::string FormatTime(const SYSTEMTIME& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
                t.wSecond);
  return buf;
}

// The name as text in the given form (size, then text); false when out of memory.
bool NameText(const CERT_NAME_BLOB& name, DWORD form, std::string& text) {
  try {
    CERT_NAME_BLOB copy = name;
    DWORD size = CertNameToStrA(kEncoding, &copy, form, nullptr, 0);
    if (size == 0) size = 1;
    text.assign(size, '\0');
    DWORD got = CertNameToStrA(kEncoding, &copy, form, text.data(), size);
    text.resize(got > 0 ? got - 1 : 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void FreeContextList() {
  for (PCCERT_CONTEXT c : FoundCertList)
    if (c) CertFreeCertificateContext(c);
  FoundCertList.clear();
}

// The failure of a store that did not open because the state was refused (a folder others can
// write, a journal not this account's to finish): it ends the search with its own code, where a
// store that is merely missing does not.
DWORD StateRefusedError = 0;

// A search of a store that ended on a failure rather than at its end (a system store's folder or
// file that could not be read as the search needed it: the last error is not "not found") is no
// store without the certificate either: the search ends with that reason, as for a store that did
// not open.
void NoteSearchFailure() {
  const DWORD error = GetLastError();
  if (error != 0 && error != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && StateRefusedError == 0) StateRefusedError = error;
}

// The refusal of a store file the read already reported with its own line and code (a pipe larger
// than an input may be, a device): the search ends with that code and says nothing more.
ErrorCode ReportedStoreRefusal = 0;

// The certificates of a file without a size (a pipe, a FIFO): its content, read to its end (no
// more than any input file may hold), in a store; null (the last error set) when it cannot be read
// or holds none.
HCERTSTORE OpenStreamStore(const char* name) {
  std::unique_ptr<BYTE[]> bytes;
  DWORD length = 0;
  if (ErrorCode rc = ReadInputFile(name, bytes, length)) {
    if (ReportedStoreRefusal == 0) ReportedStoreRefusal = rc;
    SetLastError(ERROR_READ_FAULT);
    return nullptr;
  }
  return SigmoraOpenFileBytesStore(bytes.get(), length, 0);
}

// Opens one store of the criterion for reading and writing; a missing store is not created.
HCERTSTORE OpenSearchStore(const StoreEntry& entry) {
  std::unique_ptr<WCHAR[]> wide;
  if (!MakeWideBuffer(wide, entry.name)) return nullptr;
  HCERTSTORE store = nullptr;
  const unsigned long refusalsBefore = platform::StateRefusalsMade();
  if (entry.location == kStoreFile) {
    struct stat st {};
    if (platform::StatUserFile(platform::UserPath(entry.name), &st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      // A pipe, a FIFO or a device is read as a file is: whole, once, and the store is read from
      // those bytes.
      store = OpenStreamStore(entry.name);
    } else {
      store = CertOpenStore(CERT_STORE_PROV_FILENAME_W, kEncoding, 0, CERT_STORE_OPEN_EXISTING_FLAG, wide.get());
    }
    // Armour or Base64 that breaks the rules is refused as every text input is, with its name.
    if (store == nullptr && GetLastError() == static_cast<DWORD>(CRYPT_E_BAD_ENCODE) && ReportedStoreRefusal == 0) {
      ReportedStoreRefusal = ReportError(kModuleCerts, __LINE__, ERR_BASE64, entry.name);
      SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
    }
  } else {
    DWORD where = entry.location == kStoreMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where | CERT_STORE_OPEN_EXISTING_FLAG, wide.get());
  }
  // A store that could not be read for want of descriptors, or a store file whose read failed (the
  // device, memory, access) is not a store without the certificate: the search ends with that
  // reason too.
  const DWORD error = GetLastError();
  const auto is = [error](DWORD code) { return error == code || error == static_cast<DWORD>(HRESULT_FROM_WIN32(code)); };
  const bool outOfDescriptors = is(ERROR_TOO_MANY_OPEN_FILES);
  const bool fileUnread = entry.location == kStoreFile && ReportedStoreRefusal == 0 &&
                          (is(ERROR_READ_FAULT) || is(ERROR_NOT_ENOUGH_MEMORY) || is(ERROR_OUTOFMEMORY) ||
                           is(ERROR_ACCESS_DENIED));
  if (store == nullptr && (outOfDescriptors || fileUnread || platform::StateRefusalsMade() != refusalsBefore) &&
      StateRefusedError == 0)
    StateRefusedError = error;
  return store;
}

// Names on the console a store of the criterion that did not open (unless it is the default
// address book, or the read of its file already said why with a line of its own).
void ReportUnopened(const StoreEntry& entry) {
  if (ReportedStoreRefusal != 0 || std::strcmp(entry.name, kAddressBook) == 0) return;
  PrintMessage(153, 0);
  PrintText(entry.name);
  PrintText("'.", 1);
}

// Opens every store of the criterion once (null where one did not open), appends those opened to
// `opened`, and runs `lookup(handles)` over them. The system stores are opened, and what the lookup
// reads of them read, under one read of the state (a store's listing and the entries the lookup
// uses: one snapshot of them all, a one-certificate lookup reading one certificate), made again
// whole when a change ran meanwhile, `lookup` with it (it starts afresh on each call). The files
// are opened outside it (a pipe is read once, and no lock of the state is held while the run waits
// on one). When the state cannot be read, the lookup runs over the files alone.
template <typename Lookup>
std::vector<HCERTSTORE> OpenSearchStores(OpenedStoreList& opened, Lookup&& lookup) {
  const std::vector<StoreEntry>& stores = CertSearchCriteria.stores;
  std::vector<HCERTSTORE> handles(stores.size(), nullptr);
  bool system = false;
  for (size_t i = 0; i < stores.size(); ++i) {
    if (stores[i].location == kStoreFile) handles[i] = OpenSearchStore(stores[i]);
    else system = true;
  }
  auto closeSystem = [&] {
    for (size_t i = 0; i < stores.size(); ++i)
      if (stores[i].location != kStoreFile && handles[i] != nullptr) {
        CertCloseStore(handles[i], CERT_CLOSE_STORE_FORCE_FLAG);
        handles[i] = nullptr;
      }
  };
  if (!system) {
    lookup(static_cast<const std::vector<HCERTSTORE>&>(handles));
  } else if (!platform::cert::ReadStores([&](const platform::StateView&) {
               lookup(std::vector<HCERTSTORE>(handles.size(), nullptr));  // what a try before found goes
               closeSystem();
               for (size_t i = 0; i < stores.size(); ++i)
                 if (stores[i].location != kStoreFile) handles[i] = OpenSearchStore(stores[i]);
               lookup(static_cast<const std::vector<HCERTSTORE>&>(handles));
             })) {
    lookup(std::vector<HCERTSTORE>(handles.size(), nullptr));
    closeSystem();
    if (StateRefusedError == 0) StateRefusedError = platform::ErrorFromErrno(errno != 0 ? errno : EIO);
    lookup(static_cast<const std::vector<HCERTSTORE>&>(handles));
  }
  for (HCERTSTORE h : handles)
    if (h != nullptr) opened.Append(h);
  return handles;
}

// The certificates found in one search's stores, each a reference of its own, per store in the
// order the store gives them; released when it goes (before the stores are closed).
class FoundPerStore {
 public:
  ~FoundPerStore() { Reset(0); }
  void Reset(size_t stores) {
    for (auto& list : lists_)
      for (PCCERT_CONTEXT c : list)
        if (c != nullptr) CertFreeCertificateContext(c);
    lists_.assign(stores, {});
  }
  std::vector<PCCERT_CONTEXT>& operator[](size_t store) { return lists_[store]; }

 private:
  std::vector<std::vector<PCCERT_CONTEXT>> lists_;
};

// Splits a "dn" entry at its commas; blanks around each part are dropped.
std::vector<std::string> SplitNameParts(const char* entry) {
  std::vector<std::string> parts;
  std::string text = entry ? entry : "";
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = part.find_first_not_of(' ');
    part = b == std::string::npos ? std::string() : part.substr(b);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    parts.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

ErrorCode ThumbprintSearch(OpenedStoreList& opened) {
  BYTE hash[20];
  DWORD count = sizeof hash;
  const bool valid = CertSearchCriteria.thumbprint.size() == 40 &&
                     HexToBytes(CertSearchCriteria.thumbprint.c_str(), 40, hash, &count) && count == sizeof hash;
  // Each store is asked for the one certificate under the read that opened it: only that entry of
  // the store is read.
  FoundPerStore found;
  const std::vector<HCERTSTORE> handles = OpenSearchStores(opened, [&](const std::vector<HCERTSTORE>& stores) {
    found.Reset(stores.size());
    if (!valid) return;
    CRYPT_HASH_BLOB blob{sizeof hash, hash};
    for (size_t i = 0; i < stores.size(); ++i)
      if (stores[i] != nullptr) {
        if (PCCERT_CONTEXT c = CertFindCertificateInStore(stores[i], kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr))
          found[i].push_back(c);
        else
          NoteSearchFailure();
      }
  });
  for (size_t storeIndex = 0; storeIndex < handles.size(); ++storeIndex) {
    HCERTSTORE store = handles[storeIndex];
    if (store == nullptr && ReportedStoreRefusal != 0) return 0;
    if (store == nullptr) {
      ReportUnopened(CertSearchCriteria.stores[storeIndex]);
      continue;
    }
    if (!valid) return ReportError(kModuleCerts, __LINE__, ERR_NO_CERT_FOUND);
    for (PCCERT_CONTEXT& c : found[storeIndex]) {
      FoundCertList.push_back(c);  // the reference the search handed out
      c = nullptr;
    }
  }
  return 0;
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

ErrorCode NameSearch(OpenedStoreList& opened) {
  // No name parts: one pass that takes every certificate.
  std::vector<const char*> entries = CertSearchCriteria.nameParts;
  const bool takeAll = entries.empty();
  if (takeAll) entries.push_back(nullptr);
  const DWORD form = CERT_X500_NAME_STR;
  // Each name part searches every store again; a certificate that several of them match is taken
  // once per store, as the store holds it once (else a bundle would carry it twice, and a command
  // that needs one certificate would find "more than one").
  std::vector<size_t> foundIn;  // the store entry of each certificate found here
  std::vector<std::vector<std::string>> partsOf;  // each entry's parts
  try {
    for (const char* entry : entries) partsOf.push_back(takeAll ? std::vector<std::string>() : SplitNameParts(entry));
  } catch (const std::bad_alloc&) {
    return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
  }
  // Every certificate of each store whose name may match (a store's index rules out the others
  // unread), taken under the read that opened it, in the store's order; checked below.
  FoundPerStore all;
  const std::vector<HCERTSTORE> handles = OpenSearchStores(opened, [&](const std::vector<HCERTSTORE>& stores) {
    all.Reset(stores.size());
    for (size_t i = 0; i < stores.size(); ++i) {
      if (stores[i] == nullptr) continue;
      for (PCCERT_CONTEXT c = nullptr;
           (c = takeAll ? CertEnumCertificatesInStore(stores[i], c)
                        : platform::cert::FindCertificateByNameText(stores[i], CertSearchCriteria.issuer, partsOf, c)) !=
           nullptr;)
        all[i].push_back(CertDuplicateCertificateContext(c));
      NoteSearchFailure();
    }
  });
  for (size_t entryIndex = 0; entryIndex < entries.size(); ++entryIndex) {
    const std::vector<std::string>& parts = partsOf[entryIndex];
    for (size_t storeIndex = 0; storeIndex < CertSearchCriteria.stores.size(); ++storeIndex) {
      HCERTSTORE store = handles[storeIndex];
      if (store == nullptr && ReportedStoreRefusal != 0) return 0;
      if (store == nullptr) {
        ReportUnopened(CertSearchCriteria.stores[storeIndex]);
        continue;
      }
      std::string text;
      for (PCCERT_CONTEXT c : all[storeIndex]) {
        bool match = true;
        if (!takeAll) {
          const CERT_NAME_BLOB& name = CertSearchCriteria.issuer ? c->pCertInfo->Issuer : c->pCertInfo->Subject;
          if (!NameText(name, form, text)) return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
          // The ANSI code page is UTF-8, whose characters never start inside another's
          // bytes, so a plain byte search is the multibyte-aware one.
          for (const std::string& part : parts)
            if (text.find(part) == std::string::npos) {
              match = false;
              break;
            }
        }
        if (!match) continue;
        bool taken = false;
        for (size_t i = 0; i < foundIn.size() && !taken; ++i)
          taken = foundIn[i] == storeIndex && SameCertificate(FoundCertList[i], c);
        if (taken) continue;
        foundIn.push_back(storeIndex);
        FoundCertList.push_back(CertDuplicateCertificateContext(c));
      }
    }
  }
  return 0;
}

ErrorCode ApplyCountRules(bool exactlyOne) {
  const size_t n = FoundCertList.size();
  const int32_t setting = CertSearchCriteria.count;
  if (n == 0) return ReportError(kModuleCerts, __LINE__, ERR_NO_CERT_FOUND);
  if (n == 1) {
    PrintMessage(168, 1);
    return PrintCertificateInfo(FoundCertList[0]);
  }
  if (setting == -1) return ReportError(kModuleCerts, __LINE__, ERR_MORE_THAN_ONE_CERT);
  if (setting == 0 || n >= static_cast<size_t>(setting)) {
    if (exactlyOne) return ReportError(kModuleCerts, __LINE__, ERR_ONLY_ONE_CERT);
    if (setting == 0) {
      PrintMessage(146, 0);
      PrintText(std::to_string(n), 1);
    }
    return 0;
  }
  PrintMessage(102, 2);
  for (size_t i = 0; i < n; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "#%zu: ", i + 1);
    PrintText(number);
    if (ErrorCode rc = PrintCertificateInfo(FoundCertList[i])) return rc;
  }
  PrintMessage(106, 0);
  int chosen = 0;
  if (ErrorCode rc = ReadChoiceNumber(static_cast<int>(n), chosen)) return rc;
  PCCERT_CONTEXT keep = FoundCertList[static_cast<size_t>(chosen - 1)];
  FoundCertList[static_cast<size_t>(chosen - 1)] = nullptr;
  FreeContextList();
  FoundCertList.push_back(keep);
  return 0;
}

ErrorCode CheckFoundChains() {
  for (size_t i = 0; i < FoundCertList.size();) {
    DWORD status = 0;
    if (ErrorCode rc = CheckCertificateChain(FoundCertList[i], status)) return rc;
    if (status != 0) {
      PrintMessage(161, 1);
      if (ErrorCode rc = PrintCertificateInfo(FoundCertList[i])) return rc;
      DWORD keep = 0;
      if (ErrorCode rc = PrintChainStatus(status, keep)) return rc;
      if (!keep) {
        CertFreeCertificateContext(FoundCertList[i]);
        FoundCertList.erase(FoundCertList.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  PrintMessage(145, 1);
  if (FoundCertList.empty()) return ReportError(kModuleCerts, __LINE__, ERR_NO_CERT_TO_USE);
  return 0;
}

// Reads "q"'s number: decimal digits only, at least 1 (large values saturate).
bool ParseChoiceLimit(const char* text, int32_t& out) {
  if (text == nullptr) {
    out = 10;
    return true;
  }
  if (*text == '\0') return false;
  int64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = std::min<int64_t>(v * 10 + (*p - '0'), INT32_MAX);
  }
  if (v < 1) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

void ReleaseFoundCertificates() { FreeContextList(); }

OpenedStoreList::~OpenedStoreList() {
  if (handles_.empty()) return;
  // The found certificates belong to these stores: they go first, so none is used afterwards.
  FreeContextList();
  for (HCERTSTORE h : handles_) CertCloseStore(h, CERT_CLOSE_STORE_FORCE_FLAG);
}

void OpenedStoreList::TakeFrom(OpenedStoreList& other) {
  handles_.insert(handles_.end(), other.handles_.begin(), other.handles_.end());
  other.handles_.clear();
}

void FreeSearchCriteria() {
  FreeContextList();
  CertSearchCriteria = SearchCriteria{};
}

void TakeChainOptions(SearchCriteria& c) {
  if (TakeOption("nochain")) {
    c.chainCheck = 0;
  } else {
    if (TakeOption("errchain")) c.chainError = 1;
    if (TakeOption("norev")) c.noRevocation = 1;
  }
}

ErrorCode BuildSearchCriteria(bool manyAllowed) {
  SearchCriteria c;
  const char* value = nullptr;
  if (TakeOption("thumbprint", &value) && value) c.thumbprint = value;
  for (const char* v : TakeOptionValues("dn")) c.nameParts.push_back(v ? v : "");
  for (auto [key, location] : {std::pair{"m", kStoreMachine}, std::pair{"u", kStoreUser}}) {
    for (const char* v : TakeOptionValues(key)) {
      if (v && *v) {
        c.stores.push_back({location, v});
      } else {
        c.stores.push_back({location, "My"});
        if (manyAllowed) c.stores.push_back({location, kAddressBook});
      }
    }
  }
  for (const char* v : TakeOptionValues("f")) c.stores.push_back({kStoreFile, v ? v : ""});
  if (c.stores.empty()) {
    c.stores.push_back({kStoreUser, "My"});
    if (manyAllowed) c.stores.push_back({kStoreUser, kAddressBook});
  }
  if (TakeOption("issuer")) c.issuer = 1;
  TakeChainOptions(c);
  if (TakeOption("all")) {
    c.count = 0;
  } else if (TakeOption("1")) {
    c.count = -1;
  } else if (HasOption("q")) {
    TakeOption("q", &value);
    if (!ParseChoiceLimit(value, c.count)) return ReportError(kModuleParams, __LINE__, ERR_Q_NOT_INTEGER);
  } else {
    c.count = manyAllowed ? 0 : -1;
  }
  CertSearchCriteria = std::move(c);
  return 0;
}

ErrorCode FindCertificates(OpenedStoreList& opened, bool exactlyOne) {
  FreeContextList();
  StateRefusedError = 0;
  ReportedStoreRefusal = 0;
  ErrorCode rc = CertSearchCriteria.thumbprint.empty() ? NameSearch(opened) : ThumbprintSearch(opened);
  if (rc == 0 && ReportedStoreRefusal != 0) return ReportedStoreRefusal;
  if (rc == 0 && StateRefusedError != 0) {
    SetLastError(StateRefusedError);
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  }
  if (rc == 0) rc = ApplyCountRules(exactlyOne);
  if (rc == 0 && CertSearchCriteria.chainCheck) rc = CheckFoundChains();
  return rc;
}

BOOL HexToBytes(const char* text, int digits, BYTE* out, DWORD* count) {
  if (text == nullptr || out == nullptr || count == nullptr) return FALSE;
  const int limit = std::min(digits, 40);
  DWORD written = 0;
  auto value = [](char ch) -> int {
    int c = std::tolower(static_cast<unsigned char>(ch));
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (int i = 0; i < limit && written < *count; i += 2) {
    const int hi = value(text[i]);
    if (hi < 0) return FALSE;
    const int lo = value(text[i + 1]);
    if (lo < 0) return FALSE;
    out[written++] = static_cast<BYTE>(hi * 16 + lo);
  }
  *count = written;
  return TRUE;
}

bool SimpleSubjectText(PCCERT_CONTEXT cert, std::string& text) {
  return NameText(cert->pCertInfo->Subject, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, text);
}

void PrintValidity(PCCERT_CONTEXT cert) {
  SYSTEMTIME from{}, to{};
  if (!FileTimeToSystemTime(&cert->pCertInfo->NotBefore, &from) ||
      !FileTimeToSystemTime(&cert->pCertInfo->NotAfter, &to))
    return;
  PrintMessage(103, 0);
  PrintText(FormatTime(from));
  PrintMessage(104, 0);
  PrintText(FormatTime(to), 2);
}

ErrorCode PrintCertificateInfo(PCCERT_CONTEXT cert) {
  std::string text;
  if (!SimpleSubjectText(cert, text)) return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
  PrintMessage(105, 0);
  PrintText(text, 1);
  PrintValidity(cert);
  return 0;
}

// ---- Chain check ----

ErrorCode CheckCertificateChain(PCCERT_CONTEXT cert, DWORD& status) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const DWORD flags = CertSearchCriteria.noRevocation ? 0 : CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, flags, nullptr, &chain)) {
    status = 64;
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  }
  status = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  return 0;
}

ErrorCode PrintChainStatus(DWORD status, DWORD& keep) {
  keep = 0;
  switch (status) {
    case 1:
      PrintMessage(162, 1);
      break;
    case 4:
      PrintMessage(163, 1);
      break;
    case 8:
      PrintMessage(164, 1);
      break;
    case 16:
      PrintMessage(165, 1);
      break;
    case 32:
      PrintMessage(166, 1);
      break;
    case 64:
      PrintMessage(167, 1);
      break;
    default:
      ReportErrorArg(kModuleCerts, __LINE__, ERR_CHAIN_NOT_CHECKED, status);
      break;
  }
  if (CertSearchCriteria.chainError) return ERR_CHAIN_NOT_CHECKED;
  PrintMessage(147, 0);
  // End of input answers "cancel", so a script without answers never hangs here.
  const char answer = ReadAnswerKey("YNC");
  PrintText("", 1);
  if (answer == 'C') return ReportError(kModuleCerts, __LINE__, ERR_CANCELED);
  keep = answer == 'Y' ? 1 : 0;
  return 0;
}
