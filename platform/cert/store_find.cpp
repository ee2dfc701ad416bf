// Enumerating and finding certificates and CRLs in a store (collections through their members,
// in order). Each find type turns its parameter into a query of the store (store_folder.h): a test
// of the entry's thumbprint (decided without loading the element), a test of the element, and what
// the index may rule out.
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/cert/digest.h"
#include "platform/cert/element.h"
#include "platform/cert/guard.h"
#include "platform/cert/names.h"
#include "platform/cert/store.h"
#include "platform/cert/store_folder.h"
#include "platform/cert/wide_text.h"

namespace platform::cert {

namespace {

// Walks a store (collections through their members) for the next element after `after` that the
// query accepts.
// *failed: a file of the store could not be read (the last error set); the walk stops there.
Element* Next(Store* s, Element* after, bool crl, const StoreQuery& m, bool* afterSeen, bool* failed) {
  // A collection holds no entries of its own here: its members are searched in list order, and a
  // member may itself be a collection. All of them share one afterSeen and one failed flag.
  if (s->kind == StoreKind::Collection) {
    for (Store* member : s->members) {
      Element* found = Next(member, after, crl, m, afterSeen, failed);
      // A failure ends the walk as a hit does. Going on to the next member would hand out a later
      // element as if nothing before it had been missed.
      if (found || *failed) return found;
    }
    return nullptr;
  }
  // The walk resumes in the member that holds the previous element, so stores ahead of it are
  // skipped. With members A and B and a previous element from B, A is passed over; from A, B is
  // searched only once afterSeen has become true.
  if (after && !*afterSeen && after->store != s) return nullptr;
  return NextCandidate(s, after, afterSeen, crl, m, failed);
}

// Runs a search from the previous context (always freed) and hands out a new reference.
Element* Search(Store* s, Element* prev, bool crl, const StoreQuery& m) {
  bool seen = false, failed = false;
  Element* found = Next(s, prev, crl, m, &seen, &failed);
  // The new reference is taken before the previous one is given up, so the found element is held
  // throughout.
  if (found) AddCallerRef(found);
  // Saved here because releasing the previous context may change the last error, which a failed
  // read still has to report.
  const DWORD error = GetLastError();
  if (prev) ReleaseCallerRef(prev);
  if (failed) SetLastError(error);  // not "not found": the search could not look at everything
  else if (!found) Fail(CRYPT_E_NOT_FOUND);
  return found;
}

// For certificate elements only; a CRL matcher reads ctx.crl instead.
CERT_INFO* Info(Element* e) { return e->ctx.cert.pCertInfo; }

// Byte equality. The length test comes first and memcmp is skipped for n == 0, so two empty blobs
// are equal whatever their pointers are.
bool SameBlob(const CRYPTOAPI_BLOB& a, const uint8_t* p, size_t n) {
  return a.cbData == n && (n == 0 || std::memcmp(a.pbData, p, n) == 0);
}

// Authority key identifier's keyIdentifier, when the certificate has one.
bool AuthorityKeyId(const CERT_INFO* info, Bytes* out) {
  PCERT_EXTENSION ext = CertFindExtension("2.5.29.35", info->cExtension, info->rgExtension);
  if (!ext) return false;
  Der in(ext->Value.pbData, ext->Value.cbData), seq, id;
  bool present;
  // The identifier is the optional [0] field of the sequence, hence tag 0x80. An extension that is
  // malformed, or that names the issuer only by name and serial number, counts as having none, and
  // the issuer search then goes by name alone.
  if (!in.Read(tag::kSequence, &seq) || !seq.ReadOptional(0x80, &id, &present) || !present) return false;
  out->assign(id.data(), id.data() + id.size());
  return true;
}

// The name is rendered in the simple form and searched for the needle without regard to case. A
// name that cannot be rendered does not match.
bool NameStrMatches(const CERT_NAME_BLOB& name, const std::string& needle) {
  std::string text;
  if (!NameToUtf8(name.pbData, name.cbData, CERT_SIMPLE_NAME_STR, &text)) return false;
  return ContainsNoCase(text, needle);
}

// A key identifier stored as a property takes precedence; only without one is it computed from the
// certificate.
bool KeyIdMatches(Element* e, const CRYPT_HASH_BLOB& id) {
  auto it = e->props.find(CERT_KEY_IDENTIFIER_PROP_ID);
  Bytes kid = it != e->props.end() ? it->second : KeyIdentifier(Info(e));
  return SameBlob(id, kid.data(), kid.size());
}

// The entry whose thumbprint is the 20 bytes at h; nothing for any other length.
StoreQuery ByThumbprint(const uint8_t* h, size_t n) {
  StoreQuery m;
  // A wrong length is no error: the query rejects each entry, so the search ends with
  // CRYPT_E_NOT_FOUND.
  if (n != 20 || !h) {
    m.pre = [](const Entry&) { return -1; };
    return m;
  }
  // Copied into the query, so the caller's hash bytes are not needed after this returns.
  std::array<uint8_t, 20> want;
  std::memcpy(want.data(), h, 20);
  // The answer is 1 or -1 and never 0, so the thumbprint alone decides and the element's own test
  // has no say.
  m.pre = [want](const Entry& en) { return std::memcmp(en.sha1, want.data(), 20) == 0 ? 1 : -1; };
  m.thumb = want;
  return m;
}

StoreQuery ByName(const void* para, bool subject) {
  const auto* n = static_cast<const CERT_NAME_BLOB*>(para);
  StoreQuery m;
  // The index is keyed by the hash of the subject's DER, so only a subject lookup can use it. An
  // issuer lookup leaves the kind at kNone and has each certificate tested.
  if (subject) {
    m.index.kind = IndexQuery::Kind::kSubject;
    Sha1(n->pbData, n->cbData, m.index.subject.data());
  }
  // Compares the encoded bytes, so the same name encoded another way does not match. The lambda
  // keeps the caller's pointer, which must stay valid while the query is used.
  m.match = [n, subject](Element* x) {
    const CERT_NAME_BLOB& b = subject ? Info(x)->Subject : Info(x)->Issuer;
    return SameBlob(b, n->pbData, n->cbData);
  };
  return m;
}

bool ByNameText(const void* para, bool wide, bool subject, StoreQuery* m) {
  std::string needle;
  // The narrow branch assigns the text and yields true through the comma operator, so only a
  // failed wide conversion returns false. The index is not asked: it keeps names in the
  // CERT_X500_NAME_STR form, not the simple form matched here.
  if (wide ? !WideArg(para, &needle) : !(needle = static_cast<const char*>(para), true)) return false;
  m->match = [needle, subject](Element* x) { return NameStrMatches(subject ? Info(x)->Subject : Info(x)->Issuer, needle); };
  return true;
}

// A find type and how its parameter becomes a matcher; false for a parameter it cannot take.
// The parameter is never null here.
struct CertFind {
  DWORD type;
  // Fills a query that starts out accepting everything. The matcher it leaves may point into para,
  // so the query must not outlive the call that was given the parameter.
  bool (*make)(const void* para, StoreQuery* m);
};

// CERT_FIND_ANY has no row because it takes no parameter. The lookup keeps the last row that fits,
// so a type should appear once.
const CertFind kCertFinds[] = {
    {CERT_FIND_SHA1_HASH,
     [](const void* para, StoreQuery* m) {
       const auto* h = static_cast<const CRYPT_HASH_BLOB*>(para);
       // A length without bytes is an invalid argument, while a length of 0 passes on to
       // ByThumbprint and simply finds nothing.
       if (h->cbData && !h->pbData) return false;
       *m = ByThumbprint(h->pbData, h->cbData);
       return true;
     }},
    {CERT_FIND_MD5_HASH,
     [](const void* para, StoreQuery* m) {
       const auto* h = static_cast<const CRYPT_HASH_BLOB*>(para);
       // Neither the thumbprint nor the index can answer for MD5, so the hash is computed over the
       // encoding of each certificate tested.
       m->match = [h](Element* x) {
         uint8_t md5[16];
         Md5(x->encoded.data(), x->Size(), md5);
         return SameBlob(*h, md5, 16);
       };
       return true;
     }},
    {CERT_FIND_SUBJECT_NAME, [](const void* para, StoreQuery* m) { return *m = ByName(para, true), true; }},
    {CERT_FIND_ISSUER_NAME, [](const void* para, StoreQuery* m) { return *m = ByName(para, false), true; }},
    {CERT_FIND_SUBJECT_STR_A, [](const void* para, StoreQuery* m) { return ByNameText(para, false, true, m); }},
    {CERT_FIND_ISSUER_STR_A, [](const void* para, StoreQuery* m) { return ByNameText(para, false, false, m); }},
    {CERT_FIND_SUBJECT_STR_W, [](const void* para, StoreQuery* m) { return ByNameText(para, true, true, m); }},
    {CERT_FIND_ISSUER_STR_W, [](const void* para, StoreQuery* m) { return ByNameText(para, true, false, m); }},
    {CERT_FIND_PUBLIC_KEY,
     [](const void* para, StoreQuery* m) {
       auto* k = const_cast<CERT_PUBLIC_KEY_INFO*>(static_cast<const CERT_PUBLIC_KEY_INFO*>(para));
       m->match = [k](Element* x) {
         return CertComparePublicKeyInfo(X509_ASN_ENCODING, &Info(x)->SubjectPublicKeyInfo, k) != FALSE;
       };
       return true;
     }},
    {CERT_FIND_KEY_SPEC,
     [](const void* para, StoreQuery* m) {
       DWORD spec = *static_cast<const DWORD*>(para);
       m->match = [spec](Element* x) {
         // cb is the size of the DWORD that receives the value. A certificate without the property
         // fails the call and so does not match, even for a spec of 0.
         DWORD v = 0, cb = 4;
         return CertGetCertificateContextProperty(&x->ctx.cert, CERT_KEY_SPEC_PROP_ID, &v, &cb) && v == spec;
       };
       return true;
     }},
    {CERT_FIND_SUBJECT_CERT,
     [](const void* para, StoreQuery* m) {
       auto* id = const_cast<CERT_INFO*>(static_cast<const CERT_INFO*>(para));
       // Identity here means issuer and serial number; the other fields of the caller's CERT_INFO
       // are not compared.
       m->match = [id](Element* x) { return CertCompareCertificate(X509_ASN_ENCODING, Info(x), id) != FALSE; };
       return true;
     }},
    {CERT_FIND_ISSUER_OF,
     [](const void* para, StoreQuery* m) {
       auto subject = static_cast<PCCERT_CONTEXT>(para);
       if (ElemOf(subject)->magic != kCertMagic) return false;
       Bytes aki;
       // Decoded once for the whole search and captured by value, since each candidate is compared
       // with it.
       bool hasAki = AuthorityKeyId(subject->pCertInfo, &aki);
       m->match = [subject, hasAki, aki](Element* x) {
         const CERT_NAME_BLOB& want = subject->pCertInfo->Issuer;
         if (!SameBlob(Info(x)->Subject, want.pbData, want.cbData)) return false;
         // The key identifier tells apart issuers that share a name but have different keys. It is
         // computed from the candidate's info, not taken from its property, and no signature is
         // verified here.
         return !hasAki || KeyIdentifier(Info(x)) == aki;
       };
       return true;
     }},
    {CERT_FIND_EXISTING,
     [](const void* para, StoreQuery* m) {
       auto other = static_cast<PCCERT_CONTEXT>(para);
       if (ElemOf(other)->magic != kCertMagic) return false;
       *m = ByThumbprint(ElemOf(other)->Sha1Hash(), 20);
       return true;
     }},
    {CERT_FIND_KEY_IDENTIFIER,
     [](const void* para, StoreQuery* m) {
       const auto* id = static_cast<const CRYPT_HASH_BLOB*>(para);
       m->match = [id](Element* x) { return KeyIdMatches(x, *id); };
       return true;
     }},
    {CERT_FIND_CERT_ID,
     [](const void* para, StoreQuery* m) {
       const auto* id = static_cast<const CERT_ID*>(para);
       switch (id->dwIdChoice) {
         case CERT_ID_SHA1_HASH:
           *m = ByThumbprint(id->HashId.pbData, id->HashId.cbData);
           return true;
         case CERT_ID_ISSUER_SERIAL_NUMBER:
           m->match = [id](Element* x) {
             // A local copy, because the comparison functions take non-const pointers and id is
             // const.
             auto isn = id->IssuerSerialNumber;
             return CertCompareCertificateName(X509_ASN_ENCODING, &Info(x)->Issuer, &isn.Issuer) &&
                    CertCompareIntegerBlob(&Info(x)->SerialNumber, &isn.SerialNumber);
           };
           return true;
         case CERT_ID_KEY_IDENTIFIER:
           m->match = [id](Element* x) { return KeyIdMatches(x, id->KeyId); };
           return true;
         default:
           return false;
       }
     }},
};

}  // namespace

}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  if (!s) return nullptr;
  // The default query accepts each entry. Search releases pPrev, so a caller passes each result
  // back in and must not free or use it afterwards.
  Element* e = Search(s, pPrev ? ElemOf(pPrev) : nullptr, false, StoreQuery{});
  return e ? &e->ctx.cert : nullptr;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  Element* prev = pPrev ? ElemOf(pPrev) : nullptr;
  if (!s) {
    // The previous context is consumed on the error paths too, so the caller never has to free it
    // after this call.
    if (prev) ReleaseCallerRef(prev);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  StoreQuery m;
  if (dwFindType != CERT_FIND_ANY) {
    const CertFind* row = nullptr;
    for (const auto& r : kCertFinds)
      if (r.type == dwFindType) row = &r;
    // The order matters: make is called only with a known row and a non-null parameter, as the
    // table's functions dereference it unchecked.
    if (!row || !pvFindPara || !row->make(pvFindPara, &m)) {
      if (prev) ReleaseCallerRef(prev);
      Fail(E_INVALIDARG);
      return nullptr;
    }
  }
  Element* e = Search(s, prev, false, m);
  return e ? &e->ctx.cert : nullptr;
}

PCCERT_CONTEXT platform::cert::FindCertificateByNameText(HCERTSTORE store, bool issuer,
                                                         const std::vector<std::vector<std::string>>& alternatives,
                                                         PCCERT_CONTEXT prev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(store);
  if (!s) {
    if (prev) ReleaseCallerRef(ElemOf(prev));
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  StoreQuery m;
  // Copying the alternatives can run out of memory; it is caught here so that prev is still
  // released and the failure reaches the caller as a last error.
  try {
    m.index.kind = IndexQuery::Kind::kNameText;
    m.index.issuer = issuer;
    m.index.alternatives = alternatives;
  } catch (const std::bad_alloc&) {
    if (prev) ReleaseCallerRef(ElemOf(prev));
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The match test stays at its default, so whatever the index cannot rule out is handed out,
  // including certificates whose text does not fit.
  Element* e = Search(s, prev ? ElemOf(prev) : nullptr, false, m);
  return e ? &e->ctx.cert : nullptr;
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD enc, PCERT_INFO pCertId) {
  if (!pCertId) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  // With no previous context this gives the first match only; enc is passed on but not looked at.
  return CertFindCertificateInStore(hCertStore, enc, 0, CERT_FIND_SUBJECT_CERT, pCertId, nullptr);
}

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  if (!s) return nullptr;
  Element* e = Search(s, pPrev ? ElemOf(pPrev) : nullptr, true, StoreQuery{});
  return e ? &e->ctx.crl : nullptr;
}

PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType, const void* pvFindPara,
                                 PCCRL_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  Element* prev = pPrev ? ElemOf(pPrev) : nullptr;
  if (!s) {
    if (prev) ReleaseCallerRef(prev);
    return nullptr;
  }
  StoreQuery m;
  if (dwFindType == CRL_FIND_ISSUED_BY) {
    // Without an issuer every CRL matches.
    if (auto issuer = static_cast<PCCERT_CONTEXT>(pvFindPara)) {
      m.match = [issuer](Element* x) {
        // Only the names are compared, byte for byte; whether the issuer's key signed the CRL is
        // not checked.
        const CERT_NAME_BLOB& n = issuer->pCertInfo->Subject;
        return SameBlob(x->ctx.crl.pCrlInfo->Issuer, n.pbData, n.cbData);
      };
    }
  } else if (dwFindType == CRL_FIND_EXISTING && pvFindPara) {
    m = ByThumbprint(ElemOf(static_cast<PCCRL_CONTEXT>(pvFindPara))->Sha1Hash(), 20);
  } else if (dwFindType != CRL_FIND_ANY) {
    if (prev) ReleaseCallerRef(prev);
    Fail(E_INVALIDARG);
    return nullptr;
  }
  Element* e = Search(s, prev, true, m);
  return e ? &e->ctx.crl : nullptr;
}
