#include "pki/Attributes.h"

#include <cctype>

#include "asn1data/PKIXCMP.h"
#include "pki/Asn1Wrap.h"
#include "platform/base/codepage.h"
#include "platform/cert/der.h"

namespace Tessaviro::ASN1 {

using platform::cert::Der;
namespace tag = platform::cert::tag;

void CExtensions::Set(const CExtension& extension) {
  for (auto& e : m_items) {
    if (e.oid == extension.oid) {
      e = extension;
      return;
    }
  }
  m_items.push_back(extension);
}

bool CExtensions::HasCritical() const {
  for (const auto& e : m_items)
    if (e.critical) return true;
  return false;
}

void CPKIFailureInfo::SetBit(DWORD bit) {
  if (bit >= 32) ThrowHr(E_INVALIDARG);
  m_bits |= 1u << bit;
}

std::string FreeTextLanguage(const std::u16string& text) {
  if (text.empty() || text[0] != 0x0E01) return "*";
  std::string language;
  for (size_t i = 1; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == 0x0E7E) return language.empty() ? "*" : language;
    if (c < 0x0E00 || c > 0x0EFF) return "*";
    language += static_cast<char>(std::tolower(static_cast<unsigned char>(c & 0xFF)));
  }
  return "*";
}

void CPKIStatusInfo::ReadRecord(const asn1data::ASN1T_PKIStatusInfo& record) {
  status = record.status;
  CPKIFailureInfo bits;
  if (record.m & asn1data::ASN1T_PKIStatusInfo::failInfoPresent) {
    const auto& f = record.failInfo;
    for (DWORD i = 0; i < f.numbits; ++i)
      if (f.data && (f.data[i / 8] & (0x80 >> (i % 8)))) bits.SetBit(i);
  }
  failInfo = bits;
  std::list<CPKIFreeTextEntry> texts;
  if (record.m & asn1data::ASN1T_PKIStatusInfo::statusStringPresent) {
    for (uint32_t i = 0; i < record.statusString.n; ++i) {
      const char* utf8 = record.statusString.elem[i];
      CPKIFreeTextEntry e;
      e.text = platform::Utf8ToUtf16(utf8 ? utf8 : "");
      e.language = FreeTextLanguage(e.text);
      texts.push_back(std::move(e));
    }
  }
  statusString.swap(texts);
}

void CSignerInfo::Decode(const BYTE* der, DWORD length) {
  Der in(der, length), seq, v, sid, sig;
  if (!in.Read(tag::kSequence, &seq) || !seq.Read(tag::kInteger, &v) || v.size() != 1) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  uint8_t sidTag = seq.PeekTag();
  if (!seq.ReadAny(nullptr, &sid)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  auto readAlg = [&](CAlgorithmIdentifier& out) {
    Der a, oid, whole;
    std::string text;
    if (!seq.Read(tag::kSequence, &a) || !a.Read(tag::kOid, &oid) || !platform::cert::OidToText(oid, &text))
      ThrowHr(CRYPT_E_ASN1_INTERNAL);
    CBlob parameters;
    if (!a.empty()) {
      if (!a.ReadAny(nullptr, nullptr, &whole) || !a.empty()) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      parameters.assign(whole.data(), static_cast<DWORD>(whole.size()));
    }
    out = CAlgorithmIdentifier(text, parameters);
  };
  CSignerInfo r;
  r.version = v.data()[0];
  readAlg(r.digestAlgorithm);
  if (seq.PeekTag() == 0xA0) {
    Der skip;
    seq.ReadAny(nullptr, &skip);
  }
  readAlg(r.signatureAlgorithm);
  if (!seq.Read(tag::kOctetString, &sig)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  r.signature.assign(sig.data(), static_cast<DWORD>(sig.size()));
  if (sidTag != tag::kSequence) ThrowHr(CRYPT_E_ASN1_INTERNAL);  // subjectKeyIdentifier
  Der issuerWhole, serial;
  if (!sid.Read(tag::kSequence, nullptr, &issuerWhole) || !sid.Read(tag::kInteger, &serial) || !sid.empty())
    ThrowHr(CRYPT_E_ASN1_INTERNAL);
  r.issuer.assign(issuerWhole.data(), static_cast<DWORD>(issuerWhole.size()));
  r.serialNumber.assign(serial.data(), static_cast<DWORD>(serial.size()));
  *this = r;
}

CBlob DecodeOctetString(const CBlob& der) {
  Der in(der.pbData(), der.cbData()), c;
  if (!in.Read(tag::kOctetString, &c) || !in.empty()) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  return CBlob(c.data(), static_cast<DWORD>(c.size()));
}

}  // namespace Tessaviro::ASN1
