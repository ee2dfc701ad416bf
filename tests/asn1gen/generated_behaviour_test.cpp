// Behaviour of code generated from tests/asn1gen/modules/GenTest.asn: tag handling (implicit,
// explicit around a CHOICE, constructed and primitive), DEFAULT members compared with their
// defaults, SIZE and value constraints, ENUMERATED and named numbers, DER SET OF ordering,
// a CHOICE inside a CHOICE, an open type carried in an OCTET STRING, and XER both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GenTest.h"
#include "tests/asn1rt/test_util.h"

using namespace asn1data;
using asn1rt_test::Hex;
using Bytes = std::vector<uint8_t>;

namespace {


// id 1.2.3, pick [2] { text [0] "ab" }, bag (unsorted: "zz" before "aa"), small 5, nothing,
// attr { 1.2.3.4, Item { "n", 01 } }
const char kRecord[] =
    "30 34 06 02 2a 03 a2 04 80 02 61 62 31 12 30 07 13 02 7a 7a 04 01 01 30 07 13 02 61 61 04"
    " 01 02 84 01 05 86 00 30 0f 06 03 2a 03 04 04 08 30 06 13 01 6e 04 01 01";
// the same with two octets after the open type's element
const char kTrailing[] =
    "30 36 06 02 2a 03 a2 04 80 02 61 62 31 12 30 07 13 02 7a 7a 04 01 01 30 07 13 02 61 61 04"
    " 01 02 84 01 05 86 00 30 11 06 03 2a 03 04 04 0a 30 06 13 01 6e 04 01 01 05 00";
const ASN1ObjIdValue kId = {3, {1, 2, 3}};

// The decode buffer owns the value's parts, so the outcome keeps it (the input bytes must outlive
// it too).
struct Outcome {
  int status;
  Bytes encoding;
  std::unique_ptr<ASN1BERDecodeBuffer> buffer;
};

// Decodes der into value with T's control, then encodes the value again.
template <class Control, class Value>
Outcome roundTrip(const Bytes& der, Value& value) {
  auto in = std::make_unique<ASN1BERDecodeBuffer>(der.data(), static_cast<uint32_t>(der.size()));
  Control c(*in, value);
  Outcome o{c.Decode(), {}, std::move(in)};
  if (o.status < 0) return o;
  ASN1BEREncodeBuffer out;
  Control e(out, value);
  int len = e.Encode();
  if (len < 0) return {len, {}, nullptr};
  o.encoding.assign(out.getMsgPtr(), out.getMsgPtr() + len);
  return o;
}

Outcome decodeEncode(const Bytes& der, ASN1T_Record& value) {
  return roundTrip<ASN1C_Record>(der, value);
}

}  // namespace

TEST(GeneratedCode, DecodesTagsDefaultsChoicesAndOpenTypes) {
  Bytes der = Hex(kRecord);
  ASN1T_Record r;
  Outcome o = decodeEncode(der, r);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(r.count, 0u);                        // DEFAULT 0 preset
  EXPECT_EQ(r.color, 0u);                        // DEFAULT red preset
  EXPECT_EQ(r.pick.t, ASN1T_Pick::T_text);
  EXPECT_STREQ(r.pick.u.text, "ab");
  EXPECT_EQ(r.small, 5);
  EXPECT_TRUE(r.m & ASN1T_Record::nothingPresent);
  ASSERT_EQ(r.bag.count, 2u);                    // list order as received
  EXPECT_STREQ(static_cast<ASN1T_Item*>(r.bag.head->data)->name, "zz");
  ASSERT_NE(r.attr.openType.decoded, nullptr);   // known object: decoded as an Item
  EXPECT_STREQ(static_cast<ASN1T_Item*>(r.attr.openType.decoded)->name, "n");
  // re-encoding sorts the SET OF into DER order
  Bytes sorted = der;
  Bytes a = Hex("30 07 13 02 61 61 04 01 02"), z = Hex("30 07 13 02 7a 7a 04 01 01");
  std::copy(a.begin(), a.end(), sorted.begin() + 14);
  std::copy(z.begin(), z.end(), sorted.begin() + 23);
  EXPECT_EQ(o.encoding, sorted);

  // a value whose open type has bytes after its element is rejected
  ASN1T_Record bad;
  Bytes trailing = Hex(kTrailing);
  EXPECT_EQ(decodeEncode(trailing, bad).status, ASN_E_INV_LEN);
}

TEST(GeneratedCode, NullValueTypeOfAnObject) {
  // Attr { 1.2.3.6, OCTET STRING { NULL } }: checked on decoding, no value kept, always written 05 00
  struct {
    const char* der;
    int status;
  } cases[] = {
      {"30 09 06 03 2a 03 06 04 02 05 00", 0},
      {"30 0a 06 03 2a 03 06 04 03 05 01 00", ASN_E_INV_LEN},
      {"30 0a 06 03 2a 03 06 04 03 02 01 00", ASN_E_UNEXP_TAG},
  };
  for (const auto& c : cases) {
    Bytes der = Hex(c.der);
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    ASN1T_Attr a;
    ASN1C_Attr control(in, a);
    EXPECT_EQ(control.Decode(), c.status) << c.der;
    if (c.status < 0) continue;
    EXPECT_EQ(a.openType.decoded, nullptr);
    const uint8_t stray[] = {0x04, 0x00};
    a.value.data = a.openType.data = stray;
    ASN1BEREncodeBuffer out;
    int len = BerEncode_Attr(out.getContext(), &a);
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der);
  }
  ASN1BEREncodeBuffer out;
  ASN1T_Nothing n;
  EXPECT_EQ(BerEncode_Nothing(out.getContext(), &n), 2);
}

TEST(GeneratedCode, EncodesDefaultsOnlyWhenTheyDiffer) {
  struct {
    uint32_t count, color;
    const char* expect;
  } cases[] = {
      {0, 0, "30 0a 06 02 2a 03 a2 04 80 02 61 62"},
      {7, 2, "30 10 06 02 2a 03 02 01 07 a2 04 80 02 61 62 0a 01 02"},
  };
  for (const auto& c : cases) {
    ASN1T_Record r;
    r.id = kId;
    r.count = c.count;
    r.color = c.color;
    r.pick.t = ASN1T_Pick::T_text;
    r.pick.u.text = "ab";
    ASN1BEREncodeBuffer out;
    int len = BerEncode_Record(out.getContext(), &r);
    ASSERT_GT(len, 0);
    Bytes got(out.getMsgPtr(), out.getMsgPtr() + len);
    EXPECT_EQ(got, Hex(c.expect));
  }
}

TEST(GeneratedCode, ConstraintsAndNamedValues) {
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  struct {
    const char* what;
    void (*set)(ASN1T_Record&);
    int status;
  } cases[] = {
      {"valid", [](ASN1T_Record&) {}, 0},
      {"label over 8 characters", [](ASN1T_Record& v) { v.m |= ASN1T_Record::labelPresent; v.label = "123456789"; },
       ASN_E_CONSTRAINT},
      {"label of 8 UTF-8 characters", [](ASN1T_Record& v) { v.m |= ASN1T_Record::labelPresent; v.label = "абвгдежз"; }, 0},
      {"count out of range", [](ASN1T_Record& v) { v.count = 1001; }, ASN_E_CONSTRAINT},
      {"empty SIZE (1..MAX) list", [](ASN1T_Record& v) { v.m |= ASN1T_Record::itemsPresent; }, ASN_E_CONSTRAINT},
      {"enumeration outside its set", [](ASN1T_Record& v) { v.color = 7; }, ASN_E_INV_ENUM},
      {"no CHOICE selected", [](ASN1T_Record& v) { v.pick.t = 0; }, ASN_E_INV_CHOICE},
  };
  for (const auto& c : cases) {
    ASN1T_Record v;
    v.id = kId;
    v.pick.t = ASN1T_Pick::T_number;
    v.pick.u.number = "0x05";
    c.set(v);
    rtErrReset(&ctxt->errInfo);
    out.init();
    int len = BerEncode_Record(ctxt, &v);
    EXPECT_EQ(len < 0 ? len : 0, c.status) << c.what;
    if (len < 0) {
      EXPECT_GT(out.getErrorInfo().count, 0) << c.what;
    }
  }
  // decoding checks the same: an enumeration outside its set, a label too long
  for (const char* der : {"30 0c 06 02 2a 03 a2 03 02 01 05 0a 01 07",
                          "30 14 06 02 2a 03 81 09 31 32 33 34 35 36 37 38 39 a2 03 02 01 05"}) {
    ASN1T_Record v;
    Bytes bytes = Hex(der);
    EXPECT_LT(decodeEncode(bytes, v).status, 0) << der;
  }
  // a CHOICE inside an explicitly tagged CHOICE alternative
  ASN1T_Record v;
  Bytes nested = Hex("30 0b 06 02 2a 03 a2 05 a1 03 01 01 ff");
  Outcome o = decodeEncode(nested, v);
  ASSERT_EQ(o.status, 0);
  ASSERT_EQ(v.pick.t, ASN1T_Pick::T_nested);
  EXPECT_EQ(v.pick.u.nested->t, ASN1T_Pick2::T_flag);
  EXPECT_EQ(o.encoding, Hex("30 0b 06 02 2a 03 a2 05 a1 03 01 01 ff"));
}

TEST(GeneratedCode, XerRoundTripAndNamedNumbers) {
  Bytes input = Hex(kRecord);
  ASN1BERDecodeBuffer in(input.data(), static_cast<uint32_t>(input.size()));   // owns r's parts
  ASN1T_Record r;
  ASN1C_Record decoder(in, r);
  ASSERT_EQ(decoder.Decode(), 0);
  r.m |= ASN1T_Record::labelPresent | ASN1T_Record::flagsPresent | ASN1T_Record::signed_Present;
  r.label = "<&>";
  static const uint8_t bits[] = {0xA0};
  r.flags.numbits = 3;
  r.flags.data = bits;
  r.signed_ = -12;
  r.color = 2;
  // a list of a CHOICE type: XER writes each entry as its alternative's element alone
  r.m |= ASN1T_Record::picksPresent;
  ASN1T_Pick first, second;
  first.t = ASN1T_Pick::T_text;
  first.u.text = "one";
  second.t = ASN1T_Pick::T_number;
  second.u.number = "0x2a";
  rtDListAppend(in.getContext(), &r.picks, &first);
  rtDListAppend(in.getContext(), &r.picks, &second);
  ASN1BEREncodeBuffer ber;
  int len = BerEncode_Record(ber.getContext(), &r);
  ASSERT_GT(len, 0);
  Bytes der(ber.getMsgPtr(), ber.getMsgPtr() + len);

  ASN1XEREncodeBuffer xout;
  ASN1C_Record xe(xout, r);
  ASSERT_EQ(xe.Encode(), 0);
  std::string xml(reinterpret_cast<const char*>(xout.getMsgPtr()), xout.getMsgLen());
  EXPECT_NE(xml.find("<color><blue/></color>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<label>&lt;&amp;&gt;</label>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<text>one</text>"), std::string::npos) << xml;

  ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
  ASN1T_Record back;
  ASN1C_Record xd(xin, back);
  ASSERT_EQ(xd.Decode(), 0) << xml;
  ASN1BEREncodeBuffer again;
  len = BerEncode_Record(again.getContext(), &back);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(again.getMsgPtr(), again.getMsgPtr() + len), der) << xml;

  // XerDecode_ of a named-number type reads the identifiers
  ASN1XERDecodeBuffer text(reinterpret_cast<const uint8_t*>("high"), 4);
  ASN1RunContext* ctxt = text.getContext();
  ASSERT_EQ(text.setInputText("high"), 0);
  ASN1T_Level level = 0;
  EXPECT_EQ(XerDecode_Level(ctxt, &level), 0);
  EXPECT_EQ(level, 2u);
  ASSERT_EQ(text.setInputText("medium"), 0);
  EXPECT_EQ(XerDecode_Level(ctxt, &level), ASN_E_INV_ENUM);
}

TEST(GeneratedCode, InlineStringsAndArrays) {
  // salt 01020304, usage bits 0 and 8 (9 bits), purposes {1.2.3, 2.5}
  const Bytes der = Hex("30 15 04 04 01 02 03 04 03 03 07 80 80 30 08 06 02 2a 03 06 03 55 01");
  const Bytes good = Hex("30 15 04 04 01 02 03 04 03 03 07 80 80 30 08 06 02 2a 03 06 02 55 01");
  {
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    ASN1T_Salted v;
    ASN1C_Salted c(in, v);
    EXPECT_EQ(c.Decode(), ASN_E_INV_LEN);   // an OID element running past its SEQUENCE OF
  }
  ASN1BERDecodeBuffer in(good.data(), static_cast<uint32_t>(good.size()));
  ASN1T_Salted v;
  ASN1C_Salted c(in, v);
  ASSERT_EQ(c.Decode(), 0);
  EXPECT_EQ(v.salt.numocts, 4u);
  EXPECT_EQ(v.usage.numbits, 9u);
  EXPECT_EQ(v.usage.data[0], 0x80);
  ASSERT_EQ(v.purposes.n, 2u);
  EXPECT_EQ(v.purposes.elem[1].numids, 3u);   // 2.5.1

  ASN1BEREncodeBuffer out;
  ASN1C_Salted e(out, v);
  int len = e.Encode();
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), good);

  // XER both ways, then a copy on another context
  ASN1XEREncodeBuffer xout;
  ASN1C_Salted xe(xout, v);
  ASSERT_EQ(xe.Encode(), 0);
  std::string xml(reinterpret_cast<const char*>(xout.getMsgPtr()), xout.getMsgLen());
  ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
  ASN1T_Salted back;
  ASN1C_Salted xd(xin, back);
  ASSERT_EQ(xd.Decode(), 0) << xml;
  ASN1BEREncodeBuffer copyBuffer;
  ASN1T_Salted copy;
  ASSERT_EQ(Copy_Salted(copyBuffer.getContext(), &back, &copy), 0);
  out.init();
  len = BerEncode_Salted(out.getContext(), &copy);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), good) << xml;

  // capacities and sizes
  struct {
    const char* what;
    const char* der;
    int status;
  } cases[] = {
      {"a salt of 3 octets", "30 14 04 03 01 02 03 03 03 07 80 80 30 08 06 02 2a 03 06 02 55 01", ASN_E_CONSTRAINT},
      {"a salt of 5 octets", "30 16 04 05 01 02 03 04 05 03 03 07 80 80 30 08 06 02 2a 03 06 02 55 01",
       ASN_E_STR_OVERFLOW},
      {"10 usage bits", "30 15 04 04 01 02 03 04 03 03 06 80 80 30 08 06 02 2a 03 06 02 55 01", ASN_E_STR_OVERFLOW},
      {"no purpose", "30 0d 04 04 01 02 03 04 03 03 07 80 80 30 00", ASN_E_CONSTRAINT},
  };
  for (const auto& k : cases) {
    Bytes bytes = Hex(k.der);
    ASN1BERDecodeBuffer b(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASN1T_Salted s;
    ASN1C_Salted sc(b, s);
    EXPECT_EQ(sc.Decode(), k.status) << k.what;
  }
  ASN1T_Salted empty;
  empty.salt.numocts = 4;
  out.init();
  EXPECT_EQ(BerEncode_Salted(out.getContext(), &empty), ASN_E_CONSTRAINT);   // no purpose

  // an inline salt whose count is not its size is refused by both encoders, never read past its room
  for (uint32_t count : {3u, 5u, 4096u}) {
    v.salt.numocts = count;
    out.init();
    EXPECT_EQ(BerEncode_Salted(out.getContext(), &v), ASN_E_CONSTRAINT) << count;
    ASN1XEREncodeBuffer x;
    EXPECT_EQ(XerEncode_Salted(x.getContext(), &v, nullptr), ASN_E_CONSTRAINT) << count;
  }
}

TEST(GeneratedCode, RecursionThroughAChoiceAndDefaultTrue) {
  // "a" { next node "b" { next node "c" { next end }, enabled FALSE }, enabled 0xFF }
  Bytes der = Hex("30 15 16 01 61 a1 0d 16 01 62 a1 05 16 01 63 80 00 01 01 00 01 01 ff");
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_Node n;
  ASN1C_Node c(in, n);
  ASSERT_EQ(c.Decode(), 0);
  EXPECT_EQ(n.enabled, 0xFF);                      // the received octet is kept
  ASSERT_EQ(n.next.t, ASN1T_Link::T_node);
  ASN1T_Node* b = n.next.u.node;
  EXPECT_EQ(b->enabled, 0);
  ASSERT_EQ(b->next.t, ASN1T_Link::T_node);
  EXPECT_EQ(b->next.u.node->enabled, 1);           // absent: the default, preset
  EXPECT_EQ(b->next.u.node->next.t, ASN1T_Link::T_end);

  // the copy re-encodes to the same bytes: 0xFF is written again, the default 1 is omitted
  ASN1BEREncodeBuffer out;
  ASN1T_Node copy;
  ASSERT_EQ(Copy_Node(out.getContext(), &n, &copy), 0);
  int len = BerEncode_Node(out.getContext(), &copy);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der);

  // nesting deeper than the context's limit fails cleanly instead of exhausting the stack
  Bytes deep = Hex("16 01 63 80 00");
  for (int i = 0; i < 200; ++i) {
    Bytes outer = Hex("16 01 61");
    outer.push_back(0xA1);
    outer.push_back(0x82);
    outer.push_back(static_cast<uint8_t>(deep.size() >> 8));
    outer.push_back(static_cast<uint8_t>(deep.size()));
    outer.insert(outer.end(), deep.begin(), deep.end());
    deep = outer;
  }
  Bytes top = {0x30, 0x82, static_cast<uint8_t>(deep.size() >> 8), static_cast<uint8_t>(deep.size())};
  top.insert(top.end(), deep.begin(), deep.end());
  ASN1BERDecodeBuffer deepIn(top.data(), static_cast<uint32_t>(top.size()));
  ASN1T_Node d;
  ASN1C_Node dc(deepIn, d);
  EXPECT_EQ(dc.Decode(), ASN_E_TOO_DEEP);
}

TEST(GeneratedCode, BigIntegerDefaultComparedByValue) {
  // absent: the default's text; "1", "0x01" and no text at all are written as nothing
  const Bytes bare = Hex("30 03 16 01 78");
  ASN1T_Versioned v;
  Outcome o = roundTrip<ASN1C_Versioned>(bare, v);
  ASSERT_EQ(o.status, 0);
  EXPECT_STREQ(v.version, "1");
  EXPECT_EQ(o.encoding, bare);
  for (const char* text : {"1", "0x01", static_cast<const char*>(nullptr)}) {
    v.version = text;
    ASN1BEREncodeBuffer out;
    int len = BerEncode_Versioned(out.getContext(), &v);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), bare) << (text ? text : "null");
  }
  const Bytes two = Hex("30 06 02 01 02 16 01 78");
  ASN1T_Versioned v2;
  o = roundTrip<ASN1C_Versioned>(two, v2);
  ASSERT_EQ(o.status, 0);
  EXPECT_STREQ(v2.version, "0x02");
  EXPECT_EQ(o.encoding, two);
}

// Signed material kept as received (a member, a CHOICE), a member held by reference, and a
// required open type that has no element.
TEST(GeneratedCode, KeptEncodingsReferencesAndRequiredOpenTypes) {
  // signedPart [0] { "n" 0x01 } (length in long form: kept as received), body, raw INTEGER 5
  const Bytes der = Hex("30 15 a0 81 06 13 01 6e 04 01 01 30 07 13 02 62 64 04 01 02 02 01 05");
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_Holder h;
  ASN1C_Holder c(in, h);
  ASSERT_EQ(c.Decode(), 0);
  EXPECT_EQ(Bytes(h.signedPartEncoded.data, h.signedPartEncoded.data + h.signedPartEncoded.numocts),
            Bytes(der.begin() + 2, der.begin() + 11));
  ASSERT_NE(h.body, nullptr);
  EXPECT_STREQ(h.body->name, "bd");

  // a deep copy gets its own body record and its own kept bytes
  ASN1BEREncodeBuffer copyBuf;
  ASN1T_Holder copy;
  ASSERT_EQ(Copy_Holder(copyBuf.getContext(), &h, &copy), 0);
  ASSERT_NE(copy.body, nullptr);
  EXPECT_NE(copy.body, h.body);
  EXPECT_NE(copy.signedPartEncoded.data, h.signedPartEncoded.data);
  EXPECT_EQ(copy.signedPartEncoded.numocts, h.signedPartEncoded.numocts);

  // without its referenced record or its open type's element the value is not written
  ASN1BEREncodeBuffer out;
  ASN1T_Holder missing;
  missing.signedPart.name = "n";
  missing.raw = h.raw;
  ASN1C_Holder e(out, missing);
  EXPECT_EQ(e.Encode(), ASN_E_INV_VALUE);
  missing.body = h.body;
  missing.raw.numocts = 0;
  EXPECT_EQ(e.Encode(), ASN_E_MISSING_REQ);
  missing.raw = h.raw;
  EXPECT_GT(e.Encode(), 0);

  // a CHOICE keeps the whole alternative's element, its tag included
  const Bytes pick = Hex("80 02 61 62");
  ASN1BERDecodeBuffer pin(pick.data(), static_cast<uint32_t>(pick.size()));
  ASN1T_KeptPick p;
  ASN1C_KeptPick pc(pin, p);
  ASSERT_EQ(pc.Decode(), 0);
  EXPECT_EQ(Bytes(p.encoded.data, p.encoded.data + p.encoded.numocts), pick);
}

TEST(GeneratedCode, TaggedChoiceTypeWrapsItsAlternative) {
  ASN1T_Wrapped w;
  Outcome o = roundTrip<ASN1C_Wrapped>(Hex("61 04 13 02 61 62"), w);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(w.t, ASN1T_Wrapped::T_text);
  EXPECT_EQ(o.encoding, Hex("61 04 13 02 61 62"));
  ASN1T_Wrapped bad;
  EXPECT_EQ(roundTrip<ASN1C_Wrapped>(Hex("61 04 0c 02 61 62"), bad).status, ASN_E_INV_CHOICE);
  EXPECT_EQ(roundTrip<ASN1C_Wrapped>(Hex("62 04 13 02 61 62"), bad).status, ASN_E_UNEXP_TAG);
  // the tag is the member's first identifier: an optional member is recognised by it
  ASN1T_Person p;
  o = roundTrip<ASN1C_Person>(Hex("31 0d a0 03 13 01 44 a2 06 61 04 12 02 31 32"), p);
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(p.m & ASN1T_Person::homePresent);
  EXPECT_EQ(p.home.t, ASN1T_Wrapped::T_num);
  EXPECT_STREQ(p.home.u.num, "12");
}

TEST(GeneratedCode, SetMembersComeInAnyOrderOnce) {
  struct Case {
    const char* der;
    int status;
  } cases[] = {
      {"31 08 a1 03 13 01 4a a0 01 05", ASN_E_UNEXP_TAG},   // [0] holding a NULL
      {"31 0a a1 03 13 01 4a a0 03 13 01 44", 0},             // [1] before [0]
      {"31 0a a0 03 13 01 44 a0 03 13 01 45", ASN_E_SET_DUPL},
      {"31 05 a3 03 13 01 44", ASN_E_NOT_IN_SET},
      {"31 05 a1 03 13 01 4a", ASN_E_MISSING_REQ},
  };
  for (const Case& c : cases) {
    ASN1T_Person p;
    Outcome o = roundTrip<ASN1C_Person>(Hex(c.der), p);
    EXPECT_EQ(o.status, c.status) << c.der;
    if (c.status == 0) {
      EXPECT_EQ(o.encoding, Hex("31 0a a0 03 13 01 44 a1 03 13 01 4a"));   // written in tag order
      EXPECT_STREQ(p.last, "D");
      EXPECT_STREQ(p.first, "J");
    }
  }
}

// The same in XER: the members' elements in any order, a constructed one among them; an optional
// one twice is -7, the required one twice or missing -8 at the SET's end.
TEST(GeneratedCode, XerSetMembersComeInAnyOrderOnce) {
  const std::string last = "<last>D</last>", first = "<first>J</first>", home = "<home><num>12</num></home>";
  struct Case {
    std::string members;
    int status;
  } cases[] = {
      {last + first + home, 0},
      {home + first + last, 0},
      {first + last + home, 0},
      {home + last + "\n  " + first, 0},
      {last + home + first + home, ASN_E_SET_DUPL},
      {first + last + first, ASN_E_SET_DUPL},
      {last + first + last, ASN_E_MISSING_REQ},
      {first + home, ASN_E_MISSING_REQ},
      {first + "<other>1</other>" + last, ASN_E_UNEXP_TAG},
  };
  for (const Case& c : cases) {
    const std::string xml = "<Person>" + c.members + "</Person>";
    ASN1XERDecodeBuffer in(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    ASN1T_Person p;
    ASN1C_Person decoder(in, p);
    EXPECT_EQ(decoder.Decode(), c.status) << xml;
    if (c.status != 0) continue;
    ASN1BEREncodeBuffer out;
    const int len = BerEncode_Person(out.getContext(), &p);
    ASSERT_GT(len, 0) << xml;
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), Hex("31 12 a0 03 13 01 44 a1 03 13 01 4a a2 06 61 04 12 02 31 32"))
        << xml;
  }
}

TEST(GeneratedCode, EmptyExplicitTagAroundAnOpenTypeHoldsNoOctets) {
  ASN1T_Tagged t;
  Outcome o = roundTrip<ASN1C_Tagged>(Hex("30 07 a0 03 02 01 05 a1 00"), t);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(t.kind, 5u);
  EXPECT_EQ(t.value.numocts, 0u);
  EXPECT_EQ(o.encoding, Hex("30 07 a0 03 02 01 05 a1 00"));
  ASN1T_Tagged big;
  EXPECT_EQ(roundTrip<ASN1C_Tagged>(Hex("30 08 a0 04 02 02 01 01 a1 00"), big).status, ASN_E_CONSTRAINT);
}

namespace {

// What a control does with a value: its BER and XER encodings, then what it reads back from that
// XER (status and the value's BER) and from the same document under another root element name.
struct ControlRun {
  int ber = 0, xer = 0, read = 0, readRenamed = 0;
  Bytes berOut, readBack;
  std::string xmlOut;
};

// make(buffer, value) returns a control; end(control) ends it.
template <class Value, class Make, class End>
ControlRun runControl(const eng::TypeDesc* desc, Value& value, Make make, End end) {
  ControlRun run;
  ASN1BEREncodeBuffer ber;
  ASN1CType* c = make(ber, &value);
  run.ber = c->Encode();
  if (run.ber > 0) run.berOut.assign(ber.getMsgPtr(), ber.getMsgPtr() + run.ber);
  end(c);
  ASN1XEREncodeBuffer xer;
  c = make(xer, &value);
  run.xer = c->Encode();
  run.xmlOut.assign(reinterpret_cast<const char*>(xer.getMsgPtr()), xer.getMsgLen());
  end(c);

  const std::string root = desc->xerName.get();
  std::string renamed = run.xmlOut;
  const size_t open = renamed.find("<" + root + ">"), close = renamed.rfind("</" + root + ">");
  if (open != std::string::npos && close != std::string::npos && close > open) {
    renamed.replace(close + 2, root.size(), "Other");
    renamed.replace(open + 1, root.size(), "Other");
  }
  for (const std::string* xml : {&run.xmlOut, &renamed}) {
    ASN1XERDecodeBuffer in(reinterpret_cast<const uint8_t*>(xml->data()), static_cast<uint32_t>(xml->size()));
    Value back{};
    c = make(in, &back);
    const int status = c->Decode();
    end(c);
    (xml == &renamed ? run.readRenamed : run.read) = status;
    if (status != 0 || xml == &renamed) continue;
    ASN1BEREncodeBuffer out;
    const int len = eng::berEncode(out.getContext(), desc, &back, ASN1EXPL);
    if (len > 0) run.readBack.assign(out.getMsgPtr(), out.getMsgPtr() + len);
  }
  return run;
}

// The control an object makes acts as the generated control of the type its XER paths use.
template <class Control, class Value>
void expectObjectControlActsAsTyped(const ASN1InformationObject& obj, Value& value, int readStatus,
                                    const char* what) {
  SCOPED_TRACE(what);
  const eng::TypeDesc* desc = obj.xerType();
  ControlRun typed = runControl(desc, value,
                                [](ASN1MessageBufferIF& b, void* v) -> ASN1CType* {
                                  return new Control(b, *static_cast<Value*>(v));
                                },
                                [](ASN1CType* c) { delete c; });
  ControlRun generic = runControl(desc, value,
                                  [&](ASN1MessageBufferIF& b, void* v) { return obj.createControl(b, v); },
                                  [&](ASN1CType* c) { obj.destroyControl(c); });
  EXPECT_GT(typed.ber, 0);
  EXPECT_EQ(typed.xer, 0);
  EXPECT_EQ(typed.read, readStatus);
  EXPECT_EQ(generic.ber, typed.ber);
  EXPECT_EQ(generic.berOut, typed.berOut);
  EXPECT_EQ(generic.xer, typed.xer);
  EXPECT_EQ(generic.xmlOut, typed.xmlOut);
  EXPECT_EQ(generic.read, typed.read);
  EXPECT_EQ(generic.readBack, typed.readBack);
  EXPECT_EQ(generic.readRenamed, typed.readRenamed) << typed.xmlOut;
  if (readStatus == 0) {
    EXPECT_EQ(typed.readBack, typed.berOut);
    EXPECT_NE(typed.readRenamed, 0);   // the root element must carry the type's name
  }
}

}  // namespace

TEST(GeneratedCode, ObjectControlsActAsTheGeneratedControls) {
  ASN1BEREncodeBuffer heap;   // the list's nodes
  static const uint8_t octets[] = {1, 2};
  ASN1T_Item first, second;
  first.name = "ab";
  second.name = "cd";
  first.value = {2, octets};
  second.value = {1, octets};
  ASN1T_Bag bag;
  rtDListAppend(heap.getContext(), &bag, &first);
  rtDListAppend(heap.getContext(), &bag, &second);
  ASN1T_Level level = 2;
  ASN1T_Label label = "ab";

  // a constructed type and a list read XER; a number does not; the label is written and read
  // through the shorter type, whose control reads XER
  expectObjectControlActsAsTyped<ASN1C_Item>(itemObject(), first, 0, "item");
  expectObjectControlActsAsTyped<ASN1C_Bag>(bagObject(), bag, 0, "bag");
  expectObjectControlActsAsTyped<ASN1C_Level>(levelObject(), level, ASN_E_NOT_SUPPORTED, "level");
  expectObjectControlActsAsTyped<ASN1C_ShortLabel>(labelObject(), label, 0, "label");

  // an object without a value makes no control
  ASN1BEREncodeBuffer out;
  EXPECT_EQ(itemObject().createControl(out, nullptr), nullptr);
}
