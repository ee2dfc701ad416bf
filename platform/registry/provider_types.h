// The provider types and providers the stand-in layer offers, shared by the registry's built-in
// "Provider Types" defaults and the provider table.
#pragma once

#include "platform/base/types.h"

namespace platform::registry {

struct ProviderTypeDefault {
  DWORD type;
  const char* providerName;  // the type's default provider
  const char* typeName;
};

constexpr ProviderTypeDefault kProviderTypeDefaults[] = {
    {1, "Sigmora RSA Provider", "RSA Full (Signature and Key Exchange)"},
    {24, "Sigmora RSA and AES Provider", "RSA Full and AES"},
    {75, "Sigmora GOST R 34.10-2001 Provider", "GOST R 34.10-2001 Signature with Diffie-Hellman Key Exchange"},
    {80, "Sigmora GOST R 34.10-2012 (256) Provider", "GOST R 34.10-2012 (256) Signature with Diffie-Hellman Key Exchange"},
    {81, "Sigmora GOST R 34.10-2012 (512) Provider", "GOST R 34.10-2012 (512) Signature with Diffie-Hellman Key Exchange"},
};

}  // namespace platform::registry
