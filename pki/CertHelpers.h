// Certificate and store helpers of the time-stamp classes: a certificate store shared by several
// owners (a collection keeps its member stores open), owning holders of certificate, chain and
// message handles, a copy of a certificate detached from its store with its properties, a search
// by certificate identifier, and readers of message parameters and signed attributes.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/msg/wincrypt_msg.h"

namespace Tessaviro::PKI {

// A certificate store shared by reference count; the store is closed (with the check flag) when
// the last owner lets go. Copies share the store and copy the member list.
class CSharedCertStore {
 public:
  CSharedCertStore();
  HCERTSTORE Get() const { return *m_cell; }
  // Puts a freshly opened store into the cell (which must be empty).
  void Set(HCERTSTORE store) { *m_cell = store; }
  const std::list<CSharedCertStore>& Members() const { return m_members; }
  std::list<CSharedCertStore>& Members() { return m_members; }
  long UseCount() const { return m_cell.use_count(); }

 private:
  std::shared_ptr<HCERTSTORE> m_cell;
  std::list<CSharedCertStore> m_members;
};

class CCertContextHolder {
 public:
  CCertContextHolder() = default;
  explicit CCertContextHolder(PCCERT_CONTEXT c) : m_ctx(c) {}
  ~CCertContextHolder() { Reset(); }
  CCertContextHolder(const CCertContextHolder&) = delete;
  CCertContextHolder& operator=(const CCertContextHolder&) = delete;
  PCCERT_CONTEXT Get() const { return m_ctx; }
  PCCERT_CONTEXT Release() {
    PCCERT_CONTEXT c = m_ctx;
    m_ctx = nullptr;
    return c;
  }
  void Reset(PCCERT_CONTEXT c = nullptr) {
    if (m_ctx) CertFreeCertificateContext(m_ctx);
    m_ctx = c;
  }

 private:
  PCCERT_CONTEXT m_ctx = nullptr;
};

class CChainHolder {
 public:
  ~CChainHolder() { Reset(); }
  PCCERT_CHAIN_CONTEXT* Out() { return &m_chain; }
  PCCERT_CHAIN_CONTEXT Get() const { return m_chain; }
  void Reset() {
    if (m_chain) CertFreeCertificateChain(m_chain);
    m_chain = nullptr;
  }

 private:
  PCCERT_CHAIN_CONTEXT m_chain = nullptr;
};

class CMsgHolder {
 public:
  CMsgHolder() = default;
  explicit CMsgHolder(HCRYPTMSG m) : m_msg(m) {}
  ~CMsgHolder() { Reset(); }
  CMsgHolder(const CMsgHolder&) = delete;
  CMsgHolder& operator=(const CMsgHolder&) = delete;
  HCRYPTMSG Get() const { return m_msg; }
  HCRYPTMSG Release() {
    HCRYPTMSG m = m_msg;
    m_msg = nullptr;
    return m;
  }
  void Reset(HCRYPTMSG m = nullptr) {
    if (m_msg) CryptMsgClose(m_msg);
    m_msg = m;
  }

 private:
  HCRYPTMSG m_msg = nullptr;
};

// A byte buffer that the readers size to what the platform reports (at least 512 bytes first).
using GrowableBuffer = std::vector<BYTE>;

HRESULT AddStoreToCollection(CSharedCertStore& collection, const CSharedCertStore& member);
// Replaces the held context by one of its own (in no store) with the same properties, except
// those that belong to the store or are derived from the certificate.
HRESULT CopyCertificateWithProperties(CCertContextHolder& holder);
HRESULT FindCertificateById(const CSharedCertStore& store, CCertContextHolder& holder, const CERT_ID* id);
HRESULT GetMsgParamBuffer(HCRYPTMSG message, DWORD parameter, GrowableBuffer& buffer);
HRESULT DecodeCmsSignerInfo(const GrowableBuffer& encoded, GrowableBuffer& output, PCMSG_CMS_SIGNER_INFO* out);
// The authenticated attributes of signer 0, inside `buffer`. Throws.
const CRYPT_ATTRIBUTES* GetSignerAuthAttributes(HCRYPTMSG message, GrowableBuffer& buffer);
// The attribute of that OID, or null; one that occurs twice or has other than one value throws
// ERROR_BAD_FORMAT as an HRESULT.
const CRYPT_ATTRIBUTE* FindSingleAttribute(const CRYPT_ATTRIBUTES* attributes, const char* oid);

}  // namespace Tessaviro::PKI
