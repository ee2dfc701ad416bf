// Trust anchors: the certificates of the user's "Root" store, then the machine's, the same anchors
// the chain engine uses, as PEM for other layers (TLS in the HTTP layer); and the user's consent
// before a certificate becomes one of the user's anchors.
#pragma once

#include <string>

#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

struct Element;

// PEM text of every readable certificate in the user's and then the machine's "Root" store;
// empty when there is none.
std::string TrustedRootsPem();
// The same text, for a caller that must know it has all the anchors: false (the last error set,
// `pem` empty) when a "Root" store that exists could not be read whole: the state refused it, or
// there was no descriptor or memory for it.
bool ReadTrustedRootsPem(std::string* pem);

// Before a certificate goes into the user's "Root" store: true when it is in the machine's "Root"
// already, else the user is asked on the terminal (subject, issuer, validity, SHA-1 thumbprint)
// and only "y" or "yes" is consent. Without a terminal, or without a yes, false with
// HRESULT_FROM_WIN32(ERROR_CANCELLED) (0x800704C7).
bool ConsentToUserRoot(Element* cert);

// The question of ConsentToUserRoot asked ahead, before a change of the state begins, so that no
// lock is held while a person answers: the answer is kept, and a later ConsentToUserRoot of the
// same certificate in this process gives it without asking again. True (and nothing asked) when
// the certificate is in the user's "Root" store already.
bool ConsentToUserRootAhead(PCCERT_CONTEXT cert);

// Whether the last refusal of ConsentToUserRoot in this process came from there being no terminal
// to ask on (rather than from the user's answer), so that the report can say why.
bool UserRootQuestionLackedTerminal();

}  // namespace platform::cert
