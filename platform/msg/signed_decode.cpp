// Decoding a message as it streams in: the ContentInfo and SignedData walk over the streaming
// reader, content octets to the digests and the stream callback as they arrive, small parts
// (digest algorithms, certificates, CRLs, signer infos) collected whole and decoded with the
// generated CMS types.
#include <cstring>

#include "asn1/runtime/asn1rt.h"
#include "asn1data/CryptographicMessageSyntax.h"
#include "platform/cert/der.h"
#include "platform/csp/internal.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/msg/internal.h"

namespace platform::msg {

using cert::Der;

namespace {

// Folds the decoder's many negative status codes into the few ASN.1 errors callers know. Both
// end-of-input codes become one error, and a status with no case of its own is reported as
// corrupt, so the result is nonzero whatever is passed in.
HRESULT MapAsn1Status(int st) {
  switch (st) {
    case ASN_E_END_OF_BUF:
    case ASN_E_END_OF_FILE:
      return CRYPT_E_ASN1_EOD;
    case ASN_E_UNEXP_TAG:
    case ASN_E_INV_TAG:
    case ASN_E_INV_CHOICE:
    case ASN_E_NOT_IN_SET:
      return CRYPT_E_ASN1_BADTAG;
    case ASN_E_NO_MEM:
      return CRYPT_E_ASN1_MEMORY;
    case ASN_E_TOO_DEEP:
    case ASN_E_TOO_BIG:
      return CRYPT_E_ASN1_LARGE;
    case ASN_E_CONSTRAINT:
      return CRYPT_E_ASN1_CONSTRAINT;
    default:
      return CRYPT_E_ASN1_CORRUPT;
  }
}

// Joins the arcs with dots, so the arcs 1, 2 and 840 give "1.2.840". A value with no arcs gives an
// empty string.
std::string OidText(const ASN1ObjIdValue& v) {
  std::string s;
  for (uint32_t i = 0; i < v.numids; ++i) {
    if (i) s += '.';
    s += std::to_string(v.subid[i]);
  }
  return s;
}

// The OID of a whole OBJECT IDENTIFIER element.
bool OidOfElement(const uint8_t* p, size_t n, std::string* out) {
  // The input must be exactly one element: in.empty() turns down bytes left over after the OID.
  Der in(p, n), content;
  return in.Read(cert::tag::kOid, &content) && in.empty() && cert::OidToText(content, out);
}

// The message type a ContentInfo's content type names (CMSG_DATA ... CMSG_ENCRYPTED), 0 for none.
DWORD MessageTypeOf(const std::string& oid) {
  static const char kPrefix[] = "1.2.840.113549.1.7.";
  // sizeof counts the terminating zero, so the size test asks for the prefix plus exactly one more
  // character. An OID ending in ".7.2" gives 2, which is CMSG_SIGNED, while one ending in ".7.10"
  // is a character too long and gives 0.
  if (oid.size() != sizeof kPrefix || oid.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return 0;
  const char last = oid.back();
  return last >= '1' && last <= '6' ? static_cast<DWORD>(last - '0') : 0;
}

// The walk of the outer structures; every element outside the content is checked against what
// the structure allows at its place.
enum class Ctx {
  // Each value says which rules OnStart applies to the children of an open element. kRaw and kLeaf
  // mark elements whose insides are not walked, so a child turning up under one of them is an
  // internal error.
  kTop, kContentInfo, kExplicitContent, kSignedData, kEncap, kEContent, kSegments, kCerts, kCrls, kSignerInfos,
  kRaw, kLeaf, kEnveloped, kRecipients, kEncryptedContentInfo,
};

}  // namespace

// Walks the message with a stack of open elements. OnStart checks an element against its parent's
// context and chooses how it is read. A collected part comes back through OnCollected, with what_
// saying which part it is, content octets go through OnContent, and OnEnd closes the level and
// checks that nothing required was left out. Results go into the Message, which the sink only
// refers to and which must outlive it.
class DecodeSink : public BerSink {
 public:
  // The bottom level stands for the space outside the ContentInfo. OnEnd leaves it in place, so
  // stack_.back() is valid throughout the walk.
  explicit DecodeSink(Message& m) : m_(m) { stack_.push_back({Ctx::kTop, 0}); }

  HRESULT OnStart(const Element& e, Take* take) override {
    Level& parent = stack_.back();
    // Counted before the element is judged, so index is its zero-based place among its siblings.
    // The parent reference must not be used after the push_back at the end, which may move the
    // stack's storage.
    int index = parent.children++;
    const uint8_t id = e.Id();
    Ctx next = Ctx::kLeaf;
    *take = Take::kCollect;
    switch (parent.ctx) {
      case Ctx::kTop:
        if (id != 0x30) return CRYPT_E_ASN1_BADTAG;
        *take = Take::kDescend;
        next = Ctx::kContentInfo;
        break;
      case Ctx::kContentInfo:
        if (index == 0) {
          if (id != 0x06) return CRYPT_E_ASN1_BADTAG;
          what_ = What::kContentType;
        } else if (index == 1) {
          if (id != 0xA0) return CRYPT_E_ASN1_BADTAG;
          *take = Take::kDescend;
          next = Ctx::kExplicitContent;
        } else {
          return CRYPT_E_ASN1_CORRUPT;
        }
        break;
      case Ctx::kExplicitContent:
        // A second element here is corrupt whatever its tag, while a first one with the wrong tag
        // is a bad tag.
        if (index != 0 || id != 0x30) return index ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_BADTAG;
        *take = Take::kDescend;
        // The type is settled by now: the content type is the first child, and OnCollected accepts
        // only signed and enveloped, so anything not signed here is enveloped.
        next = m_.type == CMSG_SIGNED ? Ctx::kSignedData : Ctx::kEnveloped;
        break;
      case Ctx::kEnveloped:
        // version, [0] originator info (not used), recipient infos, encrypted content info,
        // [1] unprotected attributes (not used)
        if (index == 0) {
          if (id != 0x02) return CRYPT_E_ASN1_BADTAG;
          what_ = What::kIgnore;
        } else if (id == 0xA0 && index == 1) {
          *take = Take::kSkip;
          next = Ctx::kLeaf;
        } else if (id == 0x31 && !m_.recipientsReached && envStage_ == 0) {
          *take = Take::kDescend;
          next = Ctx::kRecipients;
          envStage_ = 1;
        } else if (id == 0x30 && envStage_ == 1) {
          *take = Take::kDescend;
          next = Ctx::kEncryptedContentInfo;
          envStage_ = 2;
        } else if (id == 0xA1 && envStage_ == 2) {
          *take = Take::kSkip;
          next = Ctx::kLeaf;
          envStage_ = 3;
        } else {
          return CRYPT_E_ASN1_BADTAG;
        }
        break;
      case Ctx::kRecipients:
        what_ = What::kRecipient;
        break;
      case Ctx::kEncryptedContentInfo:
        if (index == 0) {
          if (id != 0x06) return CRYPT_E_ASN1_BADTAG;
          what_ = What::kInnerType;
        } else if (index == 1) {
          if (id != 0x30) return CRYPT_E_ASN1_BADTAG;
          what_ = What::kEnvelopeAlgorithm;
        } else if (index == 2 && id == 0x80) {
          *take = Take::kContent;
          next = Ctx::kLeaf;
        } else if (index == 2 && id == 0xA0) {
          *take = Take::kDescend;
          next = Ctx::kSegments;
        } else {
          return CRYPT_E_ASN1_BADTAG;
        }
        break;
      case Ctx::kSignedData:
        if (HRESULT rc = SignedDataChild(index, id, take, &next)) return rc;
        break;
      case Ctx::kEncap:
        if (index == 0) {
          if (id != 0x06) return CRYPT_E_ASN1_BADTAG;
          what_ = What::kInnerType;
        } else if (index == 1) {
          if (id != 0xA0) return CRYPT_E_ASN1_BADTAG;
          *take = Take::kDescend;
          next = Ctx::kEContent;
          // Records that the content field exists, even if it turns out to hold no octets.
          // DecodeUpdate relies on this to tell a message with empty content from a detached one.
          m_.sd.eContentPresent = true;
        } else {
          return CRYPT_E_ASN1_CORRUPT;
        }
        break;
      case Ctx::kEContent:
        if (index != 0) return CRYPT_E_ASN1_CORRUPT;
        m_.contentStarted = true;
        if (id == 0x04) {
          *take = Take::kContent;
        } else if (id == 0x24) {
          *take = Take::kDescend;
          next = Ctx::kSegments;
        } else {
          // Content of another type (PKCS #7 v1.5): its contents octets are the content.
          *take = Take::kRawContent;
          next = Ctx::kRaw;
          m_.contentId = id;
        }
        break;
      case Ctx::kSegments:
        // Segments may nest. Each primitive piece goes to OnContent in the order it arrives, so
        // the pieces join into one run of content without being gathered first.
        if (id == 0x04) {
          *take = Take::kContent;
        } else if (id == 0x24) {
          *take = Take::kDescend;
          next = Ctx::kSegments;
        } else {
          return CRYPT_E_ASN1_BADTAG;
        }
        break;
      case Ctx::kCerts:
        what_ = What::kCert;
        break;
      case Ctx::kCrls:
        what_ = What::kCrl;
        break;
      case Ctx::kSignerInfos:
        if (id != 0x30) return CRYPT_E_ASN1_BADTAG;
        what_ = What::kSigner;
        break;
      case Ctx::kRaw:
      case Ctx::kLeaf:
        return CRYPT_E_ASN1_INTERNAL;
    }
    // A collected element gets no level, as it is handed over whole. Anything else gets one,
    // leaves included, because OnEnd pops one level for the element it closes and the two must
    // stay in step.
    if (*take != Take::kCollect) stack_.push_back({next, 0});
    return 0;
  }

  HRESULT OnCollected(const Element&, const uint8_t* der, size_t n) override {
    // Adds up the collected parts of the whole message, so many small parts run into the same
    // limit as one large one. The bytes are charged as received, before any change to definite
    // lengths.
    m_.keptBytes += n;
    if (m_.keptBytes > kMaxKeptStructures) return CRYPT_E_ASN1_LARGE;
    if (what_ == What::kCert || what_ == What::kCrl || what_ == What::kSigner || what_ == What::kRecipient) {
      // Only the kinds that can repeat without limit are counted, and they share one counter.
      // Exactly kMaxKeptParts of them pass and the next one fails.
      if (++keptParts_ > kMaxKeptParts) return CRYPT_E_ASN1_LARGE;
    }
    // Parts read as DER later on are kept with definite lengths; certificates and CRLs stay as
    // they came.
    Bytes definite;
    if (what_ == What::kDigestAlgs || what_ == What::kSigner || what_ == What::kRecipient ||
        what_ == What::kEnvelopeAlgorithm) {
      bool changed = false;
      if (!DefiniteLengths(der, n, &definite, &changed, kMaxDepth)) return CRYPT_E_ASN1_CORRUPT;
      if (changed) {
        // From here der points into the local buffer, which is why that buffer is declared outside
        // the block. Whatever is kept must be copied before this method returns.
        der = definite.data();
        n = definite.size();
      }
    }
    switch (what_) {
      case What::kContentType: {
        std::string oid;
        if (!OidOfElement(der, n, &oid)) return CRYPT_E_ASN1_CORRUPT;
        const DWORD type = MessageTypeOf(oid);
        // A message of another known type than the caller asked for is unexpected; one this
        // engine does not read (data, digested, encrypted ...) or no message at all is invalid.
        if (m_.expectedType && type && m_.expectedType != type) return CRYPT_E_UNEXPECTED_MSG_TYPE;
        if (type != CMSG_SIGNED && type != CMSG_ENVELOPED) return CRYPT_E_INVALID_MSG_TYPE;
        m_.type = type;
        return 0;
      }
      case What::kVersion: {
        Der in(der, n), c;
        // At most four octets fit the DWORD. They are read as big-endian and unsigned, so 01 02
        // becomes 258.
        if (!in.Read(cert::tag::kInteger, &c) || c.size() < 1 || c.size() > 4) return CRYPT_E_ASN1_CORRUPT;
        DWORD v = 0;
        for (size_t i = 0; i < c.size(); ++i) v = (v << 8) | c.data()[i];
        m_.sd.version = v;
        return 0;
      }
      case What::kDigestAlgs:
        return DigestAlgorithms(der, n);
      case What::kInnerType: {
        std::string oid;
        if (!OidOfElement(der, n, &oid)) return CRYPT_E_ASN1_CORRUPT;
        m_.sd.innerType = oid;
        m_.sd.innerTypeSeen = true;
        return 0;
      }
      case What::kCert:
        m_.sd.certs.emplace_back(der, der + n);
        return 0;
      case What::kCrl:
        m_.sd.crls.emplace_back(der, der + n);
        return 0;
      case What::kSigner: {
        // The order matters: the count must come before ParseSigner, whose typed decoder allocates
        // for each attribute and value. The parsed view is thrown away, as parsing here only makes
        // a malformed signer fail the message at once. What is kept is the encoding, for
        // ParseSigner to read again.
        if (HRESULT rc = CountAttributes(der, n)) return rc;
        Bytes b(der, der + n);
        SignerView view;
        if (HRESULT rc = ParseSigner(b, &view)) return rc;
        m_.sd.signers.push_back(std::move(b));
        return 0;
      }
      case What::kRecipient: {
        if (HRESULT rc = CheckRecipient(der, n)) return rc;
        m_.recipients.emplace_back(der, der + n);
        return 0;
      }
      case What::kEnvelopeAlgorithm: {
        // Decoded only to check its form; the encoding is what is kept.
        ASN1BERDecodeBuffer in(der, static_cast<uint32_t>(n));
        asn1data::ASN1T_AlgorithmIdentifier alg;
        asn1data::ASN1C_AlgorithmIdentifier c(in, alg);
        int st = c.Decode();
        if (st < 0) return MapAsn1Status(st);
        m_.envAlg.assign(der, der + n);
        return 0;
      }
      case What::kIgnore:
        return 0;
      case What::kNone:
        break;
    }
    return CRYPT_E_ASN1_INTERNAL;
  }

  HRESULT OnContent(const uint8_t* p, size_t n) override {
    // Signed content goes to the digests and the caller, enveloped content to the envelope code.
    // The content type comes before any content, so m_.type is already set.
    return m_.type == CMSG_ENVELOPED ? EnvelopeContent(m_, p, n) : DeliverContent(m_, p, n);
  }

  HRESULT OnEnd(const Element&) override {
    if (stack_.size() > 1) {
      Ctx ctx = stack_.back().ctx;
      int children = stack_.back().children;
      stack_.pop_back();
      // The level is popped before these checks, so they use the copied context and count. Stage 6
      // is reached only by the signer infos, which makes them required, while certificates and
      // CRLs may be absent.
      if (ctx == Ctx::kSignedData && stage_ < 6) return CRYPT_E_ASN1_CORRUPT;  // no signer infos
      if (ctx == Ctx::kContentInfo && children < 2) return CRYPT_E_ASN1_CORRUPT;
      if (ctx == Ctx::kEncap && children < 1) return CRYPT_E_ASN1_CORRUPT;
      if (ctx == Ctx::kEContent && children < 1) return CRYPT_E_ASN1_CORRUPT;
      if (ctx == Ctx::kSignerInfos) m_.signersReached = true;
      // Set when the set closes, not when it opens, so the recipient list is complete once this is
      // true. An empty set also sets it.
      if (ctx == Ctx::kRecipients) m_.recipientsReached = true;
      if (ctx == Ctx::kEncryptedContentInfo && children < 2) return CRYPT_E_ASN1_CORRUPT;
      if (ctx == Ctx::kEnveloped && envStage_ < 2) return CRYPT_E_ASN1_CORRUPT;
    }
    return 0;
  }

 private:
  // Names the part being collected. OnStart sets it just before the part is gathered and
  // OnCollected reads it, so every branch of OnStart that leaves the element to be collected must
  // set it, or the part is handled as the previous kind.
  enum class What {
    kNone, kContentType, kVersion, kDigestAlgs, kInnerType, kCert, kCrl, kSigner, kRecipient, kEnvelopeAlgorithm,
    kIgnore,
  };

  // Key transport, key agreement and key-encryption-key recipients are decoded with their types.
  // A password recipient ([3]) or one of another kind ([4]) is kept as its bytes: no key of ours
  // opens it, it names no certificate, and the search for the user's recipient passes over it.
  static HRESULT CheckRecipient(const uint8_t* der, size_t n) {
    if (n > 0 && (der[0] == 0xA3 || der[0] == 0xA4)) return 0;
    ASN1BERDecodeBuffer in(der, static_cast<uint32_t>(n));
    asn1data::ASN1T_RecipientInfo ri;
    asn1data::ASN1C_RecipientInfo c(in, ri);
    int st = c.Decode();
    return st < 0 ? MapAsn1Status(st) : 0;
  }
  // Attributes and their values of a signer info, counted before the typed decoder builds a
  // node for each (a few bytes each in the input, far more once decoded).
  static HRESULT CountAttributes(const uint8_t* der, size_t n) {
    Der all(der, n), seq;
    // Malformed input returns 0 here and below, because this method only enforces the limit. The
    // typed decode that follows in OnCollected reports the error.
    if (!all.Read(cert::tag::kSequence, &seq)) return 0;  // the decoder says what is wrong
    size_t count = 0;
    while (!seq.empty()) {
      uint8_t t;
      Der content, whole;
      if (!seq.ReadAny(&t, &content, &whole)) return 0;
      // Only the signed attributes [0] and the unsigned attributes [1] are counted. A key
      // identifier is also tagged [0] but is primitive, 0x80, so it is not mistaken for
      // attributes.
      if (t != 0xA0 && t != 0xA1) continue;
      while (!content.empty()) {
        Der attr, type, values;
        if (!content.Read(cert::tag::kSequence, &attr) || !attr.Read(cert::tag::kOid, &type) ||
            !attr.Read(cert::tag::kSet, &values)) {
          return 0;
        }
        // An attribute counts as one and each of its values as one more, so an attribute with
        // three values adds four. The total runs over both attribute sets.
        ++count;
        while (!values.empty()) {
          uint8_t vt;
          Der v;
          if (!values.ReadAny(&vt, &v)) return 0;
          ++count;
        }
        if (count > kMaxKeptParts) return CRYPT_E_ASN1_LARGE;
      }
    }
    return 0;
  }

  // One open element: the context that rules its children, and how many of them have started so
  // far.
  struct Level {
    Ctx ctx;
    int children;
  };

  // SignedData: version, digest algorithms, encapsulated content, [0] certificates, [1] CRLs,
  // signer infos, in this order.
  HRESULT SignedDataChild(int index, uint8_t id, Take* take, Ctx* next) {
    *take = Take::kCollect;
    // The first three children are fixed by position. The later ones are placed by tag and stage_,
    // which must rise with each, so optional parts can be skipped but not repeated or swapped.
    // From stage 3, signer infos move straight to 6, and certificates after CRLs fail because
    // stage 5 is not below 4.
    if (index == 0) {
      if (id != 0x02) return CRYPT_E_ASN1_BADTAG;
      what_ = What::kVersion;
      stage_ = 1;
      return 0;
    }
    if (index == 1) {
      if (id != 0x31) return CRYPT_E_ASN1_BADTAG;
      what_ = What::kDigestAlgs;
      stage_ = 2;
      return 0;
    }
    if (index == 2) {
      if (id != 0x30) return CRYPT_E_ASN1_BADTAG;
      *take = Take::kDescend;
      *next = Ctx::kEncap;
      stage_ = 3;
      return 0;
    }
    *take = Take::kDescend;
    if (id == 0xA0 && stage_ < 4) {
      stage_ = 4;
      *next = Ctx::kCerts;
    } else if (id == 0xA1 && stage_ < 5) {
      stage_ = 5;
      *next = Ctx::kCrls;
    } else if (id == 0x31 && stage_ < 6) {
      stage_ = 6;
      *next = Ctx::kSignerInfos;
    } else {
      // After the signer infos nothing more may follow, so a further element is corrupt. Before
      // them, the element merely has the wrong tag for its place.
      return stage_ >= 6 ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_BADTAG;
    }
    return 0;
  }

  HRESULT DigestAlgorithms(const uint8_t* der, size_t n) {
    // Each identifier as received: walk the SET's elements in order, counted before the typed
    // decoder builds a node for each.
    std::vector<Bytes> found;
    Der set(der, n), content;
    if (!set.Read(cert::tag::kSet, &content)) return CRYPT_E_ASN1_CORRUPT;
    while (!content.empty()) {
      uint8_t t;
      Der inner, whole;
      if (!content.ReadAny(&t, &inner, &whole)) return CRYPT_E_ASN1_CORRUPT;
      // Tested before the element is added, so at most kMaxKeptParts identifiers are held.
      if (m_.sd.digestAlgs.size() + found.size() >= kMaxKeptParts) return CRYPT_E_ASN1_LARGE;
      found.emplace_back(whole.data(), whole.data() + whole.size());
    }
    ASN1BERDecodeBuffer in(der, static_cast<uint32_t>(n));
    asn1data::ASN1T_DigestAlgorithmIdentifiers algs;
    asn1data::ASN1C_DigestAlgorithmIdentifiers c(in, algs);
    int st = c.Decode();
    if (st < 0) return MapAsn1Status(st);
    // Stored only after the typed decode has accepted the whole set. The digests are then started
    // at once, since the content comes next in the stream and is not read a second time.
    for (Bytes& b : found) m_.sd.digestAlgs.push_back(std::move(b));
    return StartDigests(m_);
  }

  Message& m_;
  std::vector<Level> stack_;
  size_t keptParts_ = 0;
  What what_ = What::kNone;
  int stage_ = 0;
  int envStage_ = 0;
};

void DecodeSinkFree::operator()(DecodeSink* s) const { delete s; }

// ---- Digests ----

const EVP_MD* DigestForOid(const std::string& oid) {
  // Goes through the CryptoAPI algorithm number, so an OID with no such number gives null.
  ALG_ID alg = CertOIDToAlgId(oid.c_str());
  if (!alg) return nullptr;
  return csp::DigestFor(alg);
}

namespace {

// Reads only the OID and ignores the parameters. A malformed identifier gives an empty string,
// which StartDigests passes over.
std::string AlgOid(const Bytes& algDer) {
  Der in(algDer.data(), algDer.size()), seq, oid;
  std::string text;
  if (!in.Read(cert::tag::kSequence, &seq) || !seq.Read(cert::tag::kOid, &oid) || !cert::OidToText(oid, &text)) {
    return {};
  }
  return text;
}

}  // namespace

HRESULT AddContentDigest(Message& m, const std::string& oid) {
  // One digest per OID is enough however many signers share it, so asking for one that exists
  // succeeds and changes nothing. A new digest sees only content delivered after this call, so it
  // must be added before the first octets.
  for (const auto& d : m.digests)
    if (d->oid == oid) return 0;
  const EVP_MD* md = DigestForOid(oid);
  if (!md) return NTE_BAD_ALGID;
  auto d = std::make_unique<Digest>();
  d->oid = oid;
  d->ctx = EVP_MD_CTX_new();
  if (!d->ctx || EVP_DigestInit_ex(d->ctx, md, nullptr) != 1) return NTE_FAIL;
  m.digests.push_back(std::move(d));
  return 0;
}

HRESULT StartDigests(Message& m) {
  // With skipDigests set no digest is started from the message's list, and DigestValue then finds
  // none unless AddContentDigest was called separately.
  if (m.skipDigests) return 0;
  for (const Bytes& alg : m.sd.digestAlgs) {
    std::string oid = AlgOid(alg);
    // Unknown ones are left out: only the signers that use them fail to verify. A digest that
    // could not be set up fails the message: its signers would be judged on a digest never made.
    if (oid.empty()) continue;
    if (const HRESULT hr = AddContentDigest(m, oid); hr != 0 && hr != NTE_BAD_ALGID) return hr;
  }
  return 0;
}

const Bytes* DigestValue(Message& m, const std::string& oid) {
  for (auto& d : m.digests) {
    if (d->oid != oid) continue;
    // The first request finishes the digest, stores the value and frees the context; later
    // requests return the stored value. DeliverContent skips a digest without a context, so this
    // must not be called until all the content is in. The pointer returned belongs to the
    // message's digest entry, and null means no digest runs for that OID or finishing it failed.
    if (d->value.empty() && d->ctx) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(d->ctx, out, &len) != 1) return nullptr;
      d->value.assign(out, out + len);
      EVP_MD_CTX_free(d->ctx);
      d->ctx = nullptr;
    }
    return &d->value;
  }
  return nullptr;
}

HRESULT DeliverContent(Message& m, const uint8_t* p, size_t n) {
  // An empty piece never reaches the callback, so a call with no data comes only from
  // FinalCallback.
  if (!n) return 0;
  for (auto& d : m.digests) {
    if (d->ctx && EVP_DigestUpdate(d->ctx, p, n) != 1) return NTE_FAIL;
  }
  if (m.hasStream && m.stream.pfnStreamOutput) {
    if (!m.stream.pfnStreamOutput(m.stream.pvArg, const_cast<BYTE*>(p), static_cast<DWORD>(n), FALSE)) {
      DWORD code = GetLastError();
      // The callback's own error code is passed on unchanged. A plain Win32 code such as 5 stays
      // positive as an HRESULT, so callers must test for nonzero rather than for a negative value.
      // E_FAIL stands in when the callback set no error.
      return code ? static_cast<HRESULT>(code) : E_FAIL;
    }
    return 0;
  }
  // Reached only without an output callback; streamed content is not also stored in the message.
  if (m.keepContent) {
    if (m.content.size() + n > kMaxKeptContent) return E_OUTOFMEMORY;
    m.content.insert(m.content.end(), p, p + n);
  }
  return 0;
}

HRESULT FinalCallback(Message& m) {
  if (!m.hasStream || !m.stream.pfnStreamOutput || m.finalCallbackMade) return 0;
  // Set before the call, so the closing callback is made at most once, even if it fails.
  m.finalCallbackMade = true;
  if (!m.stream.pfnStreamOutput(m.stream.pvArg, nullptr, 0, TRUE)) {
    DWORD code = GetLastError();
    return code ? static_cast<HRESULT>(code) : E_FAIL;
  }
  return 0;
}

// Runs in phases. Message bytes go to the BER reader until final; a detached signature then moves
// on to its content, and other messages are done. A detached message therefore takes two final
// calls: one ends the signature, the other ends the content. An error is remembered and returned
// by every later call, as the walk cannot resume from the middle of an element.
HRESULT DecodeUpdate(Message& m, const BYTE* p, DWORD n, bool final) {
  if (m.error) return m.error;
  if (m.phase == Message::Phase::kDone) return CRYPT_E_MSG_ERROR;
  HRESULT rc = 0;
  if (m.phase == Message::Phase::kMessage) {
    if (!m.sink) {
      // The reader holds a plain pointer to the sink, so the sink must stay alive as long as the
      // reader is used.
      m.sink.reset(new DecodeSink(m));
      m.ber = std::make_unique<BerStream>(m.sink.get(), kMaxStructure, kMaxDepth);
    }
    rc = m.ber->Feed(p, n);
    if (!rc && final) {
      if (!m.ber->Done()) {
        // Input that ends early is a plain end-of-data error when nothing was read or there is no
        // stream. A streamed message that stops partway gets the streaming error instead.
        rc = m.ber->Untouched() || !m.hasStream ? CRYPT_E_ASN1_EOD : CRYPT_E_STREAM_INSUFFICIENT_DATA;
      } else if (m.type == CMSG_SIGNED && (m.flags & CMSG_DETACHED_FLAG) && !m.sd.eContentPresent) {
        m.phase = Message::Phase::kDetachedContent;
        m.keepContent = false;  // detached content is digested and streamed, held only while small
        m.spoolComplete = true;
      } else if (m.type == CMSG_ENVELOPED) {
        // Marked done before the finishing step, so an update made from within a callback is
        // refused.
        m.phase = Message::Phase::kDone;
        rc = EnvelopeFinished(m);
      } else {
        m.phase = Message::Phase::kDone;
        rc = FinalCallback(m);
      }
    }
  } else {
    // The spool holds either all the detached content so far or none of it. The piece that would
    // pass the limit drops the whole copy, and spoolComplete stays false after that. Digesting and
    // streaming go on regardless.
    if (m.spoolComplete && m.spool.size() + n <= kMaxDetachedSpool) {
      m.spool.insert(m.spool.end(), p, p + n);
    } else if (m.spoolComplete) {
      m.spoolComplete = false;
      // Swapping with an empty vector releases the memory, which clear() would not have to do.
      Bytes().swap(m.spool);
    }
    rc = DeliverContent(m, p, n);
    if (!rc && final) {
      m.phase = Message::Phase::kDone;
      rc = FinalCallback(m);
    }
  }
  if (rc) m.error = rc;
  return rc;
}

// ---- Signer infos ----

HRESULT ParseSigner(const Bytes& der, SignerView* out) {
  // Reads the signer twice: the typed decoder checks the structure and supplies values, then a
  // plain walk takes the parts that must keep their received encoding. Everything is copied into
  // the view, so it does not depend on der afterwards. The view must be a fresh one, because the
  // duplicate checks below use its flags, and after an error it may be partly filled.
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  // An attribute value that does not fit its type keeps its bytes: the signature covers the
  // attributes as received, and only a reader that needs that value fails for it.
  rtContextSetFlag(in.getContext(), ASN1LENIENTOPENTYPE);
  asn1data::ASN1T_SignerInfo v;
  asn1data::ASN1C_SignerInfo c(in, v);
  int st = c.Decode();
  if (st < 0) return MapAsn1Status(st);
  out->version = v.version;
  out->digestOid = OidText(v.digestAlgorithm.algorithm);
  out->sigOid = OidText(v.signatureAlgorithm.algorithm);
  // Absent parameters leave sigAlgParams empty.
  if ((v.signatureAlgorithm.m & asn1data::ASN1T_AlgorithmIdentifier::parametersPresent) &&
      v.signatureAlgorithm.parameters.numocts) {
    out->sigAlgParams.assign(v.signatureAlgorithm.parameters.data,
                             v.signatureAlgorithm.parameters.data + v.signatureAlgorithm.parameters.numocts);
  }
  out->signature.assign(v.signature.data, v.signature.data + v.signature.numocts);
  // The identifier and the digest algorithm as received.
  Der all(der.data(), der.size()), seq, ver, sid, sidContent, alg;
  uint8_t sidTag = 0;
  // The walk follows the structure's order: version, signer identifier, digest algorithm. In the
  // last read ver is reused only to take the unwanted contents, while alg receives the whole
  // element.
  if (!all.Read(cert::tag::kSequence, &seq) || !seq.Read(cert::tag::kInteger, &ver) ||
      !seq.ReadAny(&sidTag, &sidContent, &sid) || !seq.Read(cert::tag::kSequence, &ver, &alg)) {
    return CRYPT_E_ASN1_CORRUPT;
  }
  out->digestAlgDer.assign(alg.data(), alg.data() + alg.size());
  if (sidTag == 0x30) {
    Der name, serial, nameWhole;
    if (!sidContent.Read(cert::tag::kSequence, &name, &nameWhole) ||
        !sidContent.Read(cert::tag::kInteger, &serial)) {
      return CRYPT_E_ASN1_CORRUPT;
    }
    out->byIssuerSerial = true;
    // The issuer is kept as a whole element with its tag and length, but the serial as its content
    // octets only. Code that compares them with a certificate must use the same forms.
    out->issuer.assign(nameWhole.data(), nameWhole.data() + nameWhole.size());
    out->serial.assign(serial.data(), serial.data() + serial.size());
  } else {
    out->byIssuerSerial = false;
    // The other choice is the subject key identifier, kept without its tag and length.
    out->keyId.assign(sidContent.data(), sidContent.data() + sidContent.size());
  }
  if (v.m & asn1data::ASN1T_SignerInfo::signedAttrsPresent) {
    out->hasSignedAttrs = true;
    out->signedAttrs.assign(v.signedAttrsEncoded.data, v.signedAttrsEncoded.data + v.signedAttrsEncoded.numocts);
    // The signature covers the attributes under the SET tag rather than the [0] tag they carry in
    // the message. Both tags take one byte, so A0 1F becomes 31 1F and the length and contents
    // stay as they were.
    if (!out->signedAttrs.empty()) out->signedAttrs[0] = 0x31;  // signed as a SET OF
    for (ASN1DListNode* node = v.signedAttrs.head; node; node = node->next) {
      auto* a = static_cast<asn1data::ASN1T_Attribute*>(node->data);
      std::string type = OidText(a->type);
      if (type != kOidMessageDigest && type != kOidContentType) continue;
      // Both attributes must have exactly one value, and this test also ensures head is there to
      // be read. Other attribute types were skipped above, so their values are not examined.
      if (a->values.count != 1) return CRYPT_E_BAD_MSG;
      auto* f = static_cast<ASN1OpenTypeField*>(a->values.head->data);
      Der value(f->data, f->numocts), content;
      if (type == kOidMessageDigest) {
        // A second message digest attribute is refused rather than replacing the first, so the
        // value cannot depend on which one is read last. The content type below follows the same
        // rule.
        if (out->hasMessageDigest || !value.Read(cert::tag::kOctetString, &content)) return CRYPT_E_BAD_MSG;
        out->hasMessageDigest = true;
        out->messageDigest.assign(content.data(), content.data() + content.size());
      } else {
        if (out->hasContentType || !value.Read(cert::tag::kOid, &content) ||
            !cert::OidToText(content, &out->contentType)) {
          return CRYPT_E_BAD_MSG;
        }
        out->hasContentType = true;
      }
    }
  }
  return 0;
}

}  // namespace platform::msg
