// The GOST engine of OpenSSL, loaded once for the GOST certificates chains verify.
#pragma once

namespace platform::cert {

void EnsureGostEngine();

}  // namespace platform::cert
