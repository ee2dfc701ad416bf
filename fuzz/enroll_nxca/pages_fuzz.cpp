// The NXCA application's pages as the client reads them: the user page's three tables, the
// registration side's request table, the subject form, the registration reply and status page,
// and the script arrays. The first byte picks the reader; the rest is the page.
#include <cstdint>
#include <string_view>

#include "enroll/NxcaPages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view page(reinterpret_cast<const char*>(data) + 1, size - 1);
  UserPageTable table;
  switch (data[0] % 6) {
    case 0:
      HtmlParseListTable(page, "\xD1\xE5\xF0\xF2\xE8\xF4\xE8\xEA\xE0\xF2\xFB:", "<tr", 1, true, table);
      HtmlParseListTable(page, "\xC7\xE0\xEF\xF0\xEE\xF1\xFB", "<tr", 2, true, table);
      HtmlParseListTable(page, "R", "<tr", 3, true, table);
      break;
    case 1:
      HtmlParseListTable(page, "tblCertRequests", "<TR>", 2, false, table);
      break;
    case 2: {
      std::vector<RegField> fields;
      if (HtmlParseFormTable(fields, page)) {
        ValidateRegFields(fields);
        BuildRegFormBody(fields);
      }
      break;
    }
    case 3: {
      RegistrationInfo record;
      ParseRegistrationReply(record, page);
      int32_t number = 0, state = 0;
      ParseRegistrationStatus(page, &number, &state);
      break;
    }
    case 4:
      for (size_t p = HtmlReadScriptArray(page, "gArrEKU", 0); p != kNoPos; p = HtmlReadScriptArray(page, "gArrEKU", p)) {
      }
      break;
    default:
      StripRequestPem(page);
      PageToUtf8(page);
      UrlEncodeForm(page);
      break;
  }
  return 0;
}
