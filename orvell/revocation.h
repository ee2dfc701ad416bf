// Revocation data for a certification path: OCSP answers from the responders the certificates
// name (through the platform's OCSP client), else current CRLs from the stores and from the
// certificates' distribution points; answers are kept for the rest of the process, so a run over
// many files asks each responder and fetches each CRL once. Data that is out of date is refused,
// and data that says a certificate of the path is revoked is never embedded. And the check of a
// path against such data.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "orvell/attributes.h"

namespace orvell {

// For every certificate of `path` but the last (the trust anchor): its revocation data, added to
// `values`, and its references, hashed with `hashOid`, in `refs` (one per certificate, in path
// order). A certificate without any current data is an error (false, `why` says which and why),
// and so is one the data says is revoked (false, *revoked set). A responder that fails is passed
// over for the CRL, and `notes` (when given) gets the reason. When no data could be had because
// the process itself lacked descriptors or memory for a download, `localFailure` (when given) gets
// the system's code for that (ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY), else 0.
bool GatherRevocation(const std::vector<Bytes>& path, const std::string& hashOid, std::vector<RevocationRef>* refs,
                      RevocationValues* values, std::string* why, std::vector<std::string>* notes,
                      bool* revoked = nullptr, DWORD* localFailure = nullptr);

enum class RevocationState { kGood, kRevoked, kUnknown };

// The state of path[index] (issued by path[index + 1]) at `when` by the data in `values`: an OCSP
// answer signed by the issuer or by a responder it authorised, or a CRL signed by the issuer, each
// only when it was current at `when` (an answer or CRL whose nextUpdate had passed by then says
// nothing; `why`, when given, gets the reason).
RevocationState CheckRevocation(const std::vector<Bytes>& path, size_t index, const RevocationValues& values,
                                time_t when, std::string* why = nullptr);

}  // namespace orvell
