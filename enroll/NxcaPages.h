// Reading the NXCA web application's pages: table rows and cells, hidden inputs, script array
// values, status words, the subject form and the registration reply; and the text routines that
// build form bodies and compare request texts. Page texts are the server's bytes (code page 1251),
// scanned by plain case-sensitive byte search; nothing here converts characters.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/SecureBuffer.h"

// No position: the scanners' "not found".
inline constexpr size_t kNoPos = static_cast<size_t>(-1);

// One row of a user-page table. A lookup of a missing id makes a row with present false.
struct UserPageRow {
  bool present = false;
  int32_t disposition = -1;
  std::string cell1, cell2, cell3;
  std::string matchText;  // requests: the stored request text; certificates: the serial number
};
using UserPageTable = std::map<int32_t, UserPageRow>;

// What one row scan yields; one record serves a whole table.
struct UserPageRowEx {
  int32_t id = 0;
  std::string cell1, cell2, cell3;
  int32_t disposition = 0;
  std::string matchText;
};

// One field of the subject form.
struct RegField {
  std::string id;     // the name the form posts
  std::string name;   // the label, without its colon
  std::string value;  // the form's default, then the user's value
  bool mandatory = false;
  bool skip = false;  // a row without a field
  int32_t maxLength = -1;
  std::set<std::string> allowedValues;  // empty: any value
};

// One user registration, owned by the registration commands.
inline constexpr uint32_t kRegistrationTag = 0xDEDA1001;
struct RegistrationInfo {
  uint32_t tag = kRegistrationTag;
  std::vector<RegField> fields;
  std::string tokenId;
  CSecureBuffer* password = nullptr;  // the password bytes and one zero byte
  int32_t state = 0;                  // 1 registered, 2 waiting for approval
  RegistrationInfo() = default;
  RegistrationInfo(const RegistrationInfo&) = delete;
  RegistrationInfo& operator=(const RegistrationInfo&) = delete;
  ~RegistrationInfo();
};
bool HasRegField(const std::vector<RegField>& fields, std::string_view id);
std::string& GetRegFieldValue(std::vector<RegField>& fields, std::string_view id);

// Form values: letters, digits and "_" as they are, blank as "+", every other byte "%XX".
std::string UrlEncodeForm(std::string_view text);
// Removes every occurrence of `pattern`, the search resuming where one was removed.
void StringEraseAll(std::string& text, std::string_view pattern);
// A request's Base64 without its armour lines and CR LF breaks.
std::string StripRequestPem(std::string_view text);
// The position just after the first `needle` at or after p; kNoPos when none (or p is kNoPos).
size_t FindPastSubstring(std::string_view text, std::string_view needle, size_t p);
void HtmlCleanEntities(std::string& text);
void HtmlCleanCellText(std::string& text);
// The cleaned text between the next `start` at or after p and the following `end`; p is left just
// after `start`, so that the next extraction searches from inside this element.
bool HtmlExtractBetween(std::string_view text, size_t& p, std::string_view start, std::string_view end,
                        std::string& out);
int32_t StatusToDisposition(std::string_view status);
// The leading decimal number of a text (blanks and a sign allowed); 0 without digits. Values
// beyond 32 bits are held at the limit.
int32_t DecimalValue(std::string_view text);
bool HtmlParseListRow(std::string_view page, size_t p, bool certificates, bool requests, bool revocations,
                      bool lower, UserPageRowEx& out);
// kind: 1 certificates, 2 requests, 3 revocation requests.
bool HtmlParseListTable(std::string_view page, std::string_view tableMarker, std::string_view rowMarker,
                        int32_t kind, bool lower, UserPageTable& table);
// The position of the value of the next assignment name(index)=value at or after p; kNoPos when none.
size_t HtmlReadScriptArray(std::string_view page, std::string_view name, size_t p);

// The subject form and the registration reply.
bool ValidateRegFields(const std::vector<RegField>& fields);
std::string FormFieldToPostPair(const RegField& field);
std::string BuildRegFormBody(const std::vector<RegField>& fields);
bool HtmlParseFormFields(RegField& field, std::string_view row);
bool HtmlParseFormTable(std::vector<RegField>& fields, std::string_view page);
bool ParseRegistrationReply(RegistrationInfo& record, std::string_view page);
// The registration number and state of the registration-status page; false for a page without
// its table and data row.
bool ParseRegistrationStatus(std::string_view page, int32_t* number, int32_t* state);

// The request-creation page: template names, their usage lists and key specifications (parallel
// by position) and the proposed subject.
struct RequestPage {
  std::vector<std::string> names, usages, keySpecs;
  std::string subject;
};
void ParseRequestPage(std::string_view page, RequestPage* out);
// For every template: its name, "\n", "NUMBER=" and its position, "\n".
std::string TemplateListText(const RequestPage& page);

// The pages' code page at the boundary: text of the program (UTF-8) to the pages' bytes and back.
// False (last error ERROR_NO_UNICODE_TRANSLATION) for a character code page 1251 does not have.
bool Utf8ToPage(std::string_view utf8, std::string* page);
std::string PageToUtf8(std::string_view page);
