/*
 * Turns the web application's HTML into records by searching for fixed marker strings, without
 * building a tree. The search helpers pass kNoPos through, so a chain of searches can run
 * unchecked and be tested once at its end. List pages go from HtmlParseListTable, which cuts out
 * one table, to HtmlParseListRow, which pulls the cells in page order through a position that only
 * moves forward. The subject form takes the same path through HtmlParseFormTable and
 * HtmlParseFormFields, and its fields go back to the server through BuildRegFormBody. Nothing is
 * kept between calls: results live in the caller's records.
 */
#include "enroll/NxcaPages.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace {

// A start of kNoPos or past the end yields kNoPos instead of a search, which is what lets callers
// feed one result straight into the next call. A start equal to the text's size is still valid and
// finds nothing.
size_t Find(std::string_view text, std::string_view needle, size_t from) {
  if (from == kNoPos || from > text.size()) return kNoPos;
  const size_t at = text.find(needle, from);
  return at == std::string_view::npos ? kNoPos : at;
}

// Ends an unquoted attribute value. CR, LF and ">" do not count as ends, so an attribute must be
// followed by a blank or a tab to be found.
size_t FindBlankOrTab(std::string_view text, size_t from) {
  if (from == kNoPos || from > text.size()) return kNoPos;
  const size_t at = text.find_first_of(" \t", from);
  return at == std::string_view::npos ? kNoPos : at;
}

std::string Cleaned(std::string_view text) {
  std::string s(text);
  HtmlCleanCellText(s);
  return s;
}

// Attribute values come with or without quotes; dropping the quotes gives both forms the same
// text.
void EraseQuotes(std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '"') out += c;
  s.swap(out);
}

// Markup wrapped around a status word on the lower-case pages (a colour tag).
void UnwrapStatus(std::string& status) {
  // The text runs from the first ">" to the last "<", so <b>X</b> gives X. Without a "<" after the
  // ">", the rest of the text is taken; a status without markup stays as it is.
  const size_t gt = status.find('>');
  if (gt == std::string::npos) return;
  const size_t lt = status.rfind('<');
  std::string inner = (lt != std::string::npos && lt > gt) ? status.substr(gt + 1, lt - gt - 1) : status.substr(gt + 1);
  // The cell was trimmed with its tag still around the word, so blanks inside the tag are only
  // reachable now. StatusToDisposition compares whole strings and would miss a word with a blank
  // left on it.
  HtmlCleanCellText(inner);
  status.swap(inner);
}

// Status words and markers in code page 1251.
constexpr char kDone[] = "\xC7\xE0\xE2\xE5\xF0\xF8\xE5\xED";                    // issued
constexpr char kInstall[] = "\xD3\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2\xFC";          // install
constexpr char kDenied[] = "\xCE\xF2\xEA\xEB\xEE\xED\xE5\xED";                    // denied
constexpr char kWaiting[] = "\xC2 \xEE\xE6\xE8\xE4\xE0\xED\xE8\xE8 \xEE\xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE8";  // waiting
constexpr char kProcessing[] = "\xCE\xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE0";          // processing
constexpr char kRevoked[] = "\xCE\xF2\xEE\xE7\xE2\xE0\xED";                      // revoked
constexpr char kSuspended[] = "\xCF\xF0\xE8\xEE\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED";  // suspended
constexpr char kRevocationAsked[] = "\xC7\xE0\xEF\xF0\xEE\xF8\xE5\xED \xEA \xEE\xF2\xE7\xFB\xE2\xF3";  // revocation asked

// Where the table opened before `from` ends: its closing tag, in either case, or the page's end.
size_t TableEnd(std::string_view page, size_t from) {
  static constexpr std::string_view kClose = "</table";
  // The bound keeps page[i + k] inside the page; a page shorter than the tag skips the loop and
  // yields its size.
  for (size_t i = from; i + kClose.size() <= page.size(); ++i) {
    size_t k = 0;
    while (k < kClose.size() && std::tolower(static_cast<unsigned char>(page[i + k])) == kClose[k]) ++k;
    if (k == kClose.size()) return i;
  }
  return page.size();
}

}  // namespace

RegistrationInfo::~RegistrationInfo() {
  // The password is released only while the tag still holds its expected value.
  if (tag == kRegistrationTag) delete password;  // the buffer wipes itself
  password = nullptr;
}

bool HasRegField(const std::vector<RegField>& fields, std::string_view id) {
  for (const RegField& f : fields)
    if (f.id == id) return true;
  return false;
}

// Returns a reference into the vector, so the caller can assign the value through it; it is valid
// until the vector changes size.
std::string& GetRegFieldValue(std::vector<RegField>& fields, std::string_view id) {
  for (RegField& f : fields)
    if (f.id == id) return f.value;
  return fields.front().value;  // callers ask HasRegField first
}

std::string UrlEncodeForm(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The bytes must be unsigned: the high half of code page 1251 would otherwise be negative and
  // index kHex out of range. Byte 0xC7 gives kHex[12] and kHex[7], so "%C7".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void StringEraseAll(std::string& text, std::string_view pattern) {
  // An empty pattern matches at every position without advancing i, so the loop below would never
  // end.
  if (pattern.empty()) return;
  std::string out;
  out.reserve(text.size());
  // The search resumes where an occurrence was removed, so only occurrences of the original text
  // count, left to right, never one that a removal brings together.
  size_t i = 0;
  while (i < text.size()) {
    // Removing "ab" from "aabb" leaves "ab": the match at 1 is dropped, the scan goes on at 3, and
    // the newly joined pair is not looked at again.
    if (text.compare(i, pattern.size(), pattern) == 0) {
      i += pattern.size();
    } else {
      out += text[i++];
    }
  }
  text.swap(out);
}

std::string StripRequestPem(std::string_view text) {
  std::string s(text);
  // The armour patterns include their line break. The added one lets an END line match when the
  // text stops right after it; the last erase removes it again if it was not needed.
  s += "\r\n";
  StringEraseAll(s, "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n");
  StringEraseAll(s, "-----END NEW CERTIFICATE REQUEST-----\r\n");
  // Must come after the armour lines, whose patterns need the breaks still in place. A lone LF is
  // not removed.
  StringEraseAll(s, "\r\n");
  return s;
}

size_t FindPastSubstring(std::string_view text, std::string_view needle, size_t p) {
  const size_t at = Find(text, needle, p);
  return at == kNoPos ? kNoPos : at + needle.size();
}

// The entities are deleted, not decoded: "a&nbsp;b" becomes "ab". Only these exact lower-case
// spellings are recognized.
void HtmlCleanEntities(std::string& text) {
  StringEraseAll(text, "<nobr>");
  StringEraseAll(text, "&nbsp;");
  StringEraseAll(text, "</nobr>");
  StringEraseAll(text, "&quot;");
}

void HtmlCleanCellText(std::string& text) {
  // Goes before the trimming, so that blanks next to a removed entity are trimmed too: "&nbsp; 12
  // " becomes "12".
  HtmlCleanEntities(text);
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(blanks);
  text = text.substr(first, last - first + 1);
}

bool HtmlExtractBetween(std::string_view text, size_t& p, std::string_view start, std::string_view end,
                        std::string& out) {
  const size_t s = Find(text, start, p);
  if (s == kNoPos) return false;
  // p moves even when `end` is then missing and the call fails; `out` is written only on success.
  p = s + start.size();
  const size_t e = Find(text, end, p);
  if (e == kNoPos) return false;
  out = Cleaned(text.substr(p, e - p));
  return true;
}

// The whole cleaned status must match byte for byte; an unknown or empty one gives 1. A
// certificate whose revocation is merely asked for keeps the 3 of an issued one.
int32_t StatusToDisposition(std::string_view s) {
  if (s == kDone || s == kInstall) return 3;
  if (s == kDenied) return 2;
  if (s == kWaiting || s == kProcessing) return 5;
  if (s == kRevoked || s == kSuspended) return 6;
  if (s == kRevocationAsked) return 3;
  return 1;
}

int32_t DecimalValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Holding v at 2147483648 after each digit keeps a long number from overflowing 64 bits. The
    // limit is one above INT32_MAX so that -2147483648 is still reached; without the minus sign
    // the result becomes 2147483647.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) return static_cast<int32_t>(-v);
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
}

// Reads the row that starts at p. The searches are not bounded by the row's end, so a row with too
// few cells goes on into the next one; the order of the extractions must follow the order on the
// page. On false, `out` may be partly filled.
bool HtmlParseListRow(std::string_view page, size_t p, bool certificates, bool requests, bool revocations,
                      bool lower, UserPageRowEx& out) {
  // Certificate and revocation lists are read only in the lower-case page form.
  if ((certificates || revocations) && !lower) return false;
  const std::string_view cellStart = lower ? "<td class=\"View\">" : "<TD class=\"View\">";
  const std::string_view cellEnd = lower ? "</td>" : "</TD>";
  const std::string_view hidden =
      lower ? "<INPUT TYPE=\"hidden\" NAME=\"PKCS10\" VALUE=\"" : "<INPUT TYPE=\"HIDDEN\" NAME=\"PKCS10\" VALUE=\"";
  // p is captured by reference, so each call continues from inside the cell read before it.
  auto cell = [&](std::string& into) { return HtmlExtractBetween(page, p, cellStart, cellEnd, into); };
  std::string status;
  if (requests) {
    // The upper-case page has the id in its first cell; the lower-case page has it after the
    // status cell, in the name of the print form, and it is read there.
    if (!lower) {
      std::string id;
      if (!cell(id)) return false;
      out.id = DecimalValue(id);
    }
    if (!cell(out.cell1) || !cell(out.cell2) || !cell(out.cell3) || !cell(status)) return false;
    if (lower) UnwrapStatus(status);
    out.disposition = StatusToDisposition(status);
    if (lower) {
      std::string id;
      if (!HtmlExtractBetween(page, p, "ID=\"frmPrintRequestPage", "\"", id)) return false;
      out.id = DecimalValue(id);
    }
    return HtmlExtractBetween(page, p, hidden, "\">", out.matchText);
  }
  if (certificates) {
    if (!cell(out.matchText) || !cell(out.cell1) || !cell(out.cell2) || !cell(status)) return false;
    UnwrapStatus(status);
    out.disposition = StatusToDisposition(status);
    // The id is the argument of the row's ViewCert call, found after the four cells.
    std::string id;
    if (!HtmlExtractBetween(page, p, "ViewCert(", ")", id)) return false;
    out.id = DecimalValue(id);
    return true;
  }
  // A revocation row is accepted without reading it, so its id stays 0.
  return true;
}

// Fills `table` with the rows after the first one, which is taken as the header. The old content
// goes only once a header row is found; a row that cannot be read ends the parse with false and
// leaves the rows before it in the table.
bool HtmlParseListTable(std::string_view page, std::string_view tableMarker, std::string_view rowMarker,
                        int32_t kind, bool lower, UserPageTable& table) {
  const size_t t = Find(page, tableMarker, 0);
  if (t == kNoPos) return false;
  page = page.substr(t);
  // Cuts the page at the closing tag in either spelling, so that row and cell searches cannot
  // reach a later table.
  if (size_t e = page.find("</table>"); e != std::string_view::npos) page = page.substr(0, e);
  if (size_t e = page.find("</TABLE>"); e != std::string_view::npos) page = page.substr(0, e);
  size_t r = Find(page, rowMarker, 0);
  // A table without even a header row is an acceptable answer only for revocation requests, and
  // `table` then keeps what it held.
  if (r == kNoPos) return kind == 3;
  table.clear();
  size_t p = r + rowMarker.size();
  UserPageRowEx record;
  for (;;) {
    r = Find(page, rowMarker, p);
    if (r == kNoPos) return true;
    // A fresh record per row: revocation rows set nothing and must not inherit the row before.
    record = UserPageRowEx{};
    record.disposition = -1;
    if (!HtmlParseListRow(page, r, kind == 1, kind == 2, kind == 3, lower, record)) return false;
    p = r + rowMarker.size();
    // Rows with the same id share one entry and the last one wins; revocation rows all land on id
    // 0.
    UserPageRow& row = table[record.id];
    row.present = true;
    row.disposition = record.disposition;
    row.cell1 = record.cell1;
    row.cell2 = record.cell2;
    row.cell3 = record.cell3;
    row.matchText = record.matchText;
  }
}

// For "gArrKeySpec(3)=1" the ")" is at 13, "=" at 14 and the result is 15. The index itself is not
// read, so callers get the values in page order.
size_t HtmlReadScriptArray(std::string_view page, std::string_view name, size_t p) {
  for (;;) {
    if (p == kNoPos) return kNoPos;
    const size_t n = Find(page, name, p);
    if (n == kNoPos) return kNoPos;
    const size_t c = Find(page, ")", n);
    // Requires one character after the "=", so a returned position can always be read.
    if (c == kNoPos || page.size() < c + 3) return kNoPos;
    if (page[c + 1] == '=') return c + 2;
    // A mention without "=" right after the ")", such as a declaration, is passed over and the
    // search goes on behind it.
    p = c;
  }
}

bool ValidateRegFields(const std::vector<RegField>& fields) {
  for (const RegField& f : fields) {
    // The length is counted in bytes, and a maxLength of 0 or below sets no limit.
    if (f.maxLength > 0 && f.value.size() > static_cast<size_t>(f.maxLength)) return false;
    if (f.value.empty() && f.mandatory) return false;
    // An empty optional field passes even when its list has no empty choice.
    if (!f.allowedValues.empty() && !f.value.empty() && f.allowedValues.count(f.value) == 0) return false;
  }
  return true;
}

// Only the value is encoded; the id goes out as the page gave it. Id "CN" with value "A B" gives
// "CN=A+B".
std::string FormFieldToPostPair(const RegField& field) { return field.id + "=" + UrlEncodeForm(field.value); }

std::string BuildRegFormBody(const std::vector<RegField>& fields) {
  std::string body;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) body += '&';
    body += FormFieldToPostPair(fields[i]);
  }
  return body;
}

// Reads one form row: first the label, then the input, select or TEXTAREA behind it. A red label
// marks a mandatory field. False means the row has a label but not the expected markup after it.
bool HtmlParseFormFields(RegField& field, std::string_view row) {
  size_t c = FindPastSubstring(row, "color=\"", 0);
  if (c != kNoPos) {
    if (row.substr(c, 3) == "red") field.mandatory = true;
  } else {
    // Without a colour attribute the label is looked for from the start of the row.
    c = 0;
  }
  size_t g = FindPastSubstring(row, ">", c);
  if (g == kNoPos) return false;
  const size_t l = Find(row, "<", g);
  if (l == kNoPos) return false;
  // No text between the tags means a row without a label; HtmlParseFormTable leaves it out.
  if (g == l) {
    field.skip = true;
    return true;
  }
  field.name = Cleaned(row.substr(g, l - g));
  // Drops the label's closing colon. Whatever the last character is, it goes, so the trimming has
  // to come first.
  if (!field.name.empty()) field.name.pop_back();
  bool list = false, area = false;
  size_t i = FindPastSubstring(row, "INPUT", l);
  if (i == kNoPos) {
    i = FindPastSubstring(row, "select", l);
    list = i != kNoPos;
  }
  if (i == kNoPos) {
    i = FindPastSubstring(row, "TEXTAREA", l);
    area = i != kNoPos;
  }
  if (i == kNoPos) return false;
  const size_t n = FindPastSubstring(row, "name=", i);
  if (n == kNoPos) return false;
  const size_t m = FindBlankOrTab(row, n);
  if (m == kNoPos) return false;
  field.id = Cleaned(row.substr(n, m - n));
  EraseQuotes(field.id);
  if (list) {
    // The end of the list, used below to tell its options from what follows in the row.
    const size_t s = Find(row, "/select", m);
    if (s == kNoPos) return false;
    size_t o = FindPastSubstring(row, "<option", m);
    if (o == kNoPos) return false;
    size_t v = FindPastSubstring(row, ">", o);
    if (v == kNoPos) return false;
    size_t x = Find(row, "</option>", v);
    if (x == kNoPos) return false;
    // The first option doubles as the field's default value.
    field.value = Cleaned(row.substr(v, x - v));
    field.allowedValues.insert(field.value);
    for (;;) {
      // x stands at the current option's closing tag, so this steps past it before the next
      // "<option" is sought.
      const size_t q = FindPastSubstring(row, "/option", x);
      if (q == kNoPos || q >= s) return true;
      o = FindPastSubstring(row, "<option", q);
      if (o == kNoPos) return true;
      v = FindPastSubstring(row, ">", o);
      if (v == kNoPos) return false;
      x = Find(row, "</option>", v);
      // A last option without a closing tag takes the rest of the row and ends the list.
      if (x == kNoPos) x = row.size();
      field.allowedValues.insert(std::string(row.substr(v, x - v)));
      if (x == row.size()) return true;
    }
  }
  size_t p = m;
  if (size_t a = FindPastSubstring(row, "maxLength=", m); a != kNoPos) {
    const size_t b = FindBlankOrTab(row, a);
    if (b == kNoPos) return false;
    std::string digits(row.substr(a, b - a));
    EraseQuotes(digits);
    field.maxLength = DecimalValue(digits);
    // The value is then sought behind maxLength, so the two attributes are expected in this order.
    p = b;
  }
  // A TEXTAREA has no value attribute to read; its value stays empty.
  if (area) return true;
  const size_t v = FindPastSubstring(row, "value=\"", p);
  if (v == kNoPos) return false;
  const size_t w = Find(row, "\"", v);
  if (w == kNoPos) return false;
  if (w != v) field.value = std::string(row.substr(v, w - v));
  return true;
}

// Appends to `fields` without clearing it. On false the rows read before the bad one remain there.
bool HtmlParseFormTable(std::vector<RegField>& fields, std::string_view page) {
  const size_t f = FindPastSubstring(page, "GetSubjectFormPosted", 0);
  if (f == kNoPos) return false;
  const size_t t = FindPastSubstring(page, "<TABLE", f);
  if (t == kNoPos) return false;
  const size_t e = Find(page, "</TABLE>", t);
  if (e == kNoPos) return false;
  size_t r = FindPastSubstring(page, "<TR>", t);
  for (;;) {
    // A row that starts behind the closing tag belongs to something else on the page, so the form
    // is complete.
    if (r == kNoPos || r >= e) return true;
    RegField field;
    const size_t q = Find(page, "</TR>", r);
    if (q == kNoPos) return false;
    if (!HtmlParseFormFields(field, page.substr(r, q - r))) return false;
    if (!field.skip) fields.push_back(std::move(field));
    r = FindPastSubstring(page, "<TR>", q);
  }
}

// The record stays untouched until both values and the state are found, so a page that does not
// fit leaves an earlier registration intact.
bool ParseRegistrationReply(RegistrationInfo& record, std::string_view page) {
  const size_t t = FindPastSubstring(page, "Name=TokenID", 0);
  const size_t v = FindPastSubstring(page, "value=\"", t);
  const size_t e = Find(page, "\"", v);
  // Tests all three searches at once, since a miss in any of them arrives here as kNoPos.
  if (e == kNoPos) return false;
  const size_t pt = FindPastSubstring(page, "Name=Password", e);
  const size_t pv = FindPastSubstring(page, "value=\"", pt);
  const size_t pe = Find(page, "\"", pv);
  if (pe == kNoPos) return false;
  int32_t state = 0;
  // The page's next step tells the state; a page that names both counts as registered.
  if (page.find("RegCreateCertRequest") != std::string_view::npos) state = 1;
  else if (page.find("RegTemporaryUser") != std::string_view::npos) state = 2;
  else return false;
  record.tokenId = std::string(page.substr(v, e - v));
  // One byte more than the password, for its closing zero. The bytes go straight from the page
  // into this buffer, with no std::string copy in between.
  auto* password = new CSecureBuffer(pe - pv + 1);
  if (pe > pv) std::memcpy(password->writable(), page.data() + pv, pe - pv);
  // The record owns its password, so a repeated reply must release the earlier one.
  delete record.password;
  record.password = password;
  record.state = state;
  return true;
}

// The number is the text of the first cell in the second row: "<TR><TD>17</TD>" gives 17. The
// state comes from the whole page: 1 when it offers the button for creating a request, else 2. The
// outputs are written only on success.
bool ParseRegistrationStatus(std::string_view page, int32_t* number, int32_t* state) {
  const size_t t = FindPastSubstring(page, "tblRegRequests", 0);
  if (t == kNoPos) return false;
  // The rows are the registration table's own: a table of only its header row must not borrow
  // the first row of a table that follows it on the page.
  std::string_view table = page.substr(0, TableEnd(page, t));
  // The first row is the header, so the search for a row is made twice.
  const size_t header = FindPastSubstring(table, "<TR>", t);
  const size_t data = FindPastSubstring(table, "<TR>", header);
  const size_t open = FindPastSubstring(table, ">", data);
  const size_t close = Find(table, "<", open);
  if (close == kNoPos) return false;
  *number = DecimalValue(table.substr(open, close - open));
  *state = page.find("CreateCertReqButton") != std::string_view::npos ? 1 : 2;
  return true;
}

void ParseRequestPage(std::string_view page, RequestPage* out) {
  *out = RequestPage{};
  if (size_t s = Find(page, "strDN=", 0); s != kNoPos) {
    // Skips the six characters of "strDN=" and the opening quote. The clamp serves a page that
    // breaks off right there, where the position would lie past the end.
    s = s + 7 > page.size() ? page.size() : s + 7;
    // A quote alone does not end the subject, as quotes inside it are doubled; the end is a quote
    // followed by the line break.
    size_t e = Find(page, "\"\r\n", s);
    if (e == kNoPos) e = page.size();
    std::string subject(page.substr(s, e - s));
    // The script doubles the quotes inside the string.
    for (size_t q = subject.find("\"\""); q != std::string::npos; q = subject.find("\"\"", q + 1)) subject.erase(q, 1);
    out->subject = subject;
  }
  for (size_t o = Find(page, "<option value=", 0); o != kNoPos; o = Find(page, "<option value=", o)) {
    const size_t i = FindPastSubstring(page, ">", o);
    if (i == kNoPos) break;
    size_t j = Find(page, "<", i);
    if (j == kNoPos) j = page.size();
    out->names.emplace_back(page.substr(i, j - i));
    o = j;
  }
  // The one character after each assignment is the key specification. Starting the next search at
  // the value guarantees progress.
  for (size_t p = 0;;) {
    const size_t v = HtmlReadScriptArray(page, "gArrKeySpec", p);
    if (v == kNoPos) break;
    out->keySpecs.emplace_back(page.substr(v, 1));
    p = v;
  }
  for (size_t p = 0;;) {
    const size_t v = HtmlReadScriptArray(page, "gArrEKU", p);
    if (v == kNoPos) break;
    const size_t a = FindPastSubstring(page, "\"", v);
    const size_t b = Find(page, "\"", a);
    if (b == kNoPos) break;
    std::string usages;
    // Blanks are dropped, so the usage list comes out without gaps. An empty list still adds an
    // entry, which keeps the positions in step with the names.
    for (char c : page.substr(a, b - a))
      if (c != ' ') usages += c;
    out->usages.push_back(std::move(usages));
    p = b;
  }
}

// The number is the template's position in `names`, so it also serves as the index into `usages`
// and `keySpecs`.
std::string TemplateListText(const RequestPage& page) {
  std::string text;
  for (size_t i = 0; i < page.names.size(); ++i) text += page.names[i] + "\nNUMBER=" + std::to_string(i) + "\n";
  return text;
}

bool Utf8ToPage(std::string_view utf8, std::string* page) {
  page->clear();
  std::u16string wide;
  if (!platform::Utf8ToUtf16Strict(utf8, &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  // The conversion call treats a length of 0 as an error, so empty text is answered here as a
  // success.
  if (wide.empty()) return true;
  // The first call only measures; the second fills the buffer and must write exactly that many
  // bytes.
  const int n = WideCharToMultiByte(1251, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return false;
  page->resize(static_cast<size_t>(n));
  return WideCharToMultiByte(1251, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), page->data(), n,
                             nullptr, nullptr) == n;
}

std::string PageToUtf8(std::string_view page) {
  if (page.empty()) return {};
  const int n = MultiByteToWideChar(1251, 0, page.data(), static_cast<int>(page.size()), nullptr, 0);
  // If the conversion fails, the caller gets the page's bytes unchanged rather than nothing.
  if (n <= 0) return std::string(page);
  std::u16string wide(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(1251, 0, page.data(), static_cast<int>(page.size()), wide.data(), n);
  return platform::Utf16ToUtf8(wide);
}
