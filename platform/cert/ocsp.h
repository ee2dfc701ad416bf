// The one OCSP client: requests with a fresh nonce to the responders a certificate names in its
// authority information access, answers checked against the issuer or a responder it authorised
// and against their thisUpdate/nextUpdate, kept per process; and the POST the requests travel by.
// The chain engine asks it when no CRL speaks for a certificate; the CAdES library embeds what it
// gets.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "platform/cert/der.h"
#include "platform/cert/fetch.h"

namespace platform::cert {

// True when SIGMORA_OFFLINE is set (non-empty, not "0"): nothing is fetched.
bool Offline();

// POSTs `body` to `url` (nothing when offline; 15 s at most, 1 MiB of answer at most, the "Root"
// stores as the only TLS anchors); the body of a 200 answer, else false with what failed.
bool HttpPost(const std::string& url, const char* contentType, const Bytes& body, Bytes* answer, FetchFailure* why);

// The BasicOCSPResponse inside a successful OCSPResponse.
bool UnwrapOcspResponse(const uint8_t* p, size_t n, Bytes* basic);

enum class OcspStatus { kGood, kRevoked, kUnknown };

struct OcspAnswer {
  OcspStatus status = OcspStatus::kUnknown;
  int64_t revokedAt = 0;   // kRevoked: the revocation time
  int64_t thisUpdate = 0;
  int64_t nextUpdate = 0;  // 0: the answer names none
};

// What a BasicOCSPResponse says of `cert` issued by `issuer`: false unless it is signed by the
// issuer or by a responder the issuer authorised whose certificate reaches `anchor` through
// `certs` (checked at the answer's producedAt, so an answer keeps its worth after the responder's
// certificate runs out) and holds a status for the certificate.
bool ReadOcspAnswer(const Bytes& basic, X509* cert, X509* issuer, STACK_OF(X509) * certs, X509* anchor,
                    OcspAnswer* out);

// Asks the responders `cert` names (in order, the first usable answer wins) about it, with a fresh
// nonce; an answer must read as above and be current at `now` (thisUpdate not ahead by more than
// five minutes, nextUpdate not passed). A usable answer is kept for the rest of the process and
// given again while it stays current. Nothing is sent when offline or when `mayFetch` is false.
// False with the reason in `why` ("no responder" when the certificate names none), and in
// `localCode` (when given) the system's code of a want of the process's own that kept a responder
// from being asked (FetchFailure), 0 when there was none.
bool AskOcsp(X509* cert, X509* issuer, STACK_OF(X509) * certs, X509* anchor, int64_t now, bool mayFetch, Bytes* basic,
             OcspAnswer* answer, std::string* why, DWORD* localCode = nullptr);

}  // namespace platform::cert
