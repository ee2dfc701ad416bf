#include "enroll/Enroll.h"
ErrorCode CmdCreateCert() { return ReportError(kModuleEnroll, __LINE__, ERR_INTERNAL); }
ErrorCode CmdPendingCert() { return ReportError(kModuleEnroll, __LINE__, ERR_INTERNAL); }
