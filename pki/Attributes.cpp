/*
 * Converts between decoded ASN.1 records and the value classes for attributes, extensions,
 * time-stamp status and signer information. The ReadRecord methods and Read functions copy out of
 * a record. The FillRecord methods build a record whose memory comes from the caller's arena, so a
 * filled record must not be used after that arena is gone. Extension and free-text lists are
 * gathered in a local list and swapped in at the end, so a throw part-way leaves the old list in
 * place.
 */
#include "pki/Attributes.h"

#include <cctype>

#include "asn1data/CryptographicMessageSyntax.h"
#include "asn1data/PKIX1Explicit88.h"
#include "asn1data/PKIXCMP.h"
#include "pki/Asn1Wrap.h"
#include "pki/Names.h"

namespace Tessaviro::ASN1 {

void CAttributeTypeAndValue::ReadRecord(const asn1data::ASN1T_AttributeTypeAndValue& record) {
  m_type = OidToText(record.type);
  m_value.assign(record.value.data, record.value.numocts);
}

bool AttributeValuesFitTypes(const BYTE* der, DWORD length) {
  // Decoded strictly: a value of a known type that does not decode as that type fails.
  try {
    ASN1BERDecodeBuffer in(der, length);
    asn1data::ASN1T_Attribute record;
    asn1data::ASN1C_Attribute control(in, record);
    // A negative result is a decode error. Exceptions give the same false, so a caller cannot tell
    // an attribute that does not fit from another failure, such as lack of memory.
    return control.Decode() >= 0;
  } catch (...) {
    return false;
  }
}

void CExtension::ReadRecord(const asn1data::ASN1T_Extension& record) {
  *this = CExtension({OidToText(record.extnID), BlobOf(record.extnValue)}, record.critical != 0);
}

void CExtension::FillRecord(ASN1RunContext* arena, asn1data::ASN1T_Extension& record) const {
  // Filled on a scratch record first: the open-type decode works in place, and only a complete
  // record is copied to its destination.
  asn1data::ASN1T_Extension scratch;
  OidFromTextOrThrow(GetType().c_str(), &scratch.extnID, E_INVALIDARG);
  scratch.critical = m_critical ? 1 : 0;
  CopyBlobToArena(arena, scratch.extnValue, GetValue());
  if (asn1data::BerDecodeOpenType_Extension(arena, &scratch) != 0) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  if (asn1data::Copy_Extension(arena, &scratch, &record) != 0) ThrowHr(CRYPT_E_ASN1_MEMORY);
}

CExtensions::const_iterator CExtensions::FindByOid(const std::string& oid) const {
  for (auto it = m_items.begin(); it != m_items.end(); ++it)
    if (it->GetType() == oid) return it;
  return m_items.end();
}

void CExtensions::Set(const CExtension& extension) {
  // Stops at the first match. With types A, B, A in the list, setting A replaces entry 1 only, and
  // the later A stays and is still written by FillRecord.
  for (auto& e : m_items) {
    if (e.GetType() == extension.GetType()) {
      e = extension;
      return;
    }
  }
  m_items.push_back(extension);
}

bool CExtensions::HasCritical() const {
  for (const auto& e : m_items)
    if (e.GetCritical()) return true;
  return false;
}

void CExtensions::ReadRecord(const asn1data::ASN1T_Extensions& record) {
  std::list<CExtension> read;
  ReadSeqOf<asn1data::ASN1T_Extension>(record, read, [](const asn1data::ASN1T_Extension& r) {
    CExtension e;
    e.ReadRecord(r);
    return e;
  });
  m_items.swap(read);   // every entry in its order, one type twice included
}

void CExtensions::FillRecord(ASN1RunContext* arena, asn1data::ASN1T_Extensions& record) const {
  FillSeqOf<asn1data::ASN1T_Extension>(
      arena, record, m_items,
      [](ASN1RunContext* a, const CExtension& e, asn1data::ASN1T_Extension& r) { e.FillRecord(a, r); });
}

void CPKIFailureInfo::SetBit(DWORD bit) {
  // Must come before the shift, which is undefined for a count of 32 or more. Bit 0 is the lowest
  // bit: SetBit(0) adds 1, SetBit(2) adds 4.
  if (bit >= 32) ThrowHr(E_INVALIDARG);
  m_bits |= 1u << bit;
}

std::string FreeTextLanguage(const std::u16string& text) {
  if (text.empty() || text[0] != 0x0E01) return "*";
  std::string language;
  for (size_t i = 1; i < text.size(); ++i) {
    char16_t c = text[i];
    // Tested before the range, because U+0E7E itself lies inside U+0E00..U+0EFF and would
    // otherwise be taken as a character of the tag.
    if (c == 0x0E7E) return language.empty() ? "*" : language;
    if (c < 0x0E00 || c > 0x0EFF) return "*";
    language += static_cast<char>(std::tolower(static_cast<unsigned char>(c & 0xFF)));
  }
  return "*";
}

void ReadFreeText(const asn1data::ASN1T_PKIFreeText& record, std::list<CPKIFreeTextEntry>& out) {
  std::list<CPKIFreeTextEntry> texts;
  for (uint32_t i = 0; i < record.n; ++i) {
    // A null element becomes an empty text with language "*" rather than being skipped, so the
    // list has one entry for each of the record's n elements.
    const char* utf8 = record.elem ? record.elem[i] : nullptr;
    std::u16string text = NarrowToWide(utf8 ? utf8 : "");
    // Worked out first, because the next line moves the text away.
    std::string language = FreeTextLanguage(text);
    texts.emplace_back(std::move(text), std::move(language));
  }
  out.swap(texts);
}

void CPKIStatusInfo::ReadRecord(const asn1data::ASN1T_PKIStatusInfo& record) {
  m_status = record.status;
  CPKIFailureInfo bits;
  // An absent optional member resets its field: no failInfo gives zero bits and no statusString an
  // empty list, whatever an earlier read left there.
  if (record.m & asn1data::ASN1T_PKIStatusInfo::failInfoPresent) {
    const auto& f = record.failInfo;
    // The record holds room for 32 bits; a count beyond it (a record filled by hand) is refused
    // as a bit beyond 31 is.
    const DWORD room = static_cast<DWORD>(sizeof(f.data)) * 8;
    for (DWORD i = 0; i < f.numbits; ++i)
      if (i >= room || rtTestBit(f.data, f.numbits, i)) bits.SetBit(i);
  }
  m_failInfo = bits;
  std::list<CPKIFreeTextEntry> texts;
  if (record.m & asn1data::ASN1T_PKIStatusInfo::statusStringPresent) ReadFreeText(record.statusString, texts);
  m_statusString.swap(texts);
}

void ReadSignerInfo(const asn1data::ASN1T_SignerInfo& record, CSignerInfo& out) {
  out.version = record.version;
  out.digestAlgorithm.ReadRecord(record.digestAlgorithm);
  out.signatureAlgorithm.ReadRecord(record.signatureAlgorithm);
  out.signature = BlobOf(record.signature);
  // The alternative is tested before the union is read, since the pointer is only meaningful for
  // that choice.
  if (record.sid.t != asn1data::ASN1T_SignerIdentifier::T_issuerAndSerialNumber || !record.sid.u.issuerAndSerialNumber)
    ThrowHr(CRYPT_E_ASN1_INTERNAL);
  const auto& ias = *record.sid.u.issuerAndSerialNumber;
  out.serialNumber = IntegerTextToBlob(ias.serialNumber);
  out.issuer = EncodeNameRecord(ias.issuer);
}

CBlob DecodeOctetString(const CBlob& der) {
  Arena arena;
  ASN1RunContext* ctxt = arena.get();
  ASN1Tag tag = 0;
  int32_t total = 0;
  if (xd_setBuffer(ctxt, der.pbData(), static_cast<int32_t>(der.cbData()), &tag, &total) != 0)
    ThrowHr(CRYPT_E_ASN1_INTERNAL);
  // The contents cannot be longer than their encoding, so the input's size is enough. `size` goes
  // in as the capacity and comes back as the length: for 04 02 AB CD it goes in as 4 and returns
  // as 2, with byteIndex at 4, the end of the input.
  CBlob contents(der.cbData());
  uint32_t size = contents.cbData();
  // The whole input must be the one OCTET STRING: nothing may follow it.
  if (xd_octstr_s(ctxt, contents.pbData(), &size, ASN1EXPL, 0) != 0 || ctxt->byteIndex != der.cbData())
    ThrowHr(CRYPT_E_ASN1_INTERNAL);
  contents.resize(size);
  return contents;
}

template <>
void DecodeValue<asn1data::ASN1T_CertificateSerialNumber, CBlob>(const CBlob& der, CBlob& value) {
  DecodeRecord<asn1data::ASN1T_CertificateSerialNumber, asn1data::ASN1C_CertificateSerialNumber>(
      der.pbData(), der.cbData(),
      [&](const asn1data::ASN1T_CertificateSerialNumber& text) { value = IntegerTextToBlob(text); });
}

CBlob EncodeCertificate(const asn1data::ASN1T_Certificate& record) {
  // Declared before the copy, so that the memory behind the copy lasts until the encoding is done.
  Arena arena;
  asn1data::ASN1T_Certificate copy;
  if (asn1data::Copy_Certificate(arena.get(), &record, &copy) != 0) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  return EncodeDer<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate>(copy);
}

}  // namespace Tessaviro::ASN1
