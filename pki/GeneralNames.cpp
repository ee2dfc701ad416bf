/*
 * Implements two values that hold one of several alternatives, COtherHash and CGeneralName, and
 * converts them to and from ASN.1 records and DER. Both keep their value in a Choice: an index, an
 * untyped pointer to an owned copy, and the traits that can clone and destroy that copy. Encoding
 * runs from the value through FillRecord into an arena record; decoding runs from the record
 * through ReadRecord, which builds a local value and hands it over only when complete, so a throw
 * leaves the target unchanged.
 */
#include "pki/GeneralNames.h"

#include "pki/Asn1Wrap.h"
#include "pki/Names.h"

namespace Tessaviro::ASN1 {

using asn1data::ASN1T_GeneralName;
using asn1data::ASN1T_Name;
using asn1data::ASN1T_OtherHash;

// ---------------------------------------------------------------------------------------------
// Choice holders
// ---------------------------------------------------------------------------------------------

void Choice::Set(DWORD index, const void* value) {
  const ChoiceValueTraits& traits = TraitsFor(index);
  // Cloned before the old value is released: if the copy fails, the old value is still in place,
  // and `value` may even point into what is held now.
  void* copy = traits.Clone(value);
  if (!copy) ThrowHr(E_OUTOFMEMORY);
  Release();
  m_index = index;
  m_value = copy;
  m_traits = &traits;
}

void Choice::Release() {
  // The pointer carries no type, so the value must be destroyed by the traits that cloned it.
  // Clearing the three fields afterwards makes a second call do nothing.
  if (m_traits) m_traits->Destroy(m_value);
  m_index = 0;
  m_value = nullptr;
  m_traits = nullptr;
}

const ChoiceValueTraits& COtherHashImpl::TraitsFor(DWORD index) const {
  switch (index) {
    case COtherHash::kSha1Hash:
      return ChoiceValueTraitsT<CBlob, 1>::Instance();
    case COtherHash::kOtherHash:
      return ChoiceValueTraitsT<COtherHashAlgAndValue, 2>::Instance();
    default:
      return EmptyChoiceTraits::Instance();
  }
}

// The type chosen for an index must match what Set is given and what operator== asks for at that
// index, because the value passes through a void pointer and the compiler cannot check it. Names
// as text, URIs and registered ids are std::u16string; directory names and IP addresses are CBlob.
const ChoiceValueTraits& CGeneralNameImpl::TraitsFor(DWORD index) const {
  switch (index) {
    case CGeneralName::kRfc822Name:
      return ChoiceValueTraitsT<std::u16string, 2>::Instance();
    case CGeneralName::kDnsName:
      return ChoiceValueTraitsT<std::u16string, 3>::Instance();
    case CGeneralName::kDirectoryName:
      return ChoiceValueTraitsT<CBlob, 5>::Instance();
    case CGeneralName::kUri:
      return ChoiceValueTraitsT<std::u16string, 7>::Instance();
    case CGeneralName::kIpAddress:
      return ChoiceValueTraitsT<CBlob, 8>::Instance();
    case CGeneralName::kRegisteredId:
      return ChoiceValueTraitsT<std::u16string, 9>::Instance();
    default:
      return EmptyChoiceTraits::Instance();
  }
}

namespace {

// A new holder of the same alternative as `from`, with a copy of its value.
template <typename Impl>
std::unique_ptr<Impl> CloneHolder(const Impl& from) {
  auto impl = std::make_unique<Impl>();
  // Index 0 is the empty state and has no value to clone, so the new holder stays as constructed.
  if (from.Index() != 0) impl->Set(from.Index(), from.Value());
  return impl;
}

}  // namespace

COtherHash::COtherHash() : m_impl(std::make_unique<COtherHashImpl>()) {}

// Delegates first, so that m_impl exists when SetOtherHash stores into it.
COtherHash::COtherHash(const COtherHashAlgAndValue& value) : COtherHash() { SetOtherHash(value); }

COtherHash::COtherHash(const COtherHash& other) : m_impl(CloneHolder(*other.m_impl)) {}

COtherHash& COtherHash::operator=(const COtherHash& other) {
  // Each object owns its holder, so equal pointers mean self-assignment. The clone is finished
  // before the old holder is dropped, and a throw while cloning leaves this object as it was.
  if (m_impl != other.m_impl) m_impl = CloneHolder(*other.m_impl);
  return *this;
}

bool COtherHash::operator==(const COtherHash& o) const {
  if (Index() != o.Index()) return false;
  const CBlob *a = Sha1Hash(), *b = o.Sha1Hash();
  // Presence is compared before contents, so neither pointer is dereferenced while null. For two
  // SHA-1 values the bytes decide here and the test below passes with both pointers null; two
  // empty values pass both tests and are equal.
  if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) return false;
  const COtherHashAlgAndValue *x = OtherHash(), *y = o.OtherHash();
  return (x == nullptr) == (y == nullptr) && (!x || *x == *y);
}

CGeneralName::CGeneralName() : m_impl(std::make_unique<CGeneralNameImpl>()) {}

CGeneralName::CGeneralName(const CGeneralName& other) : m_impl(CloneHolder(*other.m_impl)) {}

CGeneralName& CGeneralName::operator=(const CGeneralName& other) {
  if (m_impl != other.m_impl) m_impl = CloneHolder(*other.m_impl);
  return *this;
}

bool CGeneralName::operator==(const CGeneralName& o) const {
  if (GetType() != o.GetType()) return false;
  switch (GetType()) {
    case kRfc822Name:
    case kDnsName:
    case kUri:
    case kRegisteredId:
      // No null test is needed: Set stores an index only together with a non-null copy, and both
      // sides have the same type. The text is compared exactly, so dNSName "Host" and "host"
      // differ.
      return *m_impl->Get<std::u16string>(GetType()) == *o.m_impl->Get<std::u16string>(GetType());
    case kDirectoryName:
    case kIpAddress:
      // A directory name is compared as encoded bytes, so the same name written with another
      // string type counts as different.
      return *m_impl->Get<CBlob>(GetType()) == *o.m_impl->Get<CBlob>(GetType());
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Record converters
// ---------------------------------------------------------------------------------------------

void FillRecord(ASN1RunContext* arena, const COtherHash& value, ASN1T_OtherHash& record) {
  // An empty value matches neither branch and leaves the record untouched, including its `t`. In
  // both branches `t` is set last, once the member it announces is filled.
  if (const CBlob* sha1 = value.Sha1Hash()) {
    record.u.sha1Hash = AllocRecord<asn1data::ASN1T_OtherHashValue>(arena);
    CopyBlobToArena(arena, *record.u.sha1Hash, *sha1);
    record.t = ASN1T_OtherHash::T_sha1Hash;
  } else if (const COtherHashAlgAndValue* other = value.OtherHash()) {
    record.u.otherHash = AllocRecord<asn1data::ASN1T_OtherHashAlgAndValue>(arena);
    FillRecord(arena, *other, *record.u.otherHash);
    record.t = ASN1T_OtherHash::T_otherHash;
  }
}

void ReadRecord(const ASN1T_OtherHash& record, COtherHash& value) {
  COtherHash read;
  // An alternative that is not known, or a null pointer, gives an empty value and no error.
  // Reading a general name is stricter and throws in both cases, except for null text.
  if (record.t == ASN1T_OtherHash::T_sha1Hash && record.u.sha1Hash) {
    read.SetSha1Hash(BlobOf(*record.u.sha1Hash));
  } else if (record.t == ASN1T_OtherHash::T_otherHash && record.u.otherHash) {
    COtherHashAlgAndValue other;
    ReadRecord(*record.u.otherHash, other);
    read.SetOtherHash(other);
  }
  value = read;
}

void FillRecord(ASN1RunContext* arena, const CGeneralName& value, ASN1T_GeneralName& record) {
  switch (value.GetType()) {
    case CGeneralName::kRfc822Name:
      record.u.rfc822Name = CopyTextToArena(arena, WideToNarrow(value.GetRfc822Name()));
      break;
    case CGeneralName::kDnsName:
      record.u.dNSName = CopyTextToArena(arena, WideToNarrow(value.GetDnsName()));
      break;
    case CGeneralName::kUri:
      record.u.uniformResourceIdentifier = CopyTextToArena(arena, WideToNarrow(value.GetUri()));
      break;
    case CGeneralName::kDirectoryName: {
      record.u.directoryName = AllocRecord<ASN1T_Name>(arena);
      // The value keeps a directory name as DER, while the record needs it decoded, so the bytes
      // are parsed here and anything that is not a Name shows up only at this point.
      DecodeNameToArena(arena, *value.GetDirectoryName(), *record.u.directoryName);
      break;
    }
    case CGeneralName::kIpAddress:
      record.u.iPAddress = AllocRecord<ASN1OctStrValue>(arena);
      CopyBlobToArena(arena, *record.u.iPAddress, *value.GetIpAddress());
      break;
    case CGeneralName::kRegisteredId:
      record.u.registeredID = AllocRecord<ASN1ObjIdValue>(arena);
      OidFromTextOrThrow(WideToNarrow(value.GetRegisteredId()).c_str(), record.u.registeredID, E_INVALIDARG);
      break;
    default:
      // Reached by an empty name too, so a CGeneralName must be given an alternative before it can
      // be encoded.
      ThrowHr(E_INVALIDARG);
  }
  // Stored without translation: the class's type constants must have the same numbers as the
  // record's T_ constants, which ReadRecord switches on.
  record.t = value.GetType();
}

void ReadRecord(const ASN1T_GeneralName& record, CGeneralName& value) {
  CGeneralName read;
  // A null string is read as empty text. The alternatives held by pointer to a structure have no
  // such substitute and throw CRYPT_E_ASN1_INTERNAL when null.
  auto text = [](const char* s) { return NarrowToWide(s ? s : ""); };
  switch (record.t) {
    case ASN1T_GeneralName::T_rfc822Name:
      read.SetRfc822Name(text(record.u.rfc822Name));
      break;
    case ASN1T_GeneralName::T_dNSName:
      read.SetDnsName(text(record.u.dNSName));
      break;
    case ASN1T_GeneralName::T_uniformResourceIdentifier:
      read.SetUri(text(record.u.uniformResourceIdentifier));
      break;
    case ASN1T_GeneralName::T_directoryName:
      if (!record.u.directoryName) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      read.SetDirectoryName(EncodeNameRecord(*record.u.directoryName));
      break;
    case ASN1T_GeneralName::T_iPAddress:
      if (!record.u.iPAddress) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      read.SetIpAddress(BlobOf(*record.u.iPAddress));
      break;
    case ASN1T_GeneralName::T_registeredID:
      if (!record.u.registeredID) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      read.SetRegisteredId(NarrowToWide(OidToText(*record.u.registeredID)));
      break;
    default:
      // General name alternatives without a case above, such as otherName, are refused rather than
      // read as an empty name.
      ThrowHr(E_INVALIDARG);
  }
  value = read;
}

void FillRecord(ASN1RunContext* arena, const CGeneralNames& value, asn1data::ASN1T_GeneralNames& record) {
  FillSeqOf<ASN1T_GeneralName>(arena, record, value,
                               [](ASN1RunContext* a, const CGeneralName& name, ASN1T_GeneralName& elem) {
                                 FillRecord(a, name, elem);
                               });
}

void ReadRecord(const asn1data::ASN1T_GeneralNames& record, CGeneralNames& value) {
  CGeneralNames read;
  ReadSeqOf<ASN1T_GeneralName>(record, read, [](const ASN1T_GeneralName& elem) {
    CGeneralName name;
    ReadRecord(elem, name);
    return name;
  });
  // Swapped only after the whole sequence is read, so a throw from one element leaves the caller's
  // list as it was.
  value.swap(read);
}

template <>
CBlob EncodeValue<ASN1T_GeneralName, CGeneralName>(const CGeneralName& value) {
  return EncodeRecord<ASN1T_GeneralName, asn1data::ASN1C_GeneralName>(
      [&](ASN1RunContext* arena, ASN1T_GeneralName& record) { FillRecord(arena, value, record); });
}

template <>
void DecodeValue<ASN1T_GeneralName, CGeneralName>(const CBlob& der, CGeneralName& value) {
  DecodeRecord<ASN1T_GeneralName, asn1data::ASN1C_GeneralName>(
      der.pbData(), der.cbData(), [&](const ASN1T_GeneralName& record) { ReadRecord(record, value); });
}

CBlob NameDerAsWritten(const CBlob& nameDer) {
  // Decoding and encoding again gives the form EncodeNameRecord writes, which can differ from the
  // input bytes. ReadSignerInfo produces its issuer through the same function, so names in this
  // form can be compared with it byte for byte. `name` must stay in scope until the encoding is
  // done, as it holds the decoded record.
  Decoded<ASN1T_Name, asn1data::ASN1C_Name> name(nameDer.pbData(), nameDer.cbData());
  name.DecodeWholeOrThrow();
  return EncodeNameRecord(name.value());
}

std::u16string GeneralNameToString(const CGeneralName& name) {
  switch (name.GetType()) {
    case CGeneralName::kRfc822Name:
      return u"rfc822Name: " + std::u16string(name.GetRfc822Name());
    case CGeneralName::kDnsName:
      return u"dNSName: " + std::u16string(name.GetDnsName());
    case CGeneralName::kDirectoryName: {
      const CBlob& der = *name.GetDirectoryName();
      CName n;
      // The stored bytes are decoded afresh on each call, since CGeneralName keeps no parsed form
      // of the name.
      n.Decode(der.pbData(), der.cbData());
      return u"directoryName: " + n.ToString();
    }
    case CGeneralName::kUri:
      return u"uniformResourceIdentifier: " + std::u16string(name.GetUri());
    case CGeneralName::kIpAddress:
      return u"iPAddress: (to string is not implemented)";
    case CGeneralName::kRegisteredId:
      return u"registeredID: " + std::u16string(name.GetRegisteredId());
    default:
      // An empty name gives an empty string without a label, and no error, unlike FillRecord,
      // which throws for it.
      return std::u16string();
  }
}

}  // namespace Tessaviro::ASN1
