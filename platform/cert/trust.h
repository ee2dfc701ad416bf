// Trust anchors for other layers (TLS in the HTTP layer): the certificates of the user's "Root"
// store, then the machine's, the same anchors the chain engine uses.
#pragma once

#include <string>

namespace platform::cert {

// PEM text of every readable certificate in the user's and then the machine's "Root" store;
// empty when there is none.
std::string TrustedRootsPem();

}  // namespace platform::cert
