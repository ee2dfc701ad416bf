// Revocation data for a certification path: OCSP answers from the responders the certificates
// name (a fresh nonce in every request), else CRLs from the stores and from the certificates'
// distribution points; answers are kept for the rest of the process, so a run over many files
// asks each responder and fetches each CRL once. And the check of a path against such data.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "orvell/attributes.h"

namespace orvell {

// True when SIGMORA_OFFLINE is set (non-empty, not "0"): nothing is fetched.
bool Offline();

// For every certificate of `path` but the last (the trust anchor): its revocation data, added to
// `values`, and its references, hashed with `hashOid`, in `refs` (one per certificate, in path
// order). A certificate without any data is an error (false, `why` says which and why). A responder
// that fails is passed over for the CRL, and `notes` (when given) gets the reason.
bool GatherRevocation(const std::vector<Bytes>& path, const std::string& hashOid, std::vector<RevocationRef>* refs,
                      RevocationValues* values, std::string* why, std::vector<std::string>* notes);

enum class RevocationState { kGood, kRevoked, kUnknown };

// The state of path[index] (issued by path[index + 1]) at `when` by the data in `values`: an OCSP
// answer signed by the issuer or by a responder it authorised, or a CRL signed by the issuer.
RevocationState CheckRevocation(const std::vector<Bytes>& path, size_t index, const RevocationValues& values,
                                time_t when);

// POSTs `body` to `url` (nothing when offline; 15 s at most, 1 MiB of answer at most); the body of a 200 answer.
bool HttpPost(const std::string& url, const char* contentType, const Bytes& body, Bytes* answer, std::string* why);

// The number of network exchanges made so far (OCSP requests and CRL downloads).
int NetworkExchanges();

}  // namespace orvell
