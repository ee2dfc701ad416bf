// The run: language, argument copies, banner, parsing, the one command, the final status line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "app/Commands.h"
#include "app/files.h"
#if __has_include("core/AtlException.h")
#include "core/AtlException.h"
#define SIGMORA_HAVE_ATL_EXCEPTION 1
#endif
#include "app/sigmora.h"
#include "asn1/runtime/rtsrc/asn1CppTypes.h"
#include "platform/base/lasterror.h"
#include "platform/base/locale.h"
#include "platform/base/nativetext.h"
#include "platform/base/oserror.h"
#include "platform/base/securebuffer.h"
#include "platform/base/version.h"
#include "platform/http/client.h"
#include "platform/state/paths.h"
#include "platform/state/statechange.h"

std::vector<std::unique_ptr<char[]>> ArgCopyList;

namespace {
std::vector<bool> MaskArgumentList;
}  // namespace

void NoteMaskArguments(std::vector<bool> fromMask) { MaskArgumentList = std::move(fromMask); }

bool ArgumentFromMask(size_t index) { return index < MaskArgumentList.size() && MaskArgumentList[index]; }

void CopyArguments(int argc, char** argv) {
  ArgCopyList.clear();
  for (int i = 0; i < argc; ++i) {
    const size_t len = std::strlen(argv[i]);
    auto copy = std::make_unique<char[]>(len + 1);
    std::memcpy(copy.get(), argv[i], len + 1);
    ArgCopyList.push_back(std::move(copy));
  }
}

void ClearArguments() {
  FreeParams();
  FileArgList = FileArgs{};
  MaskArgumentList.clear();
  CommandCode = 0;
  // The copies hold every value given, PINs and passwords among them.
  for (std::unique_ptr<char[]>& copy : ArgCopyList) platform::SecureWipe(copy.get(), std::strlen(copy.get()));
  ArgCopyList.clear();
  ArgCopyList.shrink_to_fit();
}

void FreeParams() {
  OptionList.clear();
  OptionList.shrink_to_fit();
  ParamTable.clear();
  ParamTable.shrink_to_fit();
  FreeSearchCriteria();
}

namespace {

ErrorCode Dispatch() {
  switch (CommandCode) {
    case CMD_ENCR:
      return CmdEncrypt();
    case CMD_DECR:
      return CmdDecrypt();
    case CMD_SIGN:
      return CmdSign();
    case CMD_ADDSIGN:
      return CmdAddSign();
    case CMD_DELSIGN:
      return CmdDelSign();
    case CMD_VERIFY:
      return CmdVerify();
    case CMD_HASH:
      return CmdHash();
    case CMD_VHASH:
      return CmdVerifyHash();
    case CMD_SIGNF:
      return CmdSign();
    case CMD_VSIGNF:
      return CmdVerify();
    case CMD_COPYCERT:
      return CmdCopyCert();
    case CMD_CSPCERT:
      return CmdCspCert();
    case CMD_DELCERT:
      return CmdDelCert();
    case CMD_CREATRQST:
      return CmdCreateRequest();
    case CMD_INSTCERT:
      return CmdInstallCert();
    case CMD_CREATCERT:
      return CmdCreateCert();
    case CMD_PENDCERT:
      return CmdPendingCert();
    case CMD_ADDATTR:
      return CmdAddAttr();
    case CMD_CREATUSER:
      return CmdCreateUser();
    case CMD_LISTDN:
      return CmdListDN();
    case CMD_CHECKREG:
      return CmdCheckReg();
    case CMD_ADDSIGNF:
      return CmdAddSign();
    default:
      return ReportError(kModuleMain, __LINE__, ERR_INTERNAL);
  }
}

// The code of a run that an exception ended: the thread's last error, but never 0, since the
// command did not finish.
ErrorCode CodeAfterException(const char* prefix, const char* text) {
  // Printed in two pieces: after a failed allocation nothing here may allocate.
  PrintTextPair(prefix, nullptr, 0);
  PrintTextLine(text);
  const DWORD e = GetLastError();
  return e != 0 ? e : ERR_INTERNAL;
}

// The arguments in the program's one code set, UTF-8, converted from the locale's codeset, so that
// searches, subjects, fields and file names mean the same in every locale. Wiped when the run
// ends, as they may hold PINs and passwords.
class InternalArguments {
 public:
  InternalArguments() = default;
  InternalArguments(const InternalArguments&) = delete;
  InternalArguments& operator=(const InternalArguments&) = delete;
  ~InternalArguments() {
    for (std::string& a : texts_) platform::SecureWipe(a.data(), a.size());
  }

  // 0, or ERROR_NO_UNICODE_TRANSLATION (reported) at the first argument that is not text of the
  // locale's codeset: nothing of the command runs then.
  ErrorCode Convert(int argc, char** argv) {
    texts_.resize(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
      if (!platform::ArgumentToUtf8(argv[i], &texts_[i])) return ReportError(kModuleMain, __LINE__, REPORT_LAST_ERROR);
    }
    pointers_.clear();
    for (std::string& a : texts_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
    return 0;
  }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// The settings of the environment the program takes as numbers, and the folders of its state,
// read before the command runs: each value it cannot take is named on a line of its own and the
// run ends there, before any state is read or any exchange with a server, rather than going on
// with the default (or a folder that moves with the current one) in its place.
ErrorCode RefuseUnusableSettings() {
  bool usable = true;
  platform::SettingRefusal refusal;
  auto say = [&] {
    PrintTextPair(refusal.russian.c_str(), refusal.english.c_str(), 1);
    usable = false;
  };
  uint32_t deadline = 0;
  if (!platform::http::ExchangeDeadlineSetting(&deadline, &refusal)) say();
  DWORD version = 0;
  if (!platform::WindowsVersionSetting(&version, &refusal)) say();
  if (!platform::StateHomeSettings(&refusal)) say();
  uint32_t lockWait = 0;
  if (!platform::StateLockWaitSetting(&lockWait, &refusal)) say();
  if (usable) return 0;
  SetLastError(ERROR_INVALID_PARAMETER);
  return ReportError(kModuleMain, __LINE__, REPORT_LAST_ERROR);
}

}  // namespace

ErrorCode RunSigmora(int argc, char** argv) {
  platform::InitProcessLocale();
  SelectConsoleLanguage();
  ErrorCode code = 0;
  InternalArguments arguments;
  try {
    PrintTextPair("sigmora, версия 3.40", "sigmora, version 3.40", 0);
    // Until its end is printed, a failure (no memory for the next line) ends the line first.
    MarkLineOpen(true);
    PrintMessage(101, 1);
    MarkLineOpen(false);
    code = arguments.Convert(argc, argv);
    if (code == 0) {
      CopyArguments(argc, arguments.argv());
      // From here on the argument copies hold the only PINs and passwords, which are wiped
      // where they are taken; the caller's arguments and their conversions lose theirs now.
      HideSecretArguments(argc, argv);
      argv = arguments.argv();
      HideSecretArguments(argc, argv);
      if (argc <= 1) {
        PrintCommandList();
        code = 1;
      } else {
        code = ParseCommandLine(argc, argv);
        if (code == 0) code = RefuseUnusableSettings();
        if (code == 0) {
          // The state is read where it is needed, each read under its own read of the state
          // (platform::StateRead): a command that reads none touches no state folder.
          code = CheckNamedOutputs();
          if (code == 0) code = Dispatch();
        }
        else if (code == ERR_NO_COMMAND)
          PrintCommandList();
      }
    }
    FreeParams();
#ifdef SIGMORA_HAVE_ATL_EXCEPTION
  } catch (const ATL::CAtlException& e) {
    // The HRESULT it carries is the failure's own code.
    code = CodeAfterException("Unknown exception.", "");
    if (static_cast<HRESULT>(e) != 0) code = static_cast<DWORD>(static_cast<HRESULT>(e));
#endif
  } catch (const std::bad_alloc&) {
    // Said as the system's reason, as every other failed allocation is: the user learns that
    // memory ran out, not a C++ type's name.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    ReportError(kModuleMain, __LINE__, REPORT_LAST_ERROR);
    code = ERR_NO_MEMORY;
  } catch (const std::exception& e) {
    code = CodeAfterException("Exception:", e.what());
  } catch (const ASN1RTLException& e) {
    // The ASN.1 run-time throws its status where it could not make a context: out of memory is
    // said as every other failed allocation is.
    if (e.getStatus() == ASN_E_NO_MEM) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      ReportError(kModuleMain, __LINE__, REPORT_LAST_ERROR);
      code = ERR_NO_MEMORY;
    } else {
      code = CodeAfterException("Unknown exception.", "");
    }
  } catch (...) {
    code = CodeAfterException("Unknown exception.", "");
  }
  PrintFinalStatus(code);
  return code;
}
