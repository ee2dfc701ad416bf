#include "pki/GeneralNames.h"

#include "pki/Asn1Wrap.h"
#include "pki/Names.h"
#include "platform/base/codepage.h"
#include "platform/cert/der.h"

namespace Tessaviro::ASN1 {

using platform::cert::Der;

void CGeneralName::Decode(const BYTE* der, DWORD length) {
  Der in(der, length), content;
  uint8_t t = 0;
  if (!in.ReadAny(&t, &content) || !in.empty()) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  Type type = kNone;
  CBlob value;
  switch (t) {
    case 0x81:
    case 0x82:
    case 0x86:
    case 0x87:
      type = static_cast<Type>((t & 0x1F) + 1);
      value.assign(content.data(), static_cast<DWORD>(content.size()));
      break;
    case 0xA4: {  // explicit: the Name inside
      Der name = content, inner, whole;
      if (!name.Read(platform::cert::tag::kSequence, &inner, &whole) || !name.empty()) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      type = kDirectoryName;
      value.assign(whole.data(), static_cast<DWORD>(whole.size()));
      break;
    }
    case 0x88: {
      std::string oid;
      if (!platform::cert::OidToText(content, &oid)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      type = kRegisteredId;
      value.assign(reinterpret_cast<const BYTE*>(oid.data()), static_cast<DWORD>(oid.size()));
      break;
    }
    case 0xA0:
    case 0xA3:
    case 0xA5:
      ThrowHr(E_INVALIDARG);
    default:
      ThrowHr(CRYPT_E_ASN1_INTERNAL);
  }
  m_type = type;
  m_value.swap(value);
}

CBlob CGeneralName::Encode() const {
  platform::cert::Bytes out;
  switch (m_type) {
    case kRfc822Name:
    case kDnsName:
    case kUri:
    case kIpAddress:
      platform::cert::PutTlv(&out, static_cast<uint8_t>(0x80 | (m_type - 1)), m_value.pbData(), m_value.cbData());
      break;
    case kDirectoryName:
      platform::cert::PutTlv(&out, 0xA4, m_value.pbData(), m_value.cbData());
      break;
    case kRegisteredId: {
      platform::cert::Bytes oid;
      std::string text(reinterpret_cast<const char*>(m_value.pbData()), m_value.cbData());
      if (!platform::cert::TextToOid(text, &oid)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      platform::cert::PutTlv(&out, 0x88, oid);
      break;
    }
    default:
      ThrowHr(E_INVALIDARG);
  }
  return CBlob(out.data(), static_cast<DWORD>(out.size()));
}

CGeneralNames DecodeGeneralNamesContent(const BYTE* content, DWORD length) {
  CGeneralNames names;
  Der in(content, length);
  while (!in.empty()) {
    Der whole;
    if (!in.ReadAny(nullptr, nullptr, &whole)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
    CGeneralName n;
    n.Decode(whole.data(), static_cast<DWORD>(whole.size()));
    names.push_back(std::move(n));
  }
  return names;
}

std::u16string GeneralNameToString(const CGeneralName& name) {
  const CBlob& v = name.GetValue();
  std::string_view text(reinterpret_cast<const char*>(v.pbData()), v.cbData());
  switch (name.GetType()) {
    case CGeneralName::kRfc822Name:
      return u"rfc822Name: " + platform::Utf8ToUtf16(text);
    case CGeneralName::kDnsName:
      return u"dNSName: " + platform::Utf8ToUtf16(text);
    case CGeneralName::kDirectoryName: {
      CName n;
      n.Decode(v.pbData(), v.cbData());
      return u"directoryName: " + n.ToString();
    }
    case CGeneralName::kUri:
      return u"uniformResourceIdentifier: " + platform::Utf8ToUtf16(text);
    case CGeneralName::kIpAddress:
      return u"iPAddress: (to string is not implemented)";
    case CGeneralName::kRegisteredId:
      return u"registeredID: " + platform::Utf8ToUtf16(text);
    default:
      ThrowHr(E_INVALIDARG);
  }
}

}  // namespace Tessaviro::ASN1
