// The user-registration commands of the NXCA web application: -creatuser fills in the
// application's subject form and registers a user, -listDN prints the form (the CA's naming
// policy), -checkreg reports how far a registration has got.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/Msgs.h"
#include "core/Options.h"
#include "core/SecureBuffer.h"
#include "enroll/Enroll.h"
#include "enroll/NXCA15Request.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"

namespace {

inline constexpr char kModuleUsers[] = ".\\Users";
// The NXCA web application asked when the command names none.
constexpr char kDefaultNxcaAddress[] = "https://localhost/nxca";

ErrorCode ReportHresult(int line, HRESULT hr) {
  SetLastError(static_cast<DWORD>(hr));
  return ReportError(kModuleUsers, static_cast<uint32_t>(line), REPORT_LAST_ERROR);
}

struct Bstr : BstrHolder {
  explicit Bstr(const std::string& text) : BstrHolder(SysAllocStringUtf8(std::string_view(text))) {}
};

std::string Configuration() {
  const char* value = nullptr;
  if (TakeOption("NXCA", &value) && value) return value;
  return kDefaultNxcaAddress;
}

// The page's text is printed in the console's code set, as every message is.
void PrintPair(int message, const std::string& pageText) {
  PrintMessage(message, 0);
  PrintTextLine(platform::ShownAsData(PageToUtf8(pageText)).c_str());
}

void PrintState(int32_t state) { PrintMessage(state == 1 ? 182 : state == 2 ? 183 : 184, 1); }

// The form read from the application, on a client without credentials.
ErrorCode ReadForm(NXCA15Request& ca, const Bstr& config, RegistrationInfo& record, int line) {
  if (!config.b) return ReportError(kModuleUsers, static_cast<uint32_t>(line), ERR_NO_MEMORY);
  if (HRESULT hr = ca.SetCredentialEx(nullptr, 1, 1, nullptr, nullptr); hr != S_OK) return ReportHresult(line, hr);
  if (HRESULT hr = ca.GetSubjectForm(config.b, &record); hr != S_OK) return ReportHresult(line, hr);
  return 0;
}

}  // namespace

ErrorCode CmdCreateUser() {
  if (FileArgList.first != nullptr) return ReportError(kModuleUsers, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
  const Bstr config(Configuration());
  NXCA15Request ca;
  RegistrationInfo record;
  if (ErrorCode rc = ReadForm(ca, config, record, __LINE__)) return rc;
  for (const char* option : TakeOptionValues("field")) {
    const std::string text = option ? option : "";
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      PrintMessage(180, 0);
      PrintTextLine(platform::ShownAsData(text).c_str());
      SetLastError(ERROR_INVALID_DATA);
      return ReportError(kModuleUsers, __LINE__, REPORT_LAST_ERROR);
    }
    // The form's ids and values are the pages' bytes: the command line's text is converted to them.
    std::string id, value;
    if (!Utf8ToPage(text.substr(0, eq), &id) || !Utf8ToPage(text.substr(eq + 1), &value))
      return ReportError(kModuleUsers, __LINE__, REPORT_LAST_ERROR);
    if (!HasRegField(record.fields, id)) {
      PrintMessage(181, 0);
      PrintTextLine(platform::ShownAsData(text.substr(0, eq)).c_str());
      SetLastError(ERROR_INVALID_DATA);
      return ReportError(kModuleUsers, __LINE__, REPORT_LAST_ERROR);
    }
    GetRegFieldValue(record.fields, id) = value;
  }
  if (HRESULT hr = ca.RegisterUser(config.b, &record); hr != S_OK) return ReportHresult(__LINE__, hr);
  PrintState(record.state);
  PrintPair(185, record.tokenId);
  std::string password;
  if (record.password) password = reinterpret_cast<const char*>(record.password->data());
  PrintPair(186, password);
  SecureWipe(password.data(), password.size());
  return 0;
}

ErrorCode CmdListDN() {
  if (FileArgList.first != nullptr) return ReportError(kModuleUsers, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
  const Bstr config(Configuration());
  NXCA15Request ca;
  RegistrationInfo record;
  if (ErrorCode rc = ReadForm(ca, config, record, __LINE__)) return rc;
  for (const RegField& f : record.fields) {
    PrintPair(187, f.id);
    PrintPair(188, f.name);
    if (f.mandatory) PrintMessage(189, 1);
    if (f.maxLength > 0) {
      PrintMessage(190, 0);
      std::printf("%ld\n", static_cast<long>(f.maxLength));
    }
    if (!f.allowedValues.empty()) {
      std::string joined;
      for (const std::string& v : f.allowedValues) {
        if (!joined.empty()) joined += ", ";
        joined += v;
      }
      PrintPair(191, joined);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

ErrorCode CmdCheckReg() {
  if (FileArgList.first != nullptr) return ReportError(kModuleUsers, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
  const Bstr config(Configuration());
  if (!config.b) return ReportError(kModuleUsers, __LINE__, ERR_NO_MEMORY);
  NXCA15Request ca;
  const char* token = nullptr;
  const bool haveToken = TakeOption("token", &token);
  // As long as the password, so that nothing of it is cut.
  CSecureBuffer password;
  if (!TakeSecretOption("tpassword", password) || password.empty()) password = CSecureBuffer(1);
  if (haveToken) {
    const Bstr tokenText(token ? token : "");
    if (HRESULT hr = ca.SetCredentialEx(nullptr, 4, 1, tokenText.b, &password); hr != S_OK)
      return ReportHresult(__LINE__, hr);
  }
  LONG number = 0, state = 0;
  if (HRESULT hr = ca.GetRegistrationStatus(config.b, &number, &state); hr != S_OK) return ReportHresult(__LINE__, hr);
  PrintMessage(192, 0);
  std::printf("%d\n", static_cast<int>(number));
  std::fflush(stdout);
  PrintState(state);
  return 0;
}
