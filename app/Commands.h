// The command handlers the entry dispatches to, one per command code (sign/signf, addsign/addsignf
// and verify/vsignf share one and tell the forms apart by CommandCode). Each takes its options
// from OptionList and its file names from FileArgList, and returns 0 or a code it has reported.
#pragma once

#include "core/Msgs.h"

ErrorCode CmdEncrypt();        // encr (2)
ErrorCode CmdDecrypt();        // decr (3)
ErrorCode CmdSign();           // sign (4), signf (11)
ErrorCode CmdAddSign();        // addsign (5), addsignf (25)
ErrorCode CmdDelSign();        // delsign (6)
ErrorCode CmdVerify();         // verify (7), vsignf (12)
ErrorCode CmdHash();           // hash (9)
ErrorCode CmdVerifyHash();     // vhash (10)
ErrorCode CmdCopyCert();       // copycert (13)
ErrorCode CmdCspCert();        // CSPcert (14)
ErrorCode CmdDelCert();        // delcert (15)
ErrorCode CmdCreateRequest();  // creatrqst (16)
ErrorCode CmdInstallCert();    // instcert (17)
ErrorCode CmdCreateCert();     // creatcert (18)
ErrorCode CmdPendingCert();    // pendcert (19)
ErrorCode CmdAddAttr();        // addattr (21)
ErrorCode CmdCreateUser();     // creatuser (22)
ErrorCode CmdListDN();         // listDN (23)
ErrorCode CmdCheckReg();       // checkreg (24)

// Frees the certificate search criteria and the found-certificate list at the end of the run.
void FreeSearchCriteria();
