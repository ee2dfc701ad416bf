// Certificate search, chain check, store commands and PIN handling.
#include "app/Certs.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "app/Commands.h"
#include "app/sigmora.h"
#include "core/GetchWin.h"
#include "core/Providers.h"
#include "core/encodings.h"
#include "enroll/Enroll.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"
#include "platform/base/lasterror.h"

SearchCriteria CertSearchCriteria;
std::vector<PCCERT_CONTEXT> FoundCertList;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kAddressBook[] = "Addressbook";

// Prints a text of the run (a name, a number) in the console's codeset.
void PrintText(const std::string& text, int lineFeeds = 0) { PrintTextPair(text.c_str(), text.c_str(), lineFeeds); }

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

// Opens one store of the criterion for reading and writing; a missing store is not created. A
// store that does not open is named on the console (unless it is the default address book).
HCERTSTORE OpenSearchStore(const StoreEntry& entry) {
    std::unique_ptr<WCHAR[]> wide;
    if (!MakeWideBuffer(wide, entry.name)) return nullptr;
    HCERTSTORE store = nullptr;
    if (entry.location == kStoreFile) {
        store = CertOpenStore(CERT_STORE_PROV_FILENAME_W, kEncoding, 0, CERT_STORE_OPEN_EXISTING_FLAG, wide.get());
    } else {
        DWORD where = entry.location == kStoreMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
        store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where | CERT_STORE_OPEN_EXISTING_FLAG, wide.get());
    }
    if (store == nullptr && std::strcmp(entry.name, kAddressBook) != 0) {
        PrintMessage(153, 0);
        PrintText(entry.name);
        PrintText("'.", 1);
    }
    return store;
}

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
    for (const StoreEntry& entry : CertSearchCriteria.stores) {
        HCERTSTORE store = OpenSearchStore(entry);
        if (store == nullptr) continue;
        opened.Append(store);
        BYTE hash[20];
        DWORD count = sizeof hash;
        if (CertSearchCriteria.thumbprint.size() != 40 ||
            !HexToBytes(CertSearchCriteria.thumbprint.c_str(), 40, hash, &count) || count != sizeof hash)
            return ReportError(kModuleCerts, __LINE__, ERR_NO_CERT_FOUND);
        CRYPT_HASH_BLOB blob{sizeof hash, hash};
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (found) FoundCertList.push_back(found);  // the reference the search handed out
    }
    return 0;
}

ErrorCode NameSearch(OpenedStoreList& opened) {
    // No name parts: one pass that takes every certificate.
    std::vector<const char*> entries = CertSearchCriteria.nameParts;
    const bool takeAll = entries.empty();
    if (takeAll) entries.push_back(nullptr);
    const DWORD form = CERT_X500_NAME_STR;
    for (const char* entry : entries) {
        std::vector<std::string> parts;
        try {
            if (!takeAll) parts = SplitNameParts(entry);
        } catch (const std::bad_alloc&) {
            return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
        }
        for (const StoreEntry& storeEntry : CertSearchCriteria.stores) {
            HCERTSTORE store = OpenSearchStore(storeEntry);
            if (store == nullptr) continue;
            opened.Append(store);
            std::string text;
            for (PCCERT_CONTEXT c = nullptr;
                 (c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ANY, nullptr, c)) != nullptr;) {
                bool match = true;
                if (!takeAll) {
                    const CERT_NAME_BLOB& name = CertSearchCriteria.issuer ? c->pCertInfo->Issuer : c->pCertInfo->Subject;
                    if (!NameText(name, form, text)) {
                        CertFreeCertificateContext(c);
                        return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
                    }
                    // The ANSI code page is UTF-8, whose characters never start inside another's
                    // bytes, so a plain byte search is the multibyte-aware one.
                    for (const std::string& part : parts)
                        if (text.find(part) == std::string::npos) {
                            match = false;
                            break;
                        }
                }
                if (match) FoundCertList.push_back(CertDuplicateCertificateContext(c));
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
    if (TakeOption("nochain")) {
        c.chainCheck = 0;
    } else {
        if (TakeOption("errchain")) c.chainError = 1;
        if (TakeOption("norev")) c.noRevocation = 1;
    }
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
    ErrorCode rc = CertSearchCriteria.thumbprint.empty() ? NameSearch(opened) : ThumbprintSearch(opened);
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
    if (!FileTimeToSystemTime(&cert->pCertInfo->NotBefore, &from) || !FileTimeToSystemTime(&cert->pCertInfo->NotAfter, &to))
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
        case 1: PrintMessage(162, 1); break;
        case 4: PrintMessage(163, 1); break;
        case 8: PrintMessage(164, 1); break;
        case 16: PrintMessage(165, 1); break;
        case 32: PrintMessage(166, 1); break;
        case 64: PrintMessage(167, 1); break;
        default: ReportErrorArg(kModuleCerts, __LINE__, ERR_CHAIN_NOT_CHECKED, status); break;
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

// ---- Store commands ----

namespace {

struct Destination {
    bool toFile = false;
    bool currentUser = true;
    bool der = false;
    std::string name = "My";
};

// "dm", "du" or "df" (with "der"); the first one present wins. Returns which one was found.
char TakeDestination(Destination& d) {
    const char* value = nullptr;
    if (TakeOption("dm", &value)) {
        d.currentUser = false;
        d.name = value && *value ? value : "My";
        return 'm';
    }
    if (TakeOption("du", &value)) {
        d.name = value && *value ? value : "My";
        return 'u';
    }
    if (HasOption("df")) {
        TakeOption("df", &value);
        d.toFile = true;
        d.name = value ? value : "";
        if (TakeOption("der")) d.der = true;
        return 'f';
    }
    return 0;
}

// The certificates of FoundCertList as one PKCS #7 signed message without signers or content, in
// list order.
ErrorCode EncodeCertificateBundle(std::vector<BYTE>& data) {
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (memory == nullptr) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    std::unique_ptr<void, void (*)(void*)> hold(memory, [](void* h) { CertCloseStore(h, 0); });
    for (PCCERT_CONTEXT c : FoundCertList)
        if (!CertAddEncodedCertificateToStore(memory, kEncoding, c->pbCertEncoded, c->cbCertEncoded,
                                              CERT_STORE_ADD_ALWAYS, nullptr))
            return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    CRYPT_DATA_BLOB blob{0, nullptr};
    if (!CertSaveStore(memory, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
        return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    try {
        data.resize(blob.cbData);
    } catch (const std::bad_alloc&) {
        return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
    }
    blob.pbData = data.data();
    if (!CertSaveStore(memory, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
        return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    data.resize(blob.cbData);
    return 0;
}

}  // namespace

namespace {

// Binds the store's copy of `cert` to its key container: the store already held the certificate,
// and a copy without the binding cannot sign.
bool BindStoredCopy(HCERTSTORE store, PCCERT_CONTEXT cert, const CRYPT_KEY_PROV_INFO& binding) {
    PCCERT_CONTEXT stored = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (stored == nullptr) return false;
    const BOOL ok = CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &binding);
    const DWORD error = GetLastError();
    CertFreeCertificateContext(stored);
    SetLastError(error);
    return ok != FALSE;
}

}  // namespace

ErrorCode AddCertificatesToStore(bool der, bool toFile, bool currentUser, const char* name,
                                 const CRYPT_KEY_PROV_INFO* binding) {
    if (!toFile) {
        std::unique_ptr<WCHAR[]> wide;
        if (!MakeWideBuffer(wide, name)) return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                         currentUser ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                         wide.get());
        if (store == nullptr) return ReportError(kModuleCerts, __LINE__, ERR_CANT_OPEN_STORE, name);
        for (PCCERT_CONTEXT c : FoundCertList) {
            if (CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_NEW, nullptr)) continue;
            if (static_cast<HRESULT>(GetLastError()) == CRYPT_E_EXISTS) {
                PrintMessage(109, 1);
                if (binding == nullptr || BindStoredCopy(store, c, *binding)) continue;
            }
            ErrorCode rc = ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
            CertCloseStore(store, 0);
            return rc;
        }
        CertCloseStore(store, 0);
        PrintMessage(108, 1);
        return 0;
    }
    std::vector<BYTE> data;
    if (FoundCertList.size() == 1) {
        data.assign(FoundCertList[0]->pbCertEncoded, FoundCertList[0]->pbCertEncoded + FoundCertList[0]->cbCertEncoded);
    } else if (ErrorCode rc = EncodeCertificateBundle(data)) {
        return rc;
    }
    const DWORD length = static_cast<DWORD>(data.size());
    if (ErrorCode rc = der ? WriteRawFile(name, data.data(), length) : WriteOutputFile(name, data.data(), length))
        return rc;
    PrintMessage(108, 1);
    return 0;
}

ErrorCode CmdCopyCert() {
    if (!FileArgList.all.empty()) return ReportError(kModuleCerts, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
    Destination d;
    TakeDestination(d);
    if (ErrorCode rc = BuildSearchCriteria(true)) return rc;
    if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;
    OpenedStoreList opened;
    if (ErrorCode rc = FindCertificates(opened, false)) return rc;
    return AddCertificatesToStore(d.der, d.toFile, d.currentUser, d.name.c_str());
}

ErrorCode CmdDelCert() {
    bool all = TakeOption("yes");
    if (ErrorCode rc = BuildSearchCriteria(true)) return rc;
    if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;
    OpenedStoreList opened;
    if (ErrorCode rc = FindCertificates(opened, false)) return rc;
    // A certificate matched by two "dn" entries is listed twice; once deleted, it is not asked for
    // again (its second entry may come from another handle of the same store).
    std::set<std::array<BYTE, 20>> deleted;
    for (PCCERT_CONTEXT& cert : FoundCertList) {
        std::array<BYTE, 20> id{};
        DWORD idSize = id.size();
        const bool haveId = CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, id.data(), &idSize) != FALSE;
        if (haveId && deleted.count(id)) continue;
        PrintMessage(111, 1);
        PrintValidity(cert);
        std::string subject;
        if (!SimpleSubjectText(cert, subject)) return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
        PrintMessage(105, 0);
        PrintText(subject, 5);
        char answer = 'D';
        if (!all) {
            PrintMessage(112, 1);
            answer = ReadAnswerKey("DASC");
        }
        if (answer == 'C') return ReportError(kModuleCerts, __LINE__, ERR_CANCELED);
        if (answer == 'S') {
            PrintMessage(114, 1);
            continue;
        }
        if (answer == 'A') all = true;
        // The call frees the context passed, whatever its result: the list forgets it first.
        PCCERT_CONTEXT gone = cert;
        cert = nullptr;
        if (!CertDeleteCertificateFromStore(gone)) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
        if (haveId) deleted.insert(id);
        PrintMessage(113, 1);
    }
    return 0;
}

namespace {

// A provider parameter that is a text (size, then the text).
bool ProviderText(HCRYPTPROV prov, DWORD param, std::string& text) {
    DWORD size = 0;
    if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) return false;
    text.assign(size + 1, '\0');
    if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(text.data()), &size, 0)) return false;
    text.resize(std::strlen(text.c_str()));
    return true;
}

// Reads "provtype" the way atoi does: blanks, a sign, then digits up to the first other character.
DWORD AtoiValue(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9' && v < 0x100000000LL) v = v * 10 + (*p++ - '0');
    return static_cast<DWORD>(negative ? -v : v);
}

}  // namespace

ErrorCode CmdCspCert() {
    if (!FileArgList.all.empty()) return ReportError(kModuleCerts, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
    Destination d;
    DWORD containerFlags = 0;
    switch (TakeDestination(d)) {
        case 'm':
            containerFlags = CRYPT_MACHINE_KEYSET;
            TakeOption("km");
            break;
        case 'u':
            TakeOption("ku");
            break;
        case 'f':
            if (TakeOption("km"))
                containerFlags = CRYPT_MACHINE_KEYSET;
            else
                TakeOption("ku");
            break;
        default: break;
    }
    DWORD provType = 75;
    std::string provName;
    bool haveProvName = false;
    const char* value = nullptr;
    if (TakeOption("provtype", &value)) provType = AtoiValue(value);
    if (TakeOption("provname", &value) && value) {
        provName = value;
        haveProvName = true;
    }
    DWORD keySpec = AT_KEYEXCHANGE;
    if (!TakeOption("ex") && TakeOption("sg")) keySpec = AT_SIGNATURE;
    std::string container;
    if (TakeOption("cont", &value) && value) {
        container = value;
    } else {
        char* chosen = nullptr;
        if (ErrorCode rc = ChooseKeyContainer(provType, haveProvName ? provName.c_str() : nullptr, containerFlags, &chosen))
            return rc;
        container = chosen;
        delete[] chosen;
    }
    if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;

    PrintMessage(110, 1);
    CCryptProvHolder prov;
    if (!CryptAcquireContextA(&prov, container.c_str(), haveProvName ? provName.c_str() : nullptr, provType,
                              containerFlags))
        return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    CCryptKeyHolder key;
    if (!CryptGetUserKey(prov.get(), keySpec, &key)) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    DWORD size = 0;
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0))
        return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    std::vector<BYTE> encoded(size);
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, encoded.data(), &size, 0))
        return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, encoded.data(), size);
    if (cert == nullptr) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    std::unique_ptr<const CERT_CONTEXT, BOOL (*)(PCCERT_CONTEXT)> certHold(cert, CertFreeCertificateContext);

    std::string unique, name;
    DWORD type = 0, typeSize = sizeof type;
    ALG_ID algid = 0;
    DWORD algSize = sizeof algid;
    if (!ProviderText(prov.get(), PP_UNIQUE_CONTAINER, unique) || !ProviderText(prov.get(), PP_NAME, name) ||
        !CryptGetProvParam(prov.get(), PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &typeSize, 0) ||
        !CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&algid), &algSize, 0))
        return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    std::unique_ptr<WCHAR[]> wideContainer, wideName;
    if (!MakeWideBuffer(wideContainer, unique.c_str()) || !MakeWideBuffer(wideName, name.c_str()))
        return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wideContainer.get();
    info.pwszProvName = wideName.get();
    info.dwProvType = type;
    info.dwFlags = containerFlags;
    info.dwKeySpec = (algid & 0xE000) == 0x2000 ? AT_SIGNATURE : AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);

    ReleaseFoundCertificates();
    FoundCertList.push_back(certHold.release());
    ErrorCode rc = AddCertificatesToStore(d.der, d.toFile, d.currentUser, d.name.c_str(), &info);
    ReleaseFoundCertificates();
    return rc;
}

// ---- PIN handling ----

bool HasPinOption() { return HasOption("askpin") || HasOption("pin"); }

bool ReadPin(const char* containerName, CSecureBuffer& pin) {
    pin.clear();
    if (TakeOption("askpin")) {
        PrintMessage(179, 0);
        const std::string prompt = std::string(containerName ? containerName : "") + ": ";
        CSecureBuffer buffer(255);
        char* text = ReadConsoleSecret(prompt.c_str(), reinterpret_cast<char*>(buffer.writable()), 255);
        if (text == nullptr) return false;
        pin = CSecureBuffer(buffer.data(), std::strlen(text) + 1);
        return true;
    }
    const char* value = nullptr;
    if (HasOption("pin")) {
        TakeOption("pin", &value);
        const char* v = value ? value : "";
        const size_t length = std::strlen(v);
        pin = CSecureBuffer(reinterpret_cast<const BYTE*>(v), length + 1);
        // The value points into the run's argument copy: once taken, the PIN lives only in the
        // secure buffer.
        if (value != nullptr) SecureWipe(const_cast<char*>(value), length);
        return true;
    }
    return true;
}

ErrorCode SetProviderPin(HCRYPTPROV provider, DWORD keySpec) {
    std::string container;
    if (!ProviderText(provider, PP_CONTAINER, container)) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    CSecureBuffer pin;
    if (!ReadPin(container.c_str(), pin)) return ReportError(kModuleCerts, __LINE__, ERR_GETTING_PIN);
    if (!pin.empty()) {
        const DWORD param = keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
        if (!CryptSetProvParam(provider, param, pin.data(), 0)) {
            pin.clear();
            return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
        }
    }
    return 0;
}
