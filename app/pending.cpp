// Stand-ins for the command handlers that are not part of this build yet. Each one ends the
// command with an internal-error report, so a run never claims success for work it did not do.
// A handler's real definition in its own module replaces its line here.
#include "app/Commands.h"
#include "app/sigmora.h"

namespace {

constexpr char kModulePending[] = ".\\sigmora";

ErrorCode NotAvailable(const char* word, const char* russianWord) {
    // The command word is named so that the report is not mistaken for a failure of the input.
    PrintTextPair(russianWord, word, 1);
    return ReportError(kModulePending, __LINE__, ERR_INTERNAL);
}

}  // namespace

#define SIGMORA_PENDING(handler, word)                                                       \
    ErrorCode handler() {                                                                    \
        return NotAvailable("Command '-" word "' is not available in this build.",          \
                            "Команда '-" word "' в этой сборке недоступна.");                \
    }

SIGMORA_PENDING(CmdEncrypt, "encr")
SIGMORA_PENDING(CmdDecrypt, "decr")
SIGMORA_PENDING(CmdSign, "sign")
SIGMORA_PENDING(CmdAddSign, "addsign")
SIGMORA_PENDING(CmdDelSign, "delsign")
SIGMORA_PENDING(CmdVerify, "verify")
SIGMORA_PENDING(CmdHash, "hash")
SIGMORA_PENDING(CmdVerifyHash, "vhash")
SIGMORA_PENDING(CmdCopyCert, "copycert")
SIGMORA_PENDING(CmdCspCert, "CSPcert")
SIGMORA_PENDING(CmdDelCert, "delcert")
SIGMORA_PENDING(CmdCreateRequest, "creatrqst")
SIGMORA_PENDING(CmdInstallCert, "instcert")
SIGMORA_PENDING(CmdCreateCert, "creatcert")
SIGMORA_PENDING(CmdPendingCert, "pendcert")
SIGMORA_PENDING(CmdAddAttr, "addattr")
SIGMORA_PENDING(CmdCreateUser, "creatuser")
SIGMORA_PENDING(CmdListDN, "listDN")
SIGMORA_PENDING(CmdCheckReg, "checkreg")

// Nothing to free while there is no certificate search.
void FreeSearchCriteria() {}
