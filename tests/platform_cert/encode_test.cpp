// Object encoding and decoding, name strings and Base64 text: exact bytes for the small
// structures, round trips of real certificates and requests, the size protocol and bad input.
#include <algorithm>
#include <cstring>

#include "platform/base/lasterror.h"
#include "platform/cert/der.h"
#include "tests/platform_cert/pki.h"

using namespace certtest;

namespace {

// Runs the certificate API's encoders, decoders, name-string and Base64 functions against fixed
// octets, openssl output and malformed input. Encode, Decode, ToStr and FromStr wrap the API's
// pattern of a first call for the size and a second one that fills the buffer, so most tests
// compare plain byte vectors or strings. Decoded owns the memory behind a decoded structure, and
// Child cuts an element out of a DER SEQUENCE so that a partial structure can be decoded and
// re-encoded alone. Tests that look at GetLastError clear it first, so the code they see comes
// from the call under test.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Returns an empty vector if either call fails, which a successful encoding can't be, since even
// an empty element has a tag and a length. The failing call's last error stays readable by the
// caller.
Bytes Encode(LPCSTR type, const void* info) {
  DWORD cb = 0;
  if (!CryptEncodeObject(kEnc, type, info, nullptr, &cb)) return {};
  Bytes out(cb);
  if (!CryptEncodeObject(kEnc, type, info, out.data(), &cb)) return {};
  // The second call writes the actual length back into cb, so the vector is cut to it in case the
  // first call asked for more.
  out.resize(cb);
  return out;
}

// Decodes into an 8-aligned buffer; checks that every pointer lies inside it via `inside`.
struct Decoded {
  // Elements are 64-bit so that structures holding pointers can be laid over the storage. Pointers
  // obtained through As refer to this vector and must not be used as the old structure after the
  // next Decode into the same object.
  std::vector<uint64_t> buf;
  DWORD size = 0;
  template <class T>
  T* As() { return reinterpret_cast<T*>(buf.data()); }
  // The upper bound is the reported size, not the vector's rounded capacity, so a pointer into the
  // padding or one past the end fails. Only the start of the pointed-to data is checked, not its
  // extent.
  bool Inside(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(buf.data());
    return a >= b && a < b + size;
  }
};

bool Decode(LPCSTR type, const Bytes& in, Decoded* out) {
  DWORD cb = 0;
  if (!CryptDecodeObject(kEnc, type, in.data(), static_cast<DWORD>(in.size()), 0, nullptr, &cb)) return false;
  // Rounds up to whole 8-byte words: a size of 20 gives 27 / 8 = 3 words, or 24 bytes. The zero
  // fill also wipes what an earlier decode left behind.
  out->buf.assign((cb + 7) / 8, 0);
  out->size = cb;
  // size goes in as the exact byte count from the first call, not the rounded capacity, and comes
  // back as the count the decoder reports.
  return CryptDecodeObject(kEnc, type, in.data(), static_cast<DWORD>(in.size()), 0, out->buf.data(), &out->size);
}

// The DER TLV inside a DER SEQUENCE at position `index` (0-based), whole.
Bytes Child(const Bytes& der, int index) {
  // Returns the position of the contents of the element at `at` and stores their length. It
  // expects a one-octet tag and a definite length, which holds for the DER passed in here.
  auto header = [](const Bytes& b, size_t at, size_t* len) {
    size_t pos = at + 1, l = b[pos++];
    // Long form: the low seven bits count the length octets that follow, highest first. For 82 01
    // 00, k is 2 and l becomes 0, then 1, then 256.
    if (l & 0x80) {
      size_t k = l & 0x7F;
      l = 0;
      while (k--) l = (l << 8) | b[pos++];
    }
    *len = l;
    return pos;
  };
  size_t len;
  size_t pos = header(der, 0, &len);
  // The loop ends only when it reaches `index`, so the caller must ask for an element that exists.
  for (int i = 0;; ++i) {
    size_t clen;
    size_t body = header(der, pos, &clen);
    // The copy starts at the element's tag, not at its contents, so the result can be decoded or
    // passed to Child again.
    if (i == index) return Bytes(der.begin() + static_cast<std::ptrdiff_t>(pos), der.begin() + static_cast<std::ptrdiff_t>(body + clen));
    pos = body + clen;
  }
}

class CertEncoding : public CertTest {};

TEST_F(CertEncoding, SmallStructuresExactBytes) {
  // Integer blobs are little-endian while DER is big-endian, so the encoder reverses the bytes and
  // trims them to the shortest two's complement form. The 00 after 80 in le2 is what keeps 128
  // apart from the -128 of le3.
  BYTE le1[] = {0x01, 0x00};  // 1, with a redundant byte
  BYTE le2[] = {0x80, 0x00};  // 128: needs a leading zero
  BYTE le3[] = {0x80};        // -128
  CRYPT_INTEGER_BLOB i1{2, le1}, i2{2, le2}, i3{1, le3};
  EXPECT_EQ(Encode(X509_MULTI_BYTE_INTEGER, &i1), (Bytes{0x02, 0x01, 0x01}));
  EXPECT_EQ(Encode(X509_MULTI_BYTE_INTEGER, &i2), (Bytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(Encode(X509_MULTI_BYTE_INTEGER, &i3), (Bytes{0x02, 0x01, 0x80}));

  // The expected unused-bit counts come from the trailing zero bits, not from the blob's own
  // count: 80 is passed with 0 unused bits yet is written with 7, and F0 with 4. With no bit set,
  // only the count octet remains.
  BYTE ku1[] = {0x80}, ku2[] = {0xF0}, ku3[] = {0x00}, ku4[] = {0x00, 0x80};
  CRYPT_BIT_BLOB k1{1, ku1, 0}, k2{1, ku2, 0}, k3{1, ku3, 0}, k4{2, ku4, 7};
  EXPECT_EQ(Encode(X509_KEY_USAGE, &k1), (Bytes{0x03, 0x02, 0x07, 0x80}));
  EXPECT_EQ(Encode(X509_KEY_USAGE, &k2), (Bytes{0x03, 0x02, 0x04, 0xF0}));
  EXPECT_EQ(Encode(X509_KEY_USAGE, &k3), (Bytes{0x03, 0x01, 0x00}));
  EXPECT_EQ(Encode(X509_KEY_USAGE, &k4), (Bytes{0x03, 0x03, 0x07, 0x00, 0x80}));  // decipherOnly

  LPSTR usages[] = {const_cast<LPSTR>("1.3.6.1.5.5.7.3.8"), const_cast<LPSTR>("1.3.6.1.5.5.7.3.4")};
  CERT_ENHKEY_USAGE eku{2, usages};
  // 0x14 is 20, two object identifier elements of 10 bytes each. They keep the caller's order,
  // unlike the SET values below.
  EXPECT_EQ(Encode(X509_ENHANCED_KEY_USAGE, &eku),
            (Bytes{0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08, 0x06, 0x08, 0x2B, 0x06, 0x01,
                   0x05, 0x05, 0x07, 0x03, 0x04}));
  // The structure type may be given as an object identifier string or as a numeric constant; both
  // must reach the same encoder.
  EXPECT_EQ(Encode(szOID_ENHANCED_KEY_USAGE, &eku), Encode(X509_ENHANCED_KEY_USAGE, &eku));

  // The values are passed with BB before AA, so the ascending order expected below can only come
  // from the encoder sorting them.
  BYTE v1[] = {0x04, 0x01, 0xBB}, v2[] = {0x04, 0x01, 0xAA};
  CRYPT_ATTR_BLOB vals[] = {{3, v1}, {3, v2}};
  CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.840.113549.1.9.16.2.14"), 2, vals};
  Bytes a = Encode(PKCS_ATTRIBUTE, &attr);
  // The SET OF values comes out in DER order.
  EXPECT_EQ(Bytes(a.end() - 8, a.end()), (Bytes{0x31, 0x06, 0x04, 0x01, 0xAA, 0x04, 0x01, 0xBB}));

  CRYPT_DER_BLOB any[] = {{3, v1}};
  CRYPT_SEQUENCE_OF_ANY seq{1, any};
  EXPECT_EQ(Encode(X509_SEQUENCE_OF_ANY, &seq), (Bytes{0x30, 0x03, 0x04, 0x01, 0xBB}));
  // The length octet claims five bytes but one follows, so the encoder has to check the elements
  // it is given instead of copying them through.
  BYTE notDer[] = {0x04, 0x05, 0x01};
  CRYPT_DER_BLOB bad[] = {{3, notDer}};
  CRYPT_SEQUENCE_OF_ANY badSeq{1, bad};
  SetLastError(0);
  EXPECT_TRUE(Encode(X509_SEQUENCE_OF_ANY, &badSeq).empty());
  EXPECT_NE(GetLastError(), 0u);

  // Decoding gives the same values back, pointers inside the buffer.
  Decoded d;
  // The sign octet survives decoding: 00 80 comes back as 80 00 in little-endian order, so the
  // value still reads as 128 and not -128.
  ASSERT_TRUE(Decode(X509_MULTI_BYTE_INTEGER, Bytes{0x02, 0x02, 0x00, 0x80}, &d));
  auto* blob = d.As<CRYPT_INTEGER_BLOB>();
  EXPECT_EQ(Bytes(blob->pbData, blob->pbData + blob->cbData), (Bytes{0x80, 0x00}));
  EXPECT_TRUE(d.Inside(blob->pbData));
  ASSERT_TRUE(Decode(X509_ENHANCED_KEY_USAGE, Encode(X509_ENHANCED_KEY_USAGE, &eku), &d));
  ASSERT_EQ(d.As<CERT_ENHKEY_USAGE>()->cUsageIdentifier, 2u);
  EXPECT_STREQ(d.As<CERT_ENHKEY_USAGE>()->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.4");
  EXPECT_TRUE(d.Inside(d.As<CERT_ENHKEY_USAGE>()->rgpszUsageIdentifier[1]));
}

TEST_F(CertEncoding, CertificatesAndRequestsRoundTrip) {
  Bytes cert = Der(GetPki().dir + "/tsa.pem");
  Decoded d;
  ASSERT_TRUE(Decode(X509_CERT, cert, &d));
  auto* sci = d.As<CERT_SIGNED_CONTENT_INFO>();
  // The first element of a certificate is the signed part; it is taken with its header because
  // ToBeSigned covers the whole element.
  Bytes tbs = Child(cert, 0);
  EXPECT_EQ(Bytes(sci->ToBeSigned.pbData, sci->ToBeSigned.pbData + sci->ToBeSigned.cbData), tbs);
  EXPECT_STREQ(sci->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
  EXPECT_EQ(sci->Signature.cbData, 256u);
  EXPECT_EQ(Encode(X509_CERT, sci), cert);  // the signature byte order is undone on the way back
  // The signature is the last field of the certificate, so with the default byte reversal its
  // final octet becomes the first byte of the blob.
  EXPECT_EQ(sci->Signature.pbData[0], cert.back());
  DWORD cb = 0;
  // Decodes again into the same storage without resizing it, so sci stays valid and now shows the
  // signature in its encoded order. The assignment inside the argument sets cb to the buffer size
  // and yields cb itself, which the call can then update.
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, X509_CERT, cert.data(), static_cast<DWORD>(cert.size()),
                                  CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG, nullptr, d.buf.data(), &(cb = d.size)));
  EXPECT_EQ(sci->Signature.pbData[sci->Signature.cbData - 1], cert.back());

  // This replaces the contents of d, so sci must not be used from here on.
  ASSERT_TRUE(Decode(X509_CERT_TO_BE_SIGNED, tbs, &d));
  auto* info = d.As<CERT_INFO>();
  EXPECT_EQ(info->SerialNumber.pbData[0], 100);
  EXPECT_TRUE(d.Inside(info->Subject.pbData));
  EXPECT_TRUE(d.Inside(info->rgExtension[0].Value.pbData));
  EXPECT_EQ(Encode(X509_CERT_TO_BE_SIGNED, info), tbs);
  // Validity beyond what GeneralizedTime's four-digit year holds is refused, not written malformed.
  const struct {
    // The second and third rows sit on either side of limits: 2049 is the last year written with
    // two digits, 2050 the first with four, and the last second of 9999 is the last one accepted.
    int64_t unixTime;
    const char* text;  // the time element's contents; null: refused
  } times[] = {{2524607999, "491231235959Z"}, {2524608000, "20500101000000Z"}, {253402300799, "99991231235959Z"},
               {253402300800, nullptr}};
  for (const auto& t : times) {
    // A FILETIME counts 100-nanosecond ticks from 1601; 11644473600 is the number of seconds from
    // then to the Unix epoch, and each second has 10,000,000 ticks.
    uint64_t ticks = static_cast<uint64_t>(t.unixTime + 11644473600LL) * 10000000ULL;
    info->NotAfter = FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    DWORD size = 0;
    SetLastError(0);
    BOOL ok = CryptEncodeObject(kEnc, X509_CERT_TO_BE_SIGNED, info, nullptr, &size);
    EXPECT_EQ(ok != FALSE, t.text != nullptr) << t.unixTime;
    if (!t.text) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
      continue;
    }
    Bytes enc = Encode(X509_CERT_TO_BE_SIGNED, info);
    std::string text(t.text);
    EXPECT_NE(std::search(enc.begin(), enc.end(), text.begin(), text.end()), enc.end()) << t.text;
  }

  // Extensions of the certificate: decode, encode, same bytes.
  PCCERT_CONTEXT c = Load("tsa.pem");
  // Borrows the extension array from the context, so the context may be freed only after the last
  // use of exts and of the public key below.
  CERT_EXTENSIONS exts{c->pCertInfo->cExtension, c->pCertInfo->rgExtension};
  Bytes encoded = Encode(SIGMORA_X509_EXTENSIONS, &exts);
  ASSERT_TRUE(Decode(SIGMORA_X509_EXTENSIONS, encoded, &d));
  EXPECT_EQ(d.As<CERT_EXTENSIONS>()->cExtension, c->pCertInfo->cExtension);
  EXPECT_EQ(Encode(SIGMORA_X509_EXTENSIONS, d.As<CERT_EXTENSIONS>()), encoded);
  Bytes spki = Encode(X509_PUBLIC_KEY_INFO, &c->pCertInfo->SubjectPublicKeyInfo);
  ASSERT_TRUE(Decode(X509_PUBLIC_KEY_INFO, spki, &d));
  EXPECT_TRUE(CertComparePublicKeyInfo(kEnc, d.As<CERT_PUBLIC_KEY_INFO>(), &c->pCertInfo->SubjectPublicKeyInfo));
  CertFreeCertificateContext(c);

  // A PKCS #10 request made by openssl, with an extension request attribute.
  std::string req = tmp_ + "/r.der";
  ASSERT_EQ(0, Shell("openssl req -new -key " + GetPki().dir + "/leaf.key -subj '/CN=Req/O=Sigmora' "
                     "-addext extendedKeyUsage=emailProtection -outform DER -out " + req));
  // The first element of a request is its signed part, the structure this type constant decodes;
  // the signature algorithm and signature after it are left out.
  Bytes reqInfo = Child(ReadFile(req), 0);
  ASSERT_TRUE(Decode(X509_CERT_REQUEST_TO_BE_SIGNED, reqInfo, &d));
  auto* ri = d.As<CERT_REQUEST_INFO>();
  EXPECT_EQ(ri->dwVersion, CERT_REQUEST_V1);
  ASSERT_EQ(ri->cAttribute, 1u);
  EXPECT_STREQ(ri->rgAttribute[0].pszObjId, "1.2.840.113549.1.9.14");
  EXPECT_EQ(Encode(X509_CERT_REQUEST_TO_BE_SIGNED, ri), reqInfo);
}

TEST_F(CertEncoding, CmsSignerInfo) {
  const std::string d = GetPki().dir + "/";
  WriteText(tmp_ + "/m.txt", "hello");
  // Covers both ways a CMS signer can be named: by issuer and serial number, which goes with
  // version 1, and by key identifier, which goes with version 3.
  for (bool keyid : {false, true}) {
    std::string out = tmp_ + "/m.p7";
    ASSERT_EQ(0, Shell("openssl cms -sign -binary -nodetach -in " + tmp_ + "/m.txt -signer " + d + "tsa.pem -inkey " + d +
                       "leaf.key -md sha256 -outform DER" + (keyid ? " -keyid" : "") + " -out " + out));
    Bytes msg = ReadFile(out);
    // The outer message is a content type followed by a tagged wrapper; element 1 is the wrapper
    // and its only child is the signed data.
    Bytes signedData = Child(Child(msg, 1), 0);
    // Index 4 holds because the message carries the signer's certificate; without that optional
    // field the signers would be at index 3.
    Bytes signer = Child(Child(signedData, 4), 0);  // version, digests, content, certificates, signers
    Decoded dec;
    ASSERT_TRUE(Decode(CMS_SIGNER_INFO, signer, &dec)) << keyid;
    auto* si = dec.As<CMSG_CMS_SIGNER_INFO>();
    EXPECT_EQ(si->dwVersion, keyid ? 3u : 1u);
    if (keyid) {
      ASSERT_EQ(si->SignerId.dwIdChoice, CERT_ID_KEY_IDENTIFIER);
      EXPECT_EQ(si->SignerId.KeyId.cbData, 20u);
    } else {
      ASSERT_EQ(si->SignerId.dwIdChoice, CERT_ID_ISSUER_SERIAL_NUMBER);
      EXPECT_EQ(si->SignerId.IssuerSerialNumber.SerialNumber.pbData[0], 100);
      EXPECT_TRUE(dec.Inside(si->SignerId.IssuerSerialNumber.Issuer.pbData));
    }
    EXPECT_STREQ(si->HashAlgorithm.pszObjId, "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(si->EncryptedHash.cbData, 256u);
    ASSERT_GE(si->AuthAttrs.cAttr, 3u);
    // Content type comes first because signed attributes are a DER-ordered SET: its encoding
    // begins 30 18, below the 30 1C of the signing time.
    EXPECT_STREQ(si->AuthAttrs.rgAttr[0].pszObjId, "1.2.840.113549.1.9.3");
    EXPECT_EQ(si->UnauthAttrs.cAttr, 0u);
  }
}

TEST_F(CertEncoding, SizeProtocolAndBadInput) {
  Bytes eku{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};
  DWORD cb = 0;
  ASSERT_TRUE(CryptDecodeObject(kEnc, X509_ENHANCED_KEY_USAGE, eku.data(), static_cast<DWORD>(eku.size()), 0, nullptr, &cb));
  std::vector<uint64_t> buf(cb / 8 + 1);
  // One byte short is the tightest failing case. The call must fail with ERROR_MORE_DATA and still
  // write the full size back, so a caller can retry with a larger buffer.
  DWORD small = cb - 1;
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObject(kEnc, X509_ENHANCED_KEY_USAGE, eku.data(), static_cast<DWORD>(eku.size()), 0,
                                 buf.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, cb);

  void* alloc = nullptr;
  // With the allocation flag the output argument is the address of a pointer, which the call sets
  // to memory it allocated. The caller owns that memory and releases it with free.
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, X509_ENHANCED_KEY_USAGE, eku.data(), static_cast<DWORD>(eku.size()),
                                  CRYPT_DECODE_ALLOC_FLAG, nullptr, &alloc, &cb));
  EXPECT_STREQ(static_cast<CERT_ENHKEY_USAGE*>(alloc)->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.8");
  free(alloc);

  // Each row separates one failure code from its neighbours. The X509_CERT row claims 4294967295
  // content bytes; added to the 6 header bytes in 32 bits that would wrap to 5, so it also checks
  // the length arithmetic. The last row has well-formed input, so its error can only come from the
  // unknown type.
  struct Case {
    LPCSTR type;
    Bytes in;
    HRESULT code;
  } cases[] = {
      {SIGMORA_X509_EXTENSIONS, {0x04, 0x00}, CRYPT_E_ASN1_BADTAG},
      {SIGMORA_X509_EXTENSIONS, {0x30, 0x05, 0x30}, CRYPT_E_ASN1_EOD},
      {SIGMORA_X509_EXTENSIONS, {0x30, 0x02, 0x04, 0x00}, CRYPT_E_ASN1_CORRUPT},   // not an Extension
      {SIGMORA_X509_EXTENSIONS, {0x30, 0x00, 0x30, 0x00}, CRYPT_E_ASN1_CORRUPT},   // trailing data
      {X509_ENHANCED_KEY_USAGE, {0x30, 0x02, 0x06, 0x00}, CRYPT_E_ASN1_CORRUPT},   // empty OID
      {X509_MULTI_BYTE_INTEGER, {}, CRYPT_E_ASN1_EOD},
      {X509_CERT, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, CRYPT_E_ASN1_EOD},
      {SIGMORA_STRUCT_TYPE(999), {0x30, 0x00}, CRYPT_E_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    cb = 0;
    EXPECT_FALSE(CryptDecodeObject(kEnc, c.type, c.in.data(), static_cast<DWORD>(c.in.size()), 0, nullptr, &cb));
    // Numeric types are small integers held in a string pointer, so the value is printed as a
    // number; streaming it as text would read from that address.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.code)) << std::hex << reinterpret_cast<uintptr_t>(c.type);
  }
  LPSTR badOid[] = {const_cast<LPSTR>("1.2.x")};
  CERT_ENHKEY_USAGE u{1, badOid};
  SetLastError(0);
  EXPECT_FALSE(CryptEncodeObject(kEnc, X509_ENHANCED_KEY_USAGE, &u, nullptr, &cb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_OID_FORMAT));
}

TEST_F(CertEncoding, CertificateTimes) {
  // Tag 17 is UTCTime, where years 50 to 99 mean 19xx and 00 to 49 mean 20xx; tag 18 is
  // GeneralizedTime. The rows show that UTCTime seconds may be absent, a fraction is dropped, and
  // an offset is subtracted: midnight at +0300 is 1704067200 - 10800 = 1704056400. The 1601 row
  // falls an hour before the first FILETIME and is rejected.
  struct Row {
    uint8_t tag;
    const char* text;
    int64_t seconds;  // Unix time; -1: rejected
  } rows[] = {
      {0x17, "491231235959Z", 2524607999},  {0x17, "500101000000Z", -631152000},
      {0x17, "2401010000Z", 1704067200},    {0x18, "20240229120000Z", 1709208000},
      {0x18, "20230229120000Z", -1},        {0x18, "20240431000000Z", -1},
      {0x18, "20240101000000.5Z", 1704067200}, {0x18, "20240101000000+0300", 1704056400},
      {0x18, "16010101000000+0100", -1},    {0x17, "24010100000", -1},
      {0x18, "2024010100000Z", -1},         {0x04, "20240101000000Z", -1},
  };
  for (const auto& r : rows) {
    FILETIME ft{};
    platform::cert::Der c(reinterpret_cast<const uint8_t*>(r.text), std::strlen(r.text));
    bool ok = platform::cert::DerTimeToFileTime(r.tag, c, &ft);
    EXPECT_EQ(ok, r.seconds != -1) << r.text;
    if (ok) {
      EXPECT_EQ(platform::cert::FileTimeToUnix(ft), r.seconds) << r.text;
    }
  }
}

std::string ToStr(const Bytes& name, DWORD type) {
  CERT_NAME_BLOB b{static_cast<DWORD>(name.size()), const_cast<BYTE*>(name.data())};
  // The returned count includes the terminating null, so an empty name gives 1 and the final
  // resize drops that character.
  DWORD n = CertNameToStrA(kEnc, &b, type, nullptr, 0);
  std::string s(n, '\0');
  CertNameToStrA(kEnc, &b, type, s.data(), n);
  s.resize(n ? n - 1 : 0);
  return s;
}

// An empty result means the text was refused; an empty name still encodes to the two octets of an
// empty SEQUENCE.
Bytes FromStr(const std::string& text, DWORD type = CERT_X500_NAME_STR) {
  DWORD cb = 0;
  if (!CertStrToNameA(kEnc, text.c_str(), type, nullptr, nullptr, &cb, nullptr)) return {};
  Bytes out(cb);
  CertStrToNameA(kEnc, text.c_str(), type, nullptr, out.data(), &cb, nullptr);
  return out;
}

TEST_F(CertEncoding, NameStrings) {
  // The x500 column is the normalised text: ST becomes S, a known identifier becomes its key, and
  // hex that holds a string is shown as that string. The last column has the values alone with the
  // components reversed, while parts joined by + keep their order, so "CN=a + OU=b, C=RU" gives
  // "RU, a + b".
  struct Row {
    const char* in;
    const char* x500;
    const char* simpleReversed;
  } rows[] = {
      {"CN=Alpha, O=Beta", "CN=Alpha, O=Beta", "Beta, Alpha"},
      {"CN=a + OU=b, C=RU", "CN=a + OU=b, C=RU", "RU, a + b"},
      {"O=\"Firm, Ltd\", CN=x", "O=\"Firm, Ltd\", CN=x", "x, Firm, Ltd"},
      {"CN=\"say \"\"hi\"\"\"", "CN=\"say \"\"hi\"\"\"", "say \"hi\""},
      {"CN=Иван Петров, L=Москва", "CN=Иван Петров, L=Москва", "Москва, Иван Петров"},
      {"E=a@b.ru, S=Moscow, ST=Region, T=Boss", "E=a@b.ru, S=Moscow, S=Region, T=Boss", "Boss, Region, Moscow, a@b.ru"},
      {"OID.1.2.643.3.131.1.1=7700000000, 2.5.4.3=x", "OID.1.2.643.3.131.1.1=7700000000, CN=x", "x, 7700000000"},
      {"CN=#0C03616263", "CN=abc", "abc"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    Bytes enc = FromStr(r.in);
    ASSERT_FALSE(enc.empty()) << r.in;
    EXPECT_EQ(ToStr(enc, CERT_X500_NAME_STR), r.x500) << r.in;
    EXPECT_EQ(ToStr(enc, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG), r.simpleReversed) << r.in;
    // Text with # is not read back, because the hex form fixes the string type (0C, UTF8String)
    // and plain "CN=abc" would let the encoder choose its own.
    if (r.in[0] && std::strchr(r.in, '#') == nullptr) {
      EXPECT_EQ(FromStr(r.x500), enc) << r.in;
    }
  }
  // The name openssl writes for the same text (PrintableString where it fits) is byte-identical.
  std::string out = tmp_ + "/n.der", cfg = tmp_ + "/req.cnf";
  WriteText(cfg, "[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n");
  ASSERT_EQ(0, Shell("openssl req -config " + cfg + " -new -key " + GetPki().dir +
                     "/leaf.key -subj '/CN=Alpha/O=Beta' -outform DER -out " + out));
  Bytes req = ReadFile(out);
  // Element 0 of the request is its signed part, where the subject name follows the version.
  Bytes name = Child(Child(req, 0), 1);
  EXPECT_EQ(FromStr("CN=Alpha, O=Beta"), name);

  // Values the text cannot carry plainly: embedded NUL, a BMP string, a non-string value.
  Bytes odd{0x30, 0x2A,
            0x31, 0x0E, 0x30, 0x0C, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x05, 'e', 'v', 0x00, 'i', 'l',
            0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x1E, 0x04, 0x04, 0x10, 0x00, 0x41,
            0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x0B, 0x02, 0x00};
  // A string with an embedded NUL and a value that isn't a string are written as # and the hex of
  // their whole element, tag and length included, so nothing is cut off at the NUL. The BMP string
  // is converted to UTF-8.
  EXPECT_EQ(ToStr(odd, CERT_X500_NAME_STR), "CN=#0C05657600696C, O=\u0410A, OU=#0200");
  // Syntax errors point at the offending place.
  const char* bad = "CN=ok, Nonsense";
  LPCSTR where = nullptr;
  DWORD cb = 0;
  SetLastError(0);
  EXPECT_FALSE(CertStrToNameA(kEnc, bad, CERT_X500_NAME_STR, nullptr, nullptr, &cb, &where));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
  // "CN=ok, " is seven characters long, so the error position is the start of the component that
  // has no equals sign.
  EXPECT_EQ(where, bad + 7);
  // The syntax here is valid; the country value is refused because it must be a PrintableString,
  // and it gets a different code from a syntax error.
  EXPECT_FALSE(CertStrToNameA(kEnc, "C=Россия", CERT_X500_NAME_STR, nullptr, nullptr, &cb, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING));
  std::u16string wide = u"CN=Широкий";
  ASSERT_TRUE(CertStrToNameW(kEnc, wide.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &cb, nullptr));

  // CertGetNameString and CertNameToStr's short buffer.
  PCCERT_CONTEXT c = Load("tsa.pem");
  char buf[64];
  // The count includes the terminating null: 11 characters and 1.
  EXPECT_EQ(CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf), 12u);
  EXPECT_STREQ(buf, "Sigmora TSA");
  CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "Sigmora Test CA");
  CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>("2.5.4.6"), buf, sizeof buf);
  EXPECT_STREQ(buf, "RU");
  char16_t wbuf[8];
  // A short buffer truncates the name instead of failing: seven characters and the null fill all
  // eight places, and the count returned is what was written.
  EXPECT_EQ(CertNameToStrW(kEnc, &c->pCertInfo->Subject, CERT_X500_NAME_STR, wbuf, 8), 8u);
  EXPECT_EQ(std::u16string(wbuf), u"CN=Sigm");
  CertFreeCertificateContext(c);
}

TEST_F(CertEncoding, Base64Text) {
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  DWORD cch = 0;
  ASSERT_TRUE(CryptBinaryToStringA(data.data(), 100, CRYPT_STRING_BASE64, nullptr, &cch));
  std::string text(cch, '\0');
  ASSERT_TRUE(CryptBinaryToStringA(data.data(), 100, CRYPT_STRING_BASE64, text.data(), &cch));
  text.resize(cch);
  // 100 bytes make 34 groups of four characters. Lines of 64, 64 and 8 add three CR LF pairs, 136
  // + 6 = 142, and the count from the filling call leaves out the terminating null.
  EXPECT_EQ(cch, 142u);  // 136 characters in lines of 64, each ending with CR LF
  EXPECT_EQ(text.substr(64, 2), "\r\n");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

  DWORD small = 10;
  char tiny[10];
  SetLastError(0);
  EXPECT_FALSE(CryptBinaryToStringA(data.data(), 100, CRYPT_STRING_BASE64, tiny, &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);

  for (DWORD flags : {CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                      CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR, CRYPT_STRING_HEXRAW}) {
    ASSERT_TRUE(CryptBinaryToStringA(data.data(), 100, flags, nullptr, &cch));
    std::string t(cch, '\0');
    ASSERT_TRUE(CryptBinaryToStringA(data.data(), 100, flags, t.data(), &cch));
    t.resize(cch);
    DWORD back = 0, skip = 99, used = 99;
    // The low 16 bits select the format and the higher ones only change line breaks, so they are
    // masked off. Raw hex is asked for by name, while the Base64 forms, with or without header
    // lines, are left for the decoder to detect.
    DWORD kind = (flags & 0xFFFF) == CRYPT_STRING_HEXRAW ? CRYPT_STRING_HEXRAW : CRYPT_STRING_BASE64_ANY;
    // A length of 0 makes the call read up to the terminating null, which c_str provides.
    ASSERT_TRUE(CryptStringToBinaryA(t.c_str(), 0, kind, nullptr, &back, &skip, &used)) << t;
    Bytes round(back);
    ASSERT_TRUE(CryptStringToBinaryA(t.c_str(), 0, kind, round.data(), &back, &skip, &used));
    EXPECT_EQ(round, data) << flags;
    if ((flags & 0xFFFF) == CRYPT_STRING_BASE64HEADER) {
      EXPECT_EQ(t.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
      // After detection, the last argument reports the format actually found, not the "any" value
      // that was passed.
      EXPECT_EQ(used, CRYPT_STRING_BASE64HEADER);
    }
  }
  std::u16string wide = u"QUJD";
  DWORD wb = 3;
  BYTE abc[3];
  ASSERT_TRUE(CryptStringToBinaryW(wide.c_str(), 0, CRYPT_STRING_BASE64, abc, &wb, nullptr, nullptr));
  EXPECT_EQ(Bytes(abc, abc + 3), (Bytes{'A', 'B', 'C'}));
  // In turn: an incomplete group, data after padding, a foreign character, too much padding, and a
  // BEGIN line with no END line.
  for (const char* bad : {"QUJ", "QU=D", "QUJD!", "Q===", "-----BEGIN X-----\nQUJD\n"}) {
    DWORD n = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptStringToBinaryA(bad, 0, CRYPT_STRING_BASE64_ANY, nullptr, &n, nullptr, nullptr)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << bad;
  }
}

// The rules of bare Base64 text: blanks anywhere, padding only at the end of the last group.
TEST(Base64TextRules, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"Zm9vYmFy", true, "foobar"},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {" Z m\t9v\r\nYm\nFy \r\n", true, "foobar"},
      {"Zg=\r\n=", true, "f"},  // a line break between the padding characters
      {"Zm9vYmFyZg==\r\n", true, "foobarf"},
      {"Zm9vYg", false, ""},      // the padding is required
      {"Zm9vY===", false, ""},
      {"Zm9v====", false, ""},
      {"Zm9v==", false, ""},
      {"Zg==Zm9v", false, ""},    // data after the padding
      {"Zg=v", false, ""},
      {"Zm9v\vYmFy", false, ""},  // not a blank here
      {"Zm9vYm\x80y", false, ""},
      {"Zm9vYmF", false, ""},
  };
  for (const auto& c : cases) {
    DWORD size = 0;
    SetLastError(0);
    // The length is passed explicitly here, unlike the zero length used above, so the text's end
    // is set by the count and not by a terminator.
    const BOOL ok = CryptStringToBinaryA(c.text.data(), static_cast<DWORD>(c.text.size()), CRYPT_STRING_BASE64, nullptr,
                                         &size, nullptr, nullptr);
    ASSERT_EQ(ok != FALSE, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << c.text;
      continue;
    }
    Bytes out(size);
    ASSERT_TRUE(CryptStringToBinaryA(c.text.data(), static_cast<DWORD>(c.text.size()), CRYPT_STRING_BASE64, out.data(),
                                     &size, nullptr, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

}  // namespace
