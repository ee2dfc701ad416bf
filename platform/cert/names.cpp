// Distinguished names as text (CertNameToStr, CertStrToName, CertGetNameString) and the
// case-free substring match of the name searches.
#include <algorithm>
#include <cstring>

#include "platform/base/hex.h"
#include "platform/base/lasterror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/der.h"
#include "platform/cert/names.h"
#include "platform/cert/wide_text.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

namespace {

// One attribute type with its short name. The table serves both directions: Format looks up the
// key by OID, KeyToOid the OID by key, and EncodeValue takes the string type from it.
struct KeyName {
  const char* oid;
  const char* key;
  uint8_t strTag;  // string type CertStrToName uses (0: PrintableString when possible, else UTF8String)
};

const KeyName kKeys[] = {
    {"2.5.4.3", "CN", 0},
    {"2.5.4.7", "L", 0},
    {"2.5.4.10", "O", 0},
    {"2.5.4.11", "OU", 0},
    {"1.2.840.113549.1.9.1", "E", tag::kIa5},
    {"2.5.4.6", "C", tag::kPrintable},
    {"2.5.4.8", "S", 0},
    {"2.5.4.9", "STREET", 0},
    {"2.5.4.12", "T", 0},
    {"2.5.4.42", "G", 0},
    {"2.5.4.43", "I", 0},
    {"2.5.4.4", "SN", 0},
    {"0.9.2342.19200300.100.1.25", "DC", tag::kIa5},
    {"2.5.4.5", "SERIALNUMBER", tag::kPrintable},
    {"2.5.4.17", "PostalCode", 0},
    {"2.5.4.13", "Description", 0},
    {"2.5.4.18", "POBox", 0},
    {"2.5.4.20", "Phone", tag::kPrintable},
    {"2.5.4.46", "dnQualifier", tag::kPrintable},
};

// Extra spellings accepted on input.
const std::pair<const char*, const char*> kAliases[] = {
    {"ST", "2.5.4.8"}, {"EMAIL", "1.2.840.113549.1.9.1"}, {"EMAILADDRESS", "1.2.840.113549.1.9.1"},
    {"GN", "2.5.4.42"}, {"TITLE", "2.5.4.12"}};

// Null means the type has no short name; Format then writes the dotted number and EncodeValue uses
// the default choice of string type.
const KeyName* KeyByOid(const std::string& oid) {
  for (const auto& k : kKeys)
    if (oid == k.oid) return &k;
  return nullptr;
}

bool IsPrintableChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr(" '()+,-./:=?", c);
}

// The converted text is thrown away; only the strict converter's verdict matters.
bool ValidUtf8(const std::string& s) {
  std::u16string tmp;
  return Utf8ToUtf16Strict(s, &tmp);
}

// One attribute value as UTF-8; false when it is not a string we show as text.
bool ValueText(uint8_t t, const Der& c, std::string* out) {
  out->clear();
  const uint8_t* p = c.data();
  size_t n = c.size();
  // BMPString and UniversalString are left out because their ordinary characters contain zero
  // bytes; they are checked for a zero character as they are decoded below.
  for (size_t i = 0; i < n && t != tag::kBmp && t != tag::kUniversal; ++i)
    if (p[i] == 0) return false;  // an embedded NUL would cut the text short
  switch (t) {
    case tag::kUtf8:
      out->assign(reinterpret_cast<const char*>(p), n);
      return ValidUtf8(*out);
    case tag::kPrintable:
    case tag::kIa5:
    case tag::kNumeric:
    case tag::kVisible:
    case tag::kT61:
    case tag::kGeneral: {
      out->assign(reinterpret_cast<const char*>(p), n);
      // Bytes that already form valid UTF-8 are taken as such, whatever the tag says; the Latin-1
      // reading is only the fallback.
      if (ValidUtf8(*out)) return true;
      out->clear();  // Latin-1
      for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
          out->push_back(static_cast<char>(p[i]));
        } else {
          // A Latin-1 byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and
          // 0x80 | 0x29 = 0xA9.
          out->push_back(static_cast<char>(0xC0 | (p[i] >> 6)));
          out->push_back(static_cast<char>(0x80 | (p[i] & 0x3F)));
        }
      }
      return true;
    }
    case tag::kBmp: {
      if (n % 2) return false;
      std::u16string w;
      for (size_t i = 0; i < n; i += 2) {
        // The units are big-endian. Surrogates are not checked here but left to the strict
        // conversion at the end.
        char16_t ch = static_cast<char16_t>((p[i] << 8) | p[i + 1]);
        if (ch == 0) return false;
        w.push_back(ch);
      }
      return Utf16ToUtf8Strict(w, out);
    }
    case tag::kUniversal: {
      if (n % 4) return false;
      std::u16string w;
      for (size_t i = 0; i < n; i += 4) {
        uint32_t cp = (static_cast<uint32_t>(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3];
        // Surrogate values are refused as code points, since two of them in a row would otherwise
        // pass for a valid pair in the UTF-16 built here.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
          // Splits a code point beyond 16 bits into a surrogate pair: 0x1F600 leaves 0xF600, whose
          // upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
          cp -= 0x10000;
          w.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
          w.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
          w.push_back(static_cast<char16_t>(cp));
        }
      }
      return Utf16ToUtf8Strict(w, out);
    }
    default:
      return false;
  }
}

// One decoded attribute. When hex is set, value starts with '#' and Format never quotes it.
struct Atv {
  std::string oid;
  std::string value;  // UTF-8 text, or "#hex" of the encoded value
  bool hex = false;
};
using Rdn = std::vector<Atv>;

// Turns an encoded Name into its RDNs in encoded order. An empty SEQUENCE is a valid name with no
// RDNs, but an empty SET is refused, as are bytes after the outer SEQUENCE. On failure `out` may
// already hold the RDNs read so far.
bool DecodeName(const uint8_t* p, size_t n, std::vector<Rdn>* out) {
  Der in(p, n), name;
  if (!in.Read(tag::kSequence, &name) || !in.empty()) return false;
  while (!name.empty()) {
    Der set;
    if (!name.Read(tag::kSet, &set) || set.empty()) return false;
    Rdn rdn;
    while (!set.empty()) {
      Der atv, oid, value, whole;
      uint8_t t;
      if (!set.Read(tag::kSequence, &atv) || !atv.Read(tag::kOid, &oid) || !atv.ReadAny(&t, &value, &whole) ||
          !atv.empty())
        return false;
      Atv a;
      if (!OidToText(oid, &a.oid)) return false;
      // A value that cannot be shown as text does not fail the name: its whole element, tag and
      // length included, is written as hex, the form StrToName reads back after '#'.
      if (!ValueText(t, value, &a.value)) {
        a.value.assign(1, '#');
        a.value.append(HexUpper(whole.data(), whole.size()));
        a.hex = true;
      }
      rdn.push_back(std::move(a));
      // Bounds the work on a hostile or broken encoding: up to 1000 attributes in an RDN and 10000
      // RDNs in a name are accepted.
      if (rdn.size() > 1000) return false;
    }
    out->push_back(std::move(rdn));
    if (out->size() > 10000) return false;
  }
  return true;
}

// Quotes are needed where the parser would otherwise trim the value, split it at a separator or
// take a leading '#' for hex.
bool NeedsQuotes(const std::string& v) {
  if (v.empty()) return false;
  if (v.front() == ' ' || v.back() == ' ') return true;
  return v.find_first_of(",+=\"\n<>#;") != std::string::npos;
}

std::string Format(const std::vector<Rdn>& rdns, DWORD strType) {
  DWORD type = strType & 0xFFFF;
  // The semicolon flag wins when the CRLF flag is set too.
  const char* sep = strType & CERT_NAME_STR_SEMICOLON_FLAG ? "; " : strType & CERT_NAME_STR_CRLF_FLAG ? "\r\n" : ", ";
  const char* plus = strType & CERT_NAME_STR_NO_PLUS_FLAG ? " " : " + ";
  bool quote = !(strType & CERT_NAME_STR_NO_QUOTING_FLAG);
  std::string out;
  size_t count = rdns.size();
  for (size_t k = 0; k < count; ++k) {
    // Reversal changes the order of the RDNs; attributes within one RDN keep theirs.
    const Rdn& rdn = rdns[strType & CERT_NAME_STR_REVERSE_FLAG ? count - 1 - k : k];
    if (k) out += sep;
    for (size_t i = 0; i < rdn.size(); ++i) {
      if (i) out += plus;
      const Atv& a = rdn[i];
      if (type == CERT_X500_NAME_STR) {
        const KeyName* key = KeyByOid(a.oid);
        if (key) {
          out.append(key->key);
        } else {
          out.append("OID.");
          out.append(a.oid);
        }
        out.push_back('=');
      } else if (type == CERT_OID_NAME_STR) {
        out.append(a.oid);
        out.push_back('=');
      }
      if (quote && !a.hex && type != CERT_SIMPLE_NAME_STR && NeedsQuotes(a.value)) {
        out += '"';
        for (char c : a.value) {
          // A quote inside a quoted value is doubled, so the value A "B" becomes "A ""B""", which
          // StrToName undoes.
          if (c == '"') out += '"';
          out += c;
        }
        out += '"';
      } else {
        out += a.value;
      }
    }
  }
  return out;
}

// Copies text under the name functions' size rule: the result counts characters including the
// terminator, and a missing or zero-sized buffer asks for the full size. A short buffer is no
// failure but gets a cut, terminated text: five characters into csz 4 copy three and return 4.
template <class Ch>
DWORD OutputText(const std::basic_string<Ch>& text, Ch* psz, DWORD csz) {
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (!psz || csz == 0) return need;
  DWORD n = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
  if (n) std::memcpy(psz, text.data(), n * sizeof(Ch));
  psz[n] = 0;
  return n + 1;
}

// ---- Parsing of X.500 text ----
struct ParsedAtv {
  // The content bytes of the OID, without tag and length, which StrToName adds when it encodes the
  // attribute.
  Bytes oid;
  std::string oidText;
  std::string value;
  // Set for an unquoted value that began with '#'; unlike in Atv, the '#' has been removed from
  // value.
  bool hex = false;
};

int Upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Accepts a short name, an alias or a dotted number, with or without "OID." in front, so
// "oid.2.5.4.3" and "cn" both give 2.5.4.3. Letter case does not matter.
bool KeyToOid(std::string key, std::string* oid) {
  for (auto& c : key) c = static_cast<char>(Upper(static_cast<unsigned char>(c)));
  if (key.rfind("OID.", 0) == 0) key = key.substr(4);
  if (!key.empty() && key[0] >= '0' && key[0] <= '9') {
    Bytes tmp;
    if (!TextToOid(key, &tmp)) return false;
    *oid = key;
    return true;
  }
  for (const auto& k : kKeys) {
    std::string name = k.key;
    for (auto& c : name) c = static_cast<char>(Upper(static_cast<unsigned char>(c)));
    if (name == key) {
      *oid = k.oid;
      return true;
    }
  }
  // The key is in capitals by now, so a new alias must be spelled in capitals to match; names from
  // kKeys are raised for the comparison instead.
  for (const auto& [alias, o] : kAliases)
    if (key == alias) {
      *oid = o;
      return true;
    }
  return false;
}

// Appends the value's element to `out`, either the one spelled in hex or a string whose type
// depends on the attribute. On failure `out` is untouched and *err tells which rule the value
// broke.
bool EncodeValue(const ParsedAtv& a, Bytes* out, HRESULT* err) {
  if (a.hex) {
    Bytes raw;
    for (size_t i = 0; i + 1 < a.value.size(); i += 2) {
      auto hexv = [](char c) { return c >= '0' && c <= '9' ? c - '0' : Upper(c) >= 'A' && Upper(c) <= 'F' ? Upper(c) - 'A' + 10 : -1; };
      int h = hexv(a.value[i]), l = hexv(a.value[i + 1]);
      if (h < 0 || l < 0) {
        *err = CRYPT_E_INVALID_X500_STRING;
        return false;
      }
      raw.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    Der d(raw.data(), raw.size());
    uint8_t t;
    // The loop above ignores a last unpaired digit, so odd lengths are refused here. The bytes
    // must also be exactly one element, because they are put into the name as they stand.
    if (a.value.size() % 2 || !d.ReadAny(&t, nullptr) || !d.empty()) {
      *err = CRYPT_E_INVALID_X500_STRING;
      return false;
    }
    PutRaw(out, raw.data(), raw.size());
    return true;
  }
  const KeyName* key = KeyByOid(a.oidText);
  uint8_t want = key ? key->strTag : 0;
  bool printable = true, ascii = true;
  for (unsigned char c : a.value) {
    if (!IsPrintableChar(c)) printable = false;
    if (c >= 0x80) ascii = false;
  }
  uint8_t t;
  if (want == tag::kPrintable) {
    // Types with a fixed string type fail rather than switch to another: a country outside the
    // PrintableString set is an error, whereas the same text under O becomes a UTF8String.
    if (!printable) {
      *err = CRYPT_E_INVALID_PRINTABLE_STRING;
      return false;
    }
    t = tag::kPrintable;
  } else if (want == tag::kIa5) {
    if (!ascii) {
      *err = CRYPT_E_INVALID_IA5_STRING;
      return false;
    }
    t = tag::kIa5;
  } else {
    t = printable ? tag::kPrintable : tag::kUtf8;
  }
  if (t == tag::kUtf8 && !ValidUtf8(a.value)) {
    *err = CRYPT_E_INVALID_X500_STRING;
    return false;
  }
  PutTlv(out, t, reinterpret_cast<const uint8_t*>(a.value.data()), a.value.size());
  return true;
}

// Parses UTF-8 X.500 text into an encoded Name; *errPos is the byte offset of a syntax error.
bool StrToName(const std::string& s, DWORD strType, Bytes* out, size_t* errPos, HRESULT* err) {
  bool semicolon = strType & CERT_NAME_STR_SEMICOLON_FLAG, comma = strType & CERT_NAME_STR_COMMA_FLAG,
       crlf = strType & CERT_NAME_STR_CRLF_FLAG;
  // With no separator flag, commas, semicolons and line breaks all separate. Naming one or more
  // restricts parsing to those, so under the semicolon flag alone "O=A, B" holds a single value,
  // "A, B".
  bool anySep = !semicolon && !comma && !crlf;
  auto isSep = [&](char c) {
    return ((anySep || comma) && c == ',') || ((anySep || semicolon) && c == ';') ||
           ((anySep || crlf) && (c == '\r' || c == '\n'));
  };
  // With this flag '+' is an ordinary character in keys and values, so each RDN gets one
  // attribute.
  bool noPlus = strType & CERT_NAME_STR_NO_PLUS_FLAG;
  std::vector<std::vector<ParsedAtv>> rdns(1);
  size_t i = 0, n = s.size();
  *err = CRYPT_E_INVALID_X500_STRING;
  auto skipSpaces = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpaces();
  // Blank text is the empty name, encoded as a SEQUENCE without content.
  if (i == n) {
    PutTlv(out, tag::kSequence, nullptr, 0);
    return true;
  }
  while (true) {
    skipSpaces();
    size_t keyStart = i;
    while (i < n && s[i] != '=' && !isSep(s[i]) && (noPlus || s[i] != '+')) ++i;
    // The key ran into a separator, a '+' or the end before any '='. The error offset points at
    // the key's start; *err still holds the syntax error set at the top.
    if (i >= n || s[i] != '=') {
      *errPos = keyStart;
      return false;
    }
    std::string key = s.substr(keyStart, i - keyStart);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    ParsedAtv a;
    if (!KeyToOid(key, &a.oidText) || !TextToOid(a.oidText, &a.oid)) {
      *errPos = keyStart;
      return false;
    }
    ++i;
    skipSpaces();
    // Inside quotes separators, '+' and outer spaces are kept, and a leading '#' does not mean
    // hex.
    if (i < n && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= n) {
          *errPos = i;
          return false;
        }
        if (s[i] == '"') {
          // A doubled quote stands for one quote character; a single one ends the value.
          if (i + 1 < n && s[i + 1] == '"') {
            a.value += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        a.value += s[i++];
      }
      skipSpaces();
    } else {
      size_t vs = i;
      while (i < n && !isSep(s[i]) && (noPlus || s[i] != '+')) ++i;
      a.value = s.substr(vs, i - vs);
      while (!a.value.empty() && (a.value.back() == ' ' || a.value.back() == '\t')) a.value.pop_back();
      if (!a.value.empty() && a.value[0] == '#') {
        a.hex = true;
        a.value = a.value.substr(1);
      }
    }
    rdns.back().push_back(std::move(a));
    if (i >= n) break;
    // Going on without a new RDN puts the next attribute into the same SET.
    if (!noPlus && s[i] == '+') {
      ++i;
      continue;
    }
    // Reached only after a quoted value, when something other than a separator follows the closing
    // quote, as in "CN="a"b".
    if (!isSep(s[i])) {
      *errPos = i;
      return false;
    }
    while (i < n && (isSep(s[i]) && (s[i] == '\r' || s[i] == '\n'))) ++i;
    // After a run of line breaks one more separator may follow. If the text ends here, the
    // trailing separator is accepted and adds no RDN: "CN=a;" gives one.
    if (i < n && isSep(s[i])) ++i;
    skipSpaces();
    if (i >= n) break;
    rdns.emplace_back();
  }
  // The order is turned before encoding, matching the flag's effect in Format, so text written
  // reversed reads back in the original order.
  if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  Bytes name;
  for (const auto& rdn : rdns) {
    Bytes set;
    std::vector<Bytes> atvs;
    for (const auto& a : rdn) {
      Bytes atv;
      PutTlv(&atv, tag::kOid, a.oid);
      // Values are encoded only after the whole text has parsed and their offsets are not kept, so
      // the error position for a bad value is the start of the text.
      if (!EncodeValue(a, &atv, err)) {
        *errPos = 0;
        return false;
      }
      Bytes seq;
      PutTlv(&seq, tag::kSequence, atv);
      atvs.push_back(std::move(seq));
    }
    std::sort(atvs.begin(), atvs.end(), DerLess);  // DER orders the members of a SET
    for (const auto& a : atvs) PutRaw(&set, a.data(), a.size());
    PutTlv(&name, tag::kSet, set);
  }
  PutTlv(out, tag::kSequence, name);
  return true;
}

// Lowers ASCII, Latin-1 and basic Cyrillic capitals by fixed distances; other characters are
// compared as they are. 0xD7 is skipped because it is the multiplication sign, not a letter.
char32_t FoldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;   // Cyrillic capitals
  if (c >= 0x400 && c <= 0x40F) return c + 80;   // Cyrillic capitals with marks
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

std::u32string Folded(const std::string& s) {
  std::u16string w;
  std::u32string out;
  if (!Utf8ToUtf16Strict(s, &w)) {
    // Text that is not UTF-8 is folded byte by byte as Latin-1, so a search still works on it.
    for (unsigned char c : s) out.push_back(FoldCase(c));
    return out;
  }
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
      // Joins a surrogate pair: 0xD801 and 0xDC00 give 0x10000 + (1 << 10) + 0 = 0x10400. The
      // strict conversion guarantees that the second half is there.
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(FoldCase(c));
  }
  return out;
}

// The first match in encoded order, or null. The pointer refers into `rdns` and lives no longer
// than it.
const std::string* FirstValue(const std::vector<Rdn>& rdns, const char* oid) {
  for (const auto& rdn : rdns)
    for (const auto& a : rdn)
      if (a.oid == oid) return &a.value;
  return nullptr;
}

// Picks the text CertGetNameString returns for a certificate's subject, or its issuer under the
// issuer flag. A name lacking the requested attribute is a success with empty text; false means no
// context, an undecodable name or an unknown type.
bool NameStringUtf8(PCCERT_CONTEXT c, DWORD type, DWORD flags, void* para, std::string* out) {
  out->clear();
  if (!c) return false;
  const CERT_NAME_BLOB& name = flags & CERT_NAME_ISSUER_FLAG ? c->pCertInfo->Issuer : c->pCertInfo->Subject;
  std::vector<Rdn> rdns;
  if (!DecodeName(name.pbData, name.cbData, &rdns)) return false;
  switch (type) {
    case CERT_NAME_EMAIL_TYPE:
      if (auto* v = FirstValue(rdns, "1.2.840.113549.1.9.1")) *out = *v;
      return true;
    case CERT_NAME_RDN_TYPE:
      *out = Format(rdns, para ? *static_cast<DWORD*>(para) : CERT_SIMPLE_NAME_STR);
      return true;
    case CERT_NAME_ATTR_TYPE:
      if (para)
        if (auto* v = FirstValue(rdns, static_cast<const char*>(para))) *out = *v;
      return true;
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
      DWORD cb = 0;
      // The friendly name is a property of the certificate itself, so it is not used when the
      // issuer is asked for. A missing or unconvertible one falls through to the simple display
      // name.
      if (!(flags & CERT_NAME_ISSUER_FLAG) && CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb) &&
          cb >= 2) {
        // cb counts bytes, hence the halving. Terminators stored with the property are trimmed
        // afterwards so that they do not become part of the text.
        std::u16string w(cb / 2, u'\0');
        CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, w.data(), &cb);
        while (!w.empty() && w.back() == 0) w.pop_back();
        if (Utf16ToUtf8Strict(w, out)) return true;
      }
      [[fallthrough]];
    }
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
      // The order is the preference: common name, organizational unit, organization, then e-mail.
      // A name with none of them shows the first attribute of its first RDN.
      for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"})
        if (auto* v = FirstValue(rdns, oid)) {
          *out = *v;
          return true;
        }
      if (!rdns.empty() && !rdns.front().empty()) *out = rdns.front().front().value;
      return true;
    default:
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return false;
  }
}

}  // namespace

// Accepts exactly the names that DecodeName can read, so values not showable as text do not make a
// name invalid.
bool ValidateName(const uint8_t* p, size_t n) {
  std::vector<Rdn> rdns;
  return DecodeName(p, n, &rdns);
}

bool NameToUtf8(const uint8_t* p, size_t n, DWORD strType, std::string* out) {
  std::vector<Rdn> rdns;
  if (!DecodeName(p, n, &rdns)) return false;
  *out = Format(rdns, strType);
  return true;
}

// Both sides are folded to whole code points before searching. An empty needle matches any text.
bool ContainsNoCase(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return true;
  std::u32string h = Folded(hay), n = Folded(needle);
  return h.find(n) != std::u32string::npos;
}

}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

DWORD CertNameToStrA(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz) {
  std::string text;
  if (!pName || !NameToUtf8(pName->pbData, pName->cbData, dwStrType, &text)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    // Failure returns 0 and leaves an empty string in the buffer, while an empty name returns 1
    // for its terminator.
    if (psz && csz) psz[0] = 0;
    return 0;
  }
  return OutputText(text, psz, csz);
}

DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
  std::string text;
  std::u16string w;
  if (!pName || !NameToUtf8(pName->pbData, pName->cbData, dwStrType, &text) || !Utf8ToUtf16Strict(text, &w)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    if (psz && csz) psz[0] = 0;
    return 0;
  }
  return OutputText(w, psz, csz);
}

namespace {
// The shared end of both CertStrToName forms: parses UTF-8 text, turns the parser's code into the
// last error, and hands the encoding over through CopyOut. *errPos is a byte offset into `text`.
BOOL StrToNameCommon(const std::string& text, DWORD type, BYTE* pb, DWORD* pcb, size_t* errPos) {
  Bytes out;
  HRESULT err = CRYPT_E_INVALID_X500_STRING;
  if (!pcb) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  if (!StrToName(text, type, &out, errPos, &err)) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
  }
  return CopyOut(out.data(), out.size(), static_cast<BYTE*>(pb), pcb);
}
}  // namespace

BOOL CertStrToNameA(DWORD, LPCSTR pszX500, DWORD dwStrType, void*, BYTE* pbEncoded, DWORD* pcbEncoded,
                    LPCSTR* ppszError) {
  if (ppszError) *ppszError = nullptr;
  if (!pszX500) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  size_t errPos = 0;
  BOOL ok = StrToNameCommon(pszX500, dwStrType, pbEncoded, pcbEncoded, &errPos);
  // A short output buffer is not a fault in the text, so ERROR_MORE_DATA leaves the error pointer
  // null.
  if (!ok && ppszError && GetLastError() != ERROR_MORE_DATA) *ppszError = pszX500 + errPos;
  return ok;
}

BOOL CertStrToNameW(DWORD, LPCWSTR pszX500, DWORD dwStrType, void*, BYTE* pbEncoded, DWORD* pcbEncoded,
                    LPCWSTR* ppszError) {
  if (ppszError) *ppszError = nullptr;
  std::string text;
  if (!pszX500 || !Utf16ToUtf8Strict(std::u16string_view(pszX500, WLen(pszX500)), &text)) {
    SetLastError(static_cast<DWORD>(pszX500 ? CRYPT_E_INVALID_X500_STRING : E_INVALIDARG));
    return FALSE;
  }
  size_t errPos = 0;
  BOOL ok = StrToNameCommon(text, dwStrType, pbEncoded, pcbEncoded, &errPos);
  if (!ok && ppszError && GetLastError() != ERROR_MORE_DATA) {
    std::u16string prefix;
    // The parser's offset counts UTF-8 bytes, but the caller needs UTF-16 units, so the text
    // before the error is converted back and measured. In "CN=é,X" the bad key is at byte 6 but
    // unit 5.
    Utf8ToUtf16Strict(text.substr(0, errPos), &prefix);
    *ppszError = pszX500 + prefix.size();
  }
  return ok;
}

DWORD CertGetNameStringA(PCCERT_CONTEXT c, DWORD type, DWORD flags, void* para, LPSTR psz, DWORD cch) {
  std::string text;
  // The result is ignored on purpose of the return rule: a failure leaves the text empty, and the
  // caller gets an empty string with a count of 1.
  NameStringUtf8(c, type, flags, para, &text);
  return OutputText(text, psz, cch);
}
