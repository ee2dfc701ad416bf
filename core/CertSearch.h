// The certificate search of the commands: the criterion taken from the command line ("dn",
// "thumbprint", "issuer", the stores, the count and chain options), the certificates found, the
// stores they came from, and the chain check with its question.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Msgs.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/wincrypt_csp.h"

// Where a store of the criterion lives: a system store of the machine or of the user, or a file.
constexpr int32_t kStoreMachine = 1;
constexpr int32_t kStoreUser = 0;
constexpr int32_t kStoreFile = -1;

struct StoreEntry {
  int32_t location;
  const char* name;  // points into the option values or at a literal; not owned
};

struct SearchCriteria {
  std::vector<StoreEntry> stores;
  std::vector<const char*> nameParts;  // one entry per "dn" option, command-line order
  uint32_t issuer = 0;
  std::string thumbprint;
  // -1: exactly one certificate; 0: all found; N >= 1: choose one when fewer than N are found.
  int32_t count = 0;
  uint32_t chainCheck = 1;
  uint32_t chainError = 0;
  uint32_t noRevocation = 0;
};

extern SearchCriteria CertSearchCriteria;

// The certificates of the last search, in the order found. Each entry is a reference of its own;
// the list is emptied (and the references released) before the stores of the search are closed, so
// no entry outlives its store.
extern std::vector<PCCERT_CONTEXT> FoundCertList;
void ReleaseFoundCertificates();

// The stores a command has opened for its search. Destroying the list releases the found
// certificates and closes every store with the force flag.
class OpenedStoreList {
 public:
  OpenedStoreList() = default;
  OpenedStoreList(const OpenedStoreList&) = delete;
  OpenedStoreList& operator=(const OpenedStoreList&) = delete;
  ~OpenedStoreList();
  void Append(HCERTSTORE store) { handles_.push_back(store); }
  // Takes over the stores of `other` (which is left empty).
  void TakeFrom(OpenedStoreList& other);
  size_t size() const { return handles_.size(); }

 private:
  std::vector<HCERTSTORE> handles_;
};

// Takes the search options out of the option list ("CSC" with manyAllowed, "CSC1" without).
// 0 or 0x200000CF.
ErrorCode BuildSearchCriteria(bool manyAllowed);
// Takes only the chain options ("nochain", else "errchain" and "norev") into `c`: a command that
// makes no search still judges the chains it checks by them.
void TakeChainOptions(SearchCriteria& c);
// Evaluates the criterion into FoundCertList; the stores opened are appended to `opened`.
ErrorCode FindCertificates(OpenedStoreList& opened, bool exactlyOne);
// At most 40 hexadecimal digits of `text` into `out`; count: capacity in, bytes written out.
BOOL HexToBytes(const char* text, int digits, BYTE* out, DWORD* count);
ErrorCode PrintCertificateInfo(PCCERT_CONTEXT cert);

// The chain of `cert` built now; status receives its trust error status (0: a good chain).
ErrorCode CheckCertificateChain(PCCERT_CONTEXT cert, DWORD& status);
// Names a chain problem and asks whether to use the certificate anyway (keep: 1 yes, 0 no).
ErrorCode PrintChainStatus(DWORD status, DWORD& keep);

// Frees the search criteria and the found-certificate list at the end of the run.
void FreeSearchCriteria();

// The subject name as the certificate lines show it (values only, most specific first), or false
// when out of memory.
bool SimpleSubjectText(PCCERT_CONTEXT cert, std::string& text);
// Prints "Valid from dd.mm.yyyy hh:mm:ss to dd.mm.yyyy hh:mm:ss" and two line feeds when both dates
// convert.
void PrintValidity(PCCERT_CONTEXT cert);
