// Stand-ins for the command handlers that are not part of this build yet. Each one ends the
// command with an internal-error report, so a run never claims success for work it did not do.
// A handler's real definition in its own module replaces its line here.
#include <string>

#include "app/Commands.h"
#include "app/sigmora.h"

namespace {

ErrorCode NotAvailable() {
    // The command word is named, so that the report is not taken for a fault of the input.
    const char* word = CommandWord(CommandCode);
    const std::string english = std::string("Command '-") + (word ? word : "?") + "' is not available in this build.";
    const std::string russian = std::string("Команда '-") + (word ? word : "?") + "' в этой сборке недоступна.";
    PrintTextPair(russian.c_str(), english.c_str(), 1);
    return ReportError(kModuleMain, __LINE__, ERR_INTERNAL);
}

}  // namespace

ErrorCode CmdSign() { return NotAvailable(); }
ErrorCode CmdAddSign() { return NotAvailable(); }
ErrorCode CmdDelSign() { return NotAvailable(); }
ErrorCode CmdVerify() { return NotAvailable(); }
ErrorCode CmdAddAttr() { return NotAvailable(); }
ErrorCode CmdCreateUser() { return NotAvailable(); }
ErrorCode CmdListDN() { return NotAvailable(); }
ErrorCode CmdCheckReg() { return NotAvailable(); }
