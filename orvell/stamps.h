// Time stamps of a signature, through the time-stamp client: asking a server for a token over some
// bytes, and checking a token (its signature by a time-stamp authority whose certificate chains to a
// trusted root at the stamp's time, and its message imprint).
#pragma once

#include <ctime>
#include <string>

#include "orvell/attributes.h"

namespace orvell {

// A token over `data` hashed with SHA-256, with the authority's certificate in it. False with
// the reason in `why` and the thread's last error set.
bool RequestStamp(const std::string& url, const Bytes& data, Bytes* token, std::string* why);

// Checks `token` over `data`; on success *genTime is the stamp's time and *nonce (when given) the
// nonce the token carries. When the check could not be made because the trusted roots could not be
// read (the state refused them, no descriptor or memory), *unchecked (when given) is the system's
// code for why: the stamp is not found wrong then. 0 otherwise.
bool CheckStamp(const Bytes& token, const Bytes& data, time_t* genTime, Bytes* nonce = nullptr,
                DWORD* unchecked = nullptr);

}  // namespace orvell
