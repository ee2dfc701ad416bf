// CHOICE values of the library: a small tagged union (the chosen alternative's number and an
// owned value, handled through one process-wide traits object per alternative), the certificate
// hash of an identifier (a bare SHA-1 value or an algorithm and a value) and general names
// (rfc822Name, dNSName, directoryName, URI, iPAddress, registeredID); their record converters,
// the encoder and decoder of one general name, equality and the one-line text.
#pragma once

#include <list>
#include <memory>
#include <new>
#include <string>

#include "asn1data/PKIX1Explicit88.h"
#include "core/Blob.h"
#include "pki/AlgorithmIdentifier.h"
#include "pki/Asn1Wrap.h"

namespace Tessaviro::ASN1 {

// How the value of one alternative is destroyed, cloned and assigned.
class ChoiceValueTraits {
 public:
  virtual ~ChoiceValueTraits() = default;
  virtual bool Matches(DWORD index) const = 0;
  // Null allowed.
  virtual void Destroy(void* value) const = 0;
  // A new heap copy; null when out of memory.
  virtual void* Clone(const void* value) const = 0;
  virtual void Assign(void* destination, const void* source) const = 0;
};

// The traits of alternative N holding a V. One constant object per (V, N) for the whole process,
// never changed, shared by every holder.
template <typename V, DWORD N>
class ChoiceValueTraitsT final : public ChoiceValueTraits {
 public:
  static const ChoiceValueTraitsT& Instance() {
    static const ChoiceValueTraitsT instance;
    return instance;
  }
  bool Matches(DWORD index) const override { return index == N; }
  void Destroy(void* value) const override { delete static_cast<V*>(value); }
  void* Clone(const void* value) const override {
    try {
      return new V(*static_cast<const V*>(value));
    } catch (...) {
      return nullptr;
    }
  }
  void Assign(void* destination, const void* source) const override {
    *static_cast<V*>(destination) = *static_cast<const V*>(source);
  }
};

// The empty alternative (and every alternative a holder does not know): a block holding an
// untyped pointer.
template <>
class ChoiceValueTraitsT<void*, 0> final : public ChoiceValueTraits {
 public:
  static const ChoiceValueTraitsT& Instance() {
    static const ChoiceValueTraitsT instance;
    return instance;
  }
  bool Matches(DWORD index) const override { return index == 0; }
  void Destroy(void* value) const override { delete static_cast<void**>(value); }
  void* Clone(const void* value) const override {
    return new (std::nothrow) void*(value ? *static_cast<void* const*>(value) : nullptr);
  }
  void Assign(void* destination, const void* source) const override {
    *static_cast<void**>(destination) = *static_cast<void* const*>(source);
  }
};

using EmptyChoiceTraits = ChoiceValueTraitsT<void*, 0>;

// A CHOICE holder: the chosen alternative (0: none) and its value, owned through the traits of
// that alternative.
class Choice {
 public:
  Choice() = default;
  Choice(const Choice&) = delete;
  Choice& operator=(const Choice&) = delete;
  virtual ~Choice() { Release(); }

  // The traits object of an alternative; the empty traits for an index the holder does not know.
  virtual const ChoiceValueTraits& TraitsFor(DWORD index) const = 0;

  // Chooses alternative `index` with a copy of *value. When the copy cannot be made
  // (E_OUTOFMEMORY) the holder keeps its previous alternative.
  void Set(DWORD index, const void* value);
  DWORD Index() const { return m_index; }
  const void* Value() const { return m_value; }
  // The value as a V when alternative `index` is chosen, else null.
  template <typename V>
  const V* Get(DWORD index) const {
    return m_index == index && index != 0 ? static_cast<const V*>(m_value) : nullptr;
  }

 private:
  void Release();

  DWORD m_index = 0;
  void* m_value = nullptr;
  const ChoiceValueTraits* m_traits = nullptr;  // the traits that own m_value
};

class COtherHashImpl final : public Choice {
 public:
  const ChoiceValueTraits& TraitsFor(DWORD index) const override;
};

// The hash of an OtherCertID: sha1Hash (1, the bare value) or otherHash (2, algorithm and value).
class COtherHash {
 public:
  enum Kind : DWORD { kNone = 0, kSha1Hash = 1, kOtherHash = 2 };
  COtherHash();
  explicit COtherHash(const COtherHashAlgAndValue& value);
  COtherHash(const COtherHash& other);
  COtherHash& operator=(const COtherHash& other);
  virtual ~COtherHash() = default;

  DWORD Index() const { return m_impl->Index(); }
  const CBlob* Sha1Hash() const { return m_impl->Get<CBlob>(kSha1Hash); }
  const COtherHashAlgAndValue* OtherHash() const { return m_impl->Get<COtherHashAlgAndValue>(kOtherHash); }
  void SetSha1Hash(const CBlob& value) { m_impl->Set(kSha1Hash, &value); }
  void SetOtherHash(const COtherHashAlgAndValue& value) { m_impl->Set(kOtherHash, &value); }

  bool operator==(const COtherHash& o) const;
  bool operator!=(const COtherHash& o) const { return !(*this == o); }

 private:
  std::unique_ptr<COtherHashImpl> m_impl;
};

class CGeneralNameImpl final : public Choice {
 public:
  const ChoiceValueTraits& TraitsFor(DWORD index) const override;
};

class CGeneralName {
 public:
  // The alternative numbers of the generated record.
  enum Type : DWORD {
    kNone = 0,
    kOtherName = 1,
    kRfc822Name = 2,
    kDnsName = 3,
    kX400Address = 4,
    kDirectoryName = 5,
    kEdiPartyName = 6,
    kUri = 7,
    kIpAddress = 8,
    kRegisteredId = 9
  };
  CGeneralName();
  CGeneralName(const CGeneralName& other);
  CGeneralName& operator=(const CGeneralName& other);
  ~CGeneralName() = default;

  Type GetType() const { return static_cast<Type>(m_impl->Index()); }
  // Each getter gives null for a name of another kind.
  const char16_t* GetRfc822Name() const { return Text(kRfc822Name); }
  const char16_t* GetDnsName() const { return Text(kDnsName); }
  const char16_t* GetUri() const { return Text(kUri); }
  // The dotted OID.
  const char16_t* GetRegisteredId() const { return Text(kRegisteredId); }
  // The DER of the Name.
  const CBlob* GetDirectoryName() const { return m_impl->Get<CBlob>(kDirectoryName); }
  // The address bytes.
  const CBlob* GetIpAddress() const { return m_impl->Get<CBlob>(kIpAddress); }

  void SetRfc822Name(const std::u16string& text) { m_impl->Set(kRfc822Name, &text); }
  void SetDnsName(const std::u16string& text) { m_impl->Set(kDnsName, &text); }
  void SetUri(const std::u16string& text) { m_impl->Set(kUri, &text); }
  void SetRegisteredId(const std::u16string& text) { m_impl->Set(kRegisteredId, &text); }
  void SetDirectoryName(const CBlob& nameDer) { m_impl->Set(kDirectoryName, &nameDer); }
  void SetIpAddress(const CBlob& address) { m_impl->Set(kIpAddress, &address); }

  // Same kind and, for that kind, equal value: texts in full, blobs byte for byte.
  bool operator==(const CGeneralName& o) const;
  bool operator!=(const CGeneralName& o) const { return !(*this == o); }

 private:
  const char16_t* Text(DWORD index) const {
    const auto* s = m_impl->Get<std::u16string>(index);
    return s ? s->c_str() : nullptr;
  }
  std::unique_ptr<CGeneralNameImpl> m_impl;
};

using CGeneralNames = std::list<CGeneralName>;

// Record converters. Filling copies everything onto the arena. A general name of a kind not
// converted (otherName, x400Address, ediPartyName, none): E_INVALIDARG, both ways; a registeredID
// text that is not an OID: E_INVALIDARG; a directoryName that is not a Name: CRYPT_E_ASN1_INTERNAL.
void FillRecord(ASN1RunContext* arena, const COtherHash& value, asn1data::ASN1T_OtherHash& record);
void ReadRecord(const asn1data::ASN1T_OtherHash& record, COtherHash& value);
void FillRecord(ASN1RunContext* arena, const CGeneralName& value, asn1data::ASN1T_GeneralName& record);
void ReadRecord(const asn1data::ASN1T_GeneralName& record, CGeneralName& value);
void FillRecord(ASN1RunContext* arena, const CGeneralNames& value, asn1data::ASN1T_GeneralNames& record);
void ReadRecord(const asn1data::ASN1T_GeneralNames& record, CGeneralNames& value);

template <>
CBlob EncodeValue<asn1data::ASN1T_GeneralName, CGeneralName>(const CGeneralName& value);
template <>
void DecodeValue<asn1data::ASN1T_GeneralName, CGeneralName>(const CBlob& der, CGeneralName& value);

// The DER this library writes for the Name encoded in `nameDer` (read and written again), so that
// a Name taken from a certificate compares with one read from a general name whatever encoding
// rules the certificate's issuer followed. Not a Name: CRYPT_E_ASN1_INTERNAL.
CBlob NameDerAsWritten(const CBlob& nameDer);

// "rfc822Name: ...", "dNSName: ...", "directoryName: C=..,CN=..", "uniformResourceIdentifier: ...",
// "iPAddress: (to string is not implemented)", "registeredID: 1.2.3"; empty for a name of no
// printed kind. A directoryName that cannot be printed: CRYPT_E_ASN1_INTERNAL.
std::u16string GeneralNameToString(const CGeneralName& name);

}  // namespace Tessaviro::ASN1
