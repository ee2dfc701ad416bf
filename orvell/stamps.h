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
// nonce the token carries.
bool CheckStamp(const Bytes& token, const Bytes& data, time_t* genTime, Bytes* nonce = nullptr);

}  // namespace orvell
