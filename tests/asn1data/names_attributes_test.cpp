// Names, attributes and O/R addresses through the generated codecs: every naming attribute of the
// attribute set in every string form (multi-valued RDNs included), the attribute values of signed
// messages, the O/R address with its explicit tags and bounds, times, the two-character
// PrintableString, and deep copies that outlive the context they were copied from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/ETS-ElectronicSignatureFormats-97Syntax.h"
#include "asn1data/Gost-Qualified-Certificate.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/typed_value.h"
#include "tests/asn1rt/test_util.h"

using namespace asn1test;
using namespace asn1data;
using asn1rt_test::Hex;

namespace {


// A value decoded with its control; the buffer (and so the value's parts) lives with the object.
template <typename T, typename C>
struct Held {
  // The bytes are moved into the object first, and the buffer is then built over that copy, so a
  // temporary may be passed in. The control is needed only while decoding; value stays usable
  // after it is gone. Keep the object in place, because in refers to this object's own bytes.
  explicit Held(Bytes bytes) : der(std::move(bytes)), in(der.data(), static_cast<uint32_t>(der.size())) {
    C c(in, value);
    status = c.Decode();
  }
  // Members are initialized in declaration order, so der has to stay above in, whose constructor
  // reads its pointer and size.
  Bytes der;
  ASN1BERDecodeBuffer in;
  T value;
  int status = 0;
};

// Returns a copy of the encoded bytes, or empty bytes on failure, when the reason is available
// only through status. The caller supplies the buffer, so that its context can also own parts of
// the value, as the copy test below needs.
template <typename T, typename C>
Bytes encodeWith(ASN1BEREncodeBuffer& out, T& value, int* status = nullptr) {
  C c(out, value);
  int len = c.Encode();
  if (status) *status = len < 0 ? len : 0;
  return len > 0 ? Bytes(out.getMsgPtr(), out.getMsgPtr() + len) : Bytes();
}

// A deep copy into another context must stand alone once the source context is gone.
template <typename T, typename C>
void expectCopyOutlivesSource(const Bytes& der, int (*copy)(ASN1RunContext*, const T*, T*)) {
  // The context of out owns the memory of the copy, so out is declared outside the inner block and
  // lives on when the source is destroyed.
  ASN1BEREncodeBuffer out;
  T dup;
  {
    // Held on the heap and released at the closing brace together with its input bytes and
    // context. A copy that still shared a pointer with the source would then refer to freed memory
    // when it is encoded.
    auto source = std::make_unique<Held<T, C>>(der);
    ASSERT_EQ(source->status, 0);
    ASSERT_EQ(copy(out.getContext(), &source->value, &source->value), 0);   // onto itself: nothing
    ASSERT_EQ(copy(out.getContext(), &source->value, &dup), 0);
  }
  EXPECT_EQ((encodeWith<T, C>(out, dup)), der);
}

using RoundTrip = Decoded (*)(const Bytes&);
// One row of a decoding table: what names the row in failure messages, and decode is an instance
// of roundTrip, which lets rows for different types share a table.
struct DecodeCase {
  const char* what;
  RoundTrip decode;
  Bytes der;
  int status;
};

// Each case decodes to its status, and one that decodes is encoded again to the same bytes.
void expectDecodes(std::initializer_list<DecodeCase> cases) {
  for (const auto& c : cases) {
    Decoded d = c.decode(c.der);
    EXPECT_EQ(d.status, c.status) << c.what;
    // Failed rows have no encoding to compare. A row with status 0 must be in the form the encoder
    // writes, as its own bytes are the expectation.
    if (c.status == 0) {
      EXPECT_EQ(d.reencoded, c.der) << c.what;
    }
  }
}

// Gives null for an empty list. T must be the type the list really holds, since its nodes carry
// untyped pointers.
template <typename T>
T* first(const ASN1DList& list) {
  return list.head ? static_cast<T*>(list.head->data) : nullptr;
}

// An attribute of a DER message located by its OID: SEQUENCE (short length) { OID, SET }.
Bytes attributeWithOid(const Bytes& message, const Bytes& oid) {
  // i points at the OID, so the search starts at 2 to leave room for the tag at i - 2 and the
  // length at i - 1. With a length of 0x1A the result is those two octets and the 26 after them.
  for (size_t i = 2; i + oid.size() <= message.size(); ++i) {
    if (message[i - 2] == 0x30 && std::memcmp(&message[i], oid.data(), oid.size()) == 0) {
      size_t len = message[i - 1];
      // Lengths of 0x80 and more are in the long form and are passed over, as is a length reaching
      // beyond the message; the search then goes on.
      if (len < 0x80 && i + len <= message.size()) return Bytes(&message[i - 2], &message[i + len]);
    }
  }
  return {};
}

// Not a complete OID: the length octet says nine, but only eight octets follow. pkcs9() adds the
// ninth, the last arc.
const Bytes kPkcs9Oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09};
// The arc is written as one octet, so it must stay below 128.
Bytes pkcs9(uint8_t arc) {
  Bytes oid = kPkcs9Oid;
  oid.push_back(arc);
  return oid;
}

// A distinguished name with every naming attribute of the attribute set, each X.520 string
// alternative, a two-valued RDN and an attribute the set does not know.
struct NamePart {
  int rdn;             // RDNs with the same number form one multi-valued RDN
  const char* oid;
  const char* value;   // openssl -genconf value
};
// Parts with the same rdn number must stand next to each other and numbers start at 1, because
// namePerGenconf opens a new RDN whenever the number changes. The tests address the decoded
// attributes by position in this table, so inserting a row shifts their indexes. The last row is
// the attribute that stays undecoded.
const NamePart kNameParts[] = {
    {1, "2.5.4.3", "FORMAT:UTF8,UTF8String:Иван Петров"},
    {2, "2.5.4.11", "FORMAT:UTF8,BMPSTRING:Отдел"},
    {2, "2.5.4.11", "PRINTABLESTRING:Dept"},
    {3, "2.5.4.6", "PRINTABLESTRING:RU"},
    {4, "2.5.4.46", "PRINTABLESTRING:qualifier-01"},
    {5, "2.5.4.4", "FORMAT:UTF8,UNIVERSALSTRING:Петров"},
    {6, "2.5.4.42", "T61STRING:Ivan"},
    {7, "2.5.4.43", "IA5STRING:I.P."},
    {8, "2.5.4.44", "NUMERICSTRING:3"},
    {9, "2.5.4.7", "UTF8String:Moscow"},
    {10, "2.5.4.9", "PRINTABLESTRING:Tverskaya 1"},
    {11, "2.5.4.8", "FORMAT:UTF8,BMPSTRING:Москва"},
    {12, "2.5.4.10", "T61STRING:Org"},
    {13, "2.5.4.12", "UTF8String:"},
    {14, "2.5.4.65", "IA5STRING:nick"},
    {15, "2.5.4.41", "NUMERICSTRING:12345"},
    {16, "1.2.840.113549.1.9.1", "IA5STRING:ivan@example.ru"},
    {17, "0.9.2342.19200300.100.1.25", "IA5STRING:example"},
    {18, "1.2.3.4", "INTEGER:7"},
};

// Turns kNameParts into an openssl configuration and lets asn1parse build the DER, so the test
// input does not come from the codecs under test. Empty bytes mean that openssl failed.
Bytes namePerGenconf(const TempDir& dir) {
  std::string rdns = "asn1 = SEQUENCE:rdns\n[rdns]\n", sections;
  int last = 0;
  for (size_t i = 0; i < std::size(kNameParts); ++i) {
    const NamePart& p = kNameParts[i];
    const std::string rdn = "rdn" + std::to_string(p.rdn), atv = "atv" + std::to_string(i);
    // Rows 1 and 2 show the grouping: row 1 opens [rdn2] and adds atv1 to it, and row 2 has the
    // same number, so it only adds atv2 to the open section.
    if (p.rdn != last) {
      rdns += rdn + " = SET:" + rdn + "\n";
      sections += "[" + rdn + "]\n";
      last = p.rdn;
    }
    sections += atv + " = SEQUENCE:" + atv + "\n";
  }
  // The attribute sections need a loop of their own. Written in the first loop, [atv1] would close
  // [rdn2] before atv2 had been added to it.
  for (size_t i = 0; i < std::size(kNameParts); ++i) {
    sections += "[atv" + std::to_string(i) + "]\nt = OID:" + kNameParts[i].oid + "\nv = " + kNameParts[i].value + "\n";
  }
  // The asn1 line must precede any section header, since asn1parse looks for it in the default
  // section, so rdns goes first.
  const std::string conf = rdns + sections;
  writeFile(dir / "name.cnf", Bytes(conf.begin(), conf.end()));
  if (!run(dir.path(), "openssl asn1parse -genconf name.cnf -out name.der -noout")) return {};
  return readFile(dir / "name.der");
}

// Valid only for attributes whose type is the directory string. Others, such as countryName,
// decode to a type of their own and need another cast.
const ASN1T_X520DirectoryString* directoryString(const ASN1T_AttributeTypeAndValue* atv) {
  return static_cast<const ASN1T_X520DirectoryString*>(atv->value.decoded);
}

}  // namespace

TEST(NameTypes, EveryNamingAttributeInEveryStringForm) {
  TempDir dir;
  Bytes der = namePerGenconf(dir);
  ASSERT_FALSE(der.empty());
  Held<ASN1T_Name, ASN1C_Name> name(der);
  ASSERT_EQ(name.status, 0);
  ASSERT_EQ(name.value.t, ASN1T_Name::T_rdnSequence);
  ASN1T_RDNSequence& rdns = *name.value.u.rdnSequence;
  // 19 parts make 18 RDNs, because the two parts numbered 2 share one.
  ASSERT_EQ(rdns.count, 18u);
  // The two-level structure is flattened, so that an attribute can be addressed by the index of
  // its row in kNameParts. Rows 1 and 2 change places, as openssl sorts the SET.
  std::vector<const ASN1T_AttributeTypeAndValue*> atvs;
  for (ASN1DListNode* r = rdns.head; r; r = r->next) {
    auto* rdn = static_cast<ASN1T_RelativeDistinguishedName*>(r->data);
    for (ASN1DListNode* a = rdn->head; a; a = a->next) {
      atvs.push_back(static_cast<ASN1T_AttributeTypeAndValue*>(a->data));
    }
  }
  ASSERT_EQ(atvs.size(), 19u);
  // The bound i + 1 leaves out the last attribute, which the set does not know.
  for (size_t i = 0; i + 1 < atvs.size(); ++i) EXPECT_NE(atvs[i]->value.decoded, nullptr) << i;
  EXPECT_EQ(atvs.back()->value.decoded, nullptr);   // 1.2.3.4: bytes only

  EXPECT_EQ(directoryString(atvs[0])->t, ASN1T_X520DirectoryString::T_utf8String);
  EXPECT_STREQ(directoryString(atvs[0])->u.utf8String, "Иван Петров");
  // the two-valued RDN keeps the order received (DER: PrintableString first)
  EXPECT_STREQ(directoryString(atvs[1])->u.printableString, "Dept");
  EXPECT_EQ(directoryString(atvs[2])->t, ASN1T_X520DirectoryString::T_bmpString);
  // The count is in characters and not in octets: the five letters take ten octets in the
  // BMPString.
  EXPECT_EQ(directoryString(atvs[2])->u.bmpString.nchars, 5u);
  EXPECT_EQ(directoryString(atvs[2])->u.bmpString.data[0], 0x041E);
  // decoded points at a string pointer here, and not at a structure, hence the extra dereference.
  EXPECT_STREQ(*static_cast<ASN1T__countryName_Type*>(atvs[3]->value.decoded), "RU");
  EXPECT_STREQ(*static_cast<ASN1T__dnQualifier_Type*>(atvs[4]->value.decoded), "qualifier-01");
  EXPECT_EQ(directoryString(atvs[5])->t, ASN1T_X520DirectoryString::T_universalString);
  EXPECT_EQ(directoryString(atvs[5])->u.universalString.nchars, 6u);
  EXPECT_EQ(directoryString(atvs[6])->t, ASN1T_X520DirectoryString::T_teletexString);
  EXPECT_EQ(directoryString(atvs[7])->t, ASN1T_X520DirectoryString::T_ia5String);
  EXPECT_EQ(directoryString(atvs[8])->t, ASN1T_X520DirectoryString::T_numericString);
  // An empty string is a valid value: it decodes to an empty text and not to a null pointer.
  EXPECT_STREQ(directoryString(atvs[13])->u.utf8String, "");
  EXPECT_STREQ(*static_cast<ASN1T_PHGStringNonStrict*>(atvs[16]->value.decoded), "ivan@example.ru");
  EXPECT_STREQ(*static_cast<ASN1T_CaseIgnoreIA5StringSyntaxNonStrict*>(atvs[17]->value.decoded), "example");

  ASN1BEREncodeBuffer out;
  EXPECT_EQ((encodeWith<ASN1T_Name, ASN1C_Name>(out, name.value)), der);
  expectCopyOutlivesSource<ASN1T_Name, ASN1C_Name>(der, &Copy_Name);
}

TEST(NameTypes, NamesOfOpensslRequestsRoundTrip) {
  TempDir dir;
  // Non-ASCII text, an RDN of two attributes and the string types openssl picks by itself give a
  // name that was not built with this test's own table.
  ASSERT_TRUE(run(dir.path(),
                  "openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
                  " -out c.der -outform DER -days 2 -utf8 -multivalue-rdn"
                  " -subj '/C=RU/ST=Москва/L=Moscow/O=Орг+OU=Unit/CN=Пётр/emailAddress=p@example.ru/DC=ru'"));
  Bytes cert = readFile(dir / "c.der");
  Held<ASN1T_Certificate, ASN1C_Certificate> c(cert);
  ASSERT_EQ(c.status, 0);
  ASN1BEREncodeBuffer out;
  // Encodes the subject straight from the decoded certificate, whose context still owns its parts,
  // so c has to live until this is done.
  ASN1C_Name e(out, c.value.tbsCertificate.subject);
  int len = e.Encode();
  ASSERT_GT(len, 0);
  Bytes subject(out.getMsgPtr(), out.getMsgPtr() + len);
  Held<ASN1T_Name, ASN1C_Name> again(subject);
  ASSERT_EQ(again.status, 0);
  // the subject's bytes are found in the certificate as they were written
  EXPECT_NE(std::search(cert.begin(), cert.end(), subject.begin(), subject.end()), cert.end());
}

TEST(NameTypes, DirectoryStringAndNameEdges) {
  const RoundTrip cn = &roundTrip<ASN1T__commonName_Type, ASN1C__commonName_Type>;
  const RoundTrip nm = &roundTrip<ASN1T_Name, ASN1C_Name>;
  const Bytes kCOid = {0x06, 0x03, 0x55, 0x04, 0x06};
  // The directory string has no alternative for the wrong tags, so they fail as a choice, while
  // countryName has one fixed type and reports an unexpected tag. The length limit lies at 32768
  // characters: text() writes that value with the length 82 80 00 and it passes, and one character
  // more breaks the constraint. A three-letter country decodes, as the decoder does not hold it to
  // two.
  expectDecodes({
      {"empty PrintableString", cn, Hex("13 00"), 0},
      {"UTF8String", cn, Hex("0c 02 41 42"), 0},
      {"IA5String", cn, Hex("16 01 41"), 0},
      {"constructed IA5String", cn, Hex("36 04 16 02 41 42"), ASN_E_INV_CHOICE},  // no alternative
      {"BOOLEAN", cn, Hex("01 01 ff"), ASN_E_INV_CHOICE},
      {"UTF-8 that starts with a continuation octet", cn, Hex("0c 01 80"), ASN_E_CONSTRAINT},
      {"32768 characters", cn, text(0x13, std::string(32768, 'a')), 0},
      {"32769 characters", cn, text(0x13, std::string(32769, 'a')), ASN_E_CONSTRAINT},
      {"NUL inside a text", cn, Hex("13 03 41 00 42"), ASN_E_INV_CHAR},
      {"empty name", nm, Hex("30 00"), 0},
      {"a SET where the name starts", nm, Hex("31 00"), ASN_E_INV_CHOICE},
      {"countryName of three letters", nm, seq({set({seq({kCOid, text(0x13, "USA")})})}), 0},
      {"countryName as UTF8String", nm, seq({set({seq({kCOid, text(0x0C, "RU")})})}), ASN_E_UNEXP_TAG},
  });
  ASN1BEREncodeBuffer out;
  ASN1T__commonName_Type v;
  // t selects the alternative: 0 means that none is set, and 8 names none. u is left unfilled, so
  // the encoder must reject t before it looks at the value.
  for (uint32_t t : {0u, 8u}) {
    v.t = t;
    EXPECT_EQ(BerEncode__commonName_Type(out.getContext(), &v), ASN_E_INV_CHOICE);
  }
}

// With the lenient flag a known attribute whose value breaks its type's rules keeps its bytes and
// the rest of the name still decodes; a structural fault still fails.
TEST(NameTypes, LenientOpenTypesKeepValuesThatDoNotDecode) {
  const Bytes kCOid = {0x06, 0x03, 0x55, 0x04, 0x06};
  const Bytes kCnOid = {0x06, 0x03, 0x55, 0x04, 0x03};
  const Bytes utf8Country = text(0x0C, "RU");
  // Tag 1A is a VisibleString, which is not an alternative of the directory string, so commonName
  // cannot be decoded from it.
  const Bytes visibleCn = text(0x1A, "Name");
  // Two values that do not fit their attribute's type are followed by a good one. The last shows
  // that decoding goes on normally after the others were kept as bytes.
  const Bytes name = seq({set({seq({kCOid, utf8Country})}), set({seq({kCnOid, visibleCn})}),
                          set({seq({kCnOid, text(0x13, "Plain")})})});
  // A status of 0 is compared exactly. Any other value only says that decoding must fail, so the
  // -1 of the truncated row stands for any negative status.
  struct Case {
    const char* what;
    Bytes der;
    uint16_t flags;
    int status;
  } cases[] = {
      {"strict", name, 0, ASN_E_UNEXP_TAG},
      {"lenient", name, ASN1LENIENTOPENTYPE, 0},
      {"lenient, truncated name", Bytes(name.begin(), name.end() - 1), ASN1LENIENTOPENTYPE, -1},
  };
  for (const Case& c : cases) {
    ASN1BERDecodeBuffer in(c.der.data(), static_cast<uint32_t>(c.der.size()));
    // The flag lives in the context of the buffer and has to be set before Decode, which consults
    // it for each open value.
    rtContextSetFlag(in.getContext(), c.flags);
    ASN1T_Name value;
    ASN1C_Name control(in, value);
    int status = control.Decode();
    if (c.status == 0) {
      EXPECT_EQ(status, 0) << c.what;
    } else {
      EXPECT_LT(status, 0) << c.what;
    }
    // Only the complete name decoded in lenient mode goes on to the checks of its attributes.
    if (status != 0 || c.der != name) continue;
    std::vector<const ASN1T_AttributeTypeAndValue*> atvs;
    for (auto* r = value.u.rdnSequence->head; r; r = r->next)
      for (auto* a = static_cast<ASN1T_RelativeDistinguishedName*>(r->data)->head; a; a = a->next)
        atvs.push_back(static_cast<const ASN1T_AttributeTypeAndValue*>(a->data));
    ASSERT_EQ(atvs.size(), 3u);
    EXPECT_EQ(atvs[0]->value.decoded, nullptr);
    // The bytes kept are the whole encoding with its tag and length, not just the contents, which
    // is why they can be written back unchanged.
    EXPECT_EQ(Bytes(atvs[0]->value.data, atvs[0]->value.data + atvs[0]->value.numocts), utf8Country);
    EXPECT_EQ(atvs[1]->value.decoded, nullptr);
    EXPECT_EQ(Bytes(atvs[1]->value.data, atvs[1]->value.data + atvs[1]->value.numocts), visibleCn);
    EXPECT_NE(atvs[2]->value.decoded, nullptr);
    // written back from the bytes it kept
    ASN1BEREncodeBuffer out;
    // The writer has its own context without the lenient flag, so writing kept bytes back does not
    // depend on it.
    ASN1C_Name writer(out, value);
    int len = writer.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), name);
  }
}

TEST(NameTypes, TwoCharacterPrintableString) {
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  ASN1T_ASN1PrintableString ab = "AB";
  int len = BerEncode_ASN1PrintableString(ctxt, &ab);
  // Encoding returns the length of the whole message: two octets of header and two characters.
  ASSERT_EQ(len, 4);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), Hex("13 02 41 42"));
  for (const char* bad : {"ABC", ""}) {
    // Clears the error left by the previous round, so that the parameters read below belong to
    // this failure.
    rtErrReset(&ctxt->errInfo);
    ASN1T_ASN1PrintableString v = bad;
    EXPECT_EQ(BerEncode_ASN1PrintableString(ctxt, &v), ASN_E_CONSTRAINT);
    // The first parameter names the checked expression and the second gives the offending value as
    // text, here the string's length: "3" for "ABC" and "0" for the empty string.
    EXPECT_STREQ(out.getErrorInfo().params[0], "*pvalue");
    EXPECT_EQ(std::to_string(std::strlen(bad)), out.getErrorInfo().params[1]);
  }
  EXPECT_EQ((roundTrip<ASN1T_ASN1PrintableString, ASN1C_ASN1PrintableString>(Hex("13 03 41 42 43")).status),
            ASN_E_CONSTRAINT);
  EXPECT_EQ((roundTrip<ASN1T_ASN1PrintableString, ASN1C_ASN1PrintableString>(Hex("0c 02 41 42")).status),
            ASN_E_UNEXP_TAG);

  // the XER paths of countryName and dnQualifier go through this control and hold them to two
  // characters, in a name as on their own; its XER decoder takes any length
  const ASN1ObjIdValue c = {4, {2, 5, 4, 6}}, q = {4, {2, 5, 4, 46}};
  for (const auto& oid : {c, q}) {
    // The object found through the OID creates the control, so this loop reaches the encoder
    // without naming the attribute's type.
    const ATTRIBUTE* obj = AttributeObjectSet::instance()->lookup(&oid);
    ASSERT_NE(obj, nullptr);
    for (const char* value : {"qualifier", "R"}) {
      ASN1XEREncodeBuffer xout;
      ASN1CType* control = obj->createControl(xout, &value);
      ASSERT_NE(control, nullptr);
      EXPECT_EQ(control->Encode(), ASN_E_CONSTRAINT) << value;
      // The control goes back to the object that created it, while xout, which it was created on,
      // still exists.
      obj->destroyControl(control);
    }
    for (const auto& [text, status] : {std::pair<const char*, int>{"RU", 0}, {"R", ASN_E_CONSTRAINT}}) {
      // The two OIDs differ only in their last arc, 6 or 46, which is below 128 and so fits in the
      // one octet appended here.
      const Bytes type = {0x06, 0x03, 0x55, 0x04, static_cast<uint8_t>(oid.subid[3])};
      // Uses tlv because the loop variable text hides the builder function of that name.
      const Bytes der = seq({set({seq({type, tlv(0x13, Bytes(text, text + std::strlen(text)))})})});
      ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
      ASN1T_Name name;
      ASN1C_Name control(in, name);
      // Even the one-character value decodes from BER; the two-character rule shows up only when
      // the same name is written as XER.
      ASSERT_EQ(control.Decode(), 0) << text;
      ASN1XEREncodeBuffer xout;
      EXPECT_EQ(control.Encode(xout), status) << text;
    }
  }
  const char xml[] = "<PrintableString>ABC</PrintableString>";
  // The size leaves out the terminating NUL of the literal, which is not part of the document.
  ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml), sizeof xml - 1);
  ASN1T_ASN1PrintableString text = nullptr;
  ASN1C_ASN1PrintableString control(xin, text);
  ASSERT_EQ(control.Decode(), 0);
  EXPECT_STREQ(text, "ABC");
}

TEST(ObjectSets, AttributeSetResolvesItsObjects) {
  AttributeObjectSet* set = AttributeObjectSet::instance();
  EXPECT_EQ(set, AttributeObjectSet::instance());
  EXPECT_EQ(set->count(), 40u);
  // Each initializer gives the number of arcs and then the arcs. The number has to match the list,
  // because lookup goes by it.
  const ASN1ObjIdValue cn = {4, {2, 5, 4, 3}}, time = {7, {1, 2, 840, 113549, 1, 9, 5}},
                       csp = {9, {1, 3, 6, 1, 4, 1, 311, 13, 2}}, none = {4, {1, 2, 3, 4}},
                       ess = {9, {1, 2, 840, 113549, 1, 9, 16, 2, 12}},
                       ets = {9, {1, 2, 840, 113549, 1, 9, 16, 2, 19}},
                       ess2 = {9, {1, 2, 840, 113549, 1, 9, 16, 2, 47}}, snilsOid = {5, {1, 2, 643, 100, 3}},
                       innOid = {7, {1, 2, 643, 3, 131, 1, 1}},
                       stamp = {9, {1, 2, 840, 113549, 1, 9, 16, 2, 14}},
                       archive = {9, {1, 2, 840, 113549, 1, 9, 16, 2, 27}};
  // The cast also proves which object was found. Comparing with null alone would pass if two OIDs
  // were swapped in the set.
  EXPECT_NE(dynamic_cast<const signatureTimeStampToken*>(set->lookup(&stamp)), nullptr);
  EXPECT_NE(dynamic_cast<const archiveTimestamp*>(set->lookup(&archive)), nullptr);
  EXPECT_NE(dynamic_cast<const commonName*>(set->lookup(&cn)), nullptr);
  EXPECT_NE(dynamic_cast<const signingTime*>(set->lookup(&time)), nullptr);
  EXPECT_NE(dynamic_cast<const signingCertificate*>(set->lookup(&ess)), nullptr);
  EXPECT_NE(dynamic_cast<const otherSigningCertificate*>(set->lookup(&ets)), nullptr);
  EXPECT_NE(dynamic_cast<const signingCertificateV2*>(set->lookup(&ess2)), nullptr);
  EXPECT_NE(dynamic_cast<const snils*>(set->lookup(&snilsOid)), nullptr);
  EXPECT_NE(dynamic_cast<const inn*>(set->lookup(&innOid)), nullptr);
  EXPECT_EQ(set->lookup(&csp), nullptr);   // a prefix of msEnrollmentCSP's OID
  EXPECT_EQ(set->lookup(&none), nullptr);
}

TEST(AttributeTypes, SignedAttributesOfAnOpensslMessage) {
  TempDir dir;
  // openssl makes a throwaway certificate and signs a small text with it, which puts the content
  // type, message digest and signing time into the signed attributes.
  ASSERT_TRUE(run(dir.path(),
                  "openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
                  " -out c.pem -days 2 -subj /CN=signer && printf data > d.txt &&"
                  " openssl cms -sign -in d.txt -signer c.pem -inkey k.pem -md sha256 -outform DER -out m.der"));
  Bytes message = readFile(dir / "m.der");
  for (uint8_t arc : {3, 4, 5}) {   // contentType, messageDigest, signingTime
    Bytes der = attributeWithOid(message, pkcs9(arc));
    ASSERT_FALSE(der.empty()) << int(arc);
    Held<ASN1T_Attribute, ASN1C_Attribute> a(der);
    ASSERT_EQ(a.status, 0) << int(arc);
    // The value is a generic open type; its decoded part is set only if the attribute's OID led to
    // a known type.
    auto* value = first<ASN1OpenTypeField>(a.value.values);
    ASSERT_NE(value->decoded, nullptr) << int(arc);
    if (arc == 5) {
      EXPECT_EQ(static_cast<ASN1T_Time*>(value->decoded)->t, ASN1T_Time::T_utcTime);
    } else if (arc == 4) {
      // The message was signed with SHA-256, whose digest has 32 octets.
      EXPECT_EQ(static_cast<ASN1T__messageDigest_Type*>(value->decoded)->numocts, 32u);
    }
    ASN1BEREncodeBuffer out;
    EXPECT_EQ((encodeWith<ASN1T_Attribute, ASN1C_Attribute>(out, a.value)), der) << int(arc);
    expectCopyOutlivesSource<ASN1T_Attribute, ASN1C_Attribute>(der, &Copy_Attribute);
  }
}

TEST(AttributeTypes, EnrollmentAndRequestValues) {
  // The OID is incomplete: its length octet says ten but nine follow. The octets 02 and 03 pushed
  // below finish it as two different attributes.
  const Bytes csp = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0D, 0x02};
  Bytes cspOid = csp, osOid = csp;
  cspOid.push_back(0x02);
  osOid.push_back(0x03);
  // The smallest valid value: the INTEGER 1, the one-character BMPString "C" and an empty BIT
  // STRING. The failing rows change one thing in it: an empty name, a missing part or a part too
  // many.
  const Bytes cspInfo = seq({tlv(0x02, {0x01}), tlv(0x1E, {0x00, 0x43}), tlv(0x03, {0x00})});
  const Bytes extReq = seq({pkcs9(14), set({seq({seq({Hex("06 03 55 1d 13"), tlv(0x04, Hex("30 00"))})})})});
  struct {
    const char* what;
    Bytes der;
    int status;
  } cases[] = {
      {"enrollment CSP", seq({cspOid, set({cspInfo})}), 0},
      {"enrollment CSP of indefinite length", seq({cspOid, set({Hex("30 80 02 01 01 1e 02 00 43 03 01 00 00 00")})}), 0},
      {"enrollment CSP without a name", seq({cspOid, set({seq({tlv(0x02, {0x01}), tlv(0x1E, {}), tlv(0x03, {0x00})})})}),
       ASN_E_CONSTRAINT},
      {"enrollment CSP of two parts", seq({cspOid, set({seq({tlv(0x02, {0x01}), tlv(0x1E, {0x00, 0x43})})})}),
       ASN_E_MISSING_REQ},
      {"enrollment CSP of four parts", seq({cspOid, set({seq({tlv(0x02, {0x01}), tlv(0x1E, {0x00, 0x43}),
                                                                tlv(0x03, {0x00}), tlv(0x05, {})})})}),
       ASN_E_SEQ_OVERFLOW},
      {"OS version", seq({osOid, set({text(0x16, "6.1.7601.2")})}), 0},
      {"empty OS version", seq({osOid, set({text(0x16, "")})}), ASN_E_CONSTRAINT},
      {"empty message digest", seq({pkcs9(4), set({tlv(0x04, {})})}), 0},
      {"extension request", extReq, 0},
      {"content type", seq({pkcs9(3), set({Hex("06 09 2a 86 48 86 f7 0d 01 07 01")})}), 0},
  };
  for (const auto& c : cases) {
    Held<ASN1T_Attribute, ASN1C_Attribute> a(c.der);
    EXPECT_EQ(a.status, c.status) << c.what;
    // Failed rows end here, because their value may be only partly filled.
    if (a.status < 0) continue;
    EXPECT_NE(first<ASN1OpenTypeField>(a.value.values)->decoded, nullptr) << c.what;
    ASN1BEREncodeBuffer out;
    Bytes again = encodeWith<ASN1T_Attribute, ASN1C_Attribute>(out, a.value);
    // the indefinite-length value is written in DER
    EXPECT_EQ(again, std::strstr(c.what, "indefinite") ? seq({cspOid, set({cspInfo})}) : c.der) << c.what;
  }
  expectCopyOutlivesSource<ASN1T_EnrollmentCSPInfo, ASN1C_EnrollmentCSPInfo>(cspInfo, &Copy_EnrollmentCSPInfo);
}

TEST(TimeType, EncodingsKeptAsText) {
  // t is 1 for UTCTime and 2 for GeneralizedTime. Rows that fail have no text; they leave the loop
  // before it is compared.
  struct {
    const char* der;
    int status;
    uint32_t t;
    const char* text;
  } cases[] = {
      {"17 0d 32 35 30 31 30 31 31 32 30 30 30 30 5a", 0, 1, "250101120000Z"},
      {"18 0f 32 30 32 35 30 31 30 31 31 32 30 30 30 30 5a", 0, 2, "20250101120000Z"},
      {"18 13 32 30 35 30 30 31 30 31 31 32 30 30 30 30 2e 31 32 33 5a", 0, 2, "20500101120000.123Z"},
      {"17 00", 0, 1, ""},
      {"37 04 17 02 32 35", ASN_E_INV_CHOICE, 0, nullptr},  // constructed UTCTime: no alternative
      {"04 01 00", ASN_E_INV_CHOICE, 0, nullptr},
  };
  for (const auto& c : cases) {
    Held<ASN1T_Time, ASN1C_Time> h(Hex(c.der));
    EXPECT_EQ(h.status, c.status) << c.der;
    if (c.status < 0) continue;
    EXPECT_EQ(h.value.t, c.t);
    // Reads utcTime for t 2 as well, which works as long as both alternatives are kept as text
    // pointers in the same union.
    EXPECT_STREQ(h.value.u.utcTime, c.text);
    ASN1BEREncodeBuffer out;
    EXPECT_EQ((encodeWith<ASN1T_Time, ASN1C_Time>(out, h.value)), Hex(c.der));
  }
  ASN1BEREncodeBuffer out;
  ASN1T_Time none;
  // A value that was never filled has no alternative chosen, so the encoder refuses it instead of
  // guessing a type.
  EXPECT_EQ(BerEncode_Time(out.getContext(), &none), ASN_E_INV_CHOICE);
  // XER with an empty element name: the alternative alone
  Held<ASN1T_Time, ASN1C_Time> h(Hex(cases[0].der));
  ASN1XEREncodeBuffer xout;
  ASSERT_EQ(XerEncode_Time(xout.getContext(), &h.value, ""), 0);
  // The text is built from pointer and length, so it does not rely on a terminating NUL in the
  // buffer.
  std::string xml(reinterpret_cast<const char*>(xout.getMsgPtr()), xout.getMsgLen());
  EXPECT_EQ(xml.find("<Time>"), std::string::npos);
  EXPECT_NE(xml.find("<utcTime>250101120000Z</utcTime>"), std::string::npos) << xml;
}

namespace {

// Builders of O/R address parts.
Bytes ps(const std::string& s) { return text(0x13, s); }
Bytes ns(const std::string& s) { return text(0x12, s); }
// Both members carry explicit tags, so a complete encoding sits inside A0 and inside A1. The type
// is a single INTEGER octet and must stay below 128 to be read as positive.
Bytes extAttr(uint8_t type, const Bytes& value) { return seq({tlv(0xA0, tlv(0x02, {type})), tlv(0xA1, value)}); }
// Has all nine members in the order of the type. 61 and 62 are application tags, and A0 to A6 are
// context tags around complete values. The tests count on every presence bit being set and on
// these exact texts.
Bytes standardAttributes() {
  return seq({tlv(0x61, ps("RU")), tlv(0x62, ps("")), tlv(0xA0, ns("12345")), tlv(0xA1, ps("T1")),
              tlv(0xA2, ns("77")), tlv(0xA3, ps("Example")), tlv(0xA4, ns("42")),
              tlv(0xA5, set({tlv(0xA0, ps("Doe")), tlv(0xA2, ps("J"))})), tlv(0xA6, seq({ps("u1"), ps("u2")}))});
}

}  // namespace

TEST(ORAddressTypes, FullAddressRoundTripsInDerOrder) {
  // DER orders a SET OF by the encoded bytes and not by the attribute number. ext1 has ten octets
  // of contents and starts 30 0A; ext2 has seven and starts 30 07. So type 5 is written before
  // type 1.
  const Bytes ext1 = extAttr(1, ps("x")), ext2 = extAttr(5, {});
  const Bytes domain = seq({seq({ps("k"), ps("v")})});
  // extension attributes given out of DER order are written sorted
  const Bytes given = seq({standardAttributes(), domain, tlv(0x31, cat({ext1, ext2}))});
  const Bytes der = seq({standardAttributes(), domain, tlv(0x31, cat({ext2, ext1}))});
  Held<ASN1T_ORAddress, ASN1C_ORAddress> a(given);
  ASSERT_EQ(a.status, 0);
  const ASN1T_BuiltInStandardAttributes& s = a.value.built_in_standard_attributes;
  // Nine presence bits, one for each member that standardAttributes() supplies.
  EXPECT_EQ(s.m, 0x1FFu);
  EXPECT_EQ(s.country_name.t, ASN1T_CountryName::T_iso_3166_alpha2_code);
  EXPECT_STREQ(s.country_name.u.iso_3166_alpha2_code, "RU");
  EXPECT_STREQ(s.administration_domain_name.u.printable, "");
  EXPECT_STREQ(s.network_address, "12345");
  EXPECT_STREQ(s.organization_name, "Example");
  // Surname is required and has no bit; of the optional parts only the initials were given.
  EXPECT_EQ(s.personal_name.m, ASN1T_PersonalName::initialsPresent);
  EXPECT_STREQ(s.personal_name.surname, "Doe");
  ASSERT_EQ(s.organizational_unit_names.n, 2u);
  EXPECT_STREQ(s.organizational_unit_names.elem[1], "u2");
  ASSERT_EQ(a.value.extension_attributes.count, 2u);
  // Decoding does not sort: ext1 is still first in the list, and the DER order appears only in
  // what the encoder writes.
  auto* e = first<ASN1T_ExtensionAttribute>(a.value.extension_attributes);
  EXPECT_EQ(e->extension_attribute_type, 1u);   // list order as received
  ASN1BEREncodeBuffer out;
  EXPECT_EQ((encodeWith<ASN1T_ORAddress, ASN1C_ORAddress>(out, a.value)), der);
  expectCopyOutlivesSource<ASN1T_ORAddress, ASN1C_ORAddress>(der, &Copy_ORAddress);

  // Skips the optional domain-defined attributes. The decoder must go from the empty SEQUENCE
  // straight to the SET and set only the presence bit of the latter.
  Held<ASN1T_ORAddress, ASN1C_ORAddress> onlyExt(seq({seq({}), tlv(0x31, cat({ext2}))}));
  ASSERT_EQ(onlyExt.status, 0);
  EXPECT_EQ(onlyExt.value.m, ASN1T_ORAddress::extension_attributesPresent);
}

TEST(ORAddressTypes, MalformedPartsAndBounds) {
  const RoundTrip bsa = &roundTrip<ASN1T_BuiltInStandardAttributes, ASN1C_BuiltInStandardAttributes>;
  const RoundTrip country = &roundTrip<ASN1T_CountryName, ASN1C_CountryName>;
  const RoundTrip admd = &roundTrip<ASN1T_AdministrationDomainName, ASN1C_AdministrationDomainName>;
  const RoundTrip prmd = &roundTrip<ASN1T_PrivateDomainName, ASN1C_PrivateDomainName>;
  const RoundTrip person = &roundTrip<ASN1T_PersonalName, ASN1C_PersonalName>;
  const RoundTrip units = &roundTrip<ASN1T_OrganizationalUnitNames, ASN1C_OrganizationalUnitNames>;
  const RoundTrip domain = &roundTrip<ASN1T_BuiltInDomainDefinedAttributes, ASN1C_BuiltInDomainDefinedAttributes>;
  const RoundTrip ext = &roundTrip<ASN1T_ExtensionAttribute, ASN1C_ExtensionAttribute>;
  // One valid domain-defined attribute, repeated below to go over the limit, so that the count is
  // the only thing wrong with that row.
  const Bytes pair = seq({ps("k"), ps("v")});
  // Rows come in pairs around a rule. The type 02 02 01 00 is 256 and passes, while 02 02 01 01 is
  // 257 and breaks the range. The administration domain may be empty, the private one may not. In
  // the SEQUENCE, members out of order end as surplus elements; in the SET a foreign tag, a
  // repeated member and a missing one each have their own status.
  expectDecodes({
      {"organization name alone", bsa, Hex("30 0b a3 09 13 07 45 78 61 6d 70 6c 65"), 0},
      {"[3] holding bare contents", bsa, Hex("30 09 a3 07 45 78 61 6d 70 6c 65"), ASN_E_UNEXP_TAG},
      {"[1] before [0]", bsa, seq({tlv(0xA1, ps("T")), tlv(0xA0, ns("1"))}), ASN_E_SEQ_OVERFLOW},
      {"country name holding an administration domain", bsa, Hex("30 06 61 04 62 02 13 00"), ASN_E_INV_CHOICE},
      {"alpha-2 country code", country, tlv(0x61, ps("RU")), 0},
      {"numeric country code", country, tlv(0x61, ns("643")), 0},
      {"three-letter code", country, tlv(0x61, ps("RUS")), ASN_E_CONSTRAINT},
      {"empty administration domain", admd, Hex("62 02 13 00"), 0},
      {"empty private domain", prmd, Hex("13 00"), ASN_E_CONSTRAINT},
      {"surname and initials", person, Hex("31 0c a0 05 13 03 44 6f 65 a2 03 13 01 4a"), 0},
      {"implicitly tagged surname", person, Hex("31 05 80 03 44 6f 65"), ASN_E_NOT_IN_SET},
      {"a component of no tag of the SET", person, Hex("31 05 a4 03 13 01 4a"), ASN_E_NOT_IN_SET},
      {"surname twice", person, Hex("31 0e a0 05 13 03 44 6f 65 a0 05 13 03 44 6f 65"), ASN_E_SET_DUPL},
      {"no surname", person, Hex("31 05 a1 03 13 01 4a"), ASN_E_MISSING_REQ},
      {"five units", units, seq({ps("a"), ps("b"), ps("c"), ps("d"), ps("e")}), ASN_E_SEQ_OVERFLOW},
      {"no unit", units, Hex("30 00"), ASN_E_CONSTRAINT},
      {"five domain-defined attributes", domain, seq({pair, pair, pair, pair, pair}), ASN_E_SEQ_OVERFLOW},
      {"no domain-defined attribute", domain, Hex("30 00"), ASN_E_CONSTRAINT},
      {"empty domain-defined type", domain, seq({seq({ps(""), ps("v")})}), ASN_E_CONSTRAINT},
      {"extension attribute type 256", ext, seq({tlv(0xA0, Hex("02 02 01 00")), tlv(0xA1, ps("x"))}), 0},
      {"extension attribute type 257", ext, seq({tlv(0xA0, Hex("02 02 01 01")), tlv(0xA1, ps("x"))}),
       ASN_E_CONSTRAINT},
      {"extension attribute without a type", ext, seq({tlv(0xA1, ps("x"))}), ASN_E_MISSING_REQ},
  });
}

TEST(ORAddressTypes, EncodersCheckCountsAndTexts) {
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  // a filled unit list encodes through its own control
  const char* names[5] = {"a", "b", "c", "d", "e"};
  // The list only points at names, and n says how many of the five are used, so the array must
  // outlive the encodings below.
  ASN1T_OrganizationalUnitNames units;
  units.elem = names;
  units.n = 2;
  int stat = 0;
  EXPECT_EQ((encodeWith<ASN1T_OrganizationalUnitNames, ASN1C_OrganizationalUnitNames>(out, units, &stat)),
            seq({ps("a"), ps("b")}));
  EXPECT_EQ(stat, 0);
  // One more than the limit. The encoder checks the count before writing and reports the field and
  // its value.
  units.n = 5;
  EXPECT_EQ(BerEncode_OrganizationalUnitNames(ctxt, &units), ASN_E_CONSTRAINT);
  EXPECT_STREQ(out.getErrorInfo().params[0], "pvalue->n");
  EXPECT_STREQ(out.getErrorInfo().params[1], "5");
  units.n = 0;   // no pointer is read for the array then
  units.elem = nullptr;

  ASN1T_PrivateDomainName prmd;
  prmd.t = ASN1T_PrivateDomainName::T_printable;
  prmd.u.printable = "";
  // Clears the failure of the unit list, so the context starts the next encoding without an error.
  rtErrReset(&ctxt->errInfo);
  EXPECT_EQ(BerEncode_PrivateDomainName(ctxt, &prmd), ASN_E_CONSTRAINT);
  prmd.u.printable = nullptr;
  prmd.t = 0;

  ASN1T_PersonalName p;
  p.surname = "Doe";
  p.initials = "J";
  // m decides which optional members are written, so setting initials alone would not be enough.
  p.m = ASN1T_PersonalName::initialsPresent;
  // Starts the buffer afresh after the failed encodings, so that the bytes compared below come
  // from this value alone.
  out.init();
  EXPECT_EQ((encodeWith<ASN1T_PersonalName, ASN1C_PersonalName>(out, p)),
            Hex("31 0c a0 05 13 03 44 6f 65 a2 03 13 01 4a"));
}

// XER element names of ASN.1 names with hyphens: written with underscores (organization_name),
// read in either form, each element on its own, as other writers keep the hyphens.
TEST(ORAddressTypes, XerNamesWithUnderscoresReadInBothForms) {
  // Leaves out the initials, which makes the two members with an underscore in their names,
  // given_name and generation_qualifier, stand beside surname and a gap in the optional members.
  const Bytes person = set({tlv(0xA0, ps("Doe")), tlv(0xA1, ps("John")), tlv(0xA3, ps("Jr"))});
  struct {
    const char* type;
    Bytes der;
    std::vector<std::string> names;   // as written; the type's own name first
  } cases[] = {
      {"BuiltInStandardAttributes", standardAttributes(),
       {"BuiltInStandardAttributes", "country_name", "iso_3166_alpha2_code", "administration_domain_name",
        "network_address", "terminal_identifier", "private_domain_name", "organization_name",
        "numeric_user_identifier", "personal_name", "organizational_unit_names"}},
      {"PersonalName", person, {"PersonalName", "given_name", "generation_qualifier"}},
      {"CountryName", tlv(0x61, ns("643")), {"CountryName", "x121_dcc_code"}},
      {"ORAddress", seq({seq({}), seq({seq({ps("k"), ps("v")})}), set({extAttr(1, ps("x"))})}),
       {"ORAddress", "built_in_standard_attributes", "built_in_domain_defined_attributes", "extension_attributes",
        "extension_attribute_type", "extension_attribute_value"}},
      {"GeneralName", Hex("A0 08 06 02 2A 03 A0 02 05 00"), {"GeneralName", "type_id"}},
      {"Gost28147_89_Parameters", seq({tlv(0x04, Bytes(8, 0x11)), Hex("06 03 2A 03 04")}),
       {"Gost28147_89_Parameters"}},
  };
  auto hyphens = [](std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
  };
  // xml with every start, end and empty element named from renamed to
  auto rename = [](std::string xml, const std::string& from, const std::string& to) {
    // The delimiters belong to the search text, so only whole element names match: renaming
    // "given" leaves given_name alone, and text between the tags is not touched.
    for (const char* end : {">", "/>"}) {
      for (const char* start : {"<", "</"}) {
        const std::string a = start + from + end, b = start + to + end;
        // Moving on by the length of the replacement keeps the loop from finding its own output
        // when the new name contains the old one.
        for (size_t at = 0; (at = xml.find(a, at)) != std::string::npos; at += b.size()) {
          xml.replace(at, a.size(), b);
        }
      }
    }
    return xml;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TypedValue v(c.type);
    ASSERT_TRUE(v.known());
    ASSERT_EQ(v.decode(c.der), 0);
    const std::string written = v.xer();
    ASSERT_FALSE(written.empty());
    for (const std::string& name : c.names) {
      EXPECT_NE(written.find("<" + name + ">"), std::string::npos) << name << "\n" << written;
      // A name without an underscore is the same in both forms, so the check that the hyphen form
      // is absent would contradict the one above.
      if (hyphens(name) != name) {
        EXPECT_EQ(written.find("<" + hyphens(name) + ">"), std::string::npos) << name << "\n" << written;
      }
    }
    // as written, every name with hyphens, and every other name with hyphens
    std::string all = written, some = written;
    for (size_t i = 0; i < c.names.size(); ++i) {
      all = rename(all, c.names[i], hyphens(c.names[i]));
      // The odd positions get hyphens and the others keep underscores, so one document mixes the
      // two forms. The type's own name is at position 0 and changes only in the full variant.
      if (i % 2 == 1) some = rename(some, c.names[i], hyphens(c.names[i]));
    }
    for (const std::string& xml : {written, all, some}) {
      TypedValue back(c.type);
      ASSERT_EQ(back.decodeXer(xml), 0) << xml;
      // Comparing DER proves that the values reached the right members, which a successful status
      // alone would not.
      EXPECT_EQ(back.encode(), c.der) << xml;
      EXPECT_EQ(back.xer(), written) << xml;   // written again with underscores
    }
  }
  // a hyphen stands for an underscore only: no other change of the name is taken
  TypedValue named("PersonalName");
  ASSERT_EQ(named.decode(person), 0);
  const std::string xml = named.xer();
  // Each pair breaks the name in another way: a hyphen added where none belongs, an underscore
  // dropped or doubled, a trailing hyphen, and a name cut short.
  const std::pair<const char*, const char*> renamed[] = {
      {"surname", "sur-name"}, {"given_name", "givenname"}, {"given_name", "given__name"},
      {"given_name", "given-name-"}, {"given_name", "given"}};
  for (const auto& [from, to] : renamed) {
    TypedValue back("PersonalName");
    EXPECT_EQ(back.decodeXer(rename(xml, from, to)), ASN_E_UNEXP_TAG) << to;
  }
}

TEST(SigningCertificateTypes, OtherHashAlternatives) {
  const RoundTrip hash = &roundTrip<ASN1T_OtherHash, ASN1C_OtherHash>;
  const Bytes sha256 = seq({Hex("06 09 60 86 48 01 65 03 04 02 01"), Hex("05 00")});
  // The alternative with an algorithm is a SEQUENCE and the bare hash an OCTET STRING, so the
  // first tag alone decides between them.
  const Bytes withAlgorithm = seq({sha256, tlv(0x04, Bytes(32, 0xAB))});
  expectDecodes({
      {"a bare SHA-1 hash", hash, tlv(0x04, Bytes(20, 0x11)), 0},
      {"a hash with its algorithm", hash, withAlgorithm, 0},
      {"a BOOLEAN", hash, Hex("01 01 ff"), ASN_E_INV_CHOICE},
      {"an algorithm without its hash", hash, seq({sha256}), ASN_E_MISSING_REQ},
  });
  Held<ASN1T_OtherHash, ASN1C_OtherHash> h(withAlgorithm);
  ASSERT_EQ(h.status, 0);
  ASSERT_EQ(h.value.t, ASN1T_OtherHash::T_otherHash);
  EXPECT_EQ(h.value.u.otherHash->hashValue.numocts, 32u);
  // Both alternatives are copied, since one is a structure behind a pointer and the other a plain
  // octet string, and each has memory of its own to duplicate.
  expectCopyOutlivesSource<ASN1T_OtherHash, ASN1C_OtherHash>(withAlgorithm, &Copy_OtherHash);
  expectCopyOutlivesSource<ASN1T_OtherHash, ASN1C_OtherHash>(tlv(0x04, Bytes(20, 0x11)), &Copy_OtherHash);
}

namespace {

// The document's root start line, its member elements (each with the lines inside it) and the rest.
struct XerParts {
  std::string head, tail;
  std::vector<std::string> members;
  // order may leave members out, repeat them or contain foreign elements. The root's start and end
  // come from the original, so only the members vary.
  std::string join(const std::vector<std::string>& order) const {
    std::string xml = head;
    for (const std::string& m : order) xml += m;
    return xml + tail;
  }
};
// Depends on the layout the encoder writes: members indented by three spaces and the root's end
// tag at the start of a line.
XerParts splitMembers(const std::string& xml) {
  XerParts p;
  size_t at = xml.find("\n   <");
  p.head = xml.substr(0, at + 1);
  // The start of the last line that begins with a tag, which is the root's end tag. Everything
  // before it and after head belongs to members.
  const size_t end = xml.rfind("\n<") + 1;
  // at is always the line break before a member and next the one that ends it. Each piece runs
  // from at + 1 through next, so it keeps its own line break and pieces can be joined in any
  // order.
  for (size_t next; at + 1 < end; at = next) {
    next = xml.find("\n   <", at + 1);
    // After the last member there is no further match, so the piece ends at the line break before
    // the root's end tag.
    if (next == std::string::npos || next + 1 > end) next = end - 1;
    p.members.push_back(xml.substr(at + 1, next - at));
  }
  p.tail = xml.substr(end);
  return p;
}

}  // namespace

// Every SET type of the modules, from a value with each of its members: its members' XER elements
// come in any order (every order of them reads back the same value), each at most once, as BER
// reads a SET. An optional member twice is -7; a required one twice or missing is -8 at the SET's
// end; an element of no member is -3.
TEST(SetTypes, XerMembersComeInAnyOrderEachOnce) {
  const struct {
    const char* type;
    Bytes der;   // every member present
  } cases[] = {
      {"PersonalName", set({tlv(0xA0, ps("Doe")), tlv(0xA1, ps("John")), tlv(0xA2, ps("J")), tlv(0xA3, ps("Jr"))})},
  };
  std::set<std::string> setTypes, covered;
  // Collects the SET types from the type descriptions themselves, so a SET added to the modules
  // fails the comparison below until it gets a row.
  for (const eng::TypeDesc* d : everyType()) {
    if (d->form == eng::Form::kSet) setTypes.insert(d->name.get());
  }
  for (const auto& c : cases) covered.insert(c.type);
  EXPECT_EQ(setTypes, covered) << "a SET type without a row in this table";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TypedValue v(c.type);
    ASSERT_EQ(v.decode(c.der), 0);
    const XerParts parts = splitMembers(v.xer());
    // One element for each described member shows that the row really fills them all and that the
    // split worked; the loops below use the same index for both.
    ASSERT_EQ(parts.members.size(), v.desc()->nMembers) << parts.join(parts.members);
    std::vector<size_t> order(parts.members.size());
    // next_permutation visits all orders only when it starts from the sorted one, so the indexes
    // begin ascending. Four members give 24 orders.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    int orders = 0;
    do {
      std::vector<std::string> members;
      for (size_t i : order) members.push_back(parts.members[i]);
      TypedValue back(c.type);
      ASSERT_EQ(back.decodeXer(parts.join(members)), 0) << parts.join(members);
      // Whatever order the elements came in, the encoder writes the members in DER order, so the
      // result is the row's own bytes.
      EXPECT_EQ(back.encode(), c.der) << parts.join(members);
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_GT(orders, 1);

    // each member twice (after the others), each required one missing, and an element of no member
    for (size_t i = 0; i < parts.members.size(); ++i) {
      const bool required = v.desc()->members[i].presence == eng::Presence::kRequired;
      std::vector<std::string> twice = parts.members;
      // The repeat goes to the end, so the decoder has already accepted the whole set once when it
      // meets the member again.
      twice.push_back(parts.members[i]);
      TypedValue back(c.type);
      EXPECT_EQ(back.decodeXer(parts.join(twice)), required ? ASN_E_MISSING_REQ : ASN_E_SET_DUPL)
          << parts.join(twice);
      // Leaving out an optional member is valid, so the missing-member check applies only to
      // required ones.
      if (!required) continue;
      std::vector<std::string> without = parts.members;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
      TypedValue missing(c.type);
      EXPECT_EQ(missing.decodeXer(parts.join(without)), ASN_E_MISSING_REQ) << parts.join(without);
    }
    std::vector<std::string> bogus = parts.members;
    // Placed after the first member, so the decoder is already inside the SET, and written with
    // the same indent and line break as the real members.
    bogus.insert(bogus.begin() + 1, "   <bogus>x</bogus>\n");
    TypedValue back(c.type);
    EXPECT_EQ(back.decodeXer(parts.join(bogus)), ASN_E_UNEXP_TAG) << parts.join(bogus);
  }
}
