// Tokens of the shapes time-stamp authorities send: each TSTInfo made by `openssl asn1parse
// -genconf`, signed by `openssl cms -sign`, and parsed as a stored token; the values read must be
// those written, and a name that cannot be shown must not cost the stamp.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pki/TimeStampResponse.h"
#include "pki/TimeStampToken.h"
#include "platform/base/codepage.h"
#include "tests/pki/tsp_fixture.h"
#include "tests/support/tsa_test_server.h"

using namespace Tessaviro;
using namespace Tessaviro::PKI;
using testsupport::TsaAuthorities;
using tsptest::Code;

namespace {

// Everything of a TSTInfo before its optional fields; each row appends its own lines.
constexpr const char* kHead =
    "asn1=SEQUENCE:tst\n[tst]\nversion=INT:1\npolicy=OID:1.2.3.4.1\nmi=SEQUENCE:mi\nserial=INT:42\n";
// The [alg] section holds the OID alone: the algorithm identifier is written without parameters,
// which is allowed for SHA-256.
constexpr const char* kImprint =
    "[mi]\nalg=SEQUENCE:alg\nh=FORMAT:HEX,OCTETSTRING:"
    "0000000000000000000000000000000000000000000000000000000000000000\n[alg]\no=OID:sha256\n";
// A directory name of one common name, the value given by the row.
constexpr const char* kCnName = "[name]\nr=SET:rdn\n[rdn]\na=SEQUENCE:atv\n[atv]\nt=OID:commonName\n";
// The sections of a common name whose value is `value`.
std::string CnName(const char* value) {
  // kCnName ends inside its [atv] section, so `value` must be a whole line of that section, such
  // as "v=BMPSTRING:BMP TSA".
  std::string s = kCnName;
  s += value;
  return s;
}

// The token of a TSTInfo configuration (fields after serialNumber, then further sections), signed
// by the RSA authority of the test server.
CBlob MakeToken(const testsupport::TempDir& dir, const std::string& fields, const std::string& sections) {
  // kHead ends with its [tst] section still open, and a section runs to the next header; so the
  // fields must come right after it, and kImprint, which opens [mi], only after them. The
  // temporary stream closes the file before openssl reads it.
  std::ofstream(dir.str() + "/tst.cnf") << kHead << fields << "\n" << kImprint << sections << "\n";
  std::string rsa = (TsaAuthorities::Get() / "rsa").string();
  // The first openssl command turns the configuration into DER; the second wraps it in signed CMS
  // with the content type of a TSTInfo. -nodetach keeps the content inside the token, -binary
  // keeps its bytes from being changed as text, and -cades adds the signing-certificate attribute.
  // All rows share one folder, so the last row's t.tok is removed first.
  int rc = testsupport::RunProgram(
      {"sh", "-c",
       "cd '" + dir.str() + "' && rm -f t.tok && openssl asn1parse -genconf tst.cnf -out tst.der -noout >/dev/null && "
       "openssl cms -sign -binary -nodetach -in tst.der -econtent_type 1.2.840.113549.1.9.16.1.4 -signer '" + rsa +
       "/tsa.pem' -inkey '" + rsa + "/tsa.key' -md sha256 -cades -nosmimecap -outform DER -out t.tok 2>/dev/null"});
  // An empty blob stands for failure; the loop over the rows checks for it and names the row.
  if (rc != 0) return CBlob();
  std::ifstream in(dir.str() + "/t.tok", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return CBlob(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
}

}  // namespace

TEST(TstInfoShapes, EveryShapeOfTheProtocolParses) {
  ASSERT_TRUE(TsaAuthorities::Get().ok());
  testsupport::TempDir dir("sigmora-tstinfo");
  using Check = std::function<void(const CTimeStampToken&, const CTimeStampResponse&)>;
  // `fields` continue the [tst] section after the serial number, and `sections` hold whatever
  // further sections those fields refer to. `check` gets the same token parsed by both classes.
  struct Row {
    const char* what;
    std::string fields, sections;
    Check check;
  };
  std::vector<Row> rows = {
      {"genTime with fractional seconds", "gen=GENTIME:20250101120000.123Z", "",
       [](const CTimeStampToken& t, const CTimeStampResponse& r) {
         EXPECT_EQ(t.genTime, "20250101120000.123Z");
         EXPECT_TRUE(r.GetGenTime() == CDateTime("20250101120000.123Z"));
         // The fraction must count in comparisons: 12:00:00 is earlier than 12:00:00.123.
         EXPECT_TRUE(CDateTime("20250101120000Z") < r.GetGenTime());
         EXPECT_FALSE(t.accuracy);
         // A missing accuracy is reported as the largest DWORD, which keeps it apart from a small
         // stated one.
         EXPECT_EQ(r.GetAccuracy(), 0xFFFFFFFFu);
       }},
      {"accuracy of millis only", "gen=GENTIME:20250101120000Z\nacc=SEQUENCE:acc", "[acc]\nms=IMPLICIT:0,INT:500",
       [](const CTimeStampToken& t, const CTimeStampResponse& r) {
         ASSERT_TRUE(t.accuracy);
         EXPECT_EQ(t.accuracy->seconds, 0u);
         EXPECT_EQ(t.accuracy->millis, 500u);
         // GetAccuracy gives microseconds: 500 millis * 1000 = 500000.
         EXPECT_EQ(r.GetAccuracy(), 500000u);
       }},
      {"accuracy of seconds and micros", "gen=GENTIME:20250101120000Z\nacc=SEQUENCE:acc",
       "[acc]\ns=INT:1\nus=IMPLICIT:1,INT:5",
       [](const CTimeStampToken& t, const CTimeStampResponse& r) {
         ASSERT_TRUE(t.accuracy);
         EXPECT_EQ(t.accuracy->millis, 0u);
         // 1 second * 1000000 + 0 millis + 5 micros = 1000005.
         EXPECT_EQ(r.GetAccuracy(), 1000005u);
       }},
      {"explicit ordering FALSE and a 20-byte nonce with its top bit set",
       "gen=GENTIME:20250101120000Z\nord=BOOLEAN:FALSE\nnonce=INT:0xF102030405060708090A0B0C0D0E0F1011121314", "",
       [](const CTimeStampToken& t, const CTimeStampResponse& r) {
         EXPECT_FALSE(t.ordering);
         ASSERT_TRUE(t.nonce);
         // F1 has its top bit set, so a positive INTEGER needs a leading 00: the 20 bytes written
         // are read back as 21, and the nonce keeps that sign byte.
         EXPECT_EQ(t.nonce->toHex(), "00F102030405060708090A0B0C0D0E0F1011121314");
         EXPECT_TRUE(r.HasNonce());
       }},
      {"ordering TRUE", "gen=GENTIME:20250101120000Z\nord=BOOLEAN:TRUE", "",
       [](const CTimeStampToken& t, const CTimeStampResponse&) { EXPECT_TRUE(t.ordering); }},
      {"unknown extensions, one critical, one with an explicit critical FALSE",
       "gen=GENTIME:20250101120000Z\next=IMPLICIT:1,SEQUENCE:exts",
       "[exts]\ne1=SEQUENCE:e1\ne2=SEQUENCE:e2\n[e1]\nid=OID:1.2.3.4.99\nc=BOOLEAN:FALSE\n"
       "v=FORMAT:HEX,OCTETSTRING:0500\n[e2]\nid=OID:1.2.3.4.98\nc=BOOLEAN:TRUE\nv=FORMAT:HEX,OCTETSTRING:020101",
       [](const CTimeStampToken& t, const CTimeStampResponse&) {
         ASSERT_TRUE(t.extensions);
         auto first = t.extensions->FindByOid("1.2.3.4.99");
         ASSERT_NE(first, t.extensions->end());
         EXPECT_FALSE(first->GetCritical());
         // The value is the content of the OCTET STRING, without its own tag and length.
         EXPECT_EQ(first->GetValue().toHex(), "0500");
         auto second = t.extensions->FindByOid("1.2.3.4.98");
         ASSERT_NE(second, t.extensions->end());
         EXPECT_TRUE(second->GetCritical());
         // One critical extension among the two is enough.
         EXPECT_TRUE(t.extensions->HasCritical());
       }},
      {"a known extension with a value of its type",
       "gen=GENTIME:20250101120000Z\next=IMPLICIT:1,SEQUENCE:exts",
       "[exts]\ne1=SEQUENCE:e1\n[e1]\nid=OID:2.5.29.15\nv=FORMAT:HEX,OCTETSTRING:03020780",
       [](const CTimeStampToken& t, const CTimeStampResponse&) {
         ASSERT_TRUE(t.extensions);
         EXPECT_EQ(t.extensions->FindByOid("2.5.29.15")->GetValue().toHex(), "03020780");
       }},
  };
  // Authority names: shown where they can be, an empty text where they cannot.
  struct NameRow {
    const char* what;
    // In `tsa` the outer EXPLICIT:0 is the tag of the TSTInfo field; the tag after it picks the
    // kind of general name, such as 4 for a directory name or 8 for a registered ID. The directory
    // name is tagged explicitly because a Name is a CHOICE, which cannot take an implicit tag.
    std::string tsa, sections, text;
  } names[] = {
      {"TeletexString CN", "EXPLICIT:0,EXPLICIT:4,SEQUENCE:name", CnName("v=T61STRING:Teletex TSA"),
       "directoryName: CN=Teletex TSA"},
      {"BMPString CN", "EXPLICIT:0,EXPLICIT:4,SEQUENCE:name", CnName("v=BMPSTRING:BMP TSA"),
       "directoryName: CN=BMP TSA"},
      {"UniversalString CN", "EXPLICIT:0,EXPLICIT:4,SEQUENCE:name",
       CnName("v=UNIVERSALSTRING:Univ TSA"), "directoryName: CN=Univ TSA"},
      {"otherName", "EXPLICIT:0,IMPLICIT:0,SEQUENCE:on", "[on]\nt=OID:1.2.3.4\nv=EXPLICIT:0,UTF8:tsa", ""},
      {"x400Address", "EXPLICIT:0,IMPLICIT:3,SEQUENCE:orad",
       "[orad]\nbda=SEQUENCE:bda\n[bda]\nc=EXPLICIT:1A,PRINTABLESTRING:RU", ""},
      {"ediPartyName", "EXPLICIT:0,IMPLICIT:5,SEQUENCE:edi", "[edi]\np=EXPLICIT:1,UTF8:party", ""},
      {"registeredID", "EXPLICIT:0,IMPLICIT:8,OID:1.2.3.4", "", "registeredID: 1.2.3.4"},
      // against the name rules, but written by real authorities: kept, shown where possible
      {"VisibleString CN", "EXPLICIT:0,EXPLICIT:4,SEQUENCE:name", CnName("v=VISIBLESTRING:Vis TSA"),
       ""},
      {"UTF8String country", "EXPLICIT:0,EXPLICIT:4,SEQUENCE:name",
       "[name]\nr=SET:rdn\n[rdn]\na=SEQUENCE:atv\n[atv]\nt=OID:countryName\nv=UTF8:RU", "directoryName: C=RU"},
  };
  for (const auto& n : names) {
    std::string text = n.text;
    // Each name becomes an ordinary row, so it passes through the same parsing and size checks
    // below. The lambda must capture `text` by value: it runs in the later loop, when this
    // iteration's string is gone.
    rows.push_back({n.what, "gen=GENTIME:20250101120000Z\ntsa=" + n.tsa, n.sections,
                    [text](const CTimeStampToken& t, const CTimeStampResponse& r) {
                      // The encoded name must be present even in rows that expect an empty text.
                      EXPECT_TRUE(t.tsaEncoded);
                      EXPECT_EQ(platform::Utf16ToUtf8(r.GetTsaName()), text);
                    }});
  }
  for (const auto& row : rows) {
    CBlob token = MakeToken(dir, row.fields, row.sections);
    ASSERT_GT(token.cbData(), 0u) << row.what;
    // Both objects are new for each row, so no field left by an earlier token can satisfy a check.
    CTimeStampToken parsed;
    CTimeStampResponse stamp;
    ASSERT_EQ(Code([&] { parsed.Parse(token); }), S_OK) << row.what;
    ASSERT_EQ(Code([&] { stamp.Parse(token.pbData(), token.cbData(), nullptr); }), S_OK) << row.what;
    // The checks do not name their row, so the trace adds it to their failures. An ASSERT inside a
    // check leaves only that lambda; the loop goes on.
    SCOPED_TRACE(row.what);
    row.check(parsed, stamp);
    DWORD size = 0;
    // Only the size is asked for: the stamp must hand back a token as long as the one it parsed.
    stamp.GetEncodedToken(nullptr, &size);
    EXPECT_EQ(size, token.cbData());
  }

  // Shapes outside the protocol stay refused: an accuracy of 0 millis (1..999 only).
  CBlob zeroMillis = MakeToken(dir, "gen=GENTIME:20250101120000Z\nacc=SEQUENCE:acc", "[acc]\nms=IMPLICIT:0,INT:0");
  CTimeStampResponse refused;
  // The token differs from the "accuracy of millis only" row just in having 0 where that has 500,
  // so the refusal comes from the range.
  EXPECT_EQ(Code([&] { refused.Parse(zeroMillis.pbData(), zeroMillis.cbData(), nullptr); }), CRYPT_E_ASN1_INTERNAL);
}
