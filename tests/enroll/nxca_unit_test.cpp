// The NXCA page scanners, form bodies and the URL splitter on fixture pages in code page 1251.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "enroll/NXCA15Request.h"
#include "enroll/NxcaPages.h"
#include "enroll/UrlRetriever.h"
#include "tests/support/build_shared.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_home.h"

namespace {

// The status words are spelled as code page 1251 bytes, one byte a letter, so that they compare
// directly with page text that has not been converted. The same word in UTF-8 is a different
// string: StatusWords below expects 1 for it, not 3.
const std::string kDone = "\xC7\xE0\xE2\xE5\xF0\xF8\xE5\xED";
const std::string kDenied = "\xCE\xF2\xEA\xEB\xEE\xED\xE5\xED";
const std::string kWaiting = "\xC2 \xEE\xE6\xE8\xE4\xE0\xED\xE8\xE8 \xEE\xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE8";
const std::string kRequests = "\xC7\xE0\xEF\xF0\xEE\xF1\xFB \xED\xE0 \xF1\xE5\xF0\xF2\xE8\xF4\xE8\xEA\xE0\xF2\xFB";

TEST(NxcaText, FormEncodingStripAndClean) {
  // Stricter than ordinary HTML form encoding, which leaves '-', '.', '*' and '_' as they are:
  // here all four become %XX in upper-case hex, and only a space becomes '+'.
  EXPECT_EQ(UrlEncodeForm("a b-c.d"), "a+b%2Dc%2Ed");
  // The explicit length 7 is needed because of the NUL in second place; built from the literal
  // alone, the string would end after the first byte and the %00 case would not be tested.
  EXPECT_EQ(UrlEncodeForm(std::string("\xE0\0~*_&=", 7)), "%E0%00%7E%2A_%26%3D");
  EXPECT_EQ(StripRequestPem("-----BEGIN NEW CERTIFICATE REQUEST-----\r\nMIIB\r\nAAAA\r\n-----END NEW CERTIFICATE REQUEST-----\r\n"),
            "MIIBAAAA");
  EXPECT_EQ(StripRequestPem("MIIB\nAAAA"), "MIIB\nAAAA");  // LF-only breaks stay
  std::string s = "aabb";
  // The middle "ab" of "aabb" goes, and the outer letters close up into a new "ab" that is not
  // examined again. Erasing in a loop that restarts from the beginning would return an empty
  // string.
  StringEraseAll(s, "ab");  // only occurrences of the original text go
  EXPECT_EQ(s, "ab");
  std::string cell = "  &nbsp;<nobr>word</nobr>\r\n";
  HtmlCleanCellText(cell);
  EXPECT_EQ(cell, "word");
  // The quote entity is removed, not turned into a quotation mark, so a cell holding only entities
  // ends up empty.
  cell = "&quot;&nbsp;";
  HtmlCleanCellText(cell);
  EXPECT_EQ(cell, "");
}

TEST(NxcaText, StatusWords) {
  const struct {
    std::string text;
    int32_t disposition;
  } rows[] = {{kDone, 3}, {"\xD3\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2\xFC", 3}, {kDenied, 2}, {kWaiting, 5},
              {"\xCE\xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE0", 5}, {"\xCE\xF2\xEE\xE7\xE2\xE0\xED", 6},
              {"\xCF\xF0\xE8\xEE\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED", 6},
              {"\xC7\xE0\xEF\xF0\xEE\xF8\xE5\xED \xEA \xEE\xF2\xE7\xFB\xE2\xF3", 3}, {kDone + " ", 1},
              {"\xD0\x97\xD0\xB0\xD0\xB2\xD0\xB5\xD1\x80\xD1\x88\xD0\xB5\xD0\xBD", 1}, {"", 1}};
  // The match is exact. A trailing space, a UTF-8 spelling and an empty string all give 1, the
  // result for text that is not a known status word.
  for (const auto& r : rows) EXPECT_EQ(StatusToDisposition(r.text), r.disposition) << r.text;
}

// Builds one row in the layout of the user's page: the status is in the fourth "View" cell,
// wrapped in a colour tag, and the id is the number glued to the form's name. UserRow(7, ...)
// gives "frmPrintRequestPage7", which the tables below store under key 7.
std::string UserRow(int id, const std::string& status, const std::string& stored) {
  return "<tr><td class=\"View\">d</td><td class=\"View\">s</td><td class=\"View\">t</td><td class=\"View\">"
         "<font color=\"red\">" + status + "</font></td><td><form ID=\"frmPrintRequestPage" + std::to_string(id) +
         "\"><INPUT TYPE=\"hidden\" NAME=\"PKCS10\" VALUE=\"" + stored + "\"></form></td></tr>";
}

TEST(NxcaTables, UserRequestTable) {
  const std::string head = "<p>" + kRequests + "</p><table><tr><th>h</th></tr>";
  UserPageTable t;
  // Rows by id; a later row with the same id wins; the colour tag around the status is dropped.
  ASSERT_TRUE(HtmlParseListTable(head + UserRow(7, kWaiting, "MIIA") + UserRow(3, kDenied, "MIIB") +
                                     UserRow(7, kDone, "MIIC") + "</table>",
                                 kRequests, "<tr", 2, true, t));
  // Three rows give two entries, because the second row with id 7 replaces the first: its
  // disposition changes from 5 to 3 and its text from MIIA to MIIC.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[3].disposition, 2);
  EXPECT_EQ(t[7].disposition, 3);
  EXPECT_EQ(t[7].matchText, "MIIC");
  // Header row only: an empty table, not a failure (a user without requests).
  t[1].present = true;
  // The entry with id 1 added by hand just above must have disappeared afterwards, so a parse
  // starts by clearing what an earlier call left in the table.
  EXPECT_TRUE(HtmlParseListTable(head + "</table>", kRequests, "<tr", 2, true, t));
  EXPECT_TRUE(t.empty());
  // No marker; no row at all (kinds 1 and 2 fail, 3 passes); a row without its hidden request.
  EXPECT_FALSE(HtmlParseListTable("<table></table>", kRequests, "<tr", 2, true, t));
  EXPECT_FALSE(HtmlParseListTable(kRequests + "<table></table>", kRequests, "<tr", 2, true, t));
  // The same page as in the line above, with only the kind changed from 2 to 3: for kind 3 a table
  // without even a header row is still a success.
  EXPECT_TRUE(HtmlParseListTable(kRequests + "<table></table>", kRequests, "<tr", 3, true, t));
  std::string broken = UserRow(9, kDone, "x");
  // Cuts everything from the hidden input to the end, closing tags included, so the row keeps its
  // id and status but has no stored request.
  broken.erase(broken.find("<INPUT"));
  EXPECT_FALSE(HtmlParseListTable(head + UserRow(1, kDone, "a") + broken + "</table>", kRequests, "<tr", 2, true, t));
  EXPECT_TRUE(t[1].present);  // rows before the failing one stay
}

TEST(NxcaTables, RegistrationRequestTableAndCertificates) {
  UserPageTable t;
  const std::string page =
      "<TABLE id=\"tblCertRequests\"><TR><TH>ID</TH></TR><TR><TD class=\"View\"> 42</TD><TD class=\"View\">a</TD>"
      "<TD class=\"View\">b</TD><TD class=\"View\">c</TD><TD class=\"View\">" + kDone +
      "</TD><TD><INPUT TYPE=\"HIDDEN\" NAME=\"PKCS10\" VALUE=\"MIIX\"></TD></TR></TABLE>";
  // With the fifth argument false the other layout is read: the id comes from the first cell,
  // where the space in " 42" does no harm, and the status from the fifth "View" cell instead of
  // the fourth. The row tag is passed as "<TR>" to suit the upper-case page.
  ASSERT_TRUE(HtmlParseListTable(page, "tblCertRequests", "<TR>", 2, false, t));
  EXPECT_EQ(t[42].disposition, 3);
  EXPECT_EQ(t[42].matchText, "MIIX");
  // Certificates are read from lower-case pages only.
  UserPageRowEx row;
  EXPECT_FALSE(HtmlParseListRow(page, 0, true, false, false, false, row));
  const std::string certs = "C:<table><tr><th></th></tr><tr><td class=\"View\">0A1B</td><td class=\"View\">f</td>"
                            "<td class=\"View\">t</td><td class=\"View\">" + kDone + "</td><td>ViewCert(5)</td></tr></table>";
  // For kind 1 the key is the number inside ViewCert(5) and matchText is the first cell, so the
  // entry is found under 5 and holds "0A1B".
  ASSERT_TRUE(HtmlParseListTable(certs, "C:", "<tr", 1, true, t));
  EXPECT_EQ(t[5].matchText, "0A1B");
}

TEST(NxcaTables, ScriptArraysAndNumbers) {
  const std::string page = "gArrKeySpec(0)=1; gArrKeySpec(1) =2";
  // The result is the position of the value itself, just after "(0)=", and not of the array's
  // name, so a caller can read the number from there or go on searching from it.
  EXPECT_EQ(HtmlReadScriptArray(page, "gArrKeySpec", 0), page.find('1'));
  // Starting from the first value leaves only the second assignment, which has a space before its
  // '='. That form is not recognised, so nothing is found.
  EXPECT_EQ(HtmlReadScriptArray(page, "gArrKeySpec", page.find('1')), kNoPos);
  EXPECT_EQ(HtmlReadScriptArray("a(0)", "a", 0), kNoPos);
  EXPECT_EQ(DecimalValue(" -17x"), -17);
  // Values too large for 32 bits stop at INT32_MAX and do not wrap round. The neighbouring lines
  // show the other rules: leading spaces and a sign are accepted, reading ends at the first
  // non-digit, and text without digits gives 0.
  EXPECT_EQ(DecimalValue("99999999999999"), INT32_MAX);
  EXPECT_EQ(DecimalValue("x"), 0);
}

TEST(NxcaForms, SubjectFormFieldsAndBody) {
  const std::string page =
      "<form><input type=hidden name=GetSubjectFormPosted value=1>\r\n<TABLE border=0>\r\n"
      "<TR><TD></TD><TD>header</TD></TR>\r\n"
      "<TR><TD><font color=\"red\">Common name:</font></TD><TD><INPUT name=\"CN\" maxLength=\"8\" value=\"\"></TD></TR>\r\n"
      "<TR><TD><font color=\"red\">Country:</font></TD><TD><select name=\"C\" ><option value=\"x\">RU</option>"
      "<option>KZ</option><option>BY</option></select></TD></TR>\r\n"
      "<TR><TD>Org:</TD><TD><INPUT name=\"O\" value=\"A B\"></TD></TR>\r\n"
      "<TR><TD>Note:</TD><TD><TEXTAREA name=\"N\" rows=3></TEXTAREA></TD></TR>\r\n</TABLE>";
  std::vector<RegField> f;
  ASSERT_TRUE(HtmlParseFormTable(f, page));
  // Five rows give four fields. The heading row, whose first cell is empty, is passed over,
  // whereas a labelled row without a control fails the form, as the last checks of this test show.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].id, "CN");
  // The label loses both its font tag and its closing colon.
  EXPECT_EQ(f[0].name, "Common name");
  // The red label marks the field as mandatory. "Note:" has a plain label, and the form is
  // accepted further down while that field is still empty.
  EXPECT_TRUE(f[0].mandatory);
  EXPECT_EQ(f[0].maxLength, 8);
  // No option is marked as selected, so the first one becomes the value. The option's text "RU" is
  // taken, not its value attribute "x", and the same holds for the allowed values.
  EXPECT_EQ(f[1].value, "RU");
  EXPECT_EQ(f[1].allowedValues, (std::set<std::string>{"BY", "KZ", "RU"}));
  // -1 means that the page sets no length limit; CN, with maxLength="8", gets 8.
  EXPECT_EQ(f[2].maxLength, -1);
  EXPECT_EQ(f[2].value, "A B");
  EXPECT_FALSE(ValidateRegFields(f));  // CN is mandatory and empty
  f[0].value = "Ivan";
  EXPECT_TRUE(ValidateRegFields(f));
  // Fields are sent in page order, and an empty one still appears as "N=".
  EXPECT_EQ(BuildRegFormBody(f), "CN=Ivan&C=RU&O=A+B&N=");
  // "US" is not among the select's options BY, KZ and RU, so validation refuses it. The value is
  // put back before the next check, so that only the length of CN can fail there.
  f[1].value = "US";
  EXPECT_FALSE(ValidateRegFields(f));
  f[1].value = "RU";
  // Nine characters against the limit of eight.
  f[0].value = "123456789";
  EXPECT_FALSE(ValidateRegFields(f));
  // A field row without its control fails the whole form.
  std::vector<RegField> g;
  EXPECT_FALSE(HtmlParseFormTable(g, "GetSubjectFormPosted<TABLE><TR><TD>X:</TD><TD>none</TD></TR></TABLE>"));
  EXPECT_FALSE(HtmlParseFormTable(g, "<TABLE></TABLE>"));
}

TEST(NxcaForms, RegistrationReplyAndStatus) {
  RegistrationInfo r;
  ASSERT_TRUE(ParseRegistrationReply(
      r, "<INPUT Name=TokenID value=\"T-1\"><INPUT Name=Password value=\"p&q\"><a href=RegTemporaryUser.asp>"));
  EXPECT_EQ(r.tokenId, "T-1");
  // The password is read as a C string, so the buffer has to hold a terminating NUL after it. The
  // raw '&' of the page comes through unchanged.
  EXPECT_STREQ(reinterpret_cast<const char*>(r.password->data()), "p&q");
  EXPECT_EQ(r.state, 2);
  // The token alone is not enough: this reply has no password input and is refused.
  EXPECT_FALSE(ParseRegistrationReply(r, "<INPUT Name=TokenID value=\"T-1\"> RegCreateCertRequest"));
  int32_t n = 0, s = 0;
  // The number is read from the first row after the header, and the page that mentions
  // CreateCertReqButton gives state 1.
  EXPECT_TRUE(ParseRegistrationStatus("tblRegRequests<TR><TH>No</TH></TR><TR><TD>17</TD></TR> CreateCertReqButton", &n, &s));
  EXPECT_EQ(n, 17);
  EXPECT_EQ(s, 1);
  EXPECT_FALSE(ParseRegistrationStatus("tblRegRequests<TR><TH>No</TH></TR>", &n, &s));
  // The rows end where the registration table ends, whatever follows it on the page.
  const struct {
    const char* page;
    bool ok;
    int32_t number;
  } tables[] = {
      {"<TABLE id=tblRegRequests><TR><TH>No</TH></TR></TABLE>"
       "<TABLE id=tblCertRequests><TR><TH>ID</TH></TR><TR><TD>5</TD></TR></TABLE>",
       false, 0},
      {"<table id=tblRegRequests><TR><TH>No</TH></TR></table><table><TR><TD>5</TD></TR></table>", false, 0},
      {"<TABLE id=tblRegRequests><TR><TH>No</TH></TR><TR><TD>21</TD></TR></TABLE>"
       "<TABLE id=tblCertRequests><TR><TH>ID</TH></TR><TR><TD>5</TD></TR></TABLE>",
       true, 21},
      {"<TABLE id=tblRegRequests><TR><TH>No</TH></TR><TR><TD>9</TD></TR>", true, 9},  // never closed
  };
  for (const auto& c : tables) {
    // Reset for each page so that a number left by an earlier one cannot pass for this one's
    // answer. It is compared only when the parse succeeds.
    n = -1;
    EXPECT_EQ(ParseRegistrationStatus(c.page, &n, &s), c.ok) << c.page;
    if (c.ok) {
      EXPECT_EQ(n, c.number) << c.page;
    }
  }
}

TEST(NxcaText, CodePageBoundary) {
  std::string page;
  ASSERT_TRUE(Utf8ToPage("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", &page));  // "Ivan" in Cyrillic
  EXPECT_EQ(page, "\xC8\xE2\xE0\xED");
  // Four letters take eight bytes in UTF-8 and four on the page; converting back must restore
  // exactly the same eight.
  EXPECT_EQ(PageToUtf8(page), "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
  // The conversion reports failure instead of putting a substitute such as '?' into the text.
  EXPECT_FALSE(Utf8ToPage("\xE4\xB8\xAD", &page));  // a character the code page lacks
}

TEST(UrlRetrieverSplit, Addresses) {
  const struct {
    const char* address;
    const char* host;
    const char* path;
  } rows[] = {{"http://host/a/b", "host", "/a/b"}, {"https://h:8443/x?y=http://z", "h:8443", "/x?y=http://z"},
              {"http://host", "host", ""}, {"http:///x", "/x", ""}, {"HTTP://host/x", "HTTP:", "//host/x"}};
  for (const auto& r : rows) {
    std::string host, path;
    UrlRetriever::SplitUrl(r.address, &host, &path);
    EXPECT_EQ(host, r.host) << r.address;
    EXPECT_EQ(path, r.path) << r.address;
  }
  UrlRetriever u;
  // The status is set by hand and no Retrieve is run, so GetError has to work from httpStatus: 302
  // gives 12030, and even 200 gives an error code.
  u.httpStatus = 302;
  EXPECT_EQ(u.GetError(), 12030u);
  u.httpStatus = 200;
  EXPECT_EQ(u.GetError(), 12152u);  // a failed exchange is never reported as success
}

}  // namespace

// ---- The client's operations, on their own and against the local NXCA application ----

namespace {

// Receives a string through &b and frees it at the end of the scope. SysFreeString accepts null,
// so a call that fails without setting b needs no special case. One object is meant for one
// successful result, and it is not to be copied, since each copy would free the same string.
struct BstrOut {
  BSTR b = nullptr;
  ~BstrOut() { SysFreeString(b); }
};

TEST(NxcaClient, RefusedBeforeAnyExchange) {
  NXCA15Request ca;
  ASSERT_EQ(ca.SetCredentialEx(nullptr, 1, 5, nullptr, nullptr), S_OK);
  LONG id = 0;
  BstrOut out;
  VARIANT v;
  // No server is started for this address: the codes expected below come from checks made before
  // any connection, not from a failed one.
  BstrHolder config(SysAllocStringUtf8("http://127.0.0.1:1"));
  EXPECT_EQ(ca.GetRequestId(&id), NTE_PERM);  // no credential for the request operations
  EXPECT_EQ(ca.GetCACertificate(0, config.b, 2, &out.b), E_NOTIMPL);
  std::vector<BYTE> bytes{1, 2, 3};
  EXPECT_EQ(ca.SignPkcs7(bytes), CRYPT_E_NO_KEY_PROPERTY);
  // The length 3 counts the terminating NUL as well as "pw"; the login body further down contains
  // the two letters only.
  CSecureBuffer password(reinterpret_cast<const BYTE*>("pw"), 3);
  BstrHolder token(SysAllocStringUtf8("T-1"));
  ASSERT_EQ(ca.SetCredentialEx(nullptr, 4, 1, token.b, &password), S_OK);
  EXPECT_EQ(ca.GetCertificate(0x100, &out.b), E_UNEXPECTED);
  // The same call gave NTE_PERM under the first credential. The token credential may use it, but
  // no request has been made yet, so the refusal is now E_UNEXPECTED.
  EXPECT_EQ(ca.GetRequestId(&id), E_UNEXPECTED);
  EXPECT_EQ(ca.GetCAProperty(config.b, 6, 0, 4, 0, &v), E_NOTIMPL);
  // Property 29 is refused for type 2; the Templates test below reads it with type 4.
  EXPECT_EQ(ca.GetCAProperty(config.b, 29, 0, 2, 0, &v), E_INVALIDARG);
  std::string body;
  ASSERT_EQ(ca.BuildLoginBody(&body), S_OK);
  // The token goes through the same form encoding as other fields, so the '-' of "T-1" becomes
  // %2D.
  EXPECT_EQ(body, "TokenID=T%2D1&Password=pw");
  ca.certificateText = "MIIB";  // a PEM made of it keeps its END line on a line of its own
  // The call that was refused above succeeds once certificateText is filled, so it works from the
  // stored text and needs no server.
  ASSERT_EQ(ca.GetCertificate(0x100, &out.b), S_OK);
  EXPECT_EQ(BstrUtf8(out.b), "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n");
}

// Gives each test its own server process, with a fresh CA and a policy file in a temporary folder,
// and a client that has already registered a user and holds that user's token. Tests rewrite the
// policy while the server runs, and the next page already follows it.
class NxcaServerTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the whole policy is on disk before the next request is sent.
  void Policy(const std::string& json) { std::ofstream(dir_.path() / "policy.json") << json; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void SetUp() override {
    // Written before the server starts, because the file's path is passed on its command line.
    Policy("{}");
    const std::string d = dir_.path().string();
    // The parentheses make the redirection cover the whole chain of commands, so openssl's output
    // does not mix with the test log.
    const std::string make = "(cd " + d + " && " + testsupport::CopyRsaKeys({"ca.key"}) +
                             " && openssl req -x509 -key ca.key -subj /CN=T -days 2 -out ca.pem) >/dev/null 2>&1";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its CA
    // files or, below, without a server port.
    ASSERT_EQ(std::system(make.c_str()), 0);
    server_ = std::make_unique<testsupport::HttpTestServer>(
        d, std::vector<std::string>{"--dir", d, "--ca-cert", d + "/ca.pem", "--ca-key", d + "/ca.key", "--policy", d + "/policy.json"},
        "tests/enroll/nxca_server.py");
    ASSERT_NE(server_->port(), 0);
    // A registered user's token for the registration side.
    RegistrationInfo record;
    BstrHolder config(SysAllocStringUtf8(Address()));
    // Registration begins without a token: the empty credential fetches the form, CN is filled in,
    // and RegisterUser then supplies the token and password for the credential set last.
    ASSERT_EQ(ca_.SetCredentialEx(nullptr, 1, 1, nullptr, nullptr), S_OK);
    ASSERT_EQ(ca_.GetSubjectForm(config.b, &record), S_OK);
    GetRegFieldValue(record.fields, "CN") = "x";
    ASSERT_EQ(ca_.RegisterUser(config.b, &record), S_OK);
    BstrHolder token(SysAllocStringUtf8(record.tokenId));
    ASSERT_EQ(ca_.SetCredentialEx(nullptr, 4, 1, token.b, record.password), S_OK);
  }
  // Members are destroyed in reverse order of declaration, so the folder goes after the server
  // that works on files inside it. Keep it declared first.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::HttpTestServer> server_;
  NXCA15Request ca_;
};

TEST_F(NxcaServerTest, Templates) {
  // The trailing slash is deliberate: the other server tests pass the same address without one,
  // and both forms must work.
  BstrHolder config(SysAllocStringUtf8(Address() + "/"));
  VARIANT v;
  ASSERT_EQ(ca_.GetCAProperty(config.b, 29, 0, 4, 0, &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  // Each template takes two lines, its name and then "NUMBER=" with its index counted from 0. The
  // second name is Cyrillic and arrives in UTF-8.
  EXPECT_EQ(BstrUtf8(v.bstrVal), "User\nNUMBER=0\n\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\nNUMBER=1\n");
  VariantClear(&v);
  const struct {
    const char* name;
    HRESULT result;
    const char* usages;
    LONG keySpec;
  } rows[] = {{"NUMBER=1", S_OK, "1.3.6.1.5.5.7.3.1", 2},
              {"\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80", S_OK, "1.3.6.1.5.5.7.3.1", 2},
              {"User", S_OK, "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4", 1},
              {"NUMBER= 0", S_OK, "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4", 1},
              {"Nobody", CERTSRV_E_UNSUPPORTED_CERT_TYPE, "", 0},
              {"NUMBER=2", CERTSRV_E_UNSUPPORTED_CERT_TYPE, "", 0},
              {"NUMBER=-7", CERTSRV_E_UNSUPPORTED_CERT_TYPE, "", 0},
              {"NUMBER=-1", CERTSRV_E_UNSUPPORTED_CERT_TYPE, "", 0}};
  // A template can be named by its title or by "NUMBER=n", where a space before the number is
  // allowed. With two templates only 0 and 1 exist; 2 and negative numbers, -1 included, are
  // refused just like an unknown name.
  for (const auto& r : rows) {
    BstrHolder name(SysAllocStringUtf8(r.name));
    BstrOut subject, usages;
    LONG spec = 0;
    // Filled beforehand so that the check for an empty list proves that the call clears it, and
    // not merely that it adds nothing.
    std::vector<std::string> list{"x"};
    EXPECT_EQ(ca_.GetTemplateInfo(config.b, name.b, &subject.b, &usages.b, &spec, &list), r.result) << r.name;
    if (r.result != S_OK) continue;
    EXPECT_EQ(BstrUtf8(usages.b), r.usages) << r.name;
    EXPECT_EQ(spec, r.keySpec) << r.name;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(BstrUtf8(subject.b), "CN=\"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\", O=Demo");
  }
  // Script arrays shorter than the option list: the second template has no settings to give.
  Policy(R"({"script_rows": 1})");
  // The same name succeeded in the loop above, so the refusal now comes only from the shortened
  // arrays, which still have an entry for index 0 but none for 1.
  BstrHolder second(SysAllocStringUtf8("NUMBER=1"));
  BstrOut subject, usages;
  LONG spec = 0;
  std::vector<std::string> list;
  EXPECT_EQ(ca_.GetTemplateInfo(config.b, second.b, &subject.b, &usages.b, &spec, &list),
            CERTSRV_E_UNSUPPORTED_CERT_TYPE);
}

TEST_F(NxcaServerTest, ChainPageAndRegistrationState) {
  BstrHolder config(SysAllocStringUtf8(Address()));
  BstrOut chain;
  // The chain page is bare Base64: asked for one certificate between PEM lines, it has none.
  EXPECT_EQ(ca_.GetCACertificate(0, config.b, 1, &chain.b), CERTSRV_E_INVALID_CA_CERTIFICATE);
  LONG number = 0, state = 0;
  ASSERT_EQ(ca_.GetRegistrationStatus(config.b, &number, &state), S_OK);
  EXPECT_EQ(state, 1);
  // A request table the page cannot give: the page is refused as a whole.
  Policy(R"({"page": "nomarkers"})");
  std::map<LONG, LONG> requests;
  EXPECT_EQ(ca_.ListRequests(config.b, &requests), NTE_BAD_DATA);
  Policy("{}");
  // The same client succeeds as soon as the page is whole again, so the refused page leaves
  // nothing behind that blocks later calls.
  EXPECT_EQ(ca_.ListRequests(config.b, &requests), S_OK);
  EXPECT_TRUE(requests.empty());  // a user without requests: the header row only
}

}  // namespace

namespace {

// Reads raw bytes without newline translation. A file that cannot be opened gives an empty vector,
// not an error.
std::vector<BYTE> ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A server that demands a client certificate, and certificates in the user's "MY" store.
TEST(UrlRetrieverTls, ClientCertificateWithoutKeyOrThumbprint) {
  testsupport::TempHome home;
  const std::string d = home.path().string();
  const std::string make =
      "cd " + d + " && " + testsupport::CopyRsaKeys({"s.key", "c.key"}) +
      " && openssl req -x509 -key s.key -subj /CN=127.0.0.1 -days 2 -out s.pem"
      " && openssl req -x509 -key c.key -subj /CN=Client -days 2 -out c.pem"
      " && openssl x509 -in c.pem -outform DER -out c.der) >/dev/null 2>&1";
  // The command text above ends with ')' and gets its '(' here, so that the redirection applies to
  // all the commands and not just to the last.
  ASSERT_EQ(std::system(("(" + make).c_str()), 0);
  // The client certificate is self-signed, so c.pem itself serves as the CA that the server
  // accepts clients by.
  testsupport::HttpTestServer server(d, {"--tls", d + "/s.pem", d + "/s.key", "--client-ca", d + "/c.pem"});
  ASSERT_NE(server.port(), 0);
  // The client's certificate is in the store, but no key of ours goes with it.
  const std::vector<BYTE> der = ReadFile(d + "/c.der");
  HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
  ASSERT_NE(my, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added));
  BYTE hash[20];
  DWORD size = sizeof hash;
  ASSERT_TRUE(CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, hash, &size));
  // Released only after the hash has been read from it; the certificate itself stays in the store
  // for the lookups below.
  CertFreeCertificateContext(added);
  CertCloseStore(my, 0);
  std::string thumbprint;
  // Each byte gives two lower-case digits, high half first: 0xA7 becomes "a7", and 20 bytes become
  // the 40 digits that a thumbprint needs. The comma keeps both additions inside the loop body.
  for (BYTE b : hash) thumbprint += "0123456789abcdef"[b >> 4], thumbprint += "0123456789abcdef"[b & 15];
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/status/200";
  {
    // "http://" further on in the address does not turn TLS off: the handshake is what fails.
    UrlRetriever u;
    // The server's certificate is self-signed, so with the check left on the exchange could fail
    // for that reason and not for the missing client certificate.
    u.DisableServerCertCheck();
    EXPECT_FALSE(u.Retrieve((url + "?back=http://127.0.0.1/").c_str()));
    EXPECT_EQ(u.GetError(), 12044u);
  }
  const struct {
    std::string thumbprint;
    DWORD error;
  } rows[] = {{thumbprint, 12044},                          // found, but nothing to present
              {thumbprint.substr(0, 39), 0x80092004},       // not 40 digits: nothing is sent
              {"g" + thumbprint.substr(1), 0x80090005},      // not hexadecimal
              {std::string(40, '0'), 2}};  // not in the user's store, and the machine has none
  // The altered thumbprints differ in one respect each: cutting one digit breaks the length, while
  // replacing the first with "g" keeps 40 characters and breaks only the hexadecimal rule. Each
  // therefore has an error code of its own.
  for (const auto& r : rows) {
    UrlRetriever u;
    u.DisableServerCertCheck();
    u.SetClientCertificate(r.thumbprint.c_str());
    u.SetTimeout(20000);
    EXPECT_FALSE(u.Retrieve(url.c_str())) << r.thumbprint;
    EXPECT_EQ(u.GetError(), r.error) << r.thumbprint;
  }
}

}  // namespace
